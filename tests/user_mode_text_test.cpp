// Text of an application through the whole road: a printer device context,
// the kernel-mode forwarder (text packets for the faces the spooler side
// draws), the spooler side's scan and record passes, the recorder, the core
// and the encapsulator. A page of black text reaches the port on the black
// plane only; coloured text brings the colour planes.
#include "hosted_printer_test_util.h"
#include "pcl_view.h"
#include "platform/folders.h"
#include "platform/gdi.h"
#include "platform/spooler.h"
#include "platform/win_error.h"
#include "printer_settings/ntdevmode.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class TextPath { SpoolerSide, Kernel };

// Draws one page of text in `colour` and returns the port's stream: the
// spooler side draws it from text packets, or the kernel side draws it and
// sends the bitmap.
std::vector<uint8_t> printText(const char16_t* printer, const char* port, COLORREF colour,
                               TextPath path = TextPath::SpoolerSide) {
  NTDEVMODE devmode;
  SetDefaultDevMode(&devmode, printer, 0, DevModeBuilder::UserMode);
  EXPECT_NE(devmode.UserModeText, 0) << "text goes to the spooler side by default";
  devmode.UserModeText = path == TextPath::SpoolerSide ? 1 : 0;
  HDC dc = CreateDCW(u"WINSPOOL", printer, nullptr, &devmode.dmPublic);
  EXPECT_NE(dc, nullptr);
  if (!dc) {
    return {};
  }
  DOCINFOW doc{sizeof(DOCINFOW), u"text", nullptr, nullptr, 0};
  EXPECT_GT(StartDocW(dc, &doc), 0);
  EXPECT_GT(StartPage(dc), 0);
  HFONT font = CreateFontW(-120, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, u"DejaVu Sans");
  HGDIOBJ previous = SelectObject(dc, font);
  SetTextColor(dc, colour);
  SetBkMode(dc, TRANSPARENT);
  EXPECT_TRUE(TextOutW(dc, 200, 200, u"Hello", 5));
  SelectObject(dc, previous);
  DeleteObject(font);
  EXPECT_GT(EndPage(dc), 0);
  EXPECT_GT(EndDoc(dc), 0);
  DeleteDC(dc);
  std::ifstream in(vel::platform::stateFolder() / "ports" / port, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The set bits of each ink of the first page.
std::string inkedComponents(const std::vector<uint8_t>& stream) {
  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(stream);
  EXPECT_TRUE(job.errors.empty());
  if (job.pages.empty()) {
    return "no page";
  }
  const vel::pcl::RasterPage& page = job.pages[0];
  std::string inked;
  size_t plane = 0;
  for (size_t c = 0; c < page.components.size(); ++c) {
    bool any = false;
    // A component of a taller resolution sends several scanlines a row.
    const int planes = page.components[c].bitPlanes * std::max(page.components[c].scanlinesPerRow, 1);
    for (int p = 0; p < planes && plane < page.planes.size(); ++p, ++plane) {
      for (uint8_t b : page.planes[plane]) {
        any = any || b != 0;
      }
    }
    if (any) {
      inked += page.inks[c];
    }
  }
  return inked;
}

TEST(UserModeText, BlackTextPrintsOnTheBlackPlaneAlone) {
  vel::testing::installHostedPrinter(u"Text Road", u"textroad.prn");
  const std::vector<uint8_t> black = printText(u"Text Road", "textroad.prn", RGB(0, 0, 0));
  ASSERT_FALSE(black.empty());
  EXPECT_EQ(inkedComponents(black), "K");
  // Text the kernel side draws arrives as a 1-bit bitmap drawn with a brush:
  // black as well (its raster operation was once taken for a colour one,
  // which sent the page in composite colour).
  EXPECT_EQ(inkedComponents(printText(u"Text Road", "textroad.prn", RGB(0, 0, 0), TextPath::Kernel)), "K");

  const std::vector<uint8_t> red = printText(u"Text Road", "textroad.prn", RGB(255, 0, 0));
  const std::string inks = inkedComponents(red);
  EXPECT_NE(inks.find('M'), std::string::npos) << inks;
  EXPECT_NE(inks.find('Y'), std::string::npos) << inks;
  EXPECT_EQ(inks.find('K'), std::string::npos) << inks;
}

} // namespace
