// The creation record of DCCreate built from the job's devmode.
#include "device_setup.h"

namespace vel::spool {

namespace {

constexpr SHORT kDuplexVertical = 2;
constexpr SHORT kDuplexHorizontal = 3;
constexpr SHORT kLandscape = 2;
constexpr WORD kPaperLetter = 1;
constexpr WORD kPaperA4 = 9;

} // namespace

WORD BannerPaper(const NTDEVMODE& dm, WORD* privateCollate) {
  const WORD paper = static_cast<WORD>(dm.dmPublic.dmPaperSize);
  if (dm.Banner == 1 && (paper == kPaperLetter || paper == kPaperA4)) {
    *privateCollate = 0;
    return paper == kPaperLetter ? kPaperLetterBanner : kPaperA4Banner;
  }
  return paper;
}

WORD DuplexKind(SHORT duplex, SHORT orientation) {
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
  info.grayScale = static_cast<WORD>(dm.GrayScale ? (dm.GrayScale | 2) : 0);
  info.reverseOrder = static_cast<WORD>(dm.ReverseOrder);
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
  info.halftoning = automatic ? 2 : dm.Halftoning;
  info.intensity = automatic ? 2 : dm.Intensity;
  info.colorControl = automatic ? 1 : dm.ColorControl;
  info.photoPen = static_cast<DWORD>(static_cast<int32_t>(static_cast<SHORT>(dm.PhotoPen)));
  info.mirrored = dm.Mirrored;
  return info;
}

} // namespace vel::spool
