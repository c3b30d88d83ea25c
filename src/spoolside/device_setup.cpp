// The device context of a job filled from its devmode: the creation record
// of DCCreate, the port of a printer pool, and the job's driver block and
// first page.
#include "device_setup.h"

#include "base/os_services.h"
#include "core/document.h"
#include "core/store_wrappers.h"
#include "core/virtual_printer.h"
#include "core/vp_capabilities.h"
#include "driver_block.h"
#include "job_pages.h"
#include "job_state.h"
#include "ports.h"
#include "printer_settings/per_printer.h"

#include <algorithm>
#include <memory>
#include <new>

namespace vel::spool {

namespace {

// Turns a job's devmode and its printer's settings into a ready device context. NT_FillOutDC
// settles the names and the port, lets BuildCreateInfo translate the devmode, has the capability
// queries adjust quality and pens, and gives the record to DCCreate. A first start then adds the
// driver block and first page, while a reset keeps the existing ones. Either way the resulting
// page data is copied into the current page last. The steps depend on their order, and an error
// returns at once, leaving what was already set in the context and job.
constexpr SHORT kDuplexVertical = 2;
constexpr SHORT kDuplexHorizontal = 3;
constexpr SHORT kLandscape = 2;
constexpr WORD kPaperLetter = 1;
constexpr WORD kPaperA4 = 9;

constexpr WORD kNameChars = 257;
constexpr WORD kModelChars = 32;
constexpr WORD kPortListChars = 257;
constexpr int32_t kQueryPens = 8;
constexpr int32_t kQueryQualityOverride = 13;

// Copies at most max characters of a terminated or full buffer of n.
void copyName(WCHAR* out, size_t outChars, const WCHAR* in, size_t inChars, size_t max) {
  size_t i = 0;
  // One place is kept for the terminator, and the input's own size is a limit because a full
  // buffer need not be terminated: a 32-character name with max 63 stops at 32.
  const size_t limit = std::min({outChars - 1, inChars, max});
  for (; i < limit && in[i] != 0; ++i) {
    out[i] = in[i];
  }
  out[i] = 0;
}

bool portHasJob(const WCHAR* port, const WCHAR* model) {
  VirtualPrinter* vp = nullptr;
  // Any non-zero answer of the finder is read as no job on this port.
  if (VPFindPointer(port, model, &vp) != 0) {
    return false;
  }
  vp->DecrementReferenceCount();  // the finder's reference; the printer stays
  return true;
}

// Releases the capability object on whichever return leaves NT_FillOutDC; the pointer stays null
// until one was obtained.
struct CapabilitiesHolder {
  VPCapabilities* caps = nullptr;
  ~CapabilitiesHolder() {
    if (caps) {
      VPCapFreePtr(caps);
    }
  }
};

} // namespace

WORD BannerPaper(const NTDEVMODE& dm, WORD* privateCollate) {
  const WORD paper = static_cast<WORD>(dm.dmPublic.dmPaperSize);
  // Banner applies to two papers only: paper 9 becomes 271 and clears the word, while paper 5
  // comes back as 5 with the word untouched.
  if (dm.Banner == 1 && (paper == kPaperLetter || paper == kPaperA4)) {
    *privateCollate = 0;
    return paper == kPaperLetter ? kPaperLetterBanner : kPaperA4Banner;
  }
  return paper;
}

WORD DuplexKind(SHORT duplex, SHORT orientation) {
  // Every other orientation value counts as portrait.
  const bool landscape = orientation == kLandscape;
  if (duplex == kDuplexVertical) {
    return landscape ? 3 : 2;
  }
  if (duplex == kDuplexHorizontal) {
    return landscape ? 2 : 3;
  }
  return 1;
}

DCCreateInfo BuildCreateInfo(const NTDEVMODE& dm, WORD pens) {
  DCCreateInfo info{};
  const bool automatic = dm.ColorMode == 0;
  info.quality = dm.Quality;
  info.huewise = dm.ColorMode;
  // Bit 1 is added only to a non-zero setting: 1 becomes 3, 0 stays 0.
  info.grayScale = static_cast<WORD>(dm.GrayScale ? (dm.GrayScale | 2) : 0);
  info.reverseOrder = static_cast<WORD>(dm.ReverseOrder);
  // Must follow the line above, since BannerPaper may clear the reverseOrder just stored.
  info.paperSize = BannerPaper(dm, &info.reverseOrder);
  info.orientation = static_cast<WORD>(dm.dmPublic.dmOrientation);
  info.customWidth = dm.CustomWidth;
  info.customLength = dm.CustomLength;
  info.paperType = dm.MediaType;
  info.pens = pens;
  info.duplex = DuplexKind(dm.dmPublic.dmDuplex, dm.dmPublic.dmOrientation);
  info.collate = static_cast<DWORD>(static_cast<int32_t>(dm.dmPublic.dmCollate));
  info.copies = static_cast<WORD>(dm.dmPublic.dmCopies);
  info.resolution[0] = static_cast<WORD>(dm.dmPublic.dmPrintQuality);
  info.resolution[1] = static_cast<WORD>(dm.dmPublic.dmYResolution);
  // Colour mode 0 ignores the devmode's own halftoning, intensity and colour control in favour of
  // fixed values.
  info.halftoning = automatic ? 2 : dm.Halftoning;
  info.intensity = automatic ? 2 : dm.Intensity;
  info.colorControl = automatic ? 1 : dm.ColorControl;
  // Passing through SHORT extends the sign: 0xFFFF becomes -1 and then 0xFFFFFFFF.
  info.photoPen = static_cast<DWORD>(static_cast<int32_t>(static_cast<SHORT>(dm.PhotoPen)));
  info.mirrored = dm.Mirrored;
  return info;
}

LONG GetPenInfo(VPCapabilities* caps, const NTDEVMODE*, WORD* pens, WORD*) {
  CrossInstanceStore* store = nullptr;
  // The store is held for the length of the query and released whether or not that succeeds; on an
  // error pens is left unchanged.
  LONG rc = CISGetPtr(&store);
  if (rc != 0) {
    return rc;
  }
  DEFAULTS installed{};
  rc = VPGetCapabilities(caps, kQueryPens, nullptr, &installed);
  CISFreePtr(store);
  if (rc == 0) {
    *pens = static_cast<WORD>(installed.value);
  }
  return rc;
}

LONG NT_FillOutDC(DeviceContext* dc, const NTDEVMODE& devmode, WORD flags) {
  UMJobState* job = jobOf(dc);
  if (!job) {
    return -4;
  }
  const bool reset = (flags & kFillOutReset) != 0;
  dc->Creator = 1;
  PerPrinterErr perr = 0;
  HANDLE handle = job->printer;
  PerPrinter printer(&perr, handle);
  if (perr != 0) {
    return perr;
  }
  copyName(dc->PrinterName, kNameChars, devmode.dmPublic.dmDeviceName, 32, 63);
  if (LONG rc = printer.GetStr(PerPrinterPrinterName, dc->PrinterName, kNameChars); rc != 0) {
    return rc;
  }
  // Loaded once per job. A failure puts the handle back to 0, so a later call does not take an
  // error code for a loaded module.
  if (!reset && job->coreModule == 0) {
    if (LONG rc = CSLoadLibrary(u"velcore.DLL", &job->coreModule); rc < 0) {
      job->coreModule = 0;
      return rc;
    }
  }
  WCHAR model[kModelChars] = {};
  printer.GetStr(PerPrinterModelName, model, kModelChars);

  // The port: a pool's first port without a job (on a reset simply its
  // first), else the printer's port.
  WCHAR ports[kPortListChars] = {};
  if (LONG rc = printer.GetStr(PerPrinterPortName, ports, kPortListChars); rc != 0) {
    return rc;
  }
  WCHAR port[128] = {};
  job->pooled = static_cast<WORD>(IsPrinterPooled(&printer));
  if (job->pooled) {
    // Done once per job, because a second pass would take the value already switched off as the
    // one to restore.
    if (!job->bidiSaved) {
      if (!TurnBiDiOff(dc->PrinterName, &job->savedBidi)) {
        return kErrBidiOff;
      }
      job->bidiSaved = 1;
    }
    const std::u16string chosen =
        ChoosePoolPort(ports, reset, [&](const WCHAR* candidate) { return portHasJob(candidate, model); });
    if (chosen.empty()) {
      return kErrPortBusy;
    }
    copyName(port, 128, chosen.c_str(), chosen.size(), 127);
  } else {
    copyName(port, 128, ports, kPortListChars, 127);
  }
  copyName(dc->DocumentName, 64, devmode.DocumentName, 64, 63);
  // Skipped on a reset, where the job already running on the port is this one.
  if (!reset && portHasJob(port, model)) {
    return kErrPortBusy;
  }

  CapabilitiesHolder caps;
  if (LONG rc = VPCapGetPtr2(&caps.caps, &printer); rc < 0 || !caps.caps) {
    return rc < 0 ? rc : -3;
  }
  // Pens start at 0 and are filled in by GetPenInfo below, before DCCreate sees the record.
  DCCreateInfo info = BuildCreateInfo(devmode, 0);
  // The query gets a pointer to info.quality and can replace it in place, so info has to be built
  // first.
  OverrideQuery override{devmode.MediaType, &info.quality};
  if (LONG rc = VPGetCapabilities(caps.caps, kQueryQualityOverride, &override, nullptr); rc != 0) {
    return rc;
  }
  if (LONG rc = GetPenInfo(caps.caps, &devmode, &info.pens, nullptr); rc != 0) {
    return rc;
  }
  // DCCreate fills a separate block, since on a first start there is no page yet and on a reset
  // the page's ScanInfo must survive.
  auto data = std::make_unique<PUBLICPAGEDATA>();
  LONG rc = DCCreate(flags | 8, 1, dc, dc->PrinterName, port, port, &info, data.get(), 1, 0);
  if (rc != 0) {
    return rc;
  }
  if (!reset) {
    auto* d = new (std::nothrow) DriverBlock{};
    if (!d) {
      return -3;
    }
    // Attached before the page is made, so the context holds the block even if CreateJobPage
    // fails.
    dc->DriverBlock = d;
    Page* first = nullptr;
    rc = CreateJobPage(dc, 0, nullptr, &first);
    if (rc < 0) {
      return rc;
    }
    d->currentPage = first;
  }
  // The current page takes the page data DCCreate made; the page's own
  // scan information stays with it.
  Page* current = driverOf(dc) ? static_cast<Page*>(driverOf(dc)->currentPage) : nullptr;
  PUBLICPAGEDATA* target = JobPageData(current);
  if (!target) {
    // Without a current page the job's own page data takes the result.
    target = &job->pageData;
  }
  // The assignment below overwrites the whole structure, so the page's pointer is set aside here
  // and put back afterwards.
  PageScanInfo* scan = target->ScanInfo;
  *target = *data;
  target->ScanInfo = scan;
  // Comes last, when the page already carries its new data.
  MakeCurrentPage(dc, current);
  return rc;
}

} // namespace vel::spool
