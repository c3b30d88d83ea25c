// The document sheet's page records and their conversions to and from the
// devmode; the paper list's indices; custom paper sizes as inch or
// millimetre text.
#include "ui/velsheets.h"

#include "core/capability_records.h"
#include "core/vp_capabilities.h"
#include "printer_settings/ntdevmode.h"

#include <cstdio>
#include <string>

namespace {

// The devmode paper of each UI paper index.
constexpr int32_t kUIPapers[] = {1,   5,   7,   9,   11,  13,  275, 263, 276, 277,
                                 266, 267, 268, 269, 270, 271, 272, 273, 274};
constexpr int32_t kUIPaperCount = int32_t(sizeof kUIPapers / sizeof kUIPapers[0]);

} // namespace

// Papers 20, 27 and 31 are not in the table; they share the indices of 275, 276 and 277, so the
// literals 6, 8 and 9 must follow any reordering of kUIPapers. An unlisted paper gives index 0.
int32_t ConvertDriverPaperSizeToUIPaperSize(int32_t paper) {
  switch (paper) {
  case 20:
    return 6;
  case 27:
    return 8;
  case 31:
    return 9;
  default:
    break;
  }
  for (int32_t i = 0; i < kUIPaperCount; ++i) {
    if (kUIPapers[i] == paper) {
      return i;
    }
  }
  return 0;
}

// Not a full inverse: index 6 gives 275 even when the devmode held 20. Indices outside 0 to 18
// give paper 1.
int32_t ConvertUIPaperSizeToDriverPaperSize(int32_t uiPaper) {
  return uiPaper >= 0 && uiPaper < kUIPaperCount ? kUIPapers[uiPaper] : 1;
}

// Quality, orientation, PhotoPen, Intensity and ColorControl values that are not accepted leave
// their record fields untouched, so what the caller put there beforehand shows through.
void NTDMToUIValues(const NTDEVMODE* dm, SETUPUI* setup, PAPERUI* paper, void*, COLORUI* colour,
                    CUSTOMUI* custom, void*) {
  if (dm == nullptr || setup == nullptr || paper == nullptr || colour == nullptr || custom == nullptr) {
    return;
  }
  const DEVMODEW& pub = dm->dmPublic;
  colour->colourMode = dm->ColorMode != 0 ? 1 : 0;
  colour->grayscale = dm->GrayScale == 1 ? 1 : 0;
  if (dm->Quality <= 2) {
    setup->quality = dm->Quality;
  }
  if (pub.dmOrientation == 1) {
    paper->orientation = 0;
  } else if (pub.dmOrientation == 2) {
    paper->orientation = 1;
  }
  setup->paper = ConvertDriverPaperSizeToUIPaperSize(pub.dmPaperSize);
  setup->media = dm->MediaType;
  paper->copies = pub.dmCopies;
  // Either word sets the tick, because for one copy NTDMFromUIValues sets the private word alone.
  paper->collate = (dm->ReverseOrder != 0 || pub.dmCollate == 1) ? 1 : 0;
  if (dm->PhotoPen <= 1) {
    paper->modelOption = dm->PhotoPen;
  }
  colour->colourMatching = dm->Halftoning != 0 ? 1 : 0;
  if (dm->Intensity <= 4) {
    colour->slider = dm->Intensity;
  }
  if (dm->ColorControl == 0) {
    colour->colourOption = 1;
  } else if (dm->ColorControl == 1) {
    colour->colourOption = 0;
  }
  // The records number duplex differently: devmode 1, 2 and 3 become 0, 2 and 1. NTDMFromUIValues
  // undoes exactly this mapping.
  paper->duplex = pub.dmDuplex == 2 ? 2 : pub.dmDuplex == 3 ? 1 : 0;
  setup->banner = dm->Banner == 1 ? 1 : 0;
  paper->mirrored = dm->Mirrored == 1 ? 1 : 0;
  custom->width = dm->CustomWidth;
  custom->length = dm->CustomLength;
  custom->units = SHORT(dm->Units);
}

// An out-of-range colourMode, quality or slider keeps the devmode's old value; a null among the
// five used pointers leaves the whole devmode unchanged.
void NTDMFromUIValues(NTDEVMODE* dm, const SETUPUI* setup, const PAPERUI* paper, void*,
                      const COLORUI* colour, const CUSTOMUI* custom, void*) {
  if (dm == nullptr || setup == nullptr || paper == nullptr || colour == nullptr || custom == nullptr) {
    return;
  }
  DEVMODEW& pub = dm->dmPublic;
  if (colour->colourMode == 0 || colour->colourMode == 1) {
    dm->ColorMode = WORD(colour->colourMode);
  }
  dm->GrayScale = WORD(colour->grayscale);
  if (setup->quality >= 0 && setup->quality <= 2) {
    dm->Quality = WORD(setup->quality);
  }
  dm->PhotoPen = WORD(paper->modelOption);
  pub.dmOrientation = paper->orientation == 1 ? 2 : 1;
  pub.dmPaperSize = SHORT(ConvertUIPaperSizeToDriverPaperSize(setup->paper));
  dm->MediaType = WORD(setup->media);
  pub.dmCopies = SHORT(paper->copies);
  // The private collate word keeps the tick also for one copy, where the
  // public collate stays off.
  if (paper->collate == 0) {
    pub.dmCollate = 0;
    dm->ReverseOrder = 0;
  } else {
    dm->ReverseOrder = 1;
    pub.dmCollate = paper->copies > 1 ? 1 : 0;
  }
  // Depends on the Quality stored above, so it must follow that step: with matching on, quality 0
  // gives 6 and quality 1 or 2 gives 2.
  dm->Halftoning = colour->colourMatching == 0 ? 0 : (dm->Quality != 0 ? 2 : 6);
  if (colour->slider >= 0 && colour->slider <= 4) {
    dm->Intensity = WORD(colour->slider);
  }
  dm->ColorControl = colour->colourOption == 0 ? 1 : 0;
  pub.dmDuplex = paper->duplex == 1 ? 3 : paper->duplex == 2 ? 2 : 1;
  dm->Banner = WORD(setup->banner);
  dm->Mirrored = DWORD(paper->mirrored);
  dm->CustomWidth = custom->width;
  dm->CustomLength = custom->length;
  dm->Units = WORD(custom->units);
  // Custom sizes are pixels at 300 per inch, the public fields tenths of a millimetre: 2550 * 254
  // / 300 = 2159.
  pub.dmPaperWidth = SHORT(int32_t(custom->width) * 254 / 300);
  pub.dmPaperLength = SHORT(int32_t(custom->length) * 254 / 300);
  pub.dmFields |= DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH;
}

// Units 1 means inches, other values millimetres. The longest result, "14316557.650" for the
// largest DWORD, needs 13 characters in out with its terminator.
WCHAR* ConvertPixelsToIM(DWORD pixels, WCHAR* out, int units) {
  char text[32];
  if (units == 1) {
    // 64 bits, as a large DWORD times 1000 would overflow 32. 2415 gives 8050, printed as "8.050";
    // 2400 gives 8000, printed as "8".
    const uint64_t thousandths = uint64_t(pixels) * 1000 / 300;
    if (thousandths % 1000 == 0) {
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(thousandths / 1000));
    } else {
      std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(thousandths / 1000),
                    static_cast<unsigned long long>(thousandths % 1000));
    }
  } else {
    // One is added after truncation, so 0 pixels read "1" and 3000 read 254 + 1 = "255".
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(uint64_t(pixels) * 254 / 3000 + 1));
  }
  size_t i = 0;
  for (; text[i] != 0; ++i) {
    out[i] = WCHAR(text[i]);
  }
  out[i] = 0;
  return out;
}

// Null, empty text and text starting with a blank or a sign give 0 pixels.
uint64_t ConvertIMToPixels(const WCHAR* text, int units) {
  if (text == nullptr) {
    return 0;
  }
  std::u16string s;
  for (const WCHAR* p = text; *p != 0 && *p != u' '; ++p) {
    s.push_back(*p);
  }
  // Read as a decimal number; digits only (a sign or other character ends
  // it), at most 12 digits so the products stay inside 64 bits.
  auto number = [](const std::u16string& digits) {
    uint64_t n = 0;
    for (size_t i = 0; i < digits.size() && i < 12; ++i) {
      if (digits[i] < u'0' || digits[i] > u'9') {
        break;
      }
      n = n * 10 + uint64_t(digits[i] - u'0');
    }
    return n;
  };
  const size_t dot = s.find(u'.');
  if (units == 1) {
    std::u16string thousandths;
    if (dot == std::u16string::npos) {
      thousandths = s + u"000";
    } else {
      // Cutting or zero-padding the fraction to three digits lets plain joining scale by 1000:
      // "8.05" becomes "8" + "050", and 8050 * 300 / 1000 = 2415.
      std::u16string fraction = s.substr(dot + 1, 3);
      fraction.resize(3, u'0');
      thousandths = s.substr(0, dot) + fraction;
    }
    return number(thousandths) * 300 / 1000;
  }
  // Millimetres lose their fraction: "216.9" counts as 216, which is 2551 pixels.
  const std::u16string whole = dot == std::u16string::npos ? s : s.substr(0, dot);
  return number(whole) * 3000 / 254;
}

int32_t GetPaperRanges(PAPERRANGE* out, VPCapabilities* capabilities) {
  const ResQuery resolution{300, 300};
  return VPGetCapabilities(capabilities, 11, &resolution, out);
}

// A UI index, not a devmode paper: 3 selects paper 9 and 0 selects paper 1.
int32_t GetDefaultPaperSize() { return IsMetricCountry() ? 3 : 0; }
