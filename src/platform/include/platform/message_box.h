// MessageBoxW/A: never blocks. Each box is answered by the installed
// responder; the window system (or a test) installs one with
// setMessageBoxResponder().
//
// Without a responder the answer is the one a user gives by dismissing the
// box: IDCANCEL when the box has a Cancel button, IDNO for Yes/No, IDABORT
// for Abort/Retry/Ignore, IDOK for OK. So an unattended job never retries
// forever. Every box, answered by whom it may be, is recorded (the newest
// kMessageBoxHistory) and written to the debug output.
#pragma once

#include "platform/win_types.h"

#include <functional>
#include <string>
#include <vector>

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0u
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFMASK 0x00000F00u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u
#define MB_SERVICE_NOTIFICATION 0x00200000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

namespace vel::platform {

struct MessageBoxRequest {
  HWND owner;
  std::u16string text;
  std::u16string caption;
  UINT type;
};

// Answers a box with one of its buttons' ids. Called on the caller's
// thread; it must not block waiting for a user.
using MessageBoxResponder = std::function<int(const MessageBoxRequest& request)>;

// Installs a responder (empty: back to the default answer); returns the
// previous one.
MessageBoxResponder setMessageBoxResponder(MessageBoxResponder responder);

// The default answer for a box type (see the top of this file).
int defaultMessageBoxAnswer(UINT type);

// Boxes shown so far, oldest first, with the answers they got.
constexpr size_t kMessageBoxHistory = 256;
struct MessageBoxRecord {
  MessageBoxRequest request;
  int answer;
};
std::vector<MessageBoxRecord> messageBoxHistory();
void clearMessageBoxHistory();

// Answers boxes from a list, in order, for the life of the object; once the
// list is used up the default answer applies.
class ScriptedMessageBoxes {
public:
  explicit ScriptedMessageBoxes(std::vector<int> answers);
  ~ScriptedMessageBoxes();
  ScriptedMessageBoxes(const ScriptedMessageBoxes&) = delete;
  ScriptedMessageBoxes& operator=(const ScriptedMessageBoxes&) = delete;

private:
  MessageBoxResponder m_previous;
};

} // namespace vel::platform

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
