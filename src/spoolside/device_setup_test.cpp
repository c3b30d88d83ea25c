// The creation record of a job's devmode.
#include "device_setup.h"

#include <gtest/gtest.h>

namespace vel::spool {
namespace {

NTDEVMODE devmode() {
  NTDEVMODE dm;
  SetDefaultDevMode(&dm, u"vel", 0, DevModeBuilder::KernelMode);
  return dm;
}

TEST(DeviceSetup, BannerPapersAndCollation) {
  struct Case {
    WORD banner;
    SHORT paper;
    WORD wantPaper;
    WORD wantPrivateCollate;
  } cases[] = {{1, 9, 271, 0}, {1, 1, 270, 0}, {1, 5, 5, 1}, {0, 9, 9, 1}};
  for (const Case& c : cases) {
    NTDEVMODE dm = devmode();
    dm.Banner = c.banner;
    dm.dmPublic.dmPaperSize = c.paper;
    dm.ReverseOrder = 1;
    const DCCreateInfo info = BuildCreateInfo(dm, 20);
    EXPECT_EQ(info.paperSize, c.wantPaper);
    EXPECT_EQ(info.reverseOrder, c.wantPrivateCollate);
    EXPECT_EQ(dm.dmPublic.dmPaperSize, c.paper) << "the devmode keeps its paper";
  }
}

TEST(DeviceSetup, DuplexKindsFollowTheOrientation) {
  EXPECT_EQ(DuplexKind(DMDUP_SIMPLEX, DMORIENT_PORTRAIT), 1);
  EXPECT_EQ(DuplexKind(7, DMORIENT_PORTRAIT), 1);
  EXPECT_EQ(DuplexKind(DMDUP_VERTICAL, DMORIENT_PORTRAIT), 2);
  EXPECT_EQ(DuplexKind(DMDUP_VERTICAL, DMORIENT_LANDSCAPE), 3);
  EXPECT_EQ(DuplexKind(DMDUP_HORIZONTAL, DMORIENT_PORTRAIT), 3);
  EXPECT_EQ(DuplexKind(DMDUP_HORIZONTAL, DMORIENT_LANDSCAPE), 2);
}

TEST(DeviceSetup, AutomaticColourUsesTheFixedValues) {
  NTDEVMODE dm = devmode();
  dm.ColorMode = 0;
  dm.Halftoning = 7;
  dm.Intensity = 4;
  dm.ColorControl = 3;
  dm.GrayScale = 1;
  dm.PhotoPen = 0xFFFF;
  DCCreateInfo info = BuildCreateInfo(dm, 22);
  EXPECT_EQ(info.halftoning, 2u);
  EXPECT_EQ(info.intensity, 2);
  EXPECT_EQ(info.colorControl, 1);
  EXPECT_EQ(info.grayScale, 3) << "a colour check carries bit 1";
  EXPECT_EQ(info.photoPen, 0xFFFFFFFFu) << "sign-extended";
  EXPECT_EQ(info.pens, 22);
  dm.ColorMode = 1;
  info = BuildCreateInfo(dm, 22);
  EXPECT_EQ(info.halftoning, 7u);
  EXPECT_EQ(info.intensity, 4);
  EXPECT_EQ(info.colorControl, 3);
}

} // namespace
} // namespace vel::spool
