// Private to velchannel: the shared records of the link and their field
// offsets, the process-local state, and the operations the parts of the
// library share (locks, blocks, port handles, packets, reads, resets).
//
// Shared records keep their documented byte layout and are reached only
// through the Record accessors (memcpy, native byte order): they hold block
// handles, window ids and callback ids, never addresses.
#pragma once

#include "velchannel/velchannel.h"
#include "velmapped/velmapped.h"

#include "platform/win_types.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace vel::chx {

// A view of a shared record: fields by offset.
class Record {
public:
  Record() = default;
  explicit Record(void* p) : m_p(static_cast<uint8_t*>(p)) {}
  explicit operator bool() const { return m_p != nullptr; }
  uint8_t* data() const { return m_p; }

  uint8_t u8(size_t at) const { return m_p[at]; }
  uint16_t u16(size_t at) const { return load<uint16_t>(at); }
  uint32_t u32(size_t at) const { return load<uint32_t>(at); }
  int32_t i32(size_t at) const { return load<int32_t>(at); }
  void set8(size_t at, uint8_t v) const { m_p[at] = v; }
  void set16(size_t at, uint16_t v) const { store(at, v); }
  void set32(size_t at, uint32_t v) const { store(at, v); }
  void seti32(size_t at, int32_t v) const { store(at, v); }

private:
  template <class T>
  T load(size_t at) const {
    T v;
    std::memcpy(&v, m_p + at, sizeof v);
    return v;
  }
  template <class T>
  void store(size_t at, T v) const {
    std::memcpy(m_p + at, &v, sizeof v);
  }
  uint8_t* m_p = nullptr;
};

// ChxGlobalData (block "GLOBAL", 16 bytes).
namespace gd {
inline constexpr size_t kCompanionWnd = 0;   // u32
inline constexpr size_t kTotalChannels = 4;  // u16
inline constexpr size_t kPollTimerState = 6; // u16
inline constexpr size_t kSetupDone = 8;      // u32
inline constexpr size_t kAttachCount = 12;   // u32
inline constexpr size_t kSize = 16;
} // namespace gd

// PerPortInfo (block "PORTS", 80 bytes per port).
namespace ppi {
inline constexpr size_t kInitDone = 0;         // u32
inline constexpr size_t kOwnRevision = 16;     // u8
inline constexpr size_t kPeerRevision = 17;    // u8
inline constexpr size_t kLastCommand = 18;     // u8
inline constexpr size_t kAllocated = 19;       // u8
inline constexpr size_t kUsed = 20;            // u8
inline constexpr size_t kChanArray = 24;       // u32 block
inline constexpr size_t kSocketArray = 28;     // u32 block
inline constexpr size_t kDeviceId = 32;        // u32 block of 259 bytes
inline constexpr size_t kSocketCount = 36;     // u8
inline constexpr size_t kBusyBits = 40;        // u32
inline constexpr size_t kEmptyPolls = 44;      // u32
inline constexpr size_t kRedirectCount = 48;   // u32
inline constexpr size_t kLastPortError = 52;   // i32
inline constexpr size_t kStats = 56;           // 3 x (u32 packets, u32 empty)
inline constexpr size_t kSize = 80;
} // namespace ppi
inline constexpr size_t kPortsBlockSize = 3 * ppi::kSize;

inline constexpr uint32_t kBusyFreeing = 1;
inline constexpr uint32_t kBusyClosing = 2;
inline constexpr uint32_t kBusyResetting = 4;

// The head both channel records share.
namespace ch {
inline constexpr size_t kType = 0;
inline constexpr size_t kPsid = 1;
inline constexpr size_t kHsid = 2;
inline constexpr size_t kPort = 3;
inline constexpr size_t kPeerOpen = 4;
inline constexpr size_t kClientOpen = 8;
} // namespace ch

// ChxStreamChannel (96 bytes).
namespace sc {
inline constexpr size_t kNotifyRead = 12;
inline constexpr size_t kBufferFlags = 16;
inline constexpr size_t kRequestedCredits = 20;
inline constexpr size_t kBuffer = 24;
inline constexpr size_t kWritePos = 28;
inline constexpr size_t kReadPos = 32;
inline constexpr size_t kLastPos = 36;
inline constexpr size_t kAllocated = 40;
inline constexpr size_t kLength = 44;
inline constexpr size_t kAvailBytes = 48;
inline constexpr size_t kPtoHMark = 52;
inline constexpr size_t kPtoHCredits = 56;
inline constexpr size_t kHostCredits = 60;
inline constexpr size_t kNotifyWnd = 64;
inline constexpr size_t kChxWnd = 68;
inline constexpr size_t kCallBackWnd = 72;
inline constexpr size_t kNotifyMsg = 76;
inline constexpr size_t kNotifyParam = 80;
inline constexpr size_t kCallback = 84;
inline constexpr size_t kSocketIndex = 88;
inline constexpr size_t kCreditWaitStart = 92;
inline constexpr size_t kSize = 96;
} // namespace sc

// ChxMessageChannel (72 bytes).
namespace mc {
inline constexpr size_t kHtoPCredits = 12;  // u16
inline constexpr size_t kQueuedCount = 14;  // u8
inline constexpr size_t kNotifyWnd = 16;
inline constexpr size_t kChxWnd = 20;
inline constexpr size_t kCallBackWnd = 24;
inline constexpr size_t kNotifyMsg = 28;
inline constexpr size_t kNotifyParam = 32;
inline constexpr size_t kCallback = 36;
inline constexpr size_t kBufferCount = 40;  // u8
inline constexpr size_t kNextBuffer = 44;   // i32
inline constexpr size_t kLength0 = 48;      // u16 x 2
inline constexpr size_t kBuffer0 = 52;      // u32 x 2
inline constexpr size_t kQueueFirst = 60;
inline constexpr size_t kQueueLast = 64;
inline constexpr size_t kSocketIndex = 68;  // u16
inline constexpr size_t kSize = 72;
} // namespace mc

// ChxQueuedMessage: u16 length, u16 unused, u32 next block, the bytes.
inline constexpr size_t kQueuedHeader = 8;

// ChxSocketInfo in the socket-info array.
inline constexpr size_t kSocketInfoSize = 10;

inline constexpr BYTE kNoCommand = 255;
inline constexpr BYTE kErrorExchanged = 127;
inline constexpr BYTE kOwnRevision = 3;
inline constexpr int kPorts = 3;
inline constexpr int kMaxSlots = 128;
inline constexpr uint32_t kDeviceIdBlock = 259;
inline constexpr size_t kHeader = 6;
inline constexpr size_t kMaxCommandBody = 64;

// Command codes.
enum : BYTE {
  CHX_INIT = 0x00,
  CHX_OPEN_CHANNEL = 0x01,
  CHX_CLOSE_CHANNEL = 0x02,
  CHX_CREDIT = 0x03,
  CHX_CREDIT_REQUEST = 0x04,
  CHX_DEBIT = 0x05,
  CHX_DEBIT_REQUEST = 0x06,
  CHX_CONFIG_SOCKET = 0x07,
  CHX_EXIT = 0x08,
  CHX_ERROR = 0x7F,
};

// PollStatus.
enum PollStatus : int {
  CHX_PACKET_SUCCESSFUL = 1,
  CHX_PACKET_REFUSED = 2,
  CHX_UNRECOVERABLE_ERROR = 3,
  CHX_NOTHING_READ = 4,
};

struct Settings {
  DWORD busyTimeout = 2000;
  DWORD notBusyTimeout = 1000;
  DWORD interPacketTimeout = 150;
  DWORD minPollInterval = 100;
  DWORD maxPollInterval = 500;
  DWORD pingInterval = 15;
  DWORD toHostPacketSize = 1024;
  DWORD toPeriPacketSize = 1026;
  DWORD grantCreditFastSize = 32767;
  DWORD creditTimeout = 5000;
  DWORD doMemCopy = 1;
  DWORD ppiMutexTimeout = 100;
  DWORD forcePoll = 0;
  DWORD resendStreamPacket = 0;
};

// ---------------------------------------------------------------------------
// Link state (process side)
bool ensureLoaded();
const Settings& settings();
const char* portName(int port);  // "LPT1".."LPT3"

// Port lock: the port's PerPortInfo, or null (CheckPPI on time-out).
Record obtainPPI(int port);
Record checkPPI(int port);
void releasePPI(int port);
Record obtainMGD();
void releaseMGD();
Record portRecord(int port);  // no lock taken

class PortLock {
public:
  explicit PortLock(int port) : m_port(port), m_rec(obtainPPI(port)) {}
  ~PortLock() {
    if (m_rec) {
      releasePPI(m_port);
    }
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  const Record& rec() const { return m_rec; }

private:
  int m_port;
  Record m_rec;
};

class GlobalLock {
public:
  GlobalLock() : m_rec(obtainMGD()) {}
  ~GlobalLock() {
    if (m_rec) {
      releaseMGD();
    }
  }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
  const Record& rec() const { return m_rec; }

private:
  Record m_rec;
};

HANDLE readMutexOf(int port);
// The host socket of the channel whose command reply is awaited, kept in the
// port record (its unused bytes at 4) so that whichever reader takes the
// reply finds the channel; 0 for none.
inline constexpr size_t kAwaitedHostSocket = 4;
// Bytes 8..11 of the port record: the block of the slots' owners (u32
// process id of each channel's opener), so that a channel whose process
// was killed is found and closed.
inline constexpr size_t kSlotOwners = 8;
void freeSlotOwners(int port, const Record& ppi);
// Closes (with CLOSE_CHANNEL, telling nobody) the port's channels whose
// opening process has ended; looks at most once a second per port and
// process. True when it closed one.
bool reclaimDeadChannels(int port);

// Blocks of a port's area (mapped on demand).
MemBlockHandle allocBlock(int port, uint32_t size);
MemBlockHandle reallocBlock(int port, MemBlockHandle block, uint32_t size);
void freeBlock(int port, MemBlockHandle block);
uint8_t* lockBlock(int port, MemBlockHandle block);
void unlockBlock(int port, MemBlockHandle block);
void unlockAllBlock(int port, MemBlockHandle block);

// Channel slots.
MemBlockHandle slotBlock(int port, int slot);  // 0 when free or missing
void setSlotBlock(int port, int slot, MemBlockHandle h);
void clearSlot(int port, int slot);
Record lockChannel(int port, int slot);
void unlockChannel(int port, int slot);
BYTE channelType(int port, int slot);
void unlockEverything(int port, int slot);
Record lockSocket(int port, int index);
void unlockSocket(int port);
bool checkPortAndHsid(int port, int hostSocket);
int allocateSpaceForChannel(int port, const Record& ppi, BYTE type);
void freeChannel(int port, int slot);

// Port handles of this process.
HANDLE getPortHandle(int port);
HANDLE currentPortHandle(int port);
void setPortHandle(int port, HANDLE h);
void closePortHandle(int port);
int& processChannelCount();
HINSTANCE moduleInstance();

// Callbacks of this process by id (shared records hold the ids).
uint32_t callbackId(ChxCallback fn);
ChxCallback callbackById(uint32_t id);

// ---------------------------------------------------------------------------
// Packets (link_commands.cpp)
int sendPacket(int port, std::span<const uint8_t> bytes);
int sendHeaderPacket(int port, BYTE hostSocket, BYTE periSocket, WORD length, BYTE credit, BYTE control);
int receivePacket(int port, BYTE awaitedHostSocket, BYTE expectedReply, bool errorOnTimeout, DWORD timeoutMs);
int sendErrorPacket(int port, BYTE code, bool flushFirst);
int flushIncomingData(int port);
int chxInit(int port);
int getSocketInfo(int port, BYTE periSocket, BYTE statusLevel);
int issueCredit(int port, BYTE hostSocket, BYTE periSocket, WORD credit);
int creditRequest(int port, BYTE hostSocket, BYTE periSocket, WORD credit);
bool parseIdString(std::string_view text, std::string_view key, std::string_view secondKey, std::string_view value);

// Receive (link_receive.cpp)
int singleRead(int port, uint8_t* buffer, DWORD count, DWORD& got);
int multiRead(int port, uint8_t* buffer, DWORD count, DWORD& got, DWORD idleLimitMs);
int pollForData(int port, BYTE& hostSocket, BYTE& periSocket, BYTE& code, WORD& payload, BYTE awaitedHostSocket);
int addStreamCredits(int port, const Record& channel, WORD credit);
int grantAnyCredits(int port, const Record& channel);
int requestStreamCredits(int port, int slot);
void startAllOverAgain(int port, bool mayCloseCompanion);
void notifyClient(int port, const Record& channel, WORD event, WORD high);
int processChxPacket(int port, BYTE awaitedHostSocket, WORD bodyLength, BYTE& code);

// Channel API (channel_api.cpp)
int closeChannel(ChxChannelHandle handle, bool sendClose, bool notify);
int sendNextQueuedMessage(int port, const Record& channel);
bool allChannelsClosed();
int pollPass(bool autoPing, int slot);

// Companion (companion.cpp)
int launchHiddenExe();
void killHiddenExe();
// bCHXSetupDone is 1.
bool companionSetUp();
void pingVcomm(int port);
bool registerShadowClass();
// Closes the companion when no channel is in use on any port.
void closeCompanionIfIdle();

inline uint64_t elapsedSince(DWORD start, DWORD now) { return static_cast<DWORD>(now - start); }

} // namespace vel::chx
