// The encapsulator's job and status side: the first-page pen check and the
// colour-upgrade check, the page events, device-state queries for the
// status program, printer control (downloads, pen checks), and the notices
// posted to the printer's status dialog.
//
// Every wait here goes through waitBounded: it ends on the answer, when the
// job is cancelled, or after its limit on the replaceable clock. A window id
// read from the settings is posted to only when it is a live status dialog.
#include "pcl/pcl_encapsulator.h"

#include "base/os_services.h"
#include "base/settings_store.h"
#include "core/status_window.h"
#include "core/store_wrappers.h"
#include "platform/resources.h"
#include "platform/windows.h"
#include "printer_settings/per_printer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace vel::pcl {
namespace {

constexpr EVENT_TYPE kEventColourUpgrade = 44;
constexpr EVENT_TYPE kLastEventType = 53;
constexpr EVENT_PERSISTENCE_TYPE kDeletedWhenRead = 2;
constexpr EVENT_PERSISTENCE_TYPE kDeletedOnResponse = 3;
constexpr WORD kNoPenQueryPen = 23;  // the answer when pens cannot be asked
constexpr WORD kColourPen = 21;
constexpr DWORD kPenQueryStepMs = 500;
constexpr WORD kProgressPerInch = 300;
constexpr size_t kStateTextBytes = 64;
static_assert(_devstate::kText1 + kStateTextBytes <= _devstate::kText2);

void put32(_devstate* state, size_t at, DWORD value) { std::memcpy(state->record + at, &value, sizeof value); }
void put16(_devstate* state, size_t at, WORD value) { std::memcpy(state->record + at, &value, sizeof value); }
DWORD get32(const _devstate* state, size_t at) {
  DWORD value = 0;
  std::memcpy(&value, state->record + at, sizeof value);
  return value;
}

// A path of its own for a request outside a job (no device context).
int32_t openTemporaryPath(const WCHAR* port, VPCapabilities* capabilities, EventList* events,
                          const WCHAR* printer, DataCommPath** out) {
  *out = nullptr;
  DataCommPath* path = nullptr;
  const int32_t rc = CreateAndOpenStreamPath(nullptr, &path, port, capabilities, events, printer);
  if (rc < 0) {
    delete path;  // made but not opened
    return rc;
  }
  *out = path;
  return rc;
}

int32_t closeTemporaryPath(DataCommPath* path) {
  const int32_t rc = path->ClosePath(nullptr);
  if (rc < 0)
    path->ProcessGRV(nullptr, rc);
  delete path;
  return rc;
}

bool isStatusDialog(HWND window) {
  if (window == 0 || !IsWindow(window))
    return false;
  WCHAR name[64] = {};
  const int n = GetClassNameW(window, name, 64);
  return n > 0 && std::u16string_view(name, static_cast<size_t>(n)) == kStatusDialogClass;
}

} // namespace

void PCLDataEncapsulator::keepModelName(const WCHAR* printer) {
  // A printer the spooler does not know keeps the name it was given.
  if (ConvertFriendlyToReal(printer, m_modelName, sizeof m_modelName) != 0 || m_modelName[0] == 0) {
    std::u16string_view name = printer != nullptr ? printer : u"";
    name = name.substr(0, std::size(m_modelName) - 1);
    std::copy(name.begin(), name.end(), m_modelName);
    m_modelName[name.size()] = 0;
  }
}

int32_t PCLDataEncapsulator::yieldForWait() {
  if (m_dc == nullptr)
    return 0;
  if (m_dc->CancelState != 0 || m_dc->JobError < 0)
    return kPathCancelled;
  return TvnYield(m_dc, 20, 0);
}

WaitEnd PCLDataEncapsulator::waitForStatusResponse(EVENT_TYPE awaited) {
  m_statusAnswer = 0;
  m_statusAnswered = false;
  m_awaitedEvent = awaited;
  const WaitEnd end = waitBounded([this] { return m_statusAnswered.load(); }, [this] { return yieldForWait(); },
                                  kStatusResponseLimitMs);
  m_awaitedEvent = 0;
  return end;
}

int32_t PCLDataEncapsulator::StartPage(PUBLICPAGEDATA* page, WORD, DeviceContext* dc) {
  m_dc = dc;
  m_page = page;
  m_paperCode = page != nullptr ? page->PaperSize : 0;
  m_pagePosition = 0;
  m_dots.startPage(dotCountLoggingWanted());
  const WORD expected = page != nullptr && page->Pens == 20 ? 20 : 21;
  if (m_penCheckPending) {
    m_penCheckPending = false;
    const int32_t rc = firstPagePenCheck(expected);
    if (rc < 0)
      return rc;
  }
  if (m_localPort || m_network) {
    ++m_pendingPages;
    ++m_pagesCounted;
  }
  if (StatusLevel() != 0)
    m_statusWindow = PostToolboxMessage(m_statusWindow, UM_DSM_PAGEBEGIN, m_pagesCounted, 0, m_modelName, m_port);
  return 0;
}

// The model's pen-check word and whether pens may be asked at all (an
// unreadable store leaves the queries off).
int32_t PCLDataEncapsulator::penCheckSettings(DWORD* penCheckWord, BOOL* enabled) {
  *enabled = 0;
  if (m_capabilities == nullptr)
    return kVPErrNoEncapsulator;
  BASICINFO info{};
  const int32_t rc = m_capabilities->GetBasicInfo(&info);
  if (rc < 0)
    return rc;
  *penCheckWord = info.penCheck;
  PenQueriesEnabled(enabled);
  return 0;
}

int32_t PCLDataEncapsulator::firstPagePenCheck(WORD expected) {
  DWORD penCheckWord = 0;
  BOOL enabled = 0;
  const int32_t rc = penCheckSettings(&penCheckWord, &enabled);
  if (rc < 0)
    return rc;
  if (!(m_localPort || m_network) || penCheckWord != 2)
    return 0;
  if (!enabled)
    return 0;  // pen 23 without asking
  // Pages of an earlier job may still be printing: the pen is asked once
  // they are reported done. Only a status program (status level not 0)
  // reports pages done, so without one there is nothing to wait for.
  if (StatusLevel() != 0 &&
      waitBounded([this] { return m_pendingPages.load() == 0; }, [this] { return yieldForWait(); },
                  kPendingPagesLimitMs) == WaitEnd::Cancelled)
    return kPathCancelled;
  int32_t failure = 0;
  const auto penMatches = [&]() {
    WORD pen = 0;
    int32_t result = kPathErrUnsupported;
    if (StatusLevel() == 2 && m_binder)
      result = m_binder->QueryCCMPen(0, &pen);
    else if (m_path != nullptr)
      result = m_path->QueryPenType(m_dc, expected, &pen);
    if (result == kPathErrUnsupported)
      return true;  // pen 23, no error
    if (result < 0) {
      failure = result;
      return true;
    }
    if (pen == kColourPen && (result = colourUpgradeCheck(m_port)) < 0) {
      failure = result;
      return true;
    }
    return pen == expected;
  };
  // The user may be changing cartridges: ask again until the pen fits, the
  // job is cancelled or the limit has passed (then the job goes on).
  if (waitBounded(penMatches, [this] { return yieldForWait(); }, kPenCheckLimitMs, kPenQueryStepMs) ==
      WaitEnd::Cancelled)
    return kPathCancelled;
  return failure;
}

int32_t PCLDataEncapsulator::colourUpgradeCheck(const WCHAR* port) {
  CrossInstanceStore* store = nullptr;
  int32_t rc = CISGetPtr(&store);
  if (rc != 0)
    return rc;
  const WORD none = 0;
  WORD value = 0;
  WORD size = sizeof value;
  rc = CISRetrieveOrStoreBytes(store, port, m_modelName, u"2", u"colorupgrade", &none, sizeof none, &value, &size);
  if (rc == 0 && value == 0) {
    value = 1;
    rc = CISStoreBytes(store, port, m_modelName, u"2", u"colorupgrade", &value, sizeof value);
    if (rc == 0)
      rc = m_events.AddEvent(kEventColourUpgrade);
  }
  CISFreePtr(store);
  return rc;
}

int32_t PCLDataEncapsulator::EndPage() {
  reportDotCounts();
  if (m_localPort) {
    if (StatusLevel() != 2)
      m_events.AddEvent(kEventPageDone);
  } else if (m_network) {
    m_events.AddEvent(kEventPageDone);
  }
  m_pagePosition = 0;
  m_page = nullptr;
  return 0;
}

int32_t PCLDataEncapsulator::EnableTraps(DWORD eventType, HWND window, UINT message) {
  m_statusWindow = window;
  m_statusMessage = static_cast<WORD>(message);
  const int32_t rc = m_binder ? m_binder->RegisterEventMessage(eventType, window, static_cast<WORD>(message)) : 0;
  m_events.RegisterStatusMonitor(window, message);
  return rc;
}

int32_t PCLDataEncapsulator::DisableTraps(DWORD eventType, HWND window) {
  m_statusWindow = 0;
  m_statusMessage = 0;
  m_events.RegisterStatusMonitor(0, 0);
  return m_binder ? m_binder->UnregisterEventMessage(eventType, window) : 0;
}

int32_t PCLDataEncapsulator::PreInitializePens() {
  if (m_binder)
    m_binder->PreInitializePens(m_port);
  return 0;
}

void PCLDataEncapsulator::readHeadEvent(_devstate* state) {
  // Each stale page-done is taken off the list as it is skipped, so the loop
  // reads every event at most once.
  for (WORD left = static_cast<WORD>(m_events.Count() + 1); left > 0; --left) {
    EVENT_TYPE type = 0;
    EVENT_PERSISTENCE_TYPE persistence = 0;
    DWORD details = 0;
    m_events.GetDetailsFirstEvent(&type, &persistence, &details);
    put32(state, _devstate::kStatusCode, type != 0 ? details : 0);
    put32(state, _devstate::kLastEvent, type);
    if (type == 0)
      return;
    if (persistence == kDeletedWhenRead)
      m_events.DeleteEvent(type);
    if (type != kEventPageDone)
      return;
    if (m_pendingPages.load() == 0) {
      // A page done with no page pending reports nothing; read the next one.
      if (persistence != kDeletedWhenRead)
        m_events.DeleteEvent(type);
      put32(state, _devstate::kStatusCode, 0);
      put32(state, _devstate::kLastEvent, 0);
      continue;
    }
    if (--m_pendingPages == 0 && !m_jobOpen) {
      statusCloseNotice();
      put32(state, _devstate::kJobOpen, 0);
    }
    return;
  }
}

int32_t PCLDataEncapsulator::FindState(_devstate* state, DWORD window, UINT query) {
  if (state == nullptr)
    return -4;
  put32(state, _devstate::kStatus2, 1);
  put32(state, _devstate::kStatus1, 0);
  if ((query == 2 && m_notify) || query == 11) {
    m_events.MessageAcknowledge();
    readHeadEvent(state);
  }
  if (query >= 7 && query <= 9) {
    // A response of the status program to the event the job waits for.
    EVENT_TYPE head = 0;
    m_events.GetDetailsFirstEvent(&head, nullptr, nullptr);
    const EVENT_TYPE awaited = m_awaitedEvent.load();
    if (awaited != 0 && head == awaited) {
      m_statusAnswer = query;
      m_statusAnswered = true;
    }
    EVENT_TYPE shown = get32(state, _devstate::kLastEvent);
    const EVENT_TYPE responded = shown;
    if (shown >= 1 && shown <= kLastEventType) {
      EVENT_PERSISTENCE_TYPE persistence = 0;
      m_events.GetDetailsSpecificEvent(&shown, &persistence, nullptr);
      if (shown != 0 && persistence == kDeletedOnResponse)
        m_events.DeleteEvent(shown);
    }
    if (query == 7) {
      put32(state, _devstate::kJobOpen, 0);
      m_jobOpen = false;
    }
    if (m_binder)
      m_binder->ProcessDSMResponse(query, responded);
  }
  if (m_localPort) {
    if (StatusLevel() == 2 && m_binder)
      return m_binder->FindState(state, window, static_cast<WORD>(query));
    switch (query) {
    case 1: put16(state, _devstate::kProgress, static_cast<WORD>(m_pagePosition * kProgressPerInch)); break;
    case 3: put32(state, _devstate::kValue28, 0); break;
    case 6: put32(state, _devstate::kValue160, 0); break;
    case 4: std::memset(state->record + _devstate::kText1, 0, kStateTextBytes); break;
    case 5: std::memset(state->record + _devstate::kText2, 0, kStateTextBytes); break;
    default: break;
    }
  } else if (m_network) {
    put32(state, _devstate::kStatusLevel, static_cast<DWORD>(StatusLevel()));
  }
  return 0;
}

int32_t PCLDataEncapsulator::ControlPrinter(DWORD command, DWORD argument, const WCHAR* settingsPort) {
  const WCHAR* port = settingsPort != nullptr ? settingsPort : m_port;
  switch (command) {
  case 106: return downloadResource(argument, port);
  case 109: ++m_pendingPages; return 0;
  case 111:
    if (!m_localPort || StatusLevel() != 2)
      m_events.AddEvent(kEventPageDone);
    return 0;
  case 113: return penCheck(static_cast<WORD>(argument), port);
  default: return m_binder ? m_binder->ControlPrinter(command, static_cast<int32_t>(argument)) : 0;
  }
}

int32_t PCLDataEncapsulator::penCheck(WORD expected, const WCHAR* port) {
  DWORD penCheckWord = 0;
  BOOL enabled = 0;
  int32_t rc = penCheckSettings(&penCheckWord, &enabled);
  if (rc < 0)
    return rc;
  WORD pen = kNoPenQueryPen;
  if (!enabled) {
    rc = 0;
  } else if (StatusLevel() == 2 && m_binder) {
    rc = m_binder->QueryCCMPen(1, &pen);
  } else if (m_path != nullptr) {
    return kVPErrJobOpen;
  } else {
    DataCommPath* path = nullptr;
    if ((rc = openTemporaryPath(port, m_capabilities, &m_events, m_printer, &path)) < 0)
      return rc;
    rc = path->QueryPenType(nullptr, expected, &pen);
    closeTemporaryPath(path);
  }
  if (rc == kPathErrUnsupported) {
    rc = 0;
    pen = kNoPenQueryPen;
  }
  if (rc < 0)
    return rc;
  if (pen == kColourPen && (rc = colourUpgradeCheck(port)) < 0)
    return rc;
  return pen == expected ? 0 : kErrWrongPen;
}

int32_t PCLDataEncapsulator::queryPenAlign(const WCHAR* port, int32_t* needed) {
  *needed = 0;
  BOOL enabled = 0;
  if (PenQueriesEnabled(&enabled) < 0 || !enabled || StatusLevel() != 2 || !m_binder)
    return 0;
  const int32_t rc = m_binder->QueryPenAlign(port, needed);
  return rc == kPathErrUnsupported ? 0 : rc;
}

int32_t PCLDataEncapsulator::QueryPenAlign() {
  int32_t needed = 0;
  const int32_t rc = queryPenAlign(m_port, &needed);
  return rc < 0 ? rc : needed;
}

int32_t PCLDataEncapsulator::DownloadResource(DWORD id) { return downloadResource(id, m_port); }

int32_t PCLDataEncapsulator::downloadResource(DWORD id, const WCHAR* port) {
  if (id == 0 || id > 0xFFFF)
    return kErrNoResource;  // not a resource number
  DWORD module = 0;
  if (CSLoadLibrary(kMaintenanceLibrary, &module) < 0)
    return kErrNoResource;
  int32_t rc = kErrNoResource;
  HGLOBAL data = nullptr;
  const BYTE* bytes = nullptr;
  DWORD size = 0;
  if (HRSRC found = CSFindResource(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(kMaintenanceResourceType))) {
    size = CSSizeofResource(module, found);
    if ((data = CSLoadResource(module, found)) != nullptr)
      bytes = static_cast<const BYTE*>(CSLockResource(data));
  }
  if (bytes != nullptr && size > 0) {
    if (m_path != nullptr) {
      rc = kVPErrJobOpen;
    } else if ((rc = openTemporaryPath(port, m_capabilities, &m_events, m_printer, &m_path)) >= 0) {
      // The download belongs to no job: no device context while it runs.
      DeviceContext* const jobContext = m_dc;
      m_dc = nullptr;
      int32_t first = SendReset();
      for (DWORD at = 0; first >= 0 && at < size;) {
        const WORD piece = static_cast<WORD>(std::min<DWORD>(size - at, kResourcePieceBytes));
        first = m_path->WritePath(nullptr, bytes + at, piece, nullptr);
        at += piece;
      }
      const int32_t closed = closeTemporaryPath(m_path);
      m_path = nullptr;
      m_dc = jobContext;
      rc = first < 0 ? first : closed;
    }
  }
  if (data != nullptr) {
    CSUnlockResource(data);
    CSFreeResource(data);
  }
  CSFreeLibrary(module);
  return rc;
}

HWND PCLDataEncapsulator::FindToolboxWindow(const WCHAR* printer, const WCHAR* port) {
  if (printer == nullptr || port == nullptr)
    return 0;
  const std::u16string key = StatusHandlesKey(printer, port);
  if (key.size() > static_cast<size_t>(CrossInstanceStore::kMaxKeyChars))
    return 0;
  CISErr err = 0;
  CrossInstanceStore store(&err, kStatusHandlesSection, CISTypeFile, kStatusHandlesFile);
  if (err != 0)
    return 0;
  return static_cast<HWND>(store.RetrieveDWord(key.c_str()));
}

HWND PCLDataEncapsulator::PostToolboxMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam,
                                             const WCHAR* printer, const WCHAR* port) {
  // Looked up once: a status dialog that is not there now is not waited for.
  const HWND window = FindToolboxWindow(printer, port);
  if (!isStatusDialog(window))
    return 0;
  PostMessageW(window, message, wParam, lParam);
  return window;
}

void PCLDataEncapsulator::statusCloseNotice() {
  if (StatusLevel() != 0)
    m_statusWindow = PostToolboxMessage(m_statusWindow, UM_DSM_CLOSE, 0, 0, m_modelName, m_port);
}

} // namespace vel::pcl
