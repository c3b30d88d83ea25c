// Message boxes answered without blocking.
#include "platform/message_box.h"

#include "platform/debug_output.h"
#include "platform/strings.h"

#include <deque>
#include <memory>
#include <mutex>

namespace vel::platform {
namespace {

// State shared by the whole process; the lock guards both the responder and the history.
struct Boxes {
  std::mutex lock;
  MessageBoxResponder responder;
  std::deque<MessageBoxRecord> history;
};

Boxes& boxes() {
  // Leaving it allocated lets a box raised during static destruction still find a working lock and
  // history.
  static Boxes* b = new Boxes;  // never destroyed
  return *b;
}

// Copies the responder under the lock but runs it outside, so a responder may open another box,
// read the history or replace itself without deadlock. The record is added only after the answer,
// so a nested box comes before its outer one.
int answerBox(MessageBoxRequest request) {
  Boxes& b = boxes();
  MessageBoxResponder responder;
  {
    std::lock_guard<std::mutex> guard(b.lock);
    responder = b.responder;
  }
  int answer = responder ? responder(request) : defaultMessageBoxAnswer(request.type);
  OutputDebugStringA(("message box \"" + narrowUtf8(request.caption) + "\": " + narrowUtf8(request.text) +
                      " -> " + std::to_string(answer) + "\n")
                         .c_str());
  std::lock_guard<std::mutex> guard(b.lock);
  b.history.push_back({std::move(request), answer});
  // Drops the oldest records, keeping the latest kMessageBoxHistory.
  while (b.history.size() > kMessageBoxHistory) {
    b.history.pop_front();
  }
  return answer;
}

} // namespace

// Hands back the replaced responder so that a caller can restore it. Installing an empty one
// brings back the default answers.
MessageBoxResponder setMessageBoxResponder(MessageBoxResponder responder) {
  Boxes& b = boxes();
  std::lock_guard<std::mutex> guard(b.lock);
  MessageBoxResponder previous = std::move(b.responder);
  b.responder = std::move(responder);
  return previous;
}

int defaultMessageBoxAnswer(UINT type) {
  // The mask strips icon and option bits: MB_YESNO | MB_ICONQUESTION still gives IDNO. MB_OK and
  // unlisted types fall to IDOK.
  switch (type & MB_TYPEMASK) {
  case MB_OKCANCEL:
  case MB_YESNOCANCEL:
  case MB_RETRYCANCEL:
  case MB_CANCELTRYCONTINUE:
    return IDCANCEL;
  case MB_YESNO:
    return IDNO;
  case MB_ABORTRETRYIGNORE:
    return IDABORT;
  default:
    return IDOK;
  }
}

std::vector<MessageBoxRecord> messageBoxHistory() {
  Boxes& b = boxes();
  std::lock_guard<std::mutex> guard(b.lock);
  return {b.history.begin(), b.history.end()};
}

void clearMessageBoxHistory() {
  Boxes& b = boxes();
  std::lock_guard<std::mutex> guard(b.lock);
  b.history.clear();
}

ScriptedMessageBoxes::ScriptedMessageBoxes(std::vector<int> answers) {
  // answerBox copies the responder for every box, so the queue is held by shared_ptr and the
  // copies draw from one list. With two answers, the third box gets the default.
  auto queue = std::make_shared<std::deque<int>>(answers.begin(), answers.end());
  auto queueLock = std::make_shared<std::mutex>();
  m_previous = setMessageBoxResponder([queue, queueLock](const MessageBoxRequest& request) {
    std::lock_guard<std::mutex> guard(*queueLock);
    if (queue->empty()) {
      return defaultMessageBoxAnswer(request.type);
    }
    int answer = queue->front();
    queue->pop_front();
    return answer;
  });
}

// Restores what was there before, so nested scripts must end in reverse order of creation.
ScriptedMessageBoxes::~ScriptedMessageBoxes() { setMessageBoxResponder(std::move(m_previous)); }

} // namespace vel::platform

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  namespace vp = vel::platform;
  // Null text becomes an empty string, while a null caption becomes "Error".
  vp::MessageBoxRequest request{owner,
                                text != nullptr ? std::u16string(text, vp::wideLength(text)) : std::u16string(),
                                caption != nullptr ? std::u16string(caption, vp::wideLength(caption)) : u"Error",
                                type};
  return vp::answerBox(std::move(request));
}

// Follows the same null rules, with the byte strings widened as Latin-1.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  namespace vp = vel::platform;
  vp::MessageBoxRequest request{owner, text != nullptr ? vp::widenLatin1(text) : std::u16string(),
                                caption != nullptr ? vp::widenLatin1(caption) : u"Error", type};
  return vp::answerBox(std::move(request));
}
