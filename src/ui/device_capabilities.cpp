// DrvDeviceCapabilities: what the printer can do, answered from the devmode
// in use and the model's capabilities; paper and bin names from the message
// library's strings.
#include "ui/velsheets.h"

#include "core/capability_records.h"
#include "core/vp_capabilities.h"
#include "monitor/velwatch.h"
#include "platform/debug_output.h"
#include "printer_settings/ntdevmode.h"
#include "printer_settings/per_printer.h"

#include <array>
#include <cstring>
#include <memory>

namespace {

// Tenths of a millimetre of a length in device pixels; 0 for a resolution
// that is not a count of dots (the negative DMRES_ values, 0).
int32_t tenthsOfMillimetre(int64_t pixels, int32_t dpi) {
  // The product is formed in 64 bits before the division, which drops any fraction. An inch is 254
  // tenths of a millimetre, so 2550 pixels at 300 dpi give 2550 * 254 / 300 = 2159.
  return dpi > 0 ? int32_t(pixels * 254 / dpi) : 0;
}

// Frees the model's capabilities on whichever return the entry point takes. The pointer stays null
// for queries that need no capabilities, and then nothing is freed.
struct Capabilities {
  VPCapabilities* caps = nullptr;
  ~Capabilities() {
    if (caps != nullptr) {
      VPCapFreePtr(caps);
    }
  }
};

// The set bits of the supported-paper set's words first..last, from bit 31
// down, each handed to `each` with a zeroed set holding only that bit.
template <class F> DWORD walkBits(const PapersSupported& set, int firstWord, int lastWord, F each) {
  // This copy out and the copy back into `only` both rely on PapersSupported being exactly eight
  // 32-bit words long.
  DWORD words[8];
  std::memcpy(words, &set, sizeof words);
  DWORD count = 0;
  for (int w = firstWord; w <= lastWord; ++w) {
    for (int bit = 31; bit >= 0; --bit) {
      if ((words[w] & (1u << bit)) == 0) {
        continue;
      }
      DWORD single[8] = {};
      single[w] = 1u << bit;
      PapersSupported only{};
      std::memcpy(&only, single, sizeof only);
      // The callback gets the count before it is raised, so it serves as the zero-based slot in
      // the caller's array. A bit the callback cannot translate still takes a slot, which keeps
      // separate walks over one set in step.
      each(count, only, words[w] & (1u << bit), w);
      ++count;
    }
  }
  return count;
}

// The whole slot is cleared first, so a short name leaves no old characters in the rest of its
// fixed-width slot.
void copyName(WCHAR* slot, int chars, UINT id, MonitorRecord* monitor) {
  std::memset(slot, 0, size_t(chars) * sizeof(WCHAR));
  MonLoadString(monitor, id, slot, chars);
}

} // namespace

WORD ConvertPaperID(WORD paper) {
  switch (paper) {
  case 1:
    return 0x600;
  case 5:
    return 0x601;
  case 7:
    return 0x602;
  case 9:
    return 0x603;
  case 11:
    return 0x604;
  case 13:
    return 0x605;
  case 20:
  case 275:
    return 0x606;
  case 263:
    return 0x607;
  case 27:
  case 276:
    return 0x608;
  case 31:
  case 277:
    return 0x609;
  case 266:
    return 0x60A;
  case 267:
    return 0x60B;
  case 268:
    return 0x60C;
  case 269:
    return 0x60D;
  case 272:
    return 0x610;
  case 273:
    return 0x611;
  case 274:
    return 0x612;
  // Papers without a case, such as 270 or 999, share the string id of paper 1.
  default:
    return 0x600;
  }
}

extern "C" VEL_EXPORT DWORD DrvDeviceCapabilities(HANDLE, LPWSTR deviceName, WORD capability, void* output,
                                                  DEVMODEW* devmode) {
  OutputDebugStringA("inside of DrvDeviceCapabilities");
  // Refused before the printer's settings are opened or a devmode is touched: 0 and 21 lie just
  // outside the known indices 1 to 20.
  if (capability < DC_FIELDS || capability > DC_EMF_COMPLIANT) {
    return DWORD(-1);
  }
  const WCHAR* device = deviceName != nullptr ? deviceName : u"";

  // The devmode in use: the caller's when valid, the printer's default when
  // none is given, a built default otherwise.
  NTDEVMODE local{};
  NTDEVMODE* dm = &local;
  PerPrinterErr perr = 0;
  PerPrinter printer(&perr, u"", device);
  // A caller's devmode is checked inside its own declared size only.
  const bool callerFits = devmode != nullptr && devmode->dmSize == kNtPublicSize &&
                          devmode->dmDriverExtra == kNtPrivateSize;
  // The size comparison has to come first, because ValidDevMode is handed the larger NTDEVMODE. A
  // devmode that declares 68 bytes fails it and is answered from the built default, not from the
  // printer's stored devmode.
  if (devmode != nullptr && callerFits && ValidDevMode(reinterpret_cast<NTDEVMODE*>(devmode))) {
    dm = reinterpret_cast<NTDEVMODE*>(devmode);
  } else if (devmode == nullptr) {
    WORD got = 0;
    // The stored devmode is used when the read succeeds and its content passes validation;
    // otherwise the built default overwrites whatever was read into `local`.
    if (printer.GetBytes(PerPrinterDevMode, &local, WORD(sizeof local), &got) != PerPrinterOk ||
        !ValidDevMode(&local)) {
      SetDefaultDevMode(&local, device, 0);
    }
  } else {
    SetDefaultDevMode(&local, device, 0);
  }
  {
    // The name goes into whichever devmode is in use, so a valid caller's devmode is written to as
    // well. At most 256 characters are copied, and the ending zero then lands at index 256.
    size_t i = 0;
    for (; i < 256 && device[i] != 0; ++i) {
      dm->PrinterName[i] = device[i];
    }
    dm->PrinterName[i] = 0;
  }
  std::array<WCHAR, 128> port{};
  printer.GetStr(PerPrinterPortName, port.data(), WORD(port.size()));

  // `pub` is a reference and follows later changes to the devmode, while xres and yres are copies
  // taken now.
  const DEVMODEW& pub = dm->dmPublic;
  const int32_t xres = pub.dmPrintQuality;
  const int32_t yres = pub.dmYResolution;
  Capabilities c;
  // Loaded on first use and kept in `c`, so simple queries skip the cost and the paper walk can
  // ask again for each bit. Null means the load gave nothing.
  auto capabilities = [&]() -> VPCapabilities* {
    if (c.caps == nullptr) {
      VPCapGetPtr2(&c.caps, &printer);
    }
    return c.caps;
  };
  // The set is cleared first, so without capabilities the walks find no bits and the paper and bin
  // queries answer 0, not -1.
  auto supportedSet = [&](PapersSupported* set) {
    *set = {};
    VPCapabilities* caps = capabilities();
    return caps != nullptr ? VPGetCapabilities(caps, 1, nullptr, set) : -1;
  };

  switch (capability) {
  case DC_FIELDS:
    return pub.dmFields;
  case DC_DUPLEX:
    return DWORD(int32_t(pub.dmDuplex));
  case DC_SIZE:
    return pub.dmSize;
  case DC_EXTRA:
    return pub.dmDriverExtra;
  case DC_VERSION:
    return pub.dmSpecVersion;
  case DC_DRIVER:
    return pub.dmDriverVersion;
  case DC_FILEDEPENDENCIES:
    return 0;
  case DC_TRUETYPE:
    return DCTT_BITMAP;
  case DC_COPIES:
    return 50;
  case DC_BINADJUST:
    return DWORD(-1);
  case DC_EMF_COMPLIANT:
    return 1;
  case DC_ENUMRESOLUTIONS:
    if (output != nullptr) {
      // SetResolution may change the devmode in use, so the pair is read through `pub` after it;
      // xres and yres could be out of date here. A null output still answers 1, which lets a
      // caller ask for the count first.
      SetResolution(dm, port.data());
      const int32_t res[2] = {pub.dmPrintQuality, pub.dmYResolution};
      std::memcpy(output, res, sizeof res);
    }
    return 1;
  case DC_PAPERS:
  case DC_PAPERSIZE:
  case DC_PAPERNAMES: {
    PapersSupported set{};
    supportedSet(&set);
    MonitorRecord* monitor =
        (capability == DC_PAPERNAMES && output != nullptr) ? MonUseMonitor(port.data()) : nullptr;
    // Words 0 to 6 hold papers and word 7 holds bins. The three paper queries make the same walk,
    // so slot i means the same paper in each list. With a null output the callback does nothing
    // and the walk just counts.
    const DWORD count = walkBits(set, 0, 6, [&](DWORD i, const PapersSupported& only, DWORD bit, int word) {
      if (output == nullptr) {
        return;
      }
      SHORT index = 0;
      const bool known = PaperSizeBitfieldtoIndex(&index, only) == 0;
      if (capability == DC_PAPERS) {
        if (known) {
          static_cast<WORD*>(output)[i] = WORD(index);
        }
      } else if (capability == DC_PAPERNAMES) {
        // A bit without a paper index asks for paper 0, which ConvertPaperID answers with its
        // default id, so the slot still gets a name.
        copyName(static_cast<WCHAR*>(output) + size_t(i) * kPaperNameChars, kPaperNameChars,
                 ConvertPaperID(known ? WORD(index) : 0), monitor);
      } else {
        // The paper's bit goes into the field for its own word, and the other field stays 0. The
        // fifth value is the orientation, fixed at 1 (portrait), so sizes do not depend on the
        // devmode's orientation.
        PaperQuery q{word == 0 ? bit : 0, word == 1 ? bit : 0, WORD(xres), WORD(yres), 1,
                     dm->CustomWidth, dm->CustomLength};
        PAPERFORMAT pf{};
        if (capabilities() != nullptr && VPGetCapabilities(capabilities(), 3, &q, &pf) == 0) {
          // Width and length use their own resolutions, since a devmode can have different values
          // across and down the page.
          const DCPOINT p{tenthsOfMillimetre(pf.width, xres), tenthsOfMillimetre(pf.length, yres)};
          std::memcpy(static_cast<BYTE*>(output) + size_t(i) * sizeof p, &p, sizeof p);
        }
      }
    });
    // Freed after the walk, because the callback loads its strings through it.
    if (monitor != nullptr) {
      MonFreeMonitor(monitor);
    }
    return count;
  }
  case DC_BINS:
  case DC_BINNAMES: {
    PapersSupported set{};
    supportedSet(&set);
    MonitorRecord* monitor =
        (capability == DC_BINNAMES && output != nullptr) ? MonUseMonitor(port.data()) : nullptr;
    const DWORD count = walkBits(set, 7, 7, [&](DWORD i, const PapersSupported& only, DWORD, int) {
      if (output == nullptr) {
        return;
      }
      if (capability == DC_BINS) {
        SHORT index = 0;
        if (PaperSizeBitfieldtoIndex(&index, only) == 0) {
          static_cast<WORD*>(output)[i] = WORD(index);
        }
      } else {
        // Each bin gets the same string id, so several bins would show the same name.
        copyName(static_cast<WCHAR*>(output) + size_t(i) * kBinNameChars, kBinNameChars, kBinNameString,
                 monitor);
      }
    });
    if (monitor != nullptr) {
      MonFreeMonitor(monitor);
    }
    return count;
  }
  case DC_MINEXTENT:
  case DC_MAXEXTENT: {
    VPCapabilities* caps = capabilities();
    if (caps == nullptr) {
      return DWORD(-1);
    }
    const ResQuery q{WORD(xres), WORD(yres)};
    PAPERRANGE range{};
    // The range starts at zero, so a query that writes nothing gives extents of 0. The query's own
    // code is the answer, 0 for success, whether or not there is an output buffer.
    const int32_t rc = VPGetCapabilities(caps, 11, &q, &range);
    if (output != nullptr) {
      const bool min = capability == DC_MINEXTENT;
      const DCPOINT p{tenthsOfMillimetre(min ? range.minWidth : range.maxWidth, xres),
                      tenthsOfMillimetre(min ? range.minLength : range.maxLength, yres)};
      std::memcpy(output, &p, sizeof p);
    }
    return DWORD(rc);
  }
  case DC_ORIENTATION: {
    VPCapabilities* caps = capabilities();
    DWORD bits[2] = {};
    PAPERFORMAT pf{};
    if (caps != nullptr && PaperSizeIndextoBitfield(pub.dmPaperSize, bits) == 0) {
      PaperQuery q{bits[0], bits[1], WORD(xres), WORD(yres), WORD(pub.dmOrientation), dm->CustomWidth,
                   dm->CustomLength};
      VPGetCapabilities(caps, 3, &q, &pf);
    }
    // Turns the landscape angle the other way round: 90 becomes 270 and 270 becomes 90. The outer
    // remainder keeps 0 from becoming 360, and 0 is also the answer when the paper has no bits or
    // there are no capabilities.
    return DWORD((360 - int32_t(pf.angleLandscape % 360)) % 360);
  }
  default:
    return DWORD(-1);
  }
}
