// The private devmode: defaults, version detection, conversion, checks and
// merging with an application's devmode.
#include "printer_settings/ntdevmode.h"

#include "base/cs_strings.h"
#include "base/mem_block.h"
#include "base/settings_store.h"
#include "core/vp_capabilities.h"
#include "platform/windows.h"
#include "printer_settings/per_printer.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// This is 72 bytes: 64 for the device name and four WORDs. It is the least that must be readable
// before dmSize and dmDriverExtra may be used.
constexpr size_t kHeaderBytes = offsetof(DEVMODEW, dmFields); // through dmDriverExtra

// The bytes a devmode says it has, when its header can be read; 0 otherwise.
size_t declaredSize(const DEVMODEW* dm) {
  // The header is probed first, because the full length can be worked out only from its fields.
  if (!dm || IsBadReadPtr(dm, kHeaderBytes)) {
    return 0;
  }
  // A public part shorter than the header would put the private part over
  // the header's own size fields (a conversion would then rewrite them).
  const size_t total = static_cast<size_t>(dm->dmSize) + dm->dmDriverExtra;
  if (dm->dmSize < kHeaderBytes || IsBadReadPtr(dm, total)) {
    return 0;
  }
  return total;
}

// The whole field is cleared first, so the text is terminated and nothing old stays behind it; at
// most chars - 1 characters are kept. A null or unreadable name leaves zeros. name must not point
// into out, or it would be erased before it is copied.
void copyName(WCHAR* out, size_t chars, const WCHAR* name) {
  std::memset(out, 0, chars * sizeof(WCHAR));
  if (name && !IsBadStringPtrW(name, chars)) {
    for (size_t i = 0; i + 1 < chars && name[i]; ++i) {
      out[i] = name[i];
    }
  }
}

// In the Windows paper numbers 9 is A4 and 1 is Letter.
SHORT defaultPaper(bool metric) {
  return metric ? 9 : 1;
}

} // namespace

BOOL IsMetricCountryCode(long code) {
  if (code == 1 || code == 2 || (code >= 50 && code <= 59) || (code >= 500 && code <= 599)) {
    return FALSE;
  }
  return TRUE;
}

BOOL IsMetricCountry() {
  WCHAR text[16] = {};
  // A failed lookup counts as not metric and so leads to the Letter defaults.
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ICOUNTRY, text, 16) <= 0 || text[0] == 0) {
    return FALSE;
  }
  long code = 0;
  for (const WCHAR* p = text; *p; ++p) {
    // The limit is tested before the multiplication, so code can reach 1000009 at most and cannot
    // overflow.
    if (*p < u'0' || *p > u'9' || code > 100000) {
      return FALSE;
    }
    code = code * 10 + (*p - u'0');
  }
  return IsMetricCountryCode(code);
}

// UserMode ignores metricFlag and asks the user's locale; the other builder goes by the flag. The
// structure is cleared before the name is copied, so printerName must not point into dm.
void SetDefaultDevMode(NTDEVMODE* dm, const WCHAR* printerName, int metricFlag,
                       DevModeBuilder builder) {
  if (!dm) {
    return;
  }
  const bool metric =
      builder == DevModeBuilder::UserMode ? IsMetricCountry() != FALSE : metricFlag != 0;
  std::memset(dm, 0, sizeof *dm);
  copyName(dm->dmPublic.dmDeviceName, CCHDEVICENAME, printerName);
  copyName(dm->PrinterName, 257, printerName);
  DEVMODEW& p = dm->dmPublic;
  p.dmSpecVersion = kNtSpecVersion;
  p.dmDriverVersion = kNtDriverVersion;
  p.dmSize = kNtPublicSize;
  p.dmDriverExtra = kNtPrivateSize;
  // The bits for scale (0x10), copies (0x100), duplex (0x1000) and collate (0x8000) are left out.
  // MergeDevMode likewise resets those fields without setting their bits.
  p.dmFields = 0x1E006E0F;
  p.dmOrientation = 1;
  p.dmPaperSize = defaultPaper(metric);
  // Tenths of a millimetre, as DEVMODEW defines them: 2969 is 296.9 mm.
  p.dmPaperLength = metric ? 2969 : 2794;
  p.dmPaperWidth = metric ? 2099 : 2159;
  p.dmScale = 100;
  p.dmCopies = 1;
  p.dmDefaultSource = 15;
  p.dmPrintQuality = 300;
  p.dmYResolution = 300;
  p.dmColor = 2;
  p.dmDuplex = 1;
  p.dmTTOption = 3;
  p.dmCollate = 0;
  p.dmICMMethod = 1;
  p.dmICMIntent = 3;
  p.dmMediaType = 1;
  p.dmDitherType = 1;

  // ValidPrivateDevMode looks for this value in the first and the last four bytes of the private
  // part, so both must be set.
  dm->Signature = kNtDevModeSignature;
  dm->EndSignature = kNtDevModeSignature;
  dm->Units = metric ? 0 : 1;
  dm->Quality = 1;
  dm->MediaType = 0;
  dm->ColorMode = 0;
  dm->ColorControl = 1;
  dm->GrayScale = 0;
  dm->Intensity = 2;
  dm->Halftoning = 2;
  dm->XResolution = 300;
  dm->YResolution = 300;
  dm->PrintableWidth = 2400;
  dm->PrintableHeight = metric ? 3321 : 3138;
  // Dots to whole millimetres, rounded down: 2400 * 254 / 3000 = 203. XResolution and YResolution
  // must be set before these two lines; after the clearing above they would be zero divisors.
  dm->PrintableWidthMM = static_cast<WORD>(dm->PrintableWidth * 254u / (10u * dm->XResolution));
  dm->PrintableHeightMM = static_cast<WORD>(dm->PrintableHeight * 254u / (10u * dm->YResolution));
  // Dots at 300 per inch: 2550 by 3300 is 8.5 by 11 inches.
  dm->CustomWidth = metric ? 2480 : 2550;
  dm->CustomLength = metric ? 3507 : 3300;
  dm->MarginLeft = metric ? 39 : 75;
  dm->MarginTop = 12;
  dm->PaperWidth = metric ? 2478 : 2550;
  dm->PaperLength = metric ? 3507 : 3300;
  dm->UserModeText = builder == DevModeBuilder::UserMode ? 1 : 0;
}

// A known public size outweighs dmSpecVersion: 220 bytes marked 0x0320 still count as 0x0401. The
// field decides for other sizes only. 0 stands for unreadable, and ConvertDevMode refuses it.
WORD DevModeVersion(const DEVMODEW* dm) {
  if (!dm || IsBadReadPtr(dm, kHeaderBytes)) {
    return 0;
  }
  switch (dm->dmSize) {
  case 188:
    return 0x0320;
  case 212:
    return 0x0400;
  case 220:
    return 0x0401;
  default:
    return dm->dmSpecVersion;
  }
}

// The destination must already hold a valid header, because its sizes decide how much is taken
// over. On FALSE it has not been changed.
BOOL ConvertDevMode(NTDEVMODE* destination, const DEVMODEW* source) {
  DEVMODEW* dst = destination ? &destination->dmPublic : nullptr;
  const WORD srcVersion = DevModeVersion(source);
  const WORD dstVersion = DevModeVersion(dst);
  if (srcVersion == 0 || dstVersion == 0 || !declaredSize(source) || !declaredSize(dst)) {
    return FALSE;
  }
  // The public copy below runs over the destination's header, so its shape is saved here and put
  // back afterwards.
  const WORD driverVersion = dst->dmDriverVersion;
  const WORD size = dst->dmSize;
  const WORD extra = dst->dmDriverExtra;
  const WORD srcSize = source->dmSize;
  const WORD srcExtra = source->dmDriverExtra;
  auto* out = reinterpret_cast<BYTE*>(dst);
  const auto* in = reinterpret_cast<const BYTE*>(source);
  // The shorter public part sets the length: from 188 bytes into 220, the last 32 keep the
  // destination's values.
  std::memmove(out, in, std::min(srcSize, size));
  dst->dmSpecVersion = dstVersion;
  dst->dmDriverVersion = driverVersion;
  dst->dmSize = size;
  dst->dmDriverExtra = extra;
  // Each private part starts behind its own public part, say at 188 in the source and 220 in the
  // destination. What a short source does not cover stays as it was.
  std::memmove(out + size, in + srcSize, std::min(srcExtra, extra));
  return TRUE;
}

// Says nothing about the private part: 220 bytes with no private data pass.
BOOL ValidPublicDevMode(const NTDEVMODE* dm) {
  if (!dm || !declaredSize(&dm->dmPublic)) {
    return FALSE;
  }
  return dm->dmPublic.dmDriverVersion == kNtDriverVersion && dm->dmPublic.dmSize == kNtPublicSize;
}

BOOL ValidPrivateDevMode(const NTDEVMODE* dm) {
  if (!dm || !declaredSize(&dm->dmPublic) || dm->dmPublic.dmDriverExtra != kNtPrivateSize) {
    return FALSE;
  }
  // The private part starts at dmSize; only its own bytes are read.
  const auto* priv = reinterpret_cast<const BYTE*>(dm) + dm->dmPublic.dmSize;
  DWORD head = 0, tail = 0;
  // Copied bytewise, because dmSize comes from the data and need not leave the private part
  // aligned.
  std::memcpy(&head, priv, 4);
  std::memcpy(&tail, priv + kNtPrivateSize - 4, 4);
  return head == kNtDevModeSignature && tail == kNtDevModeSignature;
}

// The named private fields of NTDEVMODE match the data only when both tests hold. A good private
// part behind a 188-byte public part passes the first and fails the second.
BOOL ValidDevMode(const NTDEVMODE* dm) {
  return ValidPrivateDevMode(dm) && ValidPublicDevMode(dm);
}

// Looks the printer up by dm->PrinterName and asks for the resolution that fits dm->MediaType and
// dm->Quality, so these three must be set beforehand. Without a printer's capabilities 300 by 300
// stays and the result is -1.
long SetResolution(NTDEVMODE* dm, const WCHAR* port) {
  if (!dm) {
    return -1;
  }
  dm->dmPublic.dmPrintQuality = 300;
  dm->dmPublic.dmYResolution = 300;
  long result = -1;
  PerPrinterErr perr = 0;
  PerPrinter printer(&perr, port ? port : u"", dm->PrinterName);
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypeProfile, u"");
  if (err == 0) {
    VPCapabilities* caps = nullptr;
    if (VPCapGetPtr2(&caps, &printer) >= 0 && caps) {
      GDIRESPARAMS q{static_cast<DWORD>(ConvertMediaTypeToQMRVType(dm->MediaType)),
                     static_cast<DWORD>(ConvertQualityTypeToQMRVType(dm->Quality))};
      Res_2d res{300, 300};
      // A failed query may have left something in res, so the default is restored; the result is
      // still 0.
      if (VPGetCapabilities(caps, 15, &q, &res) < 0) {
        res = {300, 300};
      }
      dm->dmPublic.dmPrintQuality = static_cast<SHORT>(res.x);
      dm->dmPublic.dmYResolution = static_cast<SHORT>(res.y);
      result = 0;
    }
    VPCapFreePtr(caps);
  }
  dm->XResolution = static_cast<WORD>(dm->dmPublic.dmPrintQuality);
  dm->YResolution = static_cast<WORD>(dm->dmPublic.dmYResolution);
  return result;
}

// Takes an application's settings into the stored devmode, field by field as dmFields asks,
// limited to what the printer supports. TRUE does not mean that something was taken. On FALSE,
// stored may have been reset to defaults, or hold the fields merged before the paper step failed.
BOOL MergeDevMode(NTDEVMODE* stored, const DEVMODEW* incoming, PerPrinter* printer) {
  if (!stored || IsBadWritePtr(stored, sizeof *stored)) {
    return FALSE;
  }
  WCHAR name[257] = {};
  if (printer) {
    printer->GetStr(PerPrinterPrinterName, name, 257);
  }
  const bool metric = IsMetricCountry() != FALSE;
  // Done before incoming is looked at, so the early returns below also leave usable settings
  // behind.
  if (!ValidDevMode(stored)) {
    SetDefaultDevMode(stored, name, 0);
  }
  const auto* in = reinterpret_cast<const NTDEVMODE*>(incoming);
  if (!ValidPublicDevMode(in)) {
    return TRUE; // another driver's or another version's devmode: nothing to take
  }
  // The conversion goes into a copy and serves the private part and the custom size check. Public
  // fields are read from incoming itself, whose size has just been confirmed.
  auto work = std::make_unique<NTDEVMODE>(*stored);
  if (!ConvertDevMode(work.get(), incoming)) {
    return FALSE;
  }
  VPCapabilities* caps = nullptr;
  if (VPCapGetPtr2(&caps, printer) < 0 || !caps) {
    VPCapFreePtr(caps);
    return FALSE;
  }
  BOOL result = TRUE;
  DEVMODEW& s = stored->dmPublic;
  const DEVMODEW& a = *incoming;
  copyName(s.dmDeviceName, CCHDEVICENAME, name);
  copyName(stored->PrinterName, 257, name);
  const DWORD f = a.dmFields;
  bool customAsked = false;
  // Runs once; break leaves it for the clean-up below, which must free the capabilities.
  do {
    if (f & 0x0200) {
      s.dmFields |= 0x0200;
      s.dmDefaultSource = 0;
    }
    if (f & 0x0001) {
      s.dmFields |= 0x0001;
      s.dmOrientation = (a.dmOrientation == 1 || a.dmOrientation == 2) ? a.dmOrientation : 1;
    }
    if (f & 0x0002) {
      // A paper number and a form name exclude each other, so each branch clears the other's bits.
      // If both are asked for, the number wins.
      s.dmFields &= ~0x10000u;
      s.dmFields |= 0x0002;
      SHORT paper = a.dmPaperSize;
      DWORD bits[2] = {};
      // An unknown paper number falls back to A4 or Letter; the merge gives up only if that is
      // refused too.
      if (PaperSizeIndextoBitfield(paper, bits) < 0) {
        paper = defaultPaper(metric);
        if (PaperSizeIndextoBitfield(paper, bits) < 0) {
          result = FALSE;
          break;
        }
      }
      PapersSupported supported{};
      if (VPGetCapabilities(caps, 1, nullptr, &supported) < 0) {
        result = FALSE;
        break;
      }
      s.dmPaperSize = (bits[0] & supported.low) ? paper : defaultPaper(metric);
      // Custom measures are kept only if the custom size passed the support test. Otherwise they
      // are zeroed, though the width and length bits further down can still fill them in.
      if (a.dmPaperSize == kPaperCustom && s.dmPaperSize == kPaperCustom) {
        s.dmPaperLength = a.dmPaperLength;
        s.dmPaperWidth = a.dmPaperWidth;
        s.dmFields |= 0x0004 | 0x0008;
      } else {
        s.dmPaperLength = 0;
        s.dmPaperWidth = 0;
      }
      // Goes by the size asked for, so the range check below runs even when another paper was put
      // in its place.
      customAsked = a.dmPaperSize == kPaperCustom;
    } else if (f & 0x10000) {
      s.dmFields |= 0x10000;
      s.dmFields &= ~(0x2u | 0x4u | 0x8u);
      std::memcpy(s.dmFormName, a.dmFormName, sizeof s.dmFormName);
    }
    if (f & 0x0008) {
      s.dmPaperWidth = a.dmPaperWidth;
      s.dmFields |= 0x0008;
    }
    if (f & 0x0004) {
      s.dmPaperLength = a.dmPaperLength;
      s.dmFields |= 0x0004;
    }
    // Scale, copies, duplex and collate have one value each here: a request for 7 copies gives 1.
    if (f & 0x0010) {
      s.dmScale = 100;
    }
    if (f & 0x0100) {
      s.dmCopies = 1;
    }
    if (f & 0x0800) {
      s.dmFields |= 0x0800;
      s.dmColor = 2;
    }
    if (f & 0x1000) {
      s.dmDuplex = 1;
    }
    if (f & 0x8000) {
      s.dmCollate = 0;
    }
    if (f & 0x2000000) {
      s.dmFields |= 0x2000000;
      s.dmICMMethod = (a.dmICMMethod == 1 || a.dmICMMethod == 2) ? a.dmICMMethod : 1;
    }
    if (f & 0x4000000) {
      s.dmFields |= 0x4000000;
      s.dmICMIntent = 3;
    }
    if (f & 0x8000000) {
      s.dmFields |= 0x8000000;
      s.dmMediaType = 1;
    }
    if (f & 0x10000000) {
      s.dmFields |= 0x10000000;
      s.dmDitherType = 1;
    }
    // The incoming private settings win whole; the resolution is then
    // worked out from the media and quality they carry.
    if (ValidPrivateDevMode(work.get())) {
      // This also brings in the incoming PrinterName, so the right one is put back at once;
      // SetResolution finds the printer by it.
      std::memcpy(reinterpret_cast<BYTE*>(stored) + kNtPublicSize,
                  reinterpret_cast<const BYTE*>(work.get()) + kNtPublicSize, kNtPrivateSize);
      copyName(stored->PrinterName, 257, name);
    }
    if (f & 0x0400) {
      WCHAR port[128] = {};
      if (printer) {
        printer->GetStr(PerPrinterPortName, port, 128);
      }
      s.dmFields |= 0x0400;
      SetResolution(stored, port);
    }
    // A custom length or width outside the printer's range becomes the A4 or Letter value. If the
    // range cannot be read, both stay and the result is still TRUE.
    if (customAsked) {
      ResQuery q{300, 300};
      PAPERRANGE range{};
      if (VPGetCapabilities(caps, 11, &q, &range) < 0) {
        break;
      }
      if (work->CustomLength < range.minLength || work->CustomLength > range.maxLength) {
        stored->CustomLength = metric ? 3507 : 3300;
      }
      if (work->CustomWidth < range.minWidth || work->CustomWidth > range.maxWidth) {
        stored->CustomWidth = metric ? 2480 : 2550;
      }
    }
  } while (false);
  copyName(stored->PrinterName, 257, name);
  VPCapFreePtr(caps);
  return result;
}

// Returns 0 on failure with the last error set, 1 after a conversion and 2 when nothing was
// converted. *size is the buffer size on entry; on success in modes 1 and 2 it becomes the bytes
// used, and for a buffer that is too small in modes 2 and 4 the bytes needed.
int CommonDrvConvertDevmode(const WCHAR*, const DEVMODEW* in, DEVMODEW* out, LONG* size, DWORD mode,
                            const DriverVersionRecord* version) {
  if (!size || IsBadWritePtr(size, sizeof *size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  switch (mode) {
  case 1: {
    // The order matters: the header must be readable before its sizes are used, and the conversion
    // runs only after the buffer has passed.
    if (!out || IsBadReadPtr(out, kHeaderBytes) ||
        *size < static_cast<LONG>(out->dmSize) + out->dmDriverExtra ||
        IsBadWritePtr(out, static_cast<size_t>(out->dmSize) + out->dmDriverExtra) ||
        !ConvertDevMode(reinterpret_cast<NTDEVMODE*>(out), in)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    *size = static_cast<LONG>(out->dmSize) + out->dmDriverExtra;
    return 1;
  }
  case 2: {
    if (!version) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // With a private size of 1092 this is 1280. A null or short buffer gets the number back, so a
    // caller can ask first and call again.
    const LONG needed = 188 + version->privateSize351;
    if (!out || *size < needed || IsBadWritePtr(out, static_cast<size_t>(needed))) {
      *size = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // ConvertDevMode reads the target shape from this header, so it is written first; a blank
    // buffer would be refused.
    out->dmSpecVersion = 0x0320;
    out->dmSize = 188;
    out->dmDriverVersion = version->version351;
    out->dmDriverExtra = version->privateSize351;
    if (!ConvertDevMode(reinterpret_cast<NTDEVMODE*>(out), in)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    *size = needed;
    return 1;
  }
  case 4: {
    // Without a version record the current private size counts. This mode reports the size and
    // leaves out unwritten.
    const LONG needed = 220 + (version ? version->currentPrivateSize : kNtPrivateSize);
    if (!out || *size < needed) {
      *size = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    *size = needed;
    return 2;
  }
  default:
    // *size and the last error stay as they were.
    return 2;
  }
}
