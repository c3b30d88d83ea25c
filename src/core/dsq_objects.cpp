// Management objects (numeric and text), their in-band set requests, the
// transport interfaces and the object tables of the device-management binder.
#include "core/dsq_binder.h"

#include "core/data_path.h"

#include "velmgmt/velmgmt.h"

#include "platform/module.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

namespace {

constexpr int32_t kInBandBuffer = 70;
// The longest result of the header format is 19 characters plus the terminator, even for an
// 11-character number, so 20 bytes hold any int. For requests of up to 70 bytes it is 10
// characters at most.
constexpr int32_t kHeaderBuffer = 20;

// Cuts the name to capacity - 1 characters and treats a null name as empty. The terminator is
// written in every case, so capacity must be at least 1.
void copyName(WCHAR* out, size_t capacity, const WCHAR* in) {
  size_t i = 0;
  for (; in != nullptr && in[i] != 0 && i + 1 < capacity; ++i) {
    out[i] = in[i];
  }
  out[i] = 0;
}

// Guards the three variables below. net() hands the table's address out after releasing the lock,
// so a table given to setNetTransport has to stay alive for as long as a NetDSQ may call through
// it.
std::mutex g_netLock;
const NetTransport* g_net = nullptr;
bool g_netBound = false;
NetTransport g_boundNet{};

// The network library's exports, bound by name once; null without it.
const NetTransport* net() {
  std::lock_guard guard(g_netLock);
  // A table set through setNetTransport wins over the library. Setting null goes back to the
  // library's own binding.
  if (g_net != nullptr) {
    return g_net;
  }
  // The flag is set before the load is tried, so a library that can't be loaded is not looked for
  // again on later calls. The module stays loaded because g_boundNet keeps pointers into it.
  if (!g_netBound) {
    g_netBound = true;
    if (HMODULE m = LoadLibraryW(u"velremote.DLL")) {
      g_boundNet.Register = reinterpret_cast<decltype(g_boundNet.Register)>(GetProcAddress(m, "NetRegister"));
      g_boundNet.UnRegister = reinterpret_cast<decltype(g_boundNet.UnRegister)>(GetProcAddress(m, "NetUnRegister"));
      g_boundNet.ReadTrap = reinterpret_cast<decltype(g_boundNet.ReadTrap)>(GetProcAddress(m, "NetReadTrap"));
      g_boundNet.GetObjectValue =
          reinterpret_cast<decltype(g_boundNet.GetObjectValue)>(GetProcAddress(m, "NetGetObjectValue"));
      g_boundNet.EnableNotification =
          reinterpret_cast<decltype(g_boundNet.EnableNotification)>(GetProcAddress(m, "NetEnableNotification"));
      g_boundNet.DisableNotification =
          reinterpret_cast<decltype(g_boundNet.DisableNotification)>(GetProcAddress(m, "NetDisableNotification"));
      g_boundNet.Status = reinterpret_cast<decltype(g_boundNet.Status)>(GetProcAddress(m, "NetStatus"));
    }
  }
  const NetTransport& t = g_boundNet;
  // A library that lacks even one export counts as absent. Callers therefore test just the table
  // pointer and not the single functions.
  const bool complete = t.Register && t.UnRegister && t.ReadTrap && t.GetObjectValue && t.EnableNotification &&
                        t.DisableNotification && t.Status;
  return complete ? &g_boundNet : nullptr;
}

} // namespace

namespace vel::core {
// Swap the table only while no NetDSQ is alive. Each NetDSQ method looks the table up anew, so a
// handle registered with one transport would otherwise be passed to the other.
void setNetTransport(const NetTransport* transport) {
  std::lock_guard guard(g_netLock);
  g_net = transport;
}
const NetTransport* netTransport() { return net(); }
} // namespace vel::core

// ---- interfaces

DSQInterfaceClass::DSQInterfaceClass(int32_t& result, const WCHAR*, BYTE, DWORD, WORD, DsqTrapCallback) {
  // Derived constructors run after this and overwrite result with the outcome of their
  // registration.
  result = 0;
}
DSQInterfaceClass::~DSQInterfaceClass() = default;

// size goes in as the buffer's capacity and comes back as the length of the encoded request.
int32_t DSQInterfaceClass::MakeSetXferSyntax(BYTE* buffer, int32_t& size, BYTE* id, int32_t idLength, BYTE* value,
                                             BYTE type, int32_t valueLength) {
  int n = size;
  const int rc = DSQMakeSetXferSyntax(buffer, &n, id, idLength, value, type, valueLength);
  size = n;
  return rc;
}

// Registration happens in the constructor, so the caller has to check result before using the
// object. m_kind 1 is what DSQObject tests when it picks the channel for sets and when it reads a
// value right after enabling a notification.
LocalDSQ::LocalDSQ(int32_t& result, const WCHAR* port, BYTE portIndex, DWORD window, WORD message,
                   DsqTrapCallback callback)
    : DSQInterfaceClass(result, port, portIndex, window, message, callback) {
  m_kind = 1;
  result = DSQRegister(portIndex, static_cast<HWND>(window), message, callback, &m_handle);
}

LocalDSQ::~LocalDSQ() {
  // A handle of 0 stands for no registration, so there is nothing to give back.
  if (m_handle != 0) {
    DSQUnRegister(m_handle);
  }
}

int32_t LocalDSQ::ReadTrap(WORD* clientValue, void* buffer, int32_t size, int32_t& length, BYTE* type) {
  int n = 0;
  const int rc = DSQReadTrap(m_handle, clientValue, static_cast<BYTE*>(buffer), size, &n, type);
  length = n;
  return rc;
}

// The numeric object id is ignored here because the local channel addresses objects by their
// identifier bytes. NetDSQ does the reverse and ignores the bytes, which is why DSQObject passes
// both.
int32_t LocalDSQ::GetObjectValue(BYTE* id, int32_t idLength, WORD, BYTE* buffer, int32_t size, BYTE* type,
                                 int32_t& length) {
  int n = 0;
  const int rc = DSQGetObjectValue(m_handle, id, idLength, buffer, size, type, &n);
  length = n;
  return rc;
}

int32_t LocalDSQ::SetObjectValue(BYTE* id, int32_t idLength, WORD, BYTE* value, BYTE type, int32_t valueLength,
                                 BYTE* reply, int32_t replySize, int32_t& replyLength) {
  int n = 0;
  const int rc = DSQSetObjectValue(m_handle, id, idLength, value, type, valueLength, reply, replySize, &n);
  replyLength = n;
  return rc;
}

int32_t LocalDSQ::EnableNotification(BYTE* id, int32_t idLength, WORD objectId) {
  return DSQEnableNotification(m_handle, id, idLength, objectId);
}

int32_t LocalDSQ::DisableNotification(BYTE* id, int32_t idLength, WORD) {
  return DSQDisableNotification(m_handle, id, idLength);
}

// Registers by port name; port index, window and message are not handed to the network library.
// Without a usable library the result is DSQ_CHANNEL_FAILED and no call is made.
NetDSQ::NetDSQ(int32_t& result, const WCHAR* port, BYTE portIndex, DWORD window, WORD message,
               DsqTrapCallback callback)
    : DSQInterfaceClass(result, port, portIndex, window, message, callback) {
  m_kind = 2;
  const NetTransport* t = net();
  result = t == nullptr ? DSQ_CHANNEL_FAILED : t->Register(callback, &m_handle, port);
}

NetDSQ::~NetDSQ() {
  if (const NetTransport* t = net(); t != nullptr && m_handle != 0) {
    t->UnRegister(m_handle);
  }
}

int32_t NetDSQ::ReadTrap(WORD* clientValue, void* buffer, int32_t size, int32_t& length, BYTE* type) {
  const NetTransport* t = net();
  return t == nullptr ? DSQ_LINK_LOST : t->ReadTrap(m_handle, clientValue, buffer, size, &length, type);
}

int32_t NetDSQ::GetObjectValue(BYTE*, int32_t, WORD objectId, BYTE* buffer, int32_t size, BYTE* type,
                               int32_t& length) {
  const NetTransport* t = net();
  return t == nullptr ? DSQ_LINK_LOST : t->GetObjectValue(m_handle, objectId, buffer, size, type, &length);
}

// Refuses every set and leaves the reply length untouched. DSQObject and DSQStringObject check for
// kind 2 first and send their sets through the print stream instead.
int32_t NetDSQ::SetObjectValue(BYTE*, int32_t, WORD, BYTE*, BYTE, int32_t, BYTE*, int32_t, int32_t&) {
  return DSQ_STATUS_84;
}

int32_t NetDSQ::EnableNotification(BYTE*, int32_t, WORD objectId) {
  const NetTransport* t = net();
  return t == nullptr ? DSQ_LINK_LOST : t->EnableNotification(m_handle, objectId);
}

int32_t NetDSQ::DisableNotification(BYTE*, int32_t, WORD objectId) {
  const NetTransport* t = net();
  return t == nullptr ? DSQ_LINK_LOST : t->DisableNotification(m_handle, objectId);
}

// ---- result mapping

int32_t MapDSQResult(int32_t code, EventList* events) {
  int32_t mapped = 0;
  EVENT_TYPE event = 0;
  // Several codes share one mapped result, and the event tells them apart: -4, -8 and -10 all give
  // kDsqErrLink but add events 32, 26 and 31. Codes without a case give 0 and no event.
  switch (code) {
  case -1: mapped = -1101; event = 25; break;
  case -2:
  case -3:
  case -11: mapped = kDsqErrTransport; break;
  case -4: mapped = kDsqErrLink; event = 32; break;
  case -5: mapped = -3; break;
  case -6: mapped = kDsqErrNoObject; break;
  case -7: mapped = kDsqErrTooSmall; break;
  case -8:
  case -9: mapped = kDsqErrLink; event = 26; break;
  case -10: mapped = kDsqErrLink; event = 31; break;
  case -12: mapped = kDsqErrBusy; break;
  default: break;
  }
  if (event != 0 && events != nullptr) {
    events->AddEvent(event);
  }
  return mapped;
}

// ---- objects

DSQObject::DSQObject(const BYTE* id, WORD idLength, BYTE type, WORD flags, WORD objectId, EventList* events,
                     VPCapabilities* capabilities, const WCHAR* port, const WCHAR* printer)
    : m_idLength(std::min<WORD>(idLength, sizeof m_id)), m_type(type), m_flags(flags), m_objectId(objectId),
      m_events(events), m_capabilities(capabilities) {
  // The initializer list has already cut m_idLength to the size of m_id, so this copy stays within
  // the array.
  if (id != nullptr) {
    std::memcpy(m_id, id, m_idLength);
  }
  copyName(m_port, std::size(m_port), port);
  copyName(m_printer, std::size(m_printer), printer);
}

// The object keeps no interface pointer, so it can't withdraw a notification here. DisableNotify
// or ResetNotify has to be called with the interface beforehand.
DSQObject::~DSQObject() { m_notifies = 0; }

int32_t DSQObject::mapResult(int32_t code) { return MapDSQResult(code, m_events); }

// A numeric object has no text and answers with an empty string and type 4. The size is not looked
// at, so the buffer needs room for at least one character.
int32_t DSQObject::GetStringValue(DSQInterfaceClass*, char* text, WORD, BYTE* type) {
  if (text == nullptr || type == nullptr) {
    return -4;
  }
  text[0] = 0;
  *type = 4;
  return 0;
}

int32_t DSQObject::GetValue(DSQInterfaceClass* iface, DWORD* value, BYTE* type) {
  if (value == nullptr || type == nullptr) {
    return -4;
  }
  // Without an interface the value reads as 0 with success, and both type and the cached value
  // stay as they were.
  if (iface == nullptr) {
    *value = 0;
    return 0;
  }
  // Zeroed so that a reply shorter than four bytes leaves the remaining bytes 0: on a
  // little-endian host a single byte 05 reads as 5.
  BYTE buffer[4] = {};
  BYTE got = 0;
  int32_t length = 0;
  const int32_t rc = iface->GetObjectValue(m_id, m_idLength, m_objectId, buffer, 4, &got, length);
  if (rc < 0) {
    *value = 0;
    return mapResult(rc);
  }
  std::memcpy(&m_value, buffer, 4);
  m_valueType = got;
  *value = m_value;
  *type = m_valueType;
  return 0;
}

int32_t DSQObject::SetStringValue(DSQInterfaceClass*, const char*, WORD, char* out, WORD) {
  if (out != nullptr) {
    out[0] = 0;
  }
  return 0;
}

int32_t DSQObject::SetValue(DSQInterfaceClass* iface, DWORD value, DWORD* out) {
  // These four values go through the print stream even when a local interface is open. On such an
  // interface a value of 5 goes through the channel, while 3 is sent in band.
  const bool maintenance = value == 3 || value == 100 || value == 200 || value == 300;
  const bool inBand = iface == nullptr || iface->Kind() == 2 || maintenance;
  int32_t rc = 0;
  BYTE host[4];
  std::memcpy(host, &value, 4);
  if (inBand) {
    // Cleared first, so a request that can't be built or sent leaves 0 in the cache and in out.
    // The new value is stored after a successful send, since the print stream returns no reply to
    // take it from.
    m_value = 0;
    std::vector<BYTE> request(kInBandBuffer);
    int size = kInBandBuffer;
    const int built = DSQMakeSetXferSyntax(request.data(), &size, m_id, m_idLength, host, m_type, 4);
    if (built < 0) {
      rc = mapResult(built);
    } else {
      // The wrapper is for the network interface and the values 100, 200 and 300. The value 3, or
      // any of these without a network interface, goes out with the plain header.
      const bool wrapped = iface != nullptr && iface->Kind() == 2 && (value == 100 || value == 200 || value == 300);
      rc = wrapped ? SendInBandWrapped(request.data(), size) : SendInBand(request.data(), size);
      if (rc >= 0) {
        m_value = value;
      }
    }
  } else {
    // Over the channel the cache takes the value the printer echoes, which may differ from the one
    // asked for. If the set fails, the cache and out keep the previous value.
    BYTE echo[4] = {};
    int32_t length = 0;
    const int32_t r = iface->SetObjectValue(m_id, m_idLength, m_objectId, host, m_type, 4, echo, 4, length);
    if (r < 0) {
      rc = mapResult(r);
    } else {
      std::memcpy(&m_value, echo, 4);
    }
  }
  if (out != nullptr) {
    *out = m_value;
  }
  return rc;
}

int32_t DSQObject::GetCachedString(char* text, WORD, BYTE* type) {
  if (text == nullptr || type == nullptr) {
    return -4;
  }
  text[0] = 0;
  *type = 4;
  return 0;
}

// Returns what the last read, set or trap left behind, without asking the printer. The type comes
// from the last read or trap, because SetValue does not change it.
int32_t DSQObject::GetCachedValue(DWORD* value, BYTE* type) {
  if (value == nullptr || type == nullptr) {
    return -4;
  }
  *value = m_value;
  *type = m_valueType;
  return 0;
}

// The mark is handed back as it stood before this trap and is then set to 1, so the caller can
// tell whether a trap had been stored earlier. The order of the two steps matters for that.
int32_t DSQObject::StoreTrappedValue(DWORD* previousMark, WORD, DWORD value, BYTE type) {
  if (previousMark == nullptr) {
    return -4;
  }
  *previousMark = m_trapMark;
  m_trapMark = 1;
  m_value = value;
  m_valueType = type;
  return 0;
}

namespace {

// Writes the pieces in order through a stream path of its own (outside a job
// it starts its own raw document); the first write or open error, else the
// close result.
int32_t writeOwnPath(std::initializer_list<std::span<const BYTE>> pieces, const WCHAR* port,
                     VPCapabilities* capabilities, EventList* events, const WCHAR* printer) {
  DataCommPath* path = nullptr;
  int32_t rc = CreateAndOpenStreamPath(nullptr, &path, port, capabilities, events, printer);
  if (rc >= 0 && path != nullptr) {
    for (std::span<const BYTE> piece : pieces) {
      WORD written = 0;
      // The length is passed as a WORD, so a piece may hold at most 65535 bytes. Empty pieces are
      // skipped, which lets callers pass wrapper sequences of length 0.
      if (!piece.empty() && (rc = path->WritePath(nullptr, piece.data(), static_cast<WORD>(piece.size()), &written)) < 0) {
        break;
      }
    }
    // The path is closed even after a failed write. A close error goes to ProcessGRV in either
    // case, but it does not replace an earlier write error in the result.
    const int32_t closed = path->ClosePath(nullptr);
    if (closed < 0) {
      path->ProcessGRV(nullptr, closed);
    }
    if (rc >= 0) {
      rc = closed;
    }
  }
  delete path;
  return rc;
}

// The in-band header "\033&b%dWDSQ " for a request of `length` bytes.
int inBandHeader(char (&header)[kHeaderBuffer], int32_t length) {
  // The number counts the bytes after the W: the four of "DSQ " plus the request. A request of 12
  // bytes gives 16, and the whole sequence is 10 + 12 = 22 bytes long.
  const int n = std::snprintf(header, sizeof header, "\033&b%dWDSQ ", static_cast<int>(length + 4));
  return n > 0 && n < kHeaderBuffer ? n : -1;
}

std::span<const BYTE> bytesOf(const char* p, int n) { return {reinterpret_cast<const BYTE*>(p), static_cast<size_t>(n)}; }

} // namespace

int32_t DSQObject::SendInBand(const BYTE* request, int32_t length) {
  char header[kHeaderBuffer];
  const int n = inBandHeader(header, length);
  if (n < 0) {
    return -3;
  }
  // Header and request go through one path, so they stay together in order. The spans own nothing;
  // header and request must live until the call returns.
  return writeOwnPath({bytesOf(header, n), {request, static_cast<size_t>(length)}}, m_port, m_capabilities, m_events,
                      m_printer);
}

int32_t DSQObject::SendInBandWrapped(const BYTE* request, int32_t length) {
  // The wrapper sequences of capability record 6: four of {16 bytes, WORD length}.
  constexpr DWORD kRecord = 6;
  // Four slots of 16 + 2 = 18 bytes each.
  constexpr DWORD kBytes = 72;
  BYTE wrap[kBytes] = {};
  bool haveWrap = false;
  if (m_capabilities != nullptr) {
    GPDPARAMS params{};
    params.key = kRecord;
    // The first call finds out whether the record exists and how long it is. Offset and count are
    // then set for the read, because count holds the record's size at that point.
    if (m_capabilities->GetPrinterDataStats(&params) >= 0 && params.found != 0 && params.count >= kBytes) {
      params.offset = 0;
      params.count = kBytes;
      haveWrap = m_capabilities->GetPrinterDataW(&params, wrap) >= 0 && params.found != 0;
    }
  }
  // A missing, short or unreadable record is not an error; the request is sent without a wrapper.
  if (!haveWrap) {
    return SendInBand(request, length);
  }
  // Slot 2, for example, starts at byte 36 and has its length at byte 52. The length is cut to 16
  // so that the span can't run into the next slot.
  auto sequence = [&](int i) {
    WORD n = 0;
    std::memcpy(&n, wrap + i * 18 + 16, 2);
    return std::span<const BYTE>(wrap + i * 18, std::min<WORD>(n, 16));
  };
  char header[kHeaderBuffer];
  const int n = inBandHeader(header, length);
  if (n < 0) {
    return -3;
  }
  return writeOwnPath({sequence(0), sequence(1), bytesOf(header, n), {request, static_cast<size_t>(length)},
                       sequence(2), sequence(3)},
                      m_port, m_capabilities, m_events, m_printer);
}

int32_t DSQObject::EnableNotify(DSQInterfaceClass* iface) {
  // Flag 0x4 marks objects that can be watched. An object with flags 0x5 passes, one with 0x1 or
  // 0x3 is refused before the transport is asked.
  if ((m_flags & 0x4) == 0) {
    return kDsqErrNoObject;
  }
  // Notifications are counted: the first call registers with the transport and further ones raise
  // the count, so each needs its own DisableNotify.
  if (m_notifies > 0) {
    ++m_notifies;
    return 0;
  }
  // Succeeds without counting, so a later call with an interface still does the registration.
  if (iface == nullptr) {
    return 0;
  }
  const int32_t rc = iface->EnableNotification(m_id, m_idLength, m_objectId);
  if (rc < 0) {
    return mapResult(rc);
  }
  // Counted before the first read, so an error from GetValue below is returned with the
  // notification still registered. On the local channel that read fills the cache with the current
  // value before any trap arrives.
  m_notifies = 1;
  if (iface->Kind() == 1) {
    DWORD v = 0;
    BYTE t = 0;
    return GetValue(iface, &v, &t);
  }
  return 0;
}

int32_t DSQObject::DisableNotify(DSQInterfaceClass* iface) {
  if (m_notifies > 1) {
    --m_notifies;
    return 0;
  }
  if (m_notifies == 1) {
    int32_t rc = 0;
    if (iface != nullptr) {
      const int32_t r = iface->DisableNotification(m_id, m_idLength, m_objectId);
      rc = r < 0 ? mapResult(r) : 0;
    }
    // The count drops to 0 even if the transport reports an error, so the next EnableNotify
    // registers afresh.
    m_notifies = 0;
    return rc;
  }
  return 0;
}

// Drops all counted registrations at once, whereas DisableNotify takes back one. The transport's
// result is ignored and adds no event.
int32_t DSQObject::ResetNotify(DSQInterfaceClass* iface) {
  if (m_notifies > 0 && iface != nullptr) {
    iface->DisableNotification(m_id, m_idLength, m_objectId);
  }
  m_notifies = 0;
  return 0;
}

int32_t DSQStringObject::GetStringValue(DSQInterfaceClass* iface, char* text, WORD size, BYTE* type) {
  if (text == nullptr || type == nullptr) {
    return -4;
  }
  if (size > 0) {
    text[0] = 0;
  }
  if (iface == nullptr) {
    return 0;
  }
  BYTE got = 0;
  int32_t length = 0;
  // The old text is wiped before the request, so a read that fails without delivering data leaves
  // a cached string that reads as empty, although m_textLength keeps its former value.
  std::memset(m_text, 0, sizeof m_text);
  const int32_t rc = iface->GetObjectValue(m_id, m_idLength, m_objectId, m_text, sizeof m_text, &got, length);
  if (rc < 0) {
    return mapResult(rc);
  }
  m_valueType = got;
  m_textLength = length;
  return GetCachedString(text, size, type);
}

int32_t DSQStringObject::GetCachedString(char* text, WORD size, BYTE* type) {
  if (text == nullptr || type == nullptr) {
    return -4;
  }
  if (size == 0) {
    return 0;
  }
  // The first two bytes of m_text are a prefix and not part of the text. With m_textLength 13 and
  // size 8, min(11, 7) = 7 characters are copied and the terminator lands at index 7. The copy
  // relies on m_textLength staying within m_text.
  const int32_t chars = m_textLength > 2 ? std::min<int32_t>(m_textLength - 2, size - 1) : 0;
  std::memcpy(text, m_text + 2, static_cast<size_t>(chars));
  text[chars] = 0;
  *type = m_valueType != 0 ? m_valueType : 4;
  return 0;
}

int32_t DSQStringObject::GetValue(DSQInterfaceClass*, DWORD* value, BYTE* type) {
  if (value == nullptr || type == nullptr) {
    return -4;
  }
  *value = 0;
  *type = 4;
  return 0;
}

int32_t DSQStringObject::SetValue(DSQInterfaceClass*, DWORD, DWORD* out) {
  if (out != nullptr) {
    *out = 0;
  }
  return 0;
}

int32_t DSQStringObject::SetStringValue(DSQInterfaceClass* iface, const char* text, WORD length, char* out,
                                        WORD size) {
  int32_t rc = 0;
  // 48 characters plus the two prefix bytes fill value exactly. A null or longer text sends
  // nothing and returns 0, and out then receives the text cached before.
  if (text != nullptr && length <= 48) {
    BYTE value[50] = {0x01, 0x15};
    std::memcpy(value + 2, text, length);
    const int32_t valueLength = length + 2;
    if (iface == nullptr || iface->Kind() == 2) {
      BYTE request[kInBandBuffer];
      int size70 = kInBandBuffer;
      const int built = DSQMakeSetXferSyntax(request, &size70, m_id, m_idLength, value, m_type, valueLength);
      rc = built < 0 ? mapResult(built) : SendInBand(request, size70);
      if (rc >= 0) {
        // Copies the full size of m_text, so value must be at least as large as that array. The
        // cache changes after a successful send, which keeps the former text when an in-band set
        // fails.
        std::memcpy(m_text, value, sizeof m_text);
        m_textLength = valueLength;
      }
    } else {
      int32_t got = 0;
      // The reply is written straight into m_text, so the cache and out show the text the printer
      // answered with.
      const int32_t r =
          iface->SetObjectValue(m_id, m_idLength, m_objectId, value, m_type, valueLength, m_text, sizeof m_text, got);
      if (r < 0) {
        rc = mapResult(r);
      } else {
        m_textLength = got;
      }
    }
  }
  if (out != nullptr && size > 0) {
    BYTE type = 0;
    GetCachedString(out, size, &type);
  }
  return rc;
}

// ---- object tables

namespace {

// Table ids are single bits so that a row can name several tables in one mask. A new id has to be
// added here and to kIds in DSQObjectTable; 8 is in neither, so asking for it gives null.
constexpr DWORD kAllTables = 1 | 2 | 4 | 16 | 32 | 64 | 128;

struct IndexDef {
  int index;
  const char* dotted;
  BYTE type;
  WORD flags;
  DWORD tables;
};

// The index is the slot in the built table and must stay below kDsqTableEntries. Indexes 8, 25, 26
// and 34 have no row, so their slots keep a null identifier in every table, as do rows whose mask
// leaves a table out.
constexpr IndexDef kIndexes[] = {
    {0, "1.1.2.4", 8, 0x1, kAllTables},         {1, "1.1.2.6", 1, 0x2, kAllTables},
    {2, "1.1.2.11", 1, 0x2, kAllTables},        {3, "1.1.2.21", 2, 0x1, kAllTables},
    {4, "1.1.3.2", 4, 0x1, kAllTables},         {5, "1.1.3.6", 4, 0x1, kAllTables},
    {6, "1.1.6.1.2", 2, 0x2, kAllTables},       {7, "1.1.11.1.2", 2, 0x1, kAllTables},
    {9, "1.3.3.2.4", 2, 0x5, 1},                {10, "1.4.1.2.1", 8, 0x5, kAllTables},
    {11, "1.4.1.2.5", 2, 0x5, kAllTables},      {12, "1.4.1.2.8", 8, 0x5, 2 | 4 | 16 | 32 | 64 | 128},
    {13, "1.4.1.2.14", 2, 0x1, kAllTables},     {14, "1.4.1.2.15", 2, 0x1, kAllTables},
    {15, "1.4.1.2.17", 2, 0x1, kAllTables},     {16, "1.4.1.2.19", 2, 0x5, 1 | 2 | 4 | 64 | 128},
    {17, "1.4.1.2.20", 1, 0x3, 1 | 2 | 4 | 64 | 128},
    {18, "1.4.1.4.3.1.5", 2, 0x1, kAllTables},  {19, "1.4.1.4.3.1.6", 2, 0x1, kAllTables},
    {20, "1.4.1.5.1.1", 1, 0x3, kAllTables},    {21, "1.4.1.5.1.4", 8, 0x3, 1 | 2 | 64 | 128},
    {22, "1.4.1.5.2.3", 8, 0x5, 1 | 2 | 4 | 64 | 128},
    {23, "1.4.1.5.2.4", 8, 0x5, 1 | 2 | 64 | 128},
    {24, "1.4.1.5.2.6", 8, 0x5, 1},             {27, "1.4.1.5.2.10", 8, 0x5, 1 | 2 | 4 | 64 | 128},
    {28, "1.4.1.5.2.11", 8, 0x5, 1},            {29, "1.4.1.5.3.1.1", 4, 0x1, 1 | 2 | 4 | 16 | 32 | 64},
    {30, "1.4.1.5.3.1.7", 2, 0x3, 4},           {31, "1.4.1.5.3.2.1", 4, 0x1, 1 | 2 | 64},
    {32, "1.4.1.5.3.2.5", 2, 0x3, 1 | 2 | 64 | 128},
    {33, "1.4.1.5.3.2.6", 2, 0x3, 1 | 2 | 64 | 128},
    {35, "1.4.1.2.4", 8, 0x5, 64 | 128},        {36, "1.4.1.5.3.1.3", 8, 0x1, 128},
    {37, "1.4.1.5.3.2.3", 8, 0x1, 128},
};

// Rows with the same index must not share a table bit, because buildTable keeps just one rule list
// for each entry.
struct RuleDef {
  int index;
  DWORD tables;
  std::vector<DSQEventRule> rules;
};

// Kind 1 looks at status bits. For the rules of index 10 a status of 0x4001 matches masks 0x1 and
// 0x4000 and adds events 9 and 1, while 0x400 and 0x1000 don't match and events 18 and 17 are
// deleted.
DSQEventRule masked(EVENT_TYPE e, DWORD mask, DWORD value, DWORD fifth = 0) { return {e, 1, mask, value, fifth}; }
DSQEventRule anyTrap(EVENT_TYPE e) { return {e, 3, 0, 0, 0}; }

const std::vector<RuleDef>& ruleDefs() {
  // Static because the table entries keep raw pointers into these rule vectors; the list must not
  // change once a table has been built.
  static const std::vector<RuleDef> defs = {
      {9, 1, {anyTrap(24)}},
      {10, 1 | 2 | 4, {masked(9, 0x1, 0x1), masked(18, 0x400, 0x400), masked(17, 0x1000, 0x1000), masked(1, 0x4000, 0x4000)}},
      {10, 16 | 32,
       {masked(9, 0x1, 0x1), masked(13, 0x40, 0x40), masked(18, 0x400, 0x400), masked(17, 0x1000, 0x1000),
        masked(1, 0x4000, 0x4000)}},
      {10, 64 | 128, {masked(9, 0x1, 0x1), masked(17, 0x1000, 0x1000), masked(1, 0x4000, 0x4000)}},
      {11, kAllTables, {anyTrap(5)}},
      {12, 2 | 4 | 64 | 128, {masked(10, 0x1, 0x1)}},
      {12, 16 | 32, {masked(10, 0x1, 0x1), masked(38, 0x10, 0x10)}},
      {16, 1 | 2 | 4 | 64 | 128, {anyTrap(42)}},
      {21, 1 | 2 | 64 | 128, {masked(21, 0x1, 0, 1), masked(22, 0x2, 0, 2)}},
      {22, 1 | 2 | 64 | 128, {masked(13, 0x1, 0x1), masked(14, 0x2, 0x2)}},
      {22, 4, {masked(13, 0x1, 0x1)}},
      {23, 1, {masked(15, 0x1, 0x1), masked(16, 0x2, 0x2)}},
      {23, 2 | 64 | 128, {masked(16, 0x2, 0x2)}},
      {24, 1, {masked(11, 0x1, 0x1), masked(12, 0x2, 0x2)}},
      {27, 1 | 2 | 64 | 128, {masked(38, 0x1, 0x1), masked(39, 0x2, 0x2)}},
      {27, 4, {masked(37, 0x1, 0x1)}},
      {28, 1, {masked(40, 0x1, 0x1), masked(41, 0x2, 0x2)}},
      {35, 64 | 128, {masked(18, 0x2, 0x2), masked(50, 0x20, 0x20), masked(51, 0x40, 0x40)}},
  };
  return defs;
}

// The entries point into the byte buffers owned by identifiers. Moving a BuiltTable keeps those
// buffers in place, but a copy's entries would still point into the original.
struct BuiltTable {
  DSQObjectTableEntry entries[kDsqTableEntries] = {};
  std::vector<std::vector<BYTE>> identifiers;
};

BuiltTable buildTable(DWORD tableId) {
  BuiltTable t;
  t.identifiers.reserve(kDsqTableEntries);
  for (const IndexDef& d : kIndexes) {
    if ((d.tables & tableId) == 0) {
      continue;
    }
    std::vector<BYTE> id = {0, 0};
    // Turns "1.4.1.5.1.4" into 00 06 01 04 01 05 01 04, 8 bytes in all. Each number becomes one
    // byte and so must not exceed 255. The strings may hold digits and dots only, as nothing else
    // moves p on.
    for (const char* p = d.dotted; *p != 0;) {
      unsigned v = 0;
      while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
      }
      id.push_back(static_cast<BYTE>(v));
      if (*p == '.') {
        ++p;
      }
    }
    id[1] = static_cast<BYTE>(id.size() - 2);  // item head: type 0, the length
    // id is empty after the move, so pointer and length are taken from the stored vector.
    t.identifiers.push_back(std::move(id));
    DSQObjectTableEntry& e = t.entries[d.index];
    e.identifier = t.identifiers.back().data();
    e.length = static_cast<WORD>(t.identifiers.back().size());
    e.type = d.type;
    // Index 21 gets flag 0x4 in table 1 alone. In tables 2, 64 and 128 it can be read and set, but
    // EnableNotify refuses it.
    e.flags = (d.index == 21 && tableId == 1) ? 0x7 : d.flags;
    for (const RuleDef& r : ruleDefs()) {
      // A later matching row would replace an earlier one. Without a match the entry keeps a null
      // rule pointer and a count of 0.
      if (r.index == d.index && (r.tables & tableId) != 0) {
        e.rules = r.rules.data();
        e.ruleCount = static_cast<WORD>(r.rules.size());
      }
    }
  }
  return t;
}

} // namespace

const DSQObjectTableEntry* DSQObjectTable(DWORD tableId) {
  static const DWORD kIds[] = {1, 2, 4, 16, 32, 64, 128};
  // All tables are built on the first call, and the language makes that initialization
  // thread-safe. The order follows kIds, so position i in one belongs to position i in the other.
  static const std::vector<BuiltTable> tables = [] {
    std::vector<BuiltTable> v;
    v.reserve(std::size(kIds));
    for (DWORD id : kIds) {
      v.push_back(buildTable(id));
    }
    return v;
  }();
  for (size_t i = 0; i < std::size(kIds); ++i) {
    if (kIds[i] == tableId) {
      // Points to an array of kDsqTableEntries entries that callers index by object index. It
      // belongs to the static tables and must not be freed.
      return tables[i].entries;
    }
  }
  return nullptr;
}
