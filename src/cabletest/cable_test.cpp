// The cable test: the printer's device ID, its model and firmware version,
// and 250 loop-back transfers of a fixed pattern over the link's loop-back
// socket or the core's data path.
#include "cabletest/velwiring.h"

#include "base/os_services.h"
#include "base/settings_store.h"
#include "platform/clock.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const WCHAR* kPortLibrary = u"velport.DLL";
constexpr const WCHAR* kLinkLibrary = u"velchannel.DLL";
constexpr const WCHAR* kManagementLibrary = u"velmgmt.DLL";
constexpr const WCHAR* kCoreLibrary = u"velcore.DLL";

constexpr int kPasses = 10;
constexpr int kTransfersPerPass = 25;
// Milliseconds allowed for one transfer over the link, not for a pass or the whole test; the clock
// starts anew for each of the 250.
DWORD g_echoWaitMs = 6000;  // tests shorten it
constexpr BYTE kLoopBackSocket = 6;
// Equal to the full length of loopBackPattern, which yields no more than 64 bytes. Raising this
// alone would make the comparison read past the pattern.
constexpr size_t kMaxTransfer = 64;
constexpr size_t kVersionChars = 80;

// A partner library bound by name for one call; its entries by name.
class Library {
public:
  // A failed load is only remembered here. It shows up when bind returns false, so callers cover a
  // missing library and a missing entry with one check.
  explicit Library(const WCHAR* name) { m_loaded = CSLoadLibrary(name, &m_module) >= 0; }
  ~Library() {
    if (m_loaded) {
      CSFreeLibrary(m_module);
    }
  }
  // A copy would free the same module a second time.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // The cast checks nothing, so F must match the entry's real signature. On failure the pointer is
  // left as it was, and after success it is valid only while this Library lives.
  template <class F> bool bind(const char* entry, F& function) {
    void* p = nullptr;
    if (!m_loaded || CSGetProcAddress(m_module, entry, &p) < 0 || p == nullptr) {
      return false;
    }
    function = reinterpret_cast<F>(p);
    return true;
  }

private:
  DWORD m_module = 0;
  bool m_loaded = false;
};

// velport's entries.
using GetPortTypeFn = DWORD (*)(const WCHAR*);
using OpenCommFn = HANDLE (*)(const WCHAR*, int);
using CloseCommFn = BOOL (*)(HANDLE);
using EscapeFn = BOOL (*)(HANDLE, DWORD, void*, void*);
// velchannel's.
struct SocketInfo {
  // The link library fills this through a pointer, so the order and width of the fields must stay
  // as they are. The two transfer sizes end at byte 8.
  BYTE socket, ownRevision, peerRevision, unused1;
  WORD hostToPeripheral, peripheralToHost;
  BYTE statusLevel, unused2;
};
using Callback = void (*)(BYTE, WORD, DWORD, WORD);
using OpenChannelFn = int (*)(BYTE, BYTE, BYTE, DWORD*, uint16_t*, HWND, WORD, WORD, Callback, BYTE*);
using ReadFn = int (*)(uint16_t, void*, int, WORD, DWORD);
using WriteFn = int (*)(uint16_t, const void*, int, WORD, DWORD);
using CloseChannelFn = int (*)(uint16_t);
using PollFn = int (*)(WORD);
using SocketInfoFn = int (*)(BYTE, BYTE, SocketInfo*, int);
// velmgmt's.
using RegisterFn = int (*)(BYTE, HWND, UINT, void*, WORD*);
using GetObjectFn = int (*)(WORD, const BYTE*, int, BYTE*, int, BYTE*, int*);
using UnRegisterFn = int (*)(WORD);
// velcore's.
struct VirtualPrinter;
using VPCreateFn = int32_t (*)(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, VirtualPrinter**, DWORD);
using VPDestroyFn = int32_t (*)(VirtualPrinter*);
using VPFindFn = int32_t (*)(const WCHAR*, const WCHAR*, VirtualPrinter**);
using VPIOFn = int32_t (*)(VirtualPrinter*);
using VPVersionFn = int32_t (*)(VirtualPrinter*, char*);
using VPSizeFn = int32_t (*)(VirtualPrinter*, DWORD*);
using VPDataFn = int32_t (*)(VirtualPrinter*, void*, DWORD);

constexpr DWORD kEscapeSetInputMode = 15;
constexpr DWORD kEscapeSetOutputMode = 16;
constexpr DWORD kEscapeDeviceId = 18;
constexpr DWORD kEscapeCurrentModes = 21;
constexpr DWORD kPortTypeLpt = 1;
constexpr DWORD kPortTypeNetwork = 5;

// The device ID's text (upper case), or a result code.
int32_t readDeviceId(const WCHAR* port, std::string* text) {
  Library velport(kPortLibrary);
  GetPortTypeFn getType = nullptr;
  OpenCommFn open = nullptr;
  CloseCommFn close = nullptr;
  EscapeFn escape = nullptr;
  if (!velport.bind("VCOMM_GetPortTypeW", getType) || !velport.bind("VCOMM_OpenCommW", open) ||
      !velport.bind("VCOMM_CloseComm", close) || !velport.bind("VCOMM_EscapeCommFunction", escape)) {
    return CT_LIBRARY;
  }
  // Only a parallel port carries a device ID (the port layer answers 1 for
  // LPT, 2 for COM and 4 for anything else).
  if (port == nullptr || getType(port) != kPortTypeLpt) {
    // The null check comes first, so the port layer is not asked about a null name.
    return CT_PORT_TYPE;
  }
  HANDLE h = open(port, -1);
  if (h == nullptr) {
    return CT_PORT_OPEN;
  }
  // The port is open from here on. Failures are kept in rc instead of returning, so that close
  // runs on each path.
  int32_t rc = 0;
  DWORD modes[2] = {0, 0};
  if (!escape(h, kEscapeCurrentModes, nullptr, modes)) {
    rc = CT_ID_QUERY;
  }
  // modes[0] is the input mode and modes[1] the output mode. They are changed only from the values
  // tested here; any other mode is left alone.
  if (rc == 0 && (modes[0] == 6 || modes[0] == 8)) {
    BYTE mode = 4;
    if (!escape(h, kEscapeSetInputMode, &mode, nullptr)) rc = CT_ID_QUERY;
  }
  if (rc == 0 && modes[1] == 6) {
    BYTE mode = 8;
    if (!escape(h, kEscapeSetOutputMode, &mode, nullptr)) rc = CT_ID_QUERY;
  }
  // The buffer is one byte larger than the count offered and starts out zeroed.
  std::array<BYTE, 256> id{};
  DWORD count = 255;
  if (rc == 0 && !escape(h, kEscapeDeviceId, &count, id.data())) {
    rc = CT_ID_QUERY;
  }
  close(h);
  if (rc != 0) {
    return rc;
  }
  // The count comes back from the port layer, so it is limited before it serves as an index bound.
  count = std::min<DWORD>(count, 255);
  if (count <= 2) {
    return CT_ID_TOO_SHORT;
  }
  // The ID starts with its own length, high byte first and including these two bytes: 0x00 0x4A
  // means 74 and must match the count. An ID of 300 bytes fails here, since its count was limited
  // to 255.
  if ((DWORD(id[0]) << 8 | id[1]) != count) {
    return CT_ID_LENGTH;
  }
  text->clear();
  // The text starts after the length and ends at a zero byte or at count. Only a to z are raised,
  // by 32, which lets parseDeviceId and isOurMaker compare against upper-case words exactly.
  for (DWORD i = 2; i < count && id[i] != 0; ++i) {
    const char c = char(id[i]);
    text->push_back(c >= 'a' && c <= 'z' ? char(c - 32) : c);
  }
  return 0;
}

// The comparison is exact and expects upper-case text. parseDeviceId does not trim, so a blank
// around the name makes it a different maker.
bool isOurMaker(const std::string& manufacturer) {
  return manufacturer == "QM" || manufacturer == "QUILLON-MARSTEN";
}

// The device's fields, checked to be of our maker.
int32_t queryDevice(const WCHAR* port, vel::cabletest::DeviceIdFields* fields) {
  std::string text;
  // The detailed codes of readDeviceId end here: callers see CT_ID_QUERY for a wrong port type, a
  // missing library or a bad length alike.
  if (readDeviceId(port, &text) != 0) {
    return CT_ID_QUERY;
  }
  if (vel::cabletest::parseDeviceId(text.c_str(), fields) != 0) {
    return CT_ID_FIELD;
  }
  // The fields are already filled when another maker is reported.
  return isOurMaker(fields->manufacturer) ? 0 : CT_OTHER_MAKER;
}

// Each char becomes one UTF-16 unit without any code page conversion, which is right for ASCII
// text only.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int32_t storePassed(const WCHAR* port, const WCHAR* printerName) {
  CISErr err = 0;
  CrossInstanceStore store(&err, port, printerName != nullptr ? printerName : u"", 2, CISTypePanel, u"");
  if (err != 0) {
    return CT_STORE;
  }
  // The store writes a WORD as hex digits with the low byte first, so 2 appears as "0200", under
  // the key CableTest with the prefix of object 2.
  WORD passed = 2;
  return store.StoreWord(u"CableTest", passed) == CISOk ? 0 : CT_STORE;
}

// Opens the loop-back channel once to learn the transfer size, then opens it again for each pass
// and sends the pattern 25 times. The first failure ends the test with its code.
int32_t testOverTheLink(const WCHAR* port, CableTestProgressProc progress) {
  const int index = vel::cabletest::portIndex(port);
  Library link(kLinkLibrary);
  OpenChannelFn openChannel = nullptr;
  ReadFn read = nullptr;
  WriteFn write = nullptr;
  CloseChannelFn closeChannel = nullptr;
  PollFn poll = nullptr;
  SocketInfoFn socketInfo = nullptr;
  if (!link.bind("_CHXOpenChannel@40", openChannel) || !link.bind("_CHXRead@20", read) ||
      !link.bind("_CHXWrite@20", write) || !link.bind("_CHXCloseChannel@4", closeChannel) ||
      !link.bind("_CHXPollChannels@4", poll) || !link.bind("_CHXGetSocketInfo@16", socketInfo)) {
    return CT_LIBRARY;
  }
  // Only LPT1 to LPT3 have a link; portIndex gives 4 and above for COM ports and 0 for the rest.
  // The link counts from 0, so LPT2 is link port 1.
  if (index < 1 || index > 3) {
    return CT_NO_CHANNEL;
  }
  const BYTE linkPort = BYTE(index - 1);
  // Shared by the size query and the passes, so both use the same channel settings. size and level
  // are handed over by address and therefore start fresh at each opening.
  auto open = [&](uint16_t* channel) {
    DWORD size = 1024;
    BYTE level = 255;
    return openChannel(linkPort, kLoopBackSocket, 1, &size, channel, 0, 258, WORD(linkPort), nullptr, &level) >= 0;
  };
  uint16_t channel = 0;
  if (!open(&channel)) {
    return CT_NO_CHANNEL;
  }
  SocketInfo info{};
  // The 8 bytes requested reach exactly to the end of the two transfer sizes; statusLevel is not
  // asked for.
  const int got = socketInfo(linkPort, kLoopBackSocket, &info, 8);
  // One transfer must fit both directions: sizes of 512 and 32 give 32. A size of 0 leaves nothing
  // to send and is treated as an error below.
  const size_t n = std::min<size_t>({info.hostToPeripheral, info.peripheralToHost, kMaxTransfer});
  // Closed before the result is judged, so the error return does not leave the channel open.
  closeChannel(channel);
  if (got <= 0 || n == 0) {
    return CT_SOCKET_INFO;
  }
  const std::string pattern = vel::cabletest::loopBackPattern(n);
  // Not cleared between transfers. That is sound because the comparison is reached only after n
  // new bytes have overwritten the old echo.
  std::array<char, kMaxTransfer> echo{};
  for (int pass = 1; pass <= kPasses; ++pass) {
    if (progress != nullptr) {
      progress(unsigned(pass), unsigned(kPasses));
    }
    if (!open(&channel)) {
      return CT_NO_CHANNEL;
    }
    int32_t rc = 0;
    for (int t = 0; t < kTransfersPerPass && rc == 0; ++t) {
      // A stream channel may take the pattern and give the echo back in
      // pieces as credit allows: both are waited for, up to the echo wait.
      const DWORD start = GetTickCount();
      size_t wrote = 0;
      size_t echoed = 0;
      while (rc == 0 && echoed < n) {
        if (wrote < n) {
          const int w = write(channel, pattern.data() + wrote, int(n - wrote), 0, 0);
          // More than was offered counts as an error too, since wrote would pass n and the
          // unsigned remainder would wrap. A result of 0 is no error; the rest is offered again in
          // the next round.
          if (w < 0 || size_t(w) > n - wrote) {
            rc = CT_WRITE_LENGTH;
            break;
          }
          wrote += size_t(w);
        }
        poll(0);
        const int r = read(channel, echo.data() + echoed, int(n - echoed), 0, 0);
        if (r > 0) {
          echoed += size_t(r);
          continue;
        }
        // 0 and -15 both mean that nothing has arrived yet and lead to the time check; any other
        // negative result ends the transfer.
        if (r != 0 && r != -15) {
          rc = CT_READ_LENGTH;
        } else if (GetTickCount() - start >= g_echoWaitMs) {
          // On a timeout the code tells which direction stalled: an unfinished pattern is a write
          // error, a missing echo a read error.
          rc = wrote < n ? CT_WRITE_LENGTH : CT_READ_LENGTH;
        } else {
          // Gives up the processor between polls so that the wait does not spin.
          Sleep(1);
        }
      }
      if (rc == 0 && std::memcmp(echo.data(), pattern.data(), n) != 0) {
        // Byte for byte: a byte sum misses changes that cancel out.
        rc = CT_ECHO_DIFFERS;
      }
    }
    // Reached after failed transfers as well, because the loop ends through rc and does not
    // return.
    closeChannel(channel);
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

struct CoreEntries {
  VPCreateFn create = nullptr;
  VPDestroyFn destroy = nullptr;
  VPFindFn find = nullptr;
  VPIOFn useIO = nullptr;
  VPIOFn freeIO = nullptr;
  VPVersionFn version = nullptr;
  VPSizeFn bufferSize = nullptr;
  VPDataFn send = nullptr;
  VPDataFn echo = nullptr;
  // The chain stops at the first missing entry and leaves the later pointers null, so none may be
  // called unless this returned true.
  bool bind(Library& core) {
    return core.bind("VPCreate", create) && core.bind("VPDestroy", destroy) && core.bind("VPFindPointer", find) &&
           core.bind("VPUseIO", useIO) && core.bind("VPFreeIO", freeIO) && core.bind("VPFwVersion", version) &&
           core.bind("VPBufferSize", bufferSize) && core.bind("VPSendData", send) && core.bind("VPEchoData", echo);
  }
};

// The printer's virtual printer: found (not owned; the finder's reference is
// given back) or created (owned).
struct CorePrinter {
  CoreEntries& core;
  VirtualPrinter* vp = nullptr;
  bool owned = false;
  int32_t open(const WCHAR* port, const WCHAR* printerName) {
    if (core.find(port, printerName, &vp) == 0 && vp != nullptr) {
      // The printer stays usable after this; callers bracket their own work with useIO and freeIO.
      core.freeIO(vp);
      return 0;
    }
    // Clears whatever the failed search may have left, so that the null check after create judges
    // only what create delivered.
    vp = nullptr;
    if (core.create(port, port, printerName, nullptr, &vp, 0) < 0 || vp == nullptr) {
      return CT_NO_PRINTER;
    }
    owned = true;
    return 0;
  }
  ~CorePrinter() {
    if (vp == nullptr) {
      return;
    }
    if (owned) {
      core.freeIO(vp);
    }
    core.destroy(vp);
  }
};

// A given name wins and costs no device query. Otherwise the port is asked for its model, and a
// failed query gives an empty name instead of an error.
std::u16string printerOrModel(const WCHAR* printerName, const WCHAR* port) {
  if (printerName != nullptr && printerName[0] != 0) {
    return printerName;
  }
  vel::cabletest::DeviceIdFields fields;
  return queryDevice(port, &fields) == 0 ? widen(fields.model) : std::u16string();
}

int32_t testOverTheCore(const WCHAR* port, const WCHAR* printerName, CableTestProgressProc progress) {
  // The order of these locals matters. They are destroyed in reverse, so the printer's destructor
  // can still call through core while the library is loaded.
  Library velcore(kCoreLibrary);
  CoreEntries core;
  if (!core.bind(velcore)) {
    return CT_LIBRARY;
  }
  CorePrinter printer{core};
  if (int32_t rc = printer.open(port, printerName); rc != 0) {
    return rc;
  }
  // A framed-path message on channel 1: header {0x24, 1, 0, 60} and the
  // 60-byte pattern.
  const std::string pattern = vel::cabletest::loopBackPattern(60);
  std::array<BYTE, 64> message{0x24, 1, 0, 60};
  std::memcpy(message.data() + 4, pattern.data(), 60);
  std::array<BYTE, 64> echo{};
  core.useIO(printer.vp);
  int32_t rc = 0;
  for (int pass = 1; pass <= kPasses && rc == 0; ++pass) {
    if (progress != nullptr) {
      progress(unsigned(pass), unsigned(kPasses));
    }
    // A break leaves only this loop; the rc test in the outer loop then ends the remaining passes.
    for (int t = 0; t < kTransfersPerPass; ++t) {
      if (core.send(printer.vp, message.data(), DWORD(message.size())) != 0) {
        rc = CT_CORE_SEND;
        break;
      }
      if (core.echo(printer.vp, echo.data(), DWORD(echo.size())) != 0) {
        rc = CT_CORE_ECHO;
        break;
      }
      // The message goes out with its 4-byte header, but the echo is compared from its first byte
      // with the bare pattern, so it is expected without a header.
      const bool same = std::memcmp(echo.data(), pattern.data(), 60) == 0;
      // Cleared after each comparison, so a call that reports success without delivering data
      // cannot pass on the previous echo. The pattern contains no zero byte, so a cleared buffer
      // never matches.
      std::memset(echo.data(), 0, 60);
      if (!same) {
        rc = CT_ECHO_DIFFERS;
        break;
      }
    }
  }
  if (!printer.owned) {
    core.freeIO(printer.vp);
  }
  // "Passed" is recorded only for a test that passed.
  return rc != 0 ? rc : storePassed(port, printerName);
}

} // namespace

namespace vel::cabletest {

// Affects only the test over the link; the core path has no wait of its own.
void setEchoWaitMs(DWORD ms) { g_echoWaitMs = ms; }

// Walks the text from semicolon to semicolon and needs all three fields:
// "MFG:AB;MDL:X1;CMD:KBS,XPIPE;" gives AB, X1 and KBS,XPIPE. Keys must be upper case and directly
// follow the semicolon. Unknown fields are skipped, and the walk stops once all three are found.
// After an error, out may be partly filled.
int32_t parseDeviceId(const char* text, DeviceIdFields* out) {
  if (text == nullptr || out == nullptr) {
    return CT_NO_TEXT;
  }
  *out = {};
  bool haveMaker = false, haveModel = false, haveCommands = false;
  const std::string s(text);
  size_t at = 0;
  // Compares only the start of the field, and relies on the loop keeping at inside the string,
  // since compare throws for a position beyond its end.
  auto startsWith = [&](const char* key) { return s.compare(at, std::strlen(key), key) == 0; };
  while (at < s.size() && !(haveMaker && haveModel && haveCommands)) {
    std::string* field = nullptr;
    size_t limit = 0;
    bool* have = nullptr;
    // The first occurrence counts. A repeated key matches no branch and is passed over like an
    // unknown field.
    if (!haveMaker && (startsWith("MFG") || startsWith("MANUFACTURER"))) {
      // limit caps the stored length; a longer value is cut, not refused.
      field = &out->manufacturer, limit = 40, have = &haveMaker;
    } else if (!haveModel && (startsWith("MDL") || startsWith("MODEL"))) {
      field = &out->model, limit = 80, have = &haveModel;
    } else if (!haveCommands && (startsWith("CMD") || startsWith("COMMAND SET"))) {
      field = &out->commandSet, limit = 40, have = &haveCommands;
    }
    const size_t end = s.find(';', at);
    if (field != nullptr) {
      const size_t colon = s.find(':', at);
      // A wanted field must be closed by a semicolon, even the last one, and have its colon before
      // it. In "MFG;MDL:X;" the colon found is at 7, behind the semicolon at 3, so it belongs to
      // the next field.
      if (end == std::string::npos || colon == std::string::npos || colon > end) {
        return CT_ID_FIELD;
      }
      *field = s.substr(colon + 1, std::min(end - colon - 1, limit));
      *have = true;
    }
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  return haveMaker && haveModel && haveCommands ? 0 : CT_ID_FIELD;
}

// Maps LPT1 to LPT3 to 1 to 3 and COM1 to COM9 to 4 to 12; anything else gives 0. So "LPT2:" is 2,
// "COM3" is 6 and "LPT10" is 0, because its fifth character is neither the end nor a separator.
// Case matters.
int portIndex(const WCHAR* port) {
  if (port == nullptr) {
    return 0;
  }
  auto is = [&](const char16_t* prefix) {
    // Stops at the first difference, including the end of a shorter name, so port[3] is looked at
    // only when three characters matched.
    for (size_t i = 0; prefix[i] != 0; ++i) {
      if (port[i] != prefix[i]) return false;
    }
    return true;
  };
  if (is(u"LPT") && port[3] >= u'1' && port[3] <= u'3' &&
      (port[4] == 0 || port[4] == u':' || port[4] == u'.')) {
    return port[3] - u'0';
  }
  if (is(u"COM") && port[3] >= u'1' && port[3] <= u'9' && (port[4] == 0 || port[4] == u':')) {
    return 3 + (port[3] - u'0');
  }
  return 0;
}

// Eight odd numbers from 1 to 15, each shifted left by 0 to 7 and cut to a byte, make 64 bytes: 3
// gives 3, 6, 12, 24, 48, 96, 192, 128. The lowest set bit always stays inside the byte, so none
// is zero. A larger n still returns 64 bytes.
std::string loopBackPattern(size_t n) {
  std::string pattern;
  for (int k = 1; k <= 15; k += 2) {
    for (int j = 0; j < 8; ++j) {
      pattern.push_back(char((k << j) & 0xFF));
    }
  }
  pattern.resize(std::min(n, pattern.size()));
  return pattern;
}

} // namespace vel::cabletest

extern "C" {

VEL_EXPORT int32_t GetDeviceModel(const WCHAR* port, DWORD, char* model, DWORD size) {
  vel::cabletest::DeviceIdFields fields;
  if (int32_t rc = queryDevice(port, &fields); rc != 0) {
    return rc;
  }
  if (model == nullptr || size == 0) {
    return CT_MODEL_COPY;
  }
  // A longer model is cut without an error: with size 4, "X1000" is returned as "X10" and the
  // result is 0.
  const size_t n = std::min<size_t>(fields.model.size(), size - 1);
  std::memcpy(model, fields.model.data(), n);
  model[n] = 0;
  return 0;
}

VEL_EXPORT int32_t GetFwVersion(const WCHAR* port, const WCHAR* printerName, char* version, DWORD size) {
  if (version == nullptr || size == 0) {
    return CT_NO_TEXT;
  }
  // Set before anything can fail, so each later error return leaves a terminated string.
  version[0] = 0;
  vel::cabletest::DeviceIdFields fields;
  // A failed ID query is not an error here; like a different command set, it leads to the
  // management library below.
  const bool overTheCore = queryDevice(port, &fields) == 0 && fields.commandSet == "KBS,XPIPE";
  if (overTheCore) {
    const std::u16string name = printerOrModel(printerName, port);
    Library velcore(kCoreLibrary);
    CoreEntries core;
    if (!core.bind(velcore)) {
      return CT_LIBRARY;
    }
    CorePrinter printer{core};
    if (int32_t rc = printer.open(port, name.c_str()); rc != 0) {
      return rc;
    }
    // The entry takes no buffer size, so the last byte is set to zero afterwards to bound strlen.
    std::array<char, 256> text{};
    core.useIO(printer.vp);
    const int32_t rc = core.version(printer.vp, text.data());
    core.freeIO(printer.vp);
    text.back() = 0;
    // The shortest of three limits applies: a text of 120 characters with a size of 100 is cut to
    // 79. It is copied even when rc reports an error.
    const size_t n = std::min<size_t>({std::strlen(text.data()), size - 1, kVersionChars - 1});
    std::memcpy(version, text.data(), n);
    version[n] = 0;
    return rc;
  }
  Library velmgmt(kManagementLibrary);
  RegisterFn registerClient = nullptr;
  GetObjectFn getObject = nullptr;
  UnRegisterFn unregister = nullptr;
  if (!velmgmt.bind("_DSQRegister@20", registerClient) || !velmgmt.bind("_DSQGetObjectValue@28", getObject) ||
      !velmgmt.bind("_DSQUnRegister@4", unregister)) {
    return CT_LIBRARY;
  }
  const int index = vel::cabletest::portIndex(port);
  WORD client = 0;
  // The range check comes first, so nothing is registered for a port without a link, and these
  // returns have no client to give back.
  if (index < 1 || index > 3 || registerClient(BYTE(index - 1), 0, 0, nullptr, &client) <= 0) {
    return CT_MGMT_REGISTER;
  }
  const BYTE object[4] = {1, 1, 3, 6};
  std::array<BYTE, kVersionChars> value{};
  BYTE type = 0;
  int length = 0;
  // From here a client is registered, so failures are collected in rc and pass through the
  // unregister call at the end.
  int32_t rc = 0;
  if (getObject(client, object, 4, value.data(), int(value.size()), &type, &length) < 0) {
    rc = CT_MGMT_GET;
  } else if (type != 4) {
    rc = CT_MGMT_TYPE;
  } else {
    // The text follows a 2-byte length; never read past what was returned.
    const size_t available = length > 2 ? std::min<size_t>(size_t(length), value.size()) - 2 : 0;
    // One character is kept back for the terminator. With a length of 12 there are 10 characters
    // available; a size of 8 leaves room for 7, so these are copied and the cut is reported.
    const size_t room = std::min<size_t>(size - 1, kVersionChars - 1);
    const size_t n = std::min(available, room);
    std::memcpy(version, value.data() + 2, n);
    version[n] = 0;
    if (available > room) {
      rc = CT_VERSION_CUT;
    }
  }
  unregister(client);
  return rc;
}

VEL_EXPORT int32_t DeviceOnNetwork(const WCHAR* port) {
  Library velport(kPortLibrary);
  GetPortTypeFn getType = nullptr;
  // A null port or a missing library gives 0 as well, so callers cannot tell these cases from a
  // port that is not on the network.
  if (port == nullptr || !velport.bind("VCOMM_GetPortTypeW", getType)) {
    return 0;
  }
  return getType(port) == kPortTypeNetwork ? 1 : 0;
}

// The device ID decides the path: the KBS,XPIPE command set is tested through the core, any other
// through the link. A port whose ID cannot be read, or a device of another maker, is turned down
// before any transfer.
VEL_EXPORT int32_t CableTest(const WCHAR* port, const WCHAR* printerName, DWORD, CableTestProgressProc progress,
                             DWORD) {
  vel::cabletest::DeviceIdFields fields;
  if (int32_t rc = queryDevice(port, &fields); rc != 0) {
    return rc;
  }
  if (fields.commandSet == "KBS,XPIPE") {
    // The model is already at hand, so no second device query is needed for the default name.
    // testOverTheCore uses the name both to find the printer and to record the result.
    const std::u16string name =
        (printerName != nullptr && printerName[0] != 0) ? std::u16string(printerName) : widen(fields.model);
    return testOverTheCore(port, name.c_str(), progress);
  }
  return testOverTheLink(port, progress);
}

} // extern "C"
