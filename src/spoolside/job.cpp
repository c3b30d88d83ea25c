// The job's own blocks: StartDoc (the device context, the virtual printer,
// velraster and the document), StartPage and the banding blocks, and the
// job's teardown.
#include "band_state.h"
#include "base/os_services.h"
#include "base/settings_store.h"
#include "core/document.h"
#include "core/list.h"
#include "core/store_wrappers.h"
#include "core/virtual_printer.h"
#include "device_setup.h"
#include "driver_block.h"
#include "handlers.h"
#include "job_pages.h"
#include "job_state.h"
#include "kernel/packet_blocks.h"
#include "page_object.h"
#include "ports.h"
#include "printer_settings/per_printer.h"
#include "ressyn/synthesis.h"

#include <cstring>
#include <new>

namespace vel::spool {

using namespace vel::packet;

namespace {

constexpr WORD kModelChars = 32;

bool consume(DeviceContext* dc, DWORD bytes) {
  if (!readPtr(jobOf(dc), bytes) || IncBufPtr(dc, bytes) < 0) {
    jobFailure(dc, kErrNoMemory);
    return false;
  }
  return true;
}

// The printer's model name (its display name cut to 31 characters when the
// model cannot be found), the key of its virtual printer.
void modelName(const DeviceContext* dc, WCHAR (&out)[kModelChars]) {
  size_t i = 0;
  for (; i + 1 < kModelChars && dc->PrinterName[i] != 0; ++i) {
    out[i] = dc->PrinterName[i];
  }
  out[i] = 0;
  WCHAR real[kModelChars] = {};
  if (ConvertFriendlyToReal(out, real, sizeof real) == 0 && real[0] != 0) {
    std::memcpy(out, real, sizeof real);
  }
}

Page* currentPage(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  return d ? static_cast<Page*>(d->currentPage) : nullptr;
}

// Resolution synthesis for photographs, when the settings and the machine
// allow it; a job without it prints the same images unsynthesized.
void startSynthesis(DeviceContext* dc) {
  dc->ResolutionSynthesis = 0;
  CISErr err = 0;
  CrossInstanceStore common(&err, u"Common", 0, CISTypeProfile, u"");
  WORD on = 1;
  const WORD sharpening = err == 0 ? common.RetrieveOrStoreWord(u"ImageSharpening", on) : 0;
  const PUBLICPAGEDATA* data = dc->CurrentPageData;
  const TQMSysArch arch = CSSystemArchitecture();
  const CSOSVersion os = CSGetOSVersion();
  if (sharpening != 0 && data && data->PrintQuality == 0 && arch >= 3 && arch != 6 && CSHaveFloatingPoint() &&
      (os == 2 || os == 3)) {
    ReplicationInfo* info = nullptr;
    if (ResSynInit(&info, static_cast<int32_t>(os)) != 0) {
      dc->Replication = info;
      dc->ResolutionSynthesis = 1;
    }
  }
}

// Fails the handler with `code` (reported once, kept as the job's error).
BOOL failed(DeviceContext* dc, LONG code) {
  jobFailure(dc, code);
  return FALSE;
}

} // namespace

LONG ResetDriverData(DeviceContext* dc) {
  WCHAR model[kModelChars];
  modelName(dc, model);
  dc->PageCounter = 0;
  dc->CancelState = 0;
  if (isValidContext(dc)) {
    TvnSetCancelState(dc->Port, model, 0, 0);
  }
  return ResetPageData(dc);
}

BOOL UMStartDoc(DeviceContext* dc) {
  UMJobState* job = jobOf(dc);
  const BYTE* at = readPtr(job, sizeof(StartDocBlock));
  if (!at) {
    return failed(dc, kErrNoMemory);
  }
  StartDocBlock block;
  std::memcpy(&block, at, sizeof block);
  if (IncBufPtr(dc, sizeof block) < 0) {
    return failed(dc, kErrNoMemory);
  }
  // The devmode comes from the kernel side; one that is not the driver's
  // own, or a reset of a document that was never started (or a second
  // start), is a broken stream.
  const bool reset = block.reset != 0;
  if (!ValidDevMode(&block.devmode) || reset != (driverOf(dc) != nullptr)) {
    return failed(dc, kErrBadStream);
  }
  LONG rc = 0;
  if (reset) {
    rc = NT_FillOutDC(dc, block.devmode, kFillOutReset);
    if (rc >= 0) {
      rc = ResetPageData(dc);
    }
  } else {
    rc = NT_FillOutDC(dc, block.devmode, kFillOutFirstStart);
    if (rc >= 0) {
      rc = DCGetVP(dc);
    }
    if (rc >= 0) {
      dc->PageCounter = 0;
      rc = ResetDriverData(dc);
    }
    if (rc >= 0) {
      rc = LoadAndSetupRBPA(dc);
    }
    if (rc >= 0) {
      DriverBlock* d = driverOf(dc);
      if (!d->bitmapCache) {
        rc = CreateJobBitmapCache(dc, d);
      }
    }
    if (rc >= 0 && dc->PrivateCollate == 0) {
      rc = DocCreate(&dc->Document, dc, 0, 0);
    }
    if (rc >= 0 && !job->brushes) {
      job->brushes = new (std::nothrow) List;
      if (!job->brushes) {
        rc = kErrNoMemory;
      }
    }
  }
  if (rc < 0) {
    return failed(dc, rc);
  }
  startSynthesis(dc);
  return TRUE;
}

BOOL UMStartPage(DeviceContext* dc) {
  if (!consume(dc, sizeof(SimpleBlock))) {
    return FALSE;
  }
  if (!driverOf(dc)) {
    return TRUE; // no device context set up: no page to make
  }
  CrossInstanceStore* store = nullptr;
  if (LONG rc = CISGetPtr(&store); rc != 0) {
    return failed(dc, rc);
  }
  CISFreePtr(store);
  Page* previous = currentPage(dc);
  Page* next = nullptr;
  if (CreateJobPage(dc, static_cast<WORD>(dc->PageCounter + 1), previous, &next) < 0) {
    return failed(dc, kErrNoMemory);
  }
  DeleteJobPage(dc, previous);
  MakeCurrentPage(dc, next);
  return TRUE;
}

BOOL UMControlBand(DeviceContext* dc) {
  if (!consume(dc, sizeof(SimpleBlock))) {
    return FALSE;
  }
  if (!driverOf(dc)) {
    return TRUE; // no device context set up: nothing to step
  }
  SHORT origin[2], band[4];
  return ControlNEXTBAND(dc, JobBandPage(currentPage(dc)), origin, band) == 1 ? TRUE : FALSE;
}

LONG CleanupNTJob(DeviceContext* dc) {
  UMJobState* job = jobOf(dc);
  WCHAR model[kModelChars];
  modelName(dc, model);
  if (dc->ResolutionSynthesis) {
    if (dc->Replication) {
      ResSynDeInit(static_cast<ReplicationInfo*>(dc->Replication));
    }
    dc->Replication = nullptr;
    dc->ResolutionSynthesis = 0;
  }
  LONG first = 0;
  auto keep = [&first](LONG rc) {
    if (rc < 0 && first == 0) {
      first = rc;
    }
  };
  if (driverOf(dc)) {
    // A fresh page 0 stays current while the document ends.
    Page* current = currentPage(dc);
    Page* fresh = nullptr;
    keep(CreateJobPage(dc, 0, current, &fresh));
    DeleteJobPage(dc, current);
    MakeCurrentPage(dc, fresh);
  }
  if (dc->Document) {
    // A job whose spooler side failed is aborted, like one the spooler
    // aborted: the printer never gets half a document as if it were whole.
    const bool aborted = (job && (job->flags & kJobAborted)) || (job && job->jobError != 0) || dc->JobError < 0;
    keep(aborted ? DocAbortDocument(dc->Document, dc, 1, 1) : DocDocumentComplete(dc->Document, dc));
    keep(DocDestroy(dc->Document));
    dc->Document = nullptr;
  }
  keep(ResetDriverData(dc));
  SetVPPortNotBusy(dc->Port, model);
  return first;
}

LONG Disable(DeviceContext* dc) {
  UMJobState* job = jobOf(dc);
  if (job && job->pooled && job->bidiSaved) {
    RestoreBidiValue(dc->PrinterName, job->savedBidi);
    job->bidiSaved = 0;
  }
  dc->RecorderHost = 0;
  dc->spooler19 = 0;
  if (isValidContext(dc)) {
    CleanupNTJob(dc);
  }
  if (DriverBlock* d = driverOf(dc)) {
    DeleteJobCaches(dc, d);
    // The current page and a next one that never became current.
    DestroyJobPages(dc);
    MakeCurrentPage(dc, nullptr);
    CloseJobSpoolFolder(dc);
    if (d->rasterModule) {
      CSFreeLibrary(d->rasterModule);
    }
    delete d;
    dc->DriverBlock = nullptr;
  }
  if (isValidContext(dc)) {
    DCDestroy(dc, 1);
  }
  if (job && job->coreModule) {
    CSFreeLibrary(job->coreModule);
    job->coreModule = 0;
  }
  return 1;
}

} // namespace vel::spool
