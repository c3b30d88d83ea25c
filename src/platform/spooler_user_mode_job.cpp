// The stand-in spooler hosting a job's user-mode driver: the DrvSpl entry
// points of the library the printer names, called in the order NT's
// spooler calls them, around the printer's own job.
#include "platform/module.h"
#include "platform/spooler.h"
#include "platform/spooler_internal.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <mutex>
#include <string>
#include <vector>

namespace vel::platform {

namespace {

template <class F> F entry(HMODULE m, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(m, name));
}

using StartDocFn = HANDLE (*)(HANDLE, DWORD);
using WriteFn = BOOL (*)(HANDLE, LPVOID, DWORD, LPDWORD);
using JobFn = BOOL (*)(HANDLE);
using JobVoidFn = void (*)(HANDLE);
using JobErrorFn = LONG (*)(HANDLE);

} // namespace

std::unique_ptr<UserModeJob> UserModeJob::start(const WCHAR* printer, const WCHAR* document, const WCHAR* output) {
  std::unique_ptr<UserModeJob> job(new UserModeJob);
  if (!OpenPrinterW(printer, &job->m_printer, nullptr)) {
    return nullptr;
  }
  job->m_driver = LoadUserModePrinterDriver(job->m_printer);
  auto startDoc = job->m_driver ? entry<StartDocFn>(job->m_driver, "DrvSplStartDoc") : nullptr;
  if (!startDoc || !entry<WriteFn>(job->m_driver, "DrvSplWritePrinter") ||
      !entry<JobVoidFn>(job->m_driver, "DrvSplClose")) {
    if (GetLastError() == 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return nullptr;
  }
  std::u16string name = document ? document : u"";
  std::u16string file = output ? output : u"";
  DOC_INFO_1W info{name.data(), file.empty() ? nullptr : file.data(), nullptr};
  job->m_jobId = StartDocPrinterW(job->m_printer, 1, reinterpret_cast<LPBYTE>(&info));
  if (job->m_jobId == 0) {
    return nullptr;
  }
  job->m_open = true;
  // The port gets the job only once it is whole: a job whose driver side
  // fails leaves nothing half-written there.
  spool::PrinterHandle* h = spool::fromHandle(job->m_printer);
  if (!h || !h->job || !spool::holdOutputUntilEnd(*h->job)) {
    AbortPrinter(job->m_printer);
    job->m_open = false;
    SetLastError(ERROR_OPEN_FAILED);
    return nullptr;
  }
  job->m_job = startDoc(job->m_printer, job->m_jobId);
  if (!job->m_job) {
    AbortPrinter(job->m_printer);
    job->m_open = false;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return job;
}

UserModeJob::~UserModeJob() {
  if (m_open) {
    abort();
  }
  if (m_driver) {
    FreeLibrary(m_driver);
  }
  if (m_printer) {
    ClosePrinter(m_printer);
  }
}

BOOL UserModeJob::write(const void* data, DWORD bytes, DWORD* written) {
  DWORD done = 0;
  BOOL ok = FALSE;
  if (m_open && !m_failed) {
    // What the driver writes to the job's printer handle during the call is
    // held and written to the port once the driver returned, so a job that
    // waits for its printer does not hold the driver's lock meanwhile.
    std::vector<BYTE> held;
    spool::PrinterHandle* h = spool::fromHandle(m_printer);
    if (h && h->job) {
      h->job->held = &held;
    }
    ok = entry<WriteFn>(m_driver, "DrvSplWritePrinter")(m_job, const_cast<void*>(data), bytes, &done);
    h = spool::fromHandle(m_printer);
    if (h && h->job) {
      h->job->held = nullptr;
    }
    for (size_t at = 0; at < held.size();) {
      DWORD n = 0;
      if (!WritePrinter(m_printer, held.data() + at, static_cast<DWORD>(held.size() - at), &n) || n == 0) {
        m_failed = true;
        ok = FALSE;
        break;
      }
      at += n;
    }
  }
  // A font query's FALSE is an answer; a failed job is told by its error.
  if (driverError() != 0) {
    m_failed = true;
  }
  if (written) {
    *written = ok ? done : 0;
  }
  return ok;
}

BOOL UserModeJob::startPage() {
  if (!m_open || !StartPagePrinter(m_printer)) {
    return FALSE;
  }
  auto fn = entry<JobFn>(m_driver, "DrvSplStartPage");
  return fn ? fn(m_job) : TRUE;
}

BOOL UserModeJob::endPage() {
  if (!m_open) {
    return FALSE;
  }
  auto fn = entry<JobFn>(m_driver, "DrvSplEndPage");
  const BOOL ok = fn ? fn(m_job) : TRUE;
  return EndPagePrinter(m_printer) && ok;
}

LONG UserModeJob::driverError() const {
  auto fn = m_driver && m_job ? entry<JobErrorFn>(m_driver, "DrvSplJobError") : nullptr;
  return fn ? fn(m_job) : 0;
}

bool UserModeJob::close(bool completed) {
  if (!m_open) {
    return false;
  }
  if (!completed) {
    if (auto fn = entry<JobVoidFn>(m_driver, "DrvSplAbort")) {
      fn(m_job);
    }
  } else if (auto fn = entry<JobVoidFn>(m_driver, "DrvSplEndDoc")) {
    fn(m_job);
  }
  entry<JobVoidFn>(m_driver, "DrvSplClose")(m_job);
  m_job = nullptr;
  m_open = false;
  // What the driver wrote while it closed the job (the end of the document)
  // must have reached the port too.
  spool::PrinterHandle* h = spool::fromHandle(m_printer);
  if (completed && h && h->job && h->job->writeFailed) {
    completed = false;
  }
  if (completed) {
    return EndDocPrinter(m_printer) != FALSE;
  }
  AbortPrinter(m_printer);
  return false;
}

bool UserModeJob::end() {
  if (!m_open) {
    return false;
  }
  const LONG error = driverError();
  const DWORD id = m_jobId;
  if (m_failed || error != 0) {
    close(false);
    noteFailure(id, error);
    return false;
  }
  if (!close(true)) {
    if (auto* h = spool::fromHandle(m_printer)) {
      if (h->lastProblem.empty()) {
        h->lastProblem = "the end of the job could not be written to the port";
      }
      spool::noteJob(h->name, id, "failed", h->lastProblem);
    }
    return false;
  }
  m_output = lastJobOutput(m_printer);
  m_bytes = lastJobBytes(m_printer);
  return true;
}

namespace {

std::mutex& observerLock() {
  static std::mutex m;
  return m;
}
BandProgressObserver& observer() {
  static BandProgressObserver o;
  return o;
}

} // namespace

void setBandProgressObserver(BandProgressObserver o) {
  std::lock_guard g(observerLock());
  observer() = std::move(o);
}

void reportBandProgress(int page, int band, int bands) {
  BandProgressObserver o;
  {
    std::lock_guard g(observerLock());
    o = observer();
  }
  if (o) {
    o(page, band, bands);
  }
}

void UserModeJob::abort() {
  // A job given up because its driver side or its port failed is a failed
  // job, not one the user aborted.
  const LONG error = m_open ? driverError() : 0;
  const bool failed = m_open && (m_failed || error != 0);
  const DWORD id = m_jobId;
  close(false);
  if (failed) {
    noteFailure(id, error);
  }
}

void UserModeJob::noteFailure(DWORD id, LONG error) {
  if (auto* h = spool::fromHandle(m_printer)) {
    if (error != 0) {
      h->lastProblem = "the printer driver's spooler side failed the job (error " + std::to_string(error) + ")";
    } else if (h->lastProblem.empty()) {
      h->lastProblem = "the printer's port did not take the job's output";
    }
    spool::noteJob(h->name, id, "failed", h->lastProblem);
  }
}

} // namespace vel::platform
