// velkgraph's entry point, device record, capability records and banding
// surface, and the document, page and band hooks.
#include "pdev.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vel::kernel {

using namespace vel::packet;

namespace {

// The casts to PFN switch off type checking, so the compiler does not notice a function paired
// with the wrong index or one whose signature differs from what the engine calls. Check both by
// hand when adding a row.
const DRVFN kHooks[] = {
    {INDEX_DrvEnablePDEV, reinterpret_cast<PFN>(&DrvEnablePDEV)},
    {INDEX_DrvCompletePDEV, reinterpret_cast<PFN>(&DrvCompletePDEV)},
    {INDEX_DrvResetPDEV, reinterpret_cast<PFN>(&DrvResetPDEV)},
    {INDEX_DrvDisablePDEV, reinterpret_cast<PFN>(&DrvDisablePDEV)},
    {INDEX_DrvEnableSurface, reinterpret_cast<PFN>(&DrvEnableSurface)},
    {INDEX_DrvDisableSurface, reinterpret_cast<PFN>(&DrvDisableSurface)},
    {INDEX_DrvStartBanding, reinterpret_cast<PFN>(&DrvStartBanding)},
    {INDEX_DrvNextBand, reinterpret_cast<PFN>(&DrvNextBand)},
    {INDEX_DrvStartDoc, reinterpret_cast<PFN>(&DrvStartDoc)},
    {INDEX_DrvEndDoc, reinterpret_cast<PFN>(&DrvEndDoc)},
    {INDEX_DrvStartPage, reinterpret_cast<PFN>(&DrvStartPage)},
    {INDEX_DrvSendPage, reinterpret_cast<PFN>(&DrvSendPage)},
    {INDEX_DrvBitBlt, reinterpret_cast<PFN>(&DrvBitBlt)},
    {INDEX_DrvStretchBlt, reinterpret_cast<PFN>(&DrvStretchBlt)},
    {INDEX_DrvCopyBits, reinterpret_cast<PFN>(&DrvCopyBits)},
    {INDEX_DrvLineTo, reinterpret_cast<PFN>(&DrvLineTo)},
    {INDEX_DrvPaint, reinterpret_cast<PFN>(&DrvPaint)},
    {INDEX_DrvStrokePath, reinterpret_cast<PFN>(&DrvStrokePath)},
    {INDEX_DrvFillPath, reinterpret_cast<PFN>(&DrvFillPath)},
    {INDEX_DrvStrokeAndFillPath, reinterpret_cast<PFN>(&DrvStrokeAndFillPath)},
    {INDEX_DrvRealizeBrush, reinterpret_cast<PFN>(&DrvRealizeBrush)},
    {INDEX_DrvTextOut, reinterpret_cast<PFN>(&DrvTextOut)},
};
// Adding or removing a row must change this number as well, because DrvEnableDriver reports the
// table's size to the engine.
static_assert(std::size(kHooks) == 22);

// The banding surface hooks every drawing call but PlgBlt.
constexpr FLONG kSurfaceHooks = HOOK_BITBLT | HOOK_STRETCHBLT | HOOK_TEXTOUT | HOOK_PAINT |
                                HOOK_STROKEPATH | HOOK_FILLPATH | HOOK_STROKEANDFILLPATH |
                                HOOK_LINETO | HOOK_COPYBITS;
// The low byte is 0xFB rather than 0xFF because HOOK_PLGBLT (4) is absent; LineTo adds 0x100 and
// CopyBits 0x400. A flag added here needs its function in kHooks too.
static_assert(kSurfaceHooks == 0x5FB);

// Sets the last error 87 and, on a record that is valid, the error bit.
BOOL refuse(PDEV* pdev) {
  EngSetLastError(kLastErrorInvalidParameter);
  // DrvStartBanding and DrvNextBand also come here with a valid record but no origin, and then the
  // whole job is marked as failed. With an invalid record there is nothing that may be written to.
  if (ValidPDEV(pdev)) {
    pdev->jobFlags |= kJobError;
  }
  return FALSE;
}

// A devmode of this driver: the public size, room for the private part and
// both private signatures, read inside its own dmSize + dmDriverExtra.
bool ownDevMode(const DEVMODEW* dm) {
  // The public size must match exactly, while the private part may be longer than needed. These
  // tests come first because the signatures are read from offsets that a shorter devmode would not
  // contain.
  if (!dm || dm->dmSize != kNtPublicSize || dm->dmDriverExtra < kNtPrivateSize) {
    return false;
  }
  const BYTE* b = reinterpret_cast<const BYTE*>(dm);
  DWORD first, second;
  std::memcpy(&first, b + offsetof(NTDEVMODE, Signature), 4);
  std::memcpy(&second, b + offsetof(NTDEVMODE, EndSignature), 4);
  return first == kNtDevModeSignature && second == kNtDevModeSignature;
}

LONG sendSimple(PDEV* pdev, DWORD id) {
  // Zero blocks remain after this one, so the identifier alone forms a complete call on the
  // stream.
  SimpleBlock block{id};
  return SendPacketToUserMode(pdev, &block, sizeof block, 0, TRUE);
}

} // namespace

BOOL ValidPDEV(const PDEV* pdev) {
  // Both marks must match. FreePDEVMemory zeroes them before it releases the record, and the hooks
  // below test them before using a record.
  return pdev && pdev->signature == kPdevSignature && pdev->endSignature == kPdevSignature;
}

DWORD IsMetricSystem(HANDLE spooler) {
  DWORD type = 0, needed = 0, value = 0;
  WCHAR name[] = u"MetricSystem";
  // A failed read or a value that is not exactly four bytes long counts as 0, so a missing setting
  // means not metric. The name is a local array because the engine takes a pointer to non-const
  // characters.
  if (EngGetPrinterData(spooler, name, &type, reinterpret_cast<BYTE*>(&value), sizeof value, &needed) != 0 ||
      needed != sizeof value) {
    return 0;
  }
  return value;
}

void SetGDIINFO(GDIINFO* info, ULONG size, NTDEVMODE* dm) {
  DEVMODEW& p = dm->dmPublic;
  // A nonzero private resolution wins over the public field and is written back into the devmode.
  // DrvEnableSurface and DrvStartDoc use the same record later, so they see the resolution
  // reported here.
  if (dm->XResolution != 0 && dm->XResolution != static_cast<WORD>(p.dmPrintQuality)) {
    p.dmPrintQuality = static_cast<SHORT>(dm->XResolution);
  }
  if (dm->YResolution != 0 && dm->YResolution != static_cast<WORD>(p.dmYResolution)) {
    p.dmYResolution = static_cast<SHORT>(dm->YResolution);
  }
  // The public field is signed and may hold a negative quality code such as DMRES_HIGH instead of
  // dots per inch; such a value becomes 0 here.
  const ULONG x = static_cast<ULONG>(std::max<SHORT>(p.dmPrintQuality, 0));
  const ULONG y = static_cast<ULONG>(std::max<SHORT>(p.dmYResolution, 0));
  GDIINFO g{};
  g.ulVersion = 0x4002;
  g.ulTechnology = DT_RASPRINTER;
  g.ulHorzSize = dm->PrintableWidthMM;
  g.ulVertSize = dm->PrintableHeightMM;
  g.ulHorzRes = dm->PrintableWidth;
  g.ulVertRes = dm->PrintableHeight;
  g.cBitsPixel = 8;
  g.cPlanes = 3;
  g.ulNumColors = 8;
  g.ulLogPixelsX = x;
  g.ulLogPixelsY = y;
  g.ulAspectX = x;
  g.ulAspectY = y;
  // The diagonal is the horizontal resolution times 1.414 in integer arithmetic, which fits equal
  // resolutions: 600 gives 848400 / 1000 = 848.
  g.ulAspectXY = x * 1414 / 1000;
  g.xStyleStep = 1;
  g.yStyleStep = 1;
  // Integer division again: 600 dpi gives 24 and 300 dpi gives 12.
  g.denStyleStep = static_cast<LONG>(x / 25);
  g.ptlPhysOffset = POINTL{dm->MarginLeft, dm->MarginTop};
  g.szlPhysSize = SIZEL{dm->PaperWidth, dm->PaperLength};
  g.ulHTPatternSize = HT_PATSIZE_4x4_M;
  g.ulHTOutputFormat = HT_FORMAT_24BPP;
  g.flHTFlags = HT_FLAG_HAS_BLACK_DYE;
  // The structure is built locally and cut to the caller's size, so a shorter buffer receives just
  // the leading fields and is not overrun.
  std::memcpy(info, &g, std::min<size_t>(size, sizeof g));
}

ULONG SetDEVINFO(DEVINFO* info, ULONG size, const NTDEVMODE*, HPALETTE palette) {
  DEVINFO d{};
  d.flGraphicsCaps = GCAPS_HALFTONE;
  d.cFonts = 0;
  d.iDitherFormat = BMF_24BPP;
  d.cxDither = d.cyDither = 0;
  // The engine gets the handle, but the device record keeps ownership and FreePDEVMemory deletes
  // the palette.
  d.hpalDefault = palette;
  std::memcpy(info, &d, std::min<size_t>(size, sizeof d));
  // This is the full size, even when the copy above was cut short.
  return sizeof(DEVINFO);
}

DWORD round_off(DWORD value, DWORD multiple) {
  // Rounds up to the next multiple: 621 with 4 gives 624, and 624 stays 624. A multiple of 0
  // returns the value unchanged instead of dividing by zero.
  return multiple ? (value + multiple - 1) / multiple * multiple : value;
}

BOOL init_textinfo(TextSurface* text, HANDLE, DWORD width, DWORD height, DWORD xResolution,
                   DWORD yResolution) {
  if (!text || width == 0 || height == 0) {
    return FALSE;
  }
  *text = TextSurface{};
  text->width = width;
  text->height = height;
  text->xResolution = xResolution;
  text->yResolution = yResolution;
  text->bitsPerPixel = 1;
  // Bits are rounded up to whole bytes and bytes to whole DWORDs, the scan line alignment of
  // engine bitmaps. A width of 4961 pixels gives 4968 bits, 621 bytes and a stride of 624.
  text->stride = round_off(round_off(width, 8) / 8, 4);
  // The product is formed in 64 bits so that a large page cannot wrap around before the limit is
  // tested. The bits pointer stays null; the caller allocates byteCount bytes.
  const uint64_t bytes = uint64_t{text->stride} * height;
  if (bytes > 0x7FFFFFFF) {
    return FALSE;
  }
  text->byteCount = static_cast<DWORD>(bytes);
  return TRUE;
}

void ClearOurTextSurface(PDEV* pdev) {
  if (!ValidPDEV(pdev)) {
    EngSetLastError(kLastErrorInvalidParameter);
    return;
  }
  // The bits are null before DrvEnableSurface and after DrvDisableSurface; there is nothing to
  // clear then.
  if (pdev->text.bits) {
    std::memset(pdev->text.bits, 0xFF, pdev->text.byteCount);
  }
}

void FreePDEVMemory(PDEV* pdev) {
  // Also used on a half-built record from DrvEnablePDEV, whose zero-filled fields mark what was
  // never created. The caller must pass a record that is not null and must not touch it
  // afterwards.
  if (pdev->module) {
    EngFreeModule(pdev->module);
  }
  if (pdev->palette) {
    EngDeletePalette(pdev->palette);
  }
  // The bitmap was created over text.bits, so the surface has to go before the memory beneath it.
  if (pdev->surface) {
    EngDeleteSurface(pdev->surface);
  }
  EngFreeMem(pdev->text.bits);
  // When the module or the palette could not be obtained, this is reached with transport data that
  // is still zero-filled.
  DestructTransportData(&pdev->transport);
  pdev->signature = pdev->endSignature = 0;
  EngFreeMem(pdev);
}

} // namespace vel::kernel

using namespace vel::kernel;
using namespace vel::packet;

BOOL DrvEnableDriver(ULONG engineVersion, ULONG size, DRVENABLEDATA* data) {
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    // The size test precedes the writes below, since the engine may hand over a smaller structure
    // than the one filled here.
    if (!data || size < sizeof(DRVENABLEDATA)) {
      EngSetLastError(kLastErrorInvalidParameter);
      return FALSE;
    }
    if (engineVersion < DDI_DRIVER_VERSION_NT4) {
      EngSetLastError(kLastErrorOldVersion);
      return FALSE;
    }
    // Newer engines are accepted too, but they get the same NT4 interface version as their answer.
    data->iDriverVersion = DDI_DRIVER_VERSION_NT4;
    data->c = static_cast<ULONG>(std::size(kHooks));
    // The engine's field is a pointer to non-const. The table has static storage, so the pointer
    // stays good after this call returns.
    data->pdrvfn = const_cast<DRVFN*>(kHooks);
    return TRUE;
  });
}

DHPDEV DrvEnablePDEV(DEVMODEW* devmode, LPWSTR logicalAddress, ULONG patternCount, HSURF* patterns,
                     ULONG gdiInfoSize, GDIINFO* gdiInfo, ULONG devInfoSize, DEVINFO* devInfo,
                     HDEV device, LPWSTR deviceName, HANDLE spooler) {
  // Declared outside the try block so that the handler can release a partly built record.
  PDEV* pdev = nullptr;
  try {
    // A null devmode is allowed and leads to the defaults below. The pattern array must be present
    // even when patternCount is 0.
    if (!logicalAddress || !patterns || !gdiInfo || !devInfo || !deviceName) {
      EngSetLastError(kLastErrorInvalidParameter);
      return nullptr;
    }
    // Zero-filled memory matters here: FreePDEVMemory tells created objects from missing ones by
    // their null handles.
    pdev = static_cast<PDEV*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(PDEV), ulRVMemoryTag));
    if (!pdev) {
      EngSetLastError(kLastErrorNoMemory);
      return nullptr;
    }
    pdev->signature = pdev->endSignature = kPdevSignature;
    pdev->spooler = spooler;
    pdev->device = device;
    pdev->module = EngLoadModule(EngGetDriverName(device));
    pdev->palette = EngCreatePalette(PAL_RGB, 0, nullptr, 0, 0, 0);
    if (!pdev->module || !pdev->palette) {
      FreePDEVMemory(pdev);
      return nullptr;
    }
    // A devmode that fails the test is not merged; the record then starts from the defaults, with
    // the metric setting read from the printer's data.
    if (ownDevMode(devmode)) {
      std::memcpy(&pdev->devmode, devmode, sizeof(NTDEVMODE));
    } else {
      SetDefaultDevMode(&pdev->devmode, logicalAddress, static_cast<int>(IsMetricSystem(spooler)),
                        DevModeBuilder::KernelMode);
    }
    // No hatch pattern surfaces are offered, so the slots are set to null and not left with old
    // contents.
    std::fill_n(patterns, patternCount, nullptr);
    SetDEVINFO(devInfo, devInfoSize, &pdev->devmode, pdev->palette);
    // Needs the devmode filled in above, because it both reads the page geometry and adjusts the
    // resolution there.
    SetGDIINFO(gdiInfo, gdiInfoSize, &pdev->devmode);
    if (!ConstructTransportData(&pdev->transport)) {
      FreePDEVMemory(pdev);
      return nullptr;
    }
    return reinterpret_cast<DHPDEV>(pdev);
  } catch (...) {
    if (pdev) {
      FreePDEVMemory(pdev);
    }
    EngSetLastError(kLastErrorException);
    return nullptr;
  }
}

void DrvCompletePDEV(DHPDEV dhpdev, HDEV device) {
  auto* pdev = reinterpret_cast<PDEV*>(dhpdev);
  if (!ValidPDEV(pdev)) {
    EngSetLastError(kLastErrorInvalidParameter);
    return;
  }
  // DrvEnableSurface associates its bitmap with this handle, so it must be set before the surface
  // is enabled.
  pdev->device = device;
}

BOOL DrvResetPDEV(DHPDEV oldPdev, DHPDEV newPdev) {
  auto* from = reinterpret_cast<PDEV*>(oldPdev);
  auto* to = reinterpret_cast<PDEV*>(newPdev);
  if (!ValidPDEV(from) || !ValidPDEV(to)) {
    EngSetLastError(kLastErrorInvalidParameter);
    return FALSE;
  }
  // Brush numbers continue in the new record and so do not start over in the middle of a document.
  to->brushIdCounter = from->brushIdCounter;
  // DrvStartDoc finds kJobReset and keeps the page count: after three pages, the next DrvStartPage
  // counts page 4. An error bit of the old record is not carried over.
  if (from->jobFlags & kJobStarted) {
    to->jobFlags |= kJobStarted | kJobReset;
    to->pageCount = from->pageCount;
  }
  return TRUE;
}

void DrvDisablePDEV(DHPDEV dhpdev) {
  auto* pdev = reinterpret_cast<PDEV*>(dhpdev);
  if (!ValidPDEV(pdev)) {
    EngSetLastError(kLastErrorInvalidParameter);
    return;
  }
  FreePDEVMemory(pdev);
}

HSURF DrvEnableSurface(DHPDEV dhpdev) {
  auto* pdev = reinterpret_cast<PDEV*>(dhpdev);
  return guarded<HSURF>(nullptr, [&]() -> HSURF {
    if (!ValidPDEV(pdev)) {
      EngSetLastError(kLastErrorInvalidParameter);
      return nullptr;
    }
    const NTDEVMODE& dm = pdev->devmode;
    // The new surface is prepared in a local and stored at the end, so a failed attempt leaves the
    // record's earlier surface in place.
    TextSurface text;
    if (!init_textinfo(&text, pdev->spooler, dm.PrintableWidth, dm.PrintableHeight,
                       static_cast<DWORD>(dm.dmPublic.dmPrintQuality),
                       static_cast<DWORD>(dm.dmPublic.dmYResolution))) {
      EngSetLastError(kLastErrorInvalidParameter);
      return nullptr;
    }
    text.bits = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, text.byteCount, ulRVMemoryTag));
    if (!text.bits) {
      EngSetLastError(kLastErrorNoMemory);
      return nullptr;
    }
    std::memset(text.bits, 0xFF, text.byteCount);
    HSURF surface = reinterpret_cast<HSURF>(
        EngCreateBitmap(SIZEL{static_cast<LONG>(text.width), static_cast<LONG>(text.height)},
                        static_cast<LONG>(text.stride), BMF_1BPP, 0, text.bits));
    if (!surface || !EngAssociateSurface(surface, pdev->device, kSurfaceHooks)) {
      if (surface) {
        EngDeleteSurface(surface);
      }
      EngFreeMem(text.bits);
      EngSetLastError(kLastErrorException);
      return nullptr;
    }
    // Marks the surface as banded, which makes the engine drive pages through DrvStartBanding and
    // DrvNextBand. The bitmap has the full printable size, so one band covers the page.
    EngMarkBandingSurface(surface);
    // When the engine enables a surface again, the old bitmap and its bits are released before the
    // fields are overwritten and the handles lost.
    if (pdev->surface) {
      EngDeleteSurface(pdev->surface);
      EngFreeMem(pdev->text.bits);
    }
    pdev->text = text;
    pdev->surface = surface;
    return surface;
  });
}

void DrvDisableSurface(DHPDEV dhpdev) {
  auto* pdev = reinterpret_cast<PDEV*>(dhpdev);
  if (!ValidPDEV(pdev)) {
    EngSetLastError(kLastErrorInvalidParameter);
    return;
  }
  if (pdev->surface) {
    EngDeleteSurface(pdev->surface);
  }
  EngFreeMem(pdev->text.bits);
  // Nulling both fields keeps the later FreePDEVMemory from releasing the same surface and bits
  // twice.
  pdev->surface = nullptr;
  pdev->text.bits = nullptr;
}

BOOL DrvStartDoc(SURFOBJ* surface, LPWSTR name, DWORD) {
  PDEV* pdev = pdevOf(surface);
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!ValidPDEV(pdev)) {
      return refuse(pdev);
    }
    if (!(pdev->jobFlags & kJobReset)) {
      // Plain assignment, not OR: a new document also drops the error bit left by an earlier job.
      // After a reset the flags and page count from DrvResetPDEV stay.
      pdev->jobFlags = kJobStarted;
      pdev->pageCount = 0;
      if (name) {
        WCHAR* doc = pdev->devmode.DocumentName;
        size_t n = 0;
        // At most 63 characters are taken, which leaves room for the terminator in the
        // 64-character field; a 70-character name loses its last seven. The fill also wipes the
        // rest of a longer previous name.
        for (; n < 63 && name[n] != 0; ++n) {
          doc[n] = name[n];
        }
        std::fill(doc + n, doc + 64, u'\0');
      }
    }
    auto* block = static_cast<StartDocBlock*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(StartDocBlock), ulRVMemoryTag));
    if (!block) {
      pdev->jobFlags |= kJobError;
      return FALSE;
    }
    block->id = kStartDoc;
    std::memcpy(&block->devmode, &pdev->devmode, sizeof(NTDEVMODE));
    block->reset = pdev->jobFlags & kJobReset;
    const LONG r = SendPacketToUserMode(pdev, block, sizeof(StartDocBlock), 0, TRUE);
    EngFreeMem(block);
    return r == 0;
  });
}

BOOL DrvEndDoc(SURFOBJ* surface, FLONG) {
  PDEV* pdev = pdevOf(surface);
  if (!ValidPDEV(pdev)) {
    return refuse(pdev);
  }
  // Sends nothing. The error bit survives until a new document starts, and clearing kJobReset
  // makes the next DrvStartDoc begin afresh.
  pdev->jobFlags &= ~(kJobStarted | kJobPageOpen | kJobReset);
  return TRUE;
}

BOOL DrvStartPage(SURFOBJ* surface) {
  PDEV* pdev = pdevOf(surface);
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!ValidPDEV(pdev)) {
      return refuse(pdev);
    }
    if (pdev->jobFlags & kJobError) {
      return FALSE;
    }
    // A repeated call for an open page succeeds without clearing the scratch surface, sending a
    // block or counting the page twice.
    if (pdev->jobFlags & kJobPageOpen) {
      return TRUE;
    }
    ClearOurTextSurface(pdev);
    if (sendSimple(pdev, kStartPage) != 0) {
      return FALSE;
    }
    // Set after the send, so a page whose start block failed is neither open nor counted.
    pdev->jobFlags |= kJobPageOpen;
    ++pdev->pageCount;
    return TRUE;
  });
}

BOOL DrvSendPage(SURFOBJ* surface) {
  PDEV* pdev = pdevOf(surface);
  if (!ValidPDEV(pdev)) {
    return refuse(pdev);
  }
  if (pdev->jobFlags & kJobError) {
    return FALSE;
  }
  pdev->jobFlags &= ~kJobPageOpen;
  return TRUE;
}

BOOL DrvStartBanding(SURFOBJ* surface, POINTL* origin) {
  PDEV* pdev = pdevOf(surface);
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!ValidPDEV(pdev) || !origin) {
      return refuse(pdev);
    }
    *origin = POINTL{0, 0};
    // State 1 means started, 2 means the band was handed out by DrvNextBand, and 0 means no
    // banding is under way.
    pdev->bandState = 1;
    return sendSimple(pdev, kStartBanding) == 0;
  });
}

BOOL DrvNextBand(SURFOBJ* surface, POINTL* origin) {
  PDEV* pdev = pdevOf(surface);
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    if (!ValidPDEV(pdev) || !origin) {
      return refuse(pdev);
    }
    if (pdev->jobFlags & kJobError) {
      *origin = POINTL{-1, -1};
      return FALSE;
    }
    switch (pdev->bandState) {
    case 1:
      *origin = POINTL{0, 0};
      // The state moves on before the send, so a failed send does not repeat this step.
      pdev->bandState = 2;
      return sendSimple(pdev, kNextBand) == 0;
    case 2:
      *origin = POINTL{-1, -1};
      pdev->bandState = 0;
      // The page is closed here, which lets the next DrvStartPage open and count a new one.
      if (!DrvSendPage(surface)) {
        return FALSE;
      }
      return sendSimple(pdev, kNextBand) == 0;
    // Without a preceding DrvStartBanding, or after the last band, the call fails and leaves the
    // origin untouched.
    default:
      return FALSE;
    }
  });
}
