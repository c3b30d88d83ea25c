// velmgmt: the device-management protocol manager. Client processes read and
// set the printer's management objects and are told when watched objects
// change. All clients of a port share one packet channel of the link
// (peripheral socket 1); replies and traps arrive at the manager window,
// which lives in the companion program velshadow (DSQActualInit). Both sides
// meet in the shared area "velmgmtDSQ_SHARED_MEM".
//
// Results: 1 (or a length) for success, -2..-19 for failure (DsqResult).
#pragma once

#include "platform/win_types.h"
#include "platform/window.h"

#include <cstdint>

// Message codes of DsqMessage.
inline constexpr BYTE DSQ_GET_REQUEST = 0x00;
inline constexpr BYTE DSQ_GET_NEXT_REQUEST = 0x01;
inline constexpr BYTE DSQ_SET_REQUEST = 0x04;
inline constexpr BYTE DSQ_ENABLE_TRAP_REQUEST = 0x05;
inline constexpr BYTE DSQ_DISABLE_TRAP_REQUEST = 0x06;
inline constexpr BYTE TRAP_REQUEST = 0x07;
inline constexpr BYTE GET_REPLY = 0x80;
inline constexpr BYTE GET_NEXT_REPLY = 0x81;
inline constexpr BYTE SET_REPLY = 0x84;
inline constexpr BYTE ENABLE_TRAP_REPLY = 0x85;
inline constexpr BYTE DISABLE_TRAP_REPLY = 0x86;
inline constexpr BYTE TRAP_REPLY = 0x87;

// DsqValueType: the type field of an item.
enum DsqValueType : BYTE {
  DSQ_TYPE_OID = 0,
  DSQ_TYPE_UNSIGNED = 1,
  DSQ_TYPE_SIGNED = 2,
  DSQ_TYPE_STRING = 4,
  DSQ_TYPE_STRING2 = 5,
  DSQ_TYPE_SKIPPED = 6,
  DSQ_TYPE_INTEGER = 7,
  DSQ_TYPE_UNSIGNED2 = 8,
};

enum DsqResult : int {
  DSQ_SUCCESS = 1,
  DSQ_NO_NOTIFICATIONS = -2,
  DSQ_BAD_ARGUMENT = -3,
  DSQ_CHANNEL_FAILED = -4,
  DSQ_NO_MEMORY = -5,
  DSQ_STATUS_83 = -6,
  DSQ_BUFFER_TOO_SMALL = -7,
  DSQ_TIME_OUT = -8,
  DSQ_BAD_REPLY = -9,
  DSQ_LINK_LOST = -10,
  DSQ_READ_FAILED = -11,
  DSQ_STATUS_87 = -12,
  DSQ_STATUS_84 = -13,
  DSQ_STATUS_80 = -14,
  DSQ_STATUS_81 = -15,
  DSQ_STATUS_82 = -16,
  DSQ_STATUS_85 = -17,
  DSQ_STATUS_86 = -18,
  DSQ_STATUS_88 = -19,
};

// Window messages.
inline constexpr UINT DSQ_CHX_MESSAGE = 1124;
inline constexpr UINT WM_DSQ_CALLBACK = 1125;
// Low word of a client notification's lParam.
inline constexpr WORD DSQ_EVENT_TRAP = 0;
inline constexpr WORD DSQ_EVENT_LINK_LOST = 1;

inline constexpr int kDsqMaxIdentifier = 12;

// A callback client's function, called in the thread that registered it.
using DsqCallback = void (*)(WORD wParam, DWORD lParam);

VEL_EXPORT int DSQRegister(BYTE port, HWND window, UINT message, DsqCallback callback, WORD* client);
VEL_EXPORT void DSQUnRegister(DWORD client);
VEL_EXPORT int DSQGetObjectValue(DWORD client, const BYTE* id, int idLength, BYTE* buffer, int size, BYTE* type,
                                 int* length);
VEL_EXPORT int DSQSetObjectValue(DWORD client, const BYTE* id, int idLength, const BYTE* value, BYTE type,
                                 int valueLength, BYTE* reply, int replySize, int* replyLength);
VEL_EXPORT int DSQEnableNotification(DWORD client, const BYTE* id, int idLength, WORD clientValue);
VEL_EXPORT int DSQDisableNotification(DWORD client, const BYTE* id, int idLength);
VEL_EXPORT int DSQReadTrap(DWORD client, WORD* clientValue, BYTE* buffer, int size, int* length, BYTE* type);
VEL_EXPORT int DSQMakeSetXferSyntax(BYTE* buffer, int* size, const BYTE* id, int idLength, const BYTE* value,
                                    BYTE type, int valueLength);
VEL_EXPORT int DSQGetErrorDetails(int code, char* buffer, int size);

VEL_EXPORT int DSQActualInit();
VEL_EXPORT int DSQActualDeInit(DWORD);
VEL_EXPORT LRESULT DSQManWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace vel::dsq {

// The manager's waits. The defaults are those of the protocol; tests shorten
// them. All run on the stand-in's replaceable clock.
struct Timing {
  DWORD portWaitMs = 60000;   // the port mutex
  DWORD replyWaitMs = 60000;  // a reply
  DWORD initWaitMs = 10000;   // the init mutex and the companion's start
  DWORD pollStepMs = 100;     // the requester's sleep between looks at the reply state
};
void setTiming(const Timing& timing);
Timing timing();

// Starts the companion in place of the program velshadow (tests run one on
// a thread); null restores the program.
using CompanionStarter = bool (*)();
void setCompanionStarter(CompanionStarter starter);

// The next object after `id` on the printer (GET_NEXT_REQUEST): its
// identifier and value. Walks the printer's objects for diagnostics.
// Result: the value length, or a negative code (-14 past the last object).
VEL_EXPORT int getNextObject(DWORD client, const BYTE* id, int idLength, BYTE* nextId, int* nextIdLength,
                             BYTE* value, int size, BYTE* type);

// The companion's close when the link went idle (WM_CLOSE with
// CHX_CLOSE_WHEN_IDLE): 1 when the link let the companion go (the manager
// window of this thread is then shut down and the companion ends), 0 when
// a channel is in use again (the companion stays), -1 when a manager start
// or a registration is under way (the companion looks again shortly).
int closeManagerWhenIdle(HWND companion);

// The library's process detach, for tests that want it at a chosen time.
void detachProcess();

} // namespace vel::dsq
