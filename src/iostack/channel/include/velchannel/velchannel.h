// velchannel: the multi-channel link CHX over a parallel port. Many logical
// channels between host programs and sockets of the printer share one port;
// every process that uses the link sees one common link state per port,
// kept in shared memory and guarded by named mutexes. The link has no
// thread of its own: the companion program velshadow polls it on a timer,
// and callers waiting for replies or credit read the port themselves.
//
// Ports 0..2 are "LPT1".."LPT3". A channel handle is 16 bits: the port index
// in the high byte, the host socket (128 + slot) in the low byte.
#pragma once

#include "platform/win_types.h"
#include "platform/window.h"

#include <cstdint>

using ChxChannelHandle = uint16_t;

// Results of the exports (success is 1, a byte count, or 0 where stated).
enum ChxResultCode : int {
  CHX_SUCCESS = 1,
  CHX_BAD_PORT = -1,
  CHX_BAD_ARGUMENT = -2,
  CHX_NOT_A_WINDOW = -3,
  CHX_NO_CHANNEL = -4,
  CHX_SOCKET_NOT_CONFIGURED = -5,
  CHX_PHYSICAL_LINK_FAILURE = -6,
  CHX_LINK_NOT_STARTED = -7,
  CHX_NO_MEMORY = -8,
  CHX_BAD_LENGTH = -9,
  CHX_INVALID_HANDLE = -10,
  CHX_NO_RING = -11,
  CHX_OPEN_FAILED = -12,
  CHX_CLOSE_FAILED = -13,
  CHX_BUFFER_TOO_SMALL = -14,
  CHX_NO_PACKET = -15,
  CHX_TIME_OUT = -16,
  CHX_WRITE_FAILURE = -17,
  CHX_CANNOT_SEND_NOW = -18,
  CHX_COMPANION_UNAVAILABLE = -19,
  CHX_VALUE_NOT_LISTED = -20,
  CHX_DEVICE_ID_TOO_SHORT = -21,
};

// Channel types.
inline constexpr BYTE CHX_STREAM_CHANNEL = 1;
inline constexpr BYTE CHX_PACKET_CHANNEL = 2;

// Notification events (low word of a notification's lParam).
enum ChxChannelEvent : WORD {
  CHX_READ_STREAM = 256,
  CHX_WRITE_CREDIT = 257,
  CHX_READ_PACKET = 258,
  CHX_DISCONNECT = 259,
};

// Window messages of the link.
inline constexpr UINT WM_CHX_POLLTIMER = 1125;
inline constexpr UINT WM_CHX_POLLNOW = 1126;
inline constexpr UINT WM_CHX_IO = 1224;
inline constexpr UINT WM_CHX_CALLBACK = 1226;
inline constexpr UINT HIDDEN_DISCONNECT_LPT1 = 1227;
inline constexpr WPARAM CHX_POLL_STOP = 17;
inline constexpr WPARAM CHX_POLL_FAST = 18;
inline constexpr WPARAM CHX_POLL_SLOW = 19;
// wParam of the WM_CLOSE the link posts to its companion when the last
// channel closed: the companion ends only if the link is still idle when it
// looks (a channel may have opened since). Any other WM_CLOSE ends it.
inline constexpr WPARAM CHX_CLOSE_WHEN_IDLE = 1;

// Peripheral socket information (10 bytes, as kept in shared memory).
struct ChxSocketInfo {
  BYTE bSocket;
  BYTE bOwnRevision;
  BYTE bPeerRevision;
  BYTE bUnused1;
  WORD wHtoPPacketSize;
  WORD wPtoHPacketSize;
  BYTE bStatusLevel;
  BYTE bUnused2;
};
static_assert(sizeof(ChxSocketInfo) == 10);

// A channel callback: (port, event, notification wParam, packet length or 0).
using ChxCallback = void (*)(BYTE port, WORD event, DWORD param, WORD length);

VEL_EXPORT int CHXOpenChannel(BYTE port, BYTE peripheralSocket, BYTE type, DWORD* bufferSize,
                              ChxChannelHandle* handle, HWND notifyWindow, WORD notifyMessage, WORD notifyParam,
                              ChxCallback callback, BYTE* statusLevel);
VEL_EXPORT int CHXRead(ChxChannelHandle handle, void* buffer, int length, WORD block, DWORD timeoutMs);
VEL_EXPORT int CHXRead64(ChxChannelHandle handle, void* buffer, int length, WORD block, DWORD timeoutMs);
VEL_EXPORT int CHXWrite(ChxChannelHandle handle, const void* data, int length, WORD block, DWORD timeoutMs);
VEL_EXPORT int CHXCloseChannel(ChxChannelHandle handle);
VEL_EXPORT int CHXPollChannels(WORD autoPing);
VEL_EXPORT int CHXPollChannels2(WORD autoPing, WORD statisticsSlot);

VEL_EXPORT BOOL CHXSetup(HWND companionWindow);
VEL_EXPORT void CHXCleanup();
VEL_EXPORT LRESULT P1284WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
VEL_EXPORT LRESULT CallBackWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
VEL_EXPORT int CHXGetSocketInfo(BYTE port, BYTE peripheralSocket, ChxSocketInfo* out, int size);
VEL_EXPORT int CHXGetDeviceId(BYTE port, char* buffer, int size);
VEL_EXPORT int CHXCompareDevID(BYTE port, const char* key, const char* secondKey, const char* value);
VEL_EXPORT int CHXPingVcomm(ChxChannelHandle handle);
VEL_EXPORT int CHXPingChx(ChxChannelHandle handle);
VEL_EXPORT int CHXGetLastLinkError(BYTE port, ChxChannelHandle handle);
VEL_EXPORT int CHXResetPollStats(BYTE port);
VEL_EXPORT int CHXRetrievePollStats(BYTE port, DWORD* slot0, DWORD* slot1, DWORD* slot2);
VEL_EXPORT HANDLE CHXGetPortHandle(BYTE port);
VEL_EXPORT BOOL CHXReleasePortHandle(HANDLE portHandle);
VEL_EXPORT HANDLE GetHportVal(BYTE port);
VEL_EXPORT int RetrieveData(BYTE port, void* buffer, DWORD* length);
VEL_EXPORT void CHXRedirect(DWORD, DWORD);
VEL_EXPORT BOOL CHXEscapeCommFunction(ChxChannelHandle handle, DWORD code, void* in, DWORD, void* out, DWORD, DWORD);
VEL_EXPORT int WEP(int);

namespace vel::chx {

// What a diagnostic client may read of a port's link state (a copy taken
// under the port lock).
struct LinkState {
  bool started = false;
  BYTE ownRevision = 0;
  BYTE peerRevision = 0;
  BYTE lastCommand = 0;
  BYTE channelsAllocated = 0;
  BYTE channelsUsed = 0;
  BYTE socketCount = 0;
  int32_t lastPortError = 0;
};
// false for a port index above 2.
bool linkStateOf(BYTE port, LinkState& out);
// The companion program's window (0 when none is set up).
HWND companionWindow();

// Called by the companion on its CHX_CLOSE_WHEN_IDLE close: when no channel
// is in use on any port, the link forgets the companion (so the next open
// starts a new one) and the result is true; when a channel is in use (one
// opened after the close was posted) nothing changes and the result is
// false. Decided under every port lock and the global lock, so an open
// either sees the companion gone or is seen by it.
bool retireCompanion(HWND companion);

// Starts the companion program in place of the package's velshadow (tests
// run one on a thread of their own); null restores the program. The link
// still waits for the companion's CHXSetup as it waits for the program's.
using CompanionStarter = bool (*)();
void setCompanionStarter(CompanionStarter starter);

// The library's process detach (the last user of the link in this process
// lets go); runs by itself at process exit. For tests and tools that want
// the unload's effects at a chosen time.
void detachProcess();

} // namespace vel::chx
