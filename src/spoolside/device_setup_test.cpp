// The creation record of a job's devmode, and the port a job of a printer
// pool chooses.
#include "device_setup.h"

#include "base/settings_store.h"
#include "job_state.h"
#include "kernel/packet_blocks.h"
#include "platform/spooler.h"
#include "platform/win_error.h"
#include "spoolside/velspool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

// A printer of the RV320 with the spooler side as its user-mode driver.
void installPrinter(const char16_t* name, const char16_t* ports) {
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = const_cast<LPWSTR>(name);
  pi.pPortName = const_cast<LPWSTR>(ports);
  pi.pDriverName = const_cast<LPWSTR>(u"velkgraph");
  HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
  ASSERT_NE(h, nullptr);
  for (auto [value, text] : {std::pair{u"Printer Model Name", u"RV320"}, std::pair{u"QMCFileName", u"velrv320.qmc"}}) {
    const std::u16string s = text;
    ASSERT_EQ(SetPrinterDataW(h, value, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()), DWORD(2 * (s.size() + 1))),
              DWORD(ERROR_SUCCESS));
  }
  ClosePrinter(h);
}

// A job of the printer started on both sides with its StartDoc call.
struct StartedJob {
  explicit StartedJob(const char16_t* printer) {
    EXPECT_TRUE(OpenPrinterW(printer, &handle, nullptr));
    DOC_INFO_1W doc{const_cast<LPWSTR>(u"pool"), nullptr, nullptr};
    EXPECT_NE(StartDocPrinterW(handle, 1, reinterpret_cast<LPBYTE>(&doc)), 0u);
    job = DrvSplStartDoc(handle, 1);
    packet::StartDocBlock block{};
    block.id = packet::kStartDoc | packet::kLastBlockBit;
    SetDefaultDevMode(&block.devmode, printer, 0, DevModeBuilder::KernelMode);
    DWORD written = 0;
    started = DrvSplWritePrinter(job, &block, sizeof block, &written) != FALSE;
  }
  ~StartedJob() {
    DrvSplAbort(job);
    DrvSplClose(job);
    AbortPrinter(handle);
    ClosePrinter(handle);
  }
  const DeviceContext* dc() const { return static_cast<const DeviceContext*>(job); }
  std::u16string port() const { return dc()->Port; }
  LONG error() const { return DrvSplJobError(job); }

  HANDLE handle = nullptr;
  HANDLE job = nullptr;
  bool started = false;
};

WORD bidiOf(const char16_t* printer) {
  CISErr err = 0;
  CrossInstanceStore store(&err, printer, 2, CISTypeProfile, u"");
  return store.RetrieveWord(u"Bidi");
}

// A pool's job takes the first port that has no job yet (the core has no
// virtual printer for it); with every port taken it fails as busy. The
// pool's own "Bidi" is off while its jobs run and back once they are done.
TEST(DeviceSetup, PooledJobsTakeThePortsThatHaveNoJob) {
  installPrinter(u"Pool", u"poola.prn,poolb.prn");
  {
    CISErr err = 0;
    CrossInstanceStore store(&err, u"Pool", 2, CISTypeProfile, u"");
    WORD on = 1;
    ASSERT_EQ(store.StoreWord(u"Bidi", on), 0);
  }
  {
    StartedJob first(u"Pool");
    ASSERT_TRUE(first.started) << first.error();
    EXPECT_EQ(first.port(), u"poola.prn");
    EXPECT_EQ(bidiOf(u"Pool"), 0);
    StartedJob second(u"Pool");
    ASSERT_TRUE(second.started) << second.error();
    EXPECT_EQ(second.port(), u"poolb.prn");
    StartedJob third(u"Pool");
    EXPECT_FALSE(third.started);
    EXPECT_EQ(third.error(), kErrPortBusy);
  }
  EXPECT_EQ(bidiOf(u"Pool"), 1) << "restored when the jobs closed";
  StartedJob again(u"Pool");
  EXPECT_TRUE(again.started) << "the ports are free again";
  EXPECT_EQ(again.port(), u"poola.prn");
}

// A printer with one port: a second job while the first runs is busy; the
// printer's "Bidi" is never touched.
TEST(DeviceSetup, ASinglePortWithAJobIsBusy) {
  installPrinter(u"Single", u"single.prn");
  StartedJob first(u"Single");
  ASSERT_TRUE(first.started) << first.error();
  EXPECT_EQ(first.port(), u"single.prn");
  EXPECT_NE(first.dc()->DriverBlock, nullptr);
  EXPECT_NE(first.dc()->Document, nullptr);
  EXPECT_NE(first.dc()->Printer, nullptr);
  StartedJob second(u"Single");
  EXPECT_FALSE(second.started);
  EXPECT_EQ(second.error(), kErrPortBusy);
  EXPECT_EQ(bidiOf(u"Single"), 0) << "no value was written";
}

} // namespace
} // namespace vel::spool
