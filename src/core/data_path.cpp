// Data paths to the printer through the spooler.
#include "core/data_path.h"

#include "base/mem_block.h"
#include "core/internal_error.h"
#include "core/virtual_printer.h"
#include "core/vp_capabilities.h"
#include "base/settings_store.h"
#include "platform/profile.h"
#include "platform/system_info.h"
#include "platform/win_error.h"

#include "platform/spooler.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const DataPathSpooler kStandInSpooler = {
    [](LPCWSTR name, HANDLE* printer, const void*) -> BOOL {
      return OpenPrinterW(name, printer, nullptr);
    },
    [](HANDLE printer, DWORD level, BYTE* info) -> DWORD {
      return StartDocPrinterW(printer, level, info);
    },
    [](HANDLE printer, const void* data, DWORD length, DWORD* written) -> BOOL {
      return WritePrinter(printer, const_cast<void*>(data), length, written);
    },
    [](HANDLE printer) -> BOOL { return EndDocPrinter(printer); },
    [](HANDLE printer) -> BOOL { return ClosePrinter(printer); },
};
const DataPathSpooler* const kDefaultSpooler = &kStandInSpooler;

std::atomic<const DataPathSpooler*> g_spooler{nullptr};

struct DocInfo1 {
  LPWSTR docName;
  LPWSTR outputFile;
  LPWSTR dataType;
};

bool startsWithNoCase(const WCHAR* text, const char* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    WCHAR c = *text;
    if (c >= u'a' && c <= u'z') {
      c = static_cast<WCHAR>(c - u'a' + u'A');
    }
    if (c != static_cast<WCHAR>(*prefix)) {
      return false;
    }
  }
  return true;
}

} // namespace

namespace vel::core {
void setDataPathSpooler(const DataPathSpooler* spooler) {
  g_spooler.store(spooler);
}
const DataPathSpooler* dataPathSpooler() {
  const DataPathSpooler* s = g_spooler.load();
  return s != nullptr ? s : kDefaultSpooler;
}
} // namespace vel::core

// ---- base ----

void* DataCommPath::operator new(size_t size) noexcept {
  return std::malloc(size);
}

void DataCommPath::operator delete(void* p) noexcept {
  std::free(p);
}

DataCommPath::DataCommPath(HANDLE printer, const WCHAR* printerName, int32_t* rc) {
  *rc = 0;
  m_spooler = vel::core::dataPathSpooler();
  if (m_spooler == nullptr) {
    *rc = kPathErrSpooler;
    CoreLogInternalError(*rc, __LINE__);
    return;
  }
  if (printer != nullptr) {
    m_printer = printer;  // the job's handle, used as given
    return;
  }
  HANDLE opened = nullptr;
  if (printerName == nullptr || !m_spooler->openPrinter(printerName, &opened, nullptr)) {
    *rc = kPathErrSpooler;
    CoreLogInternalError(*rc, __LINE__);
    return;
  }
  WCHAR docName[] = u"Pen Services";
  WCHAR outputFile[] = u"";
  WCHAR dataType[] = u"RAW";
  DocInfo1 info{docName, outputFile, dataType};
  if (m_spooler->startDocPrinter(opened, 1, reinterpret_cast<BYTE*>(&info)) == 0) {
    m_spooler->closePrinter(opened);
    *rc = kPathErrSpooler;
    CoreLogInternalError(*rc, __LINE__);
    return;
  }
  m_printer = opened;
  m_documentStarted = 1;
}

DataCommPath::~DataCommPath() {
  if (m_printer != nullptr && m_documentStarted != 0) {
    m_spooler->endDocPrinter(m_printer);
    m_spooler->closePrinter(m_printer);
  }
}

void DataCommPath::AbortPath() {
  m_abort = 1;
}

int32_t DataCommPath::RegisterStatusWindow(HWND, UINT) {
  return kPathErrSpooler;
}

int32_t DataCommPath::QueryPenType(DeviceContext*, WORD, WORD*) {
  return kPathErrUnsupported;
}

void DataCommPath::ProcessEvent(EVENT_TYPE event) {
  m_wantedEvent = event;
  if (m_events == nullptr) {
    return;
  }
  if (m_postedEvent != 0) {
    BOOL higher = 0;
    if (m_events->CompareEventPriorities(event, m_postedEvent, &higher) != 0 || !higher) {
      return;
    }
    m_events->DeleteEvent(m_postedEvent);
  }
  m_postedEvent = m_events->AddEvent(event) == 0 ? event : 0;
}

void DataCommPath::ClearEvent() {
  m_wantedEvent = 0;
  if (m_postedEvent != 0 && m_events != nullptr) {
    m_events->DeleteEvent(m_postedEvent);
  }
  m_postedEvent = 0;
}

void DataCommPath::ProcessGRV(void*, int32_t code) {
  if (code == -1106) {
    ProcessEvent(26);
  } else if (code == -1103) {
    // nothing
  } else if (code >= -1108 && code <= -1101) {
    ProcessEvent(25);
  } else {
    ClearEvent();
  }
}

// ---- buffered ----

BufferedCommPath::BufferedCommPath(HANDLE printer, const WCHAR* printerName, int32_t* rc)
    : DataCommPath(printer, printerName, rc) {
  if (*rc != 0) {
    return;
  }
  m_block = new CSMemBlock(kPathBufferSize, 0);
  m_buffer = (m_block != nullptr && m_block->GetSize() >= kPathBufferSize) ? m_block->Lock() : nullptr;
  if (m_buffer == nullptr) {
    *rc = -3;
  }
}

BufferedCommPath::~BufferedCommPath() {
  if (m_block != nullptr) {
    if (m_buffer != nullptr) {
      m_block->Unlock();
    }
    delete m_block;
  }
}

int32_t BufferedCommPath::OpenPath(DeviceContext* dc) {
  if (m_pathOpen != 0) {
    return 0;
  }
  if (m_buffer == nullptr || m_printer == nullptr) {
    return kPathErrSpooler;
  }
  m_start = m_end = 0;
  int32_t rc = OpenDevice(dc);
  if (rc != 0) {
    AbortPath();
    return rc;
  }
  m_pathOpen = 1;
  return 0;
}

int32_t BufferedCommPath::ClosePath(DeviceContext* dc) {
  // Bytes a short write left over go before the device closes; a device
  // that stops taking them is a failed write, not a quiet loss.
  int32_t flushed = 0;
  while (flushed == 0 && m_end > m_start && m_deviceOpen != 0) {
    flushed = FlushWithProgress(dc);
  }
  int32_t closed = CloseDevice(dc);
  return flushed != 0 ? flushed : closed;
}

int32_t BufferedCommPath::ReadPath(DeviceContext*, void*, WORD, WORD* read) {
  if (read != nullptr) {
    *read = 0;
  }
  return 0;
}

int32_t BufferedCommPath::Flush(DeviceContext* dc) {
  WORD n = static_cast<WORD>(m_end - m_start);
  if (n == 0) {
    m_start = m_end = 0;
    return 0;
  }
  WORD written = 0;
  int32_t rc = WriteDevice(dc, m_buffer + m_start, n, &written);
  if (written >= n) {
    m_start = m_end = 0;
  } else {
    m_start = static_cast<WORD>(m_start + written);
  }
  if (rc == 0) {
    rc = TvnYield(dc, 16, 0);
  }
  return rc;
}

int32_t BufferedCommPath::FlushWithProgress(DeviceContext* dc) {
  const WORD before = Pending();
  int32_t rc = Flush(dc);
  if (rc == 0 && before > 0 && Pending() == before) {
    // The device took nothing and reported success: waiting for it again
    // would never end, and writing past the pending bytes would reorder
    // the stream.
    ProcessEvent(kEventWriteFailed);
    CoreLogInternalError(kPathErrWrite, __LINE__);
    rc = kPathErrWrite;
  }
  return rc;
}

void BufferedCommPath::MovePendingToFront() {
  if (m_start == m_end) {
    m_start = m_end = 0;
  } else if (m_start != 0) {
    std::memmove(m_buffer, m_buffer + m_start, size_t(m_end - m_start));
    m_end = static_cast<WORD>(m_end - m_start);
    m_start = 0;
  }
}

int32_t BufferedCommPath::WritePath(DeviceContext* dc, const void* data, WORD length,
                                    WORD* written) {
  if (written != nullptr) {
    *written = 0;
  }
  if (length == 0) {
    return 0;
  }
  if (m_deviceOpen == 0 || m_abort != 0) {
    return m_abort != 0 ? kPathCancelled : kPathErrNotOpen;
  }
  // The stream leaves in the order it came: the caller's bytes go to the
  // device only once nothing is pending before them, and a short device
  // write keeps what it left over in front of them.
  const BYTE* from = static_cast<const BYTE*>(data);
  DWORD left = length;
  DWORD taken = 0;
  bool pendingLeftOver = false;  // a flush of this call left bytes pending
  int32_t rc = 0;
  while (left > 0) {
    MovePendingToFront();
    const DWORD room = kPathBufferSize - m_end;
    if (left <= room) {
      std::memcpy(m_buffer + m_end, from, left);
      m_end = static_cast<WORD>(m_end + left);
      taken += left;
      break;
    }
    if (m_end == 0) {
      // Nothing pending and too much to buffer: straight to the device.
      WORD n = 0;
      rc = WriteDevice(dc, from, left, &n);
      if (rc == 0) {
        rc = TvnYield(dc, 16, 0);
      }
      if (rc == 0 && n == 0) {
        ProcessEvent(kEventWriteFailed);
        CoreLogInternalError(kPathErrWrite, __LINE__);
        rc = kPathErrWrite;
      }
      if (rc != 0) {
        break;
      }
      from += n;
      left -= n;
      taken += n;
      continue;
    }
    if (pendingLeftOver) {
      // The device takes less than it is given: fill the buffer behind the
      // pending bytes so that each flush moves the stream on.
      std::memcpy(m_buffer + m_end, from, room);
      m_end = static_cast<WORD>(m_end + room);
      from += room;
      left -= room;
      taken += room;
    }
    rc = FlushWithProgress(dc);
    if (rc != 0) {
      break;
    }
    pendingLeftOver = m_end > m_start;
  }
  if (rc == kPathCancelled) {
    AbortPath();
    return rc;
  }
  if (rc == 0 && written != nullptr) {
    *written = static_cast<WORD>(taken);
  }
  return rc;
}

int32_t BufferedCommPath::FlushPath(DeviceContext* dc) {
  if (m_deviceOpen == 0) {
    return kPathErrNotOpen;
  }
  int32_t rc = Flush(dc);
  if (rc == kPathCancelled) {
    AbortPath();
  }
  return rc;
}

void BufferedCommPath::AbortPath() {
  DataCommPath::AbortPath();
  m_start = m_end = 0;
}

int32_t BufferedCommPath::OpenDevice(DeviceContext*) {
  m_deviceOpen = 1;
  return 0;
}

int32_t BufferedCommPath::CloseDevice(DeviceContext*) {
  m_deviceOpen = 0;
  return 0;
}

int32_t BufferedCommPath::WriteDevice(DeviceContext*, const void* data, DWORD length,
                                      WORD* written) {
  DWORD count = 0;
  if (m_spooler->writePrinter(m_printer, data, length, &count)) {
    if (written != nullptr) {
      *written = static_cast<WORD>(count);
    }
    return 0;
  }
  DWORD error = GetLastError();
  if (error == ERROR_OPERATION_ABORTED || error == ERROR_CANCELLED) {
    // The user cancelled the job: the bytes are dropped and the job learns
    // of it, rather than being told the write succeeded.
    if (written != nullptr) {
      *written = static_cast<WORD>(length);
    }
    return kPathCancelled;
  }
  ProcessEvent(kEventWriteFailed);
  if (written != nullptr) {
    *written = 0;
  }
  CoreLogInternalError(kPathErrWrite, __LINE__);
  return kPathErrWrite;
}

// ---- framed ----

FramedCommPath::FramedCommPath(HANDLE printer, const WCHAR* printerName, BYTE mode, int32_t* rc)
    : BufferedCommPath(printer, printerName, rc), m_mode(mode) {}

int32_t FramedCommPath::ReadPath(DeviceContext*, void*, WORD, WORD*) {
  return kPathErrUnsupported;
}

int32_t FramedCommPath::OpenDevice(DeviceContext*) {
  m_pathOpen = 1;
  if (m_deviceOpen != 0) {
    return kPathErrOpenTwice;
  }
  m_deviceOpen = 1;
  return 0;
}

int32_t FramedCommPath::CloseDevice(DeviceContext*) {
  int32_t rc = 0;
  if (m_deviceOpen == 0) {
    rc = kPathErrClosedTwice;
  }
  m_deviceOpen = 0;
  m_pathOpen = 0;
  return rc;
}

int32_t FramedCommPath::WriteMessage(DeviceContext* dc, const void* data, WORD length,
                                     WORD* written, int32_t channel) {
  if (m_deviceOpen == 0) {
    return kPathErrNotOpen;
  }
  const BYTE* templ = channel == 0 ? m_header0 : m_header1;
  BYTE header[4] = {templ[0], templ[1], static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
  int32_t rc = WritePath(dc, header, 4, nullptr);
  if (rc == 0) {
    rc = WritePath(dc, data, length, written);
  }
  if (rc == kPathCancelled) {
    AbortPath();
  }
  return rc;
}

// ---- creation and port questions ----

int32_t CreateAndOpenStreamPath(DeviceContext* dc, DataCommPath** out, const WCHAR* port,
                                VPCapabilities* capabilities, EventList* events,
                                const WCHAR* printerName) {
  if (out == nullptr || port == nullptr || capabilities == nullptr) {
    return -4;
  }
  *out = nullptr;
  DataCommPathData data{};
  int32_t rc = capabilities->GetDataCommPathData(&data);
  if (rc != 0) {
    return rc;
  }
  BOOL spooler = 0, network = 0, file = 0;
  BOOL bidi = BidiEnabled(port, printerName);
  GetPathAttributes(port, &spooler, &network, &file);
  HANDLE printer = nullptr;
  if (dc != nullptr && dc->JobState != nullptr) {
    printer = static_cast<UMJobStateHead*>(dc->JobState)->printer;
  }
  DataCommPath* path = nullptr;
  rc = 0;
  if ((data.word[1] & 0x02) != 0) {
    UINT printToFile = GetProfileIntW(u"velmesh,COMMON", u"PrintToFile", 0);
    BYTE mode = (network || file || printToFile != 0) ? 3 : (bidi ? 1 : 2);
    path = new FramedCommPath(printer, printerName, mode, &rc);
  } else {
    path = new BufferedCommPath(printer, printerName, &rc);
  }
  if (path == nullptr) {
    return -3;
  }
  path->SetEvents(events);
  *out = path;
  if (rc != 0) {
    return rc;
  }
  // A framed path in mode 3 (file or network port) is opened like any other,
  // so jobs on such ports can write.
  return path->OpenPath(dc);
}

int32_t CreateAndOpenMessagePath(DeviceContext* dc, DataCommPath** out, const WCHAR* port,
                                 VPCapabilities* capabilities, EventList* events,
                                 const WCHAR* printerName) {
  return CreateAndOpenStreamPath(dc, out, port, capabilities, events, printerName);
}

PORTTYPE GetPortType(const WCHAR* port) {
  if (port == nullptr) {
    return PORTTYPE_NETWORK;
  }
  if (port[0] == u'\\' && port[1] == u'\\') {
    return PORTTYPE_NETWORK;
  }
  if (startsWithNoCase(port, "LPT")) {
    return PORTTYPE_LPT;
  }
  if (startsWithNoCase(port, "COM")) {
    return PORTTYPE_COM;
  }
  if (startsWithNoCase(port, "FILE")) {
    return PORTTYPE_FILE;
  }
  WCHAR c = port[0];
  if (((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) && port[1] == u':') {
    return PORTTYPE_FILE;
  }
  return PORTTYPE_NETWORK;
}

int32_t GetPathAttributes(const WCHAR* port, BOOL* spooler, BOOL* network, BOOL* file) {
  BOOL s = 0;
  WCHAR value[10] = {};
  GetProfileStringW(u"windows", u"spooler", u"no", value, 10);
  if (startsWithNoCase(value, "YES") && value[3] == 0) {
    DWORD version = GetVersion();
    DWORD major = version & 0xFF;
    DWORD minor = (version >> 8) & 0xFF;
    bool from395 = major > 3 || (major == 3 && minor >= 95);
    s = (major < 4 && !from395) ? 1 : 0;
  }
  PORTTYPE type = GetPortType(port);
  if (spooler != nullptr) {
    *spooler = s;
  }
  if (network != nullptr) {
    *network = type == PORTTYPE_NETWORK ? 1 : 0;
  }
  if (file != nullptr) {
    *file = (type == PORTTYPE_NONE || type == PORTTYPE_FILE) ? 1 : 0;
  }
  return 0;
}

int32_t BidiEnabled(const WCHAR* port, const WCHAR*) {
  // A parallel port gets bidirectional status (the device-management
  // channel of the link) only when its setting says so: section
  // "Bidirectional", key the port's name without its colon, 1.
  BYTE index = 0;
  if (port == nullptr || ParseLptPort(port, &index) != 0 || index > 2) {
    return 0;
  }
  const WCHAR key[5] = {u'L', u'P', u'T', static_cast<WCHAR>(u'1' + index), 0};
  return GetPrivateProfileIntW(u"Bidirectional", key, 0, u"velprofile.INI") == 1 ? 1 : 0;
}

int32_t PenQueriesEnabled(BOOL* enabled) {
  if (enabled != nullptr) {
    *enabled = 0;
  }
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, static_cast<CISType>(0), u"");
  if (err < 0) {
    return -1;
  }
  WORD value = 1;
  value = store.RetrieveOrStoreWord(u"PenQuery", value);
  if (enabled != nullptr) {
    *enabled = value == 1 ? 1 : 0;
  }
  return 0;
}

int32_t QueryPenPair(BYTE penA, BYTE penB, VPCapabilities* capabilities, WORD* out) {
  if (out == nullptr || capabilities == nullptr) {
    return -4;
  }
  *out = 23;
  BASICINFO info{};
  int32_t rc = capabilities->GetBasicInfo(&info);
  if (rc != 0) {
    return rc;
  }
  auto inList = [&](BYTE id) {
    for (int i = 0; i < 8; ++i) {
      if (info.penList1[i] == id || info.penList2[i] == id) {
        return true;
      }
    }
    return false;
  };
  if (inList(penA) && inList(penB)) {
    *out = 20;
  }
  return 0;
}

int32_t ParseLptPort(const WCHAR* port, BYTE* index) {
  if (port == nullptr || index == nullptr || !startsWithNoCase(port, "LPT") || port[3] == 0) {
    return kPathErrBadPort;
  }
  WCHAR c = port[3];
  if (port[4] == 0 || (port[4] == u':' && port[5] == 0) || port[4] == u':') {
    *index = static_cast<BYTE>(c - u'1');
    return 0;
  }
  if (port[4] == u'.' && startsWithNoCase(port + 5, "DOS")) {
    *index = static_cast<BYTE>(c - u'1');
    return 0;
  }
  return kPathErrBadPort;
}
