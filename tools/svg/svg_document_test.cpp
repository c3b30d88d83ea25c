// The SVG reader: the subset, refusals of broken files, and the sample
// document through a printer DC to packet blocks.
#include "svg/svg_document.h"
#include "svg/svg_draw.h"

#include "engine/engine.h"
#include "printer_settings/ntdevmode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vel::svg {
namespace {

// Tests of the SVG path from text to driver output. The reader tests parse inline documents and
// check the resulting pages, shapes and messages, while the sample test loads a file through
// readFile, draws it on a printer DC and inspects the writes caught by a recording channel. The
// folder passed to parse is the one image references are looked up in, so tests that name picture
// files pass the samples folder. The recording channel is installed through a process-wide
// provider, which has to be set before the DC is created and cleared afterwards.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::filesystem::path kSamples = VEL_SAMPLES_DIR;

TEST(SvgReader, ShapesTextAndPages) {
  const char* doc = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100mm" height="50mm" viewBox="0 0 100 50">
    <rect x="1" y="2" width="10" height="5" fill="#ff0000" stroke="blue" stroke-width="2"/>
    <circle cx="20" cy="20" r="5" fill="none" stroke="black" stroke-dasharray="1 2"/>
    <path d="M0 0 L10 0 l0 10 H0 Z m20 0 c1 1 2 2 3 3 s1 1 2 2 q1 1 2 2 t1 1 a5 5 0 0 1 5 5 z" fill-rule="evenodd"/>
    <text x="5" y="40" font-family="DejaVu Serif" font-size="8" font-weight="bold">Hi  there</text>
    <foo/><foo/><bar><rect x="0" y="0" width="1" height="1"/></bar>
    <g class="x" transform="translate(10,0) scale(2)"><line x1="0" y1="0" x2="5" y2="0" stroke="green"/></g>
  </svg>)svg";
  ParseResult r = parse(doc, ".");
  ASSERT_TRUE(r.document) << r.error;
  const Document& d = *r.document;
  // The page has no group of class page, so the whole document becomes one page. Its five items
  // are the rect, circle, path, text and line, in document order; the rect inside the unknown bar
  // element is not among them.
  EXPECT_NEAR(d.widthMm, 100, 1e-6);
  ASSERT_EQ(d.pages.size(), 1u);
  ASSERT_EQ(d.pages[0].items.size(), 5u);
  const auto& rect = std::get<Shape>(d.pages[0].items[0]);
  // One viewBox unit is one millimetre, and parsed coordinates are in units of 1/96 inch, so s is
  // about 3.78. The rect's x of 1 is therefore expected near 3.78 and its stroke width of 2 near
  // 7.56.
  const double s = 96 / 25.4; // viewBox units are millimetres here
  EXPECT_NEAR(rect.subpaths[0].points[0].x, 1 * s, 1e-6);
  EXPECT_EQ(rect.fill.color, RGB(255, 0, 0));
  EXPECT_EQ(rect.stroke.color, RGB(0, 0, 255));
  EXPECT_NEAR(rect.strokeWidth, 2 * s, 1e-6);
  const auto& circle = std::get<Shape>(d.pages[0].items[1]);
  EXPECT_EQ(circle.fill.kind, Paint::Kind::None);
  EXPECT_EQ(circle.dashes.size(), 2u);
  const auto& path = std::get<Shape>(d.pages[0].items[2]);
  // The relative m after Z starts a second subpath, while the curves and arcs that follow it stay
  // in that one.
  EXPECT_EQ(path.subpaths.size(), 2u);
  EXPECT_TRUE(path.evenOdd);
  EXPECT_TRUE(path.subpaths[0].closed);
  const auto& text = std::get<TextRun>(d.pages[0].items[3]);
  // The two spaces in the source collapse to one.
  EXPECT_EQ(text.text, u"Hi there");
  EXPECT_EQ(text.family, u"DejaVu Serif");
  EXPECT_EQ(text.weight, 700);
  const auto& line = std::get<Shape>(d.pages[0].items[4]);
  // Scale applies before translate: x2 of 5 becomes 10, then 20 after the shift by 10, which is 20
  // mm or about 75.6 units.
  EXPECT_NEAR(line.subpaths[0].points[1].x, (10 + 10) * s, 1e-6);
  // Three unknown elements stand in the document, but foo occurs twice and is reported once.
  EXPECT_EQ(d.warnings.size(), 2u) << "one warning per element name";

  const char* pages = R"svg(<svg width="10in" height="5in"><g class="page"><rect width="1" height="1"/></g>
    <g class="page"><rect width="1" height="1"/><rect width="2" height="2"/></g></svg>)svg";
  r = parse(pages, ".");
  ASSERT_TRUE(r.document) << r.error;
  // Each group of class page gives its own page, and the second keeps both of its rects.
  ASSERT_EQ(r.document->pages.size(), 2u);
  EXPECT_EQ(r.document->pages[1].items.size(), 2u);
}

TEST(SvgReader, BrokenFilesAreRefusedClearly) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"truncated", "<svg width=\"10\" height=\"10\"><rect", "line 1"},
      {"not XML", "%PDF-1.4 binary", "line 1"},
      {"not SVG", "<html><body/></html>", "not an SVG document"},
      {"no page size", "<svg><rect width=\"1\" height=\"1\"/></svg>", "no page size"},
      {"huge page", "<svg width=\"10000mm\" height=\"10mm\"/>", "page size too large"},
      {"missing image", "<svg width=\"10\" height=\"10\"><image width=\"5\" height=\"5\" href=\"nothere.png\"/></svg>",
       "cannot be read"},
      {"image outside the folder", "<svg width=\"10\" height=\"10\"><image width=\"5\" height=\"5\" href=\"../photo.png\"/></svg>",
       "cannot be read"},
      {"bad path", "<svg width=\"10\" height=\"10\"><path d=\"M 0 0 L 5\"/></svg>", "bad path data"},
      // A number after Z used to close the path for ever.
      {"number after Z", "<svg width=\"10\" height=\"10\"><path d=\"M 0 0 L 5 5 Z 3\"/></svg>", "bad path data"},
      {"entities", "<!DOCTYPE svg [<!ENTITY a \"aaaa\">]><svg width=\"10\" height=\"10\">&a;</svg>", "entity"},
      {"bad colour", "<svg width=\"10\" height=\"10\"><rect width=\"1\" height=\"1\" fill=\"#12\"/></svg>", "bad colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message only has to occur somewhere in the error text, so wording around it may change.
    // SCOPED_TRACE names the failing case, since all cases share these lines.
    const ParseResult r = parse(c.text, kSamples);
    EXPECT_FALSE(r.document);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
  }
}

TEST(SvgReader, ImagesFromFilesAndDataUris) {
  ParseResult r = parse(R"svg(<svg width="10" height="10"><image width="5" height="5" href="photo.png"/></svg>)svg", kSamples);
  ASSERT_TRUE(r.document) << r.error;
  const auto& p = std::get<Picture>(r.document->pages[0].items[0]);
  // This is the pixel width of the decoded file, not the width of 5 the document draws it at.
  EXPECT_EQ(p.width, 480);
  // A 1 x 1 red PNG as a data URI.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";
  r = parse("<svg width=\"10\" height=\"10\"><image width=\"5\" height=\"5\" href=\"data:image/png;base64," + png +
                "\"/></svg>",
            ".");
  ASSERT_TRUE(r.document) << r.error;
  // Picture pixels hold red in bits 16 to 23, so pure red is 0xFF0000, whereas RGB(255, 0, 0) as a
  // COLORREF is 0x0000FF.
  EXPECT_EQ(std::get<Picture>(r.document->pages[0].items[0]).pixels.at(0), 0xFF0000u);
}

TEST(SvgSample, PrintsThroughTheDriverToBlocks) {
  const ParseResult r = parse(readFile(kSamples / "sample.svg"), kSamples);
  ASSERT_TRUE(r.document) << r.error;
  EXPECT_TRUE(r.document->warnings.empty());
  auto channel = std::make_shared<engine::RecordingChannel>();
  // The lambda holds a shared pointer to the channel and returns it for any printer name, so the
  // job below ends up in this recording.
  engine::setJobChannelProvider([channel](std::u16string_view) { return channel; });
  NTDEVMODE dm;
  SetDefaultDevMode(&dm, u"vel", 1, DevModeBuilder::UserMode);
  HDC dc = CreateDCW(u"WINSPOOL", u"vel", nullptr, &dm.dmPublic);
  ASSERT_NE(dc, nullptr);
  DOCINFOW doc{sizeof(DOCINFOW), u"sample", nullptr, nullptr, 0};
  ASSERT_GT(StartDocW(dc, &doc), 0);
  const DrawResult drawn = drawDocument(dc, *r.document);
  EXPECT_TRUE(drawn.ok) << drawn.error;
  EXPECT_EQ(drawn.pages, 1);
  EXPECT_GT(EndDoc(dc), 0);
  DeleteDC(dc);
  // Clearing the provider keeps later jobs in this process from reaching this test's channel.
  engine::setJobChannelProvider(nullptr);
  std::map<uint32_t, int> first;
  for (const auto& w : channel->writes()) {
    // Counts writes by their first four bytes read as a little-endian number with the top bit
    // masked off: bytes 00 40 00 00 count under 0x4000. Writes shorter than four bytes count under
    // 0. Only the start of a write is looked at, so anything further inside it is not counted.
    ++first[w.size() >= 4 ? (w[0] | (w[1] << 8) | (w[2] << 16) | (uint32_t(w[3]) << 24)) & 0x7FFFFFFF : 0];
  }
  EXPECT_EQ(first[0x4000], 1);
  EXPECT_EQ(first[0x8000], 1);
  EXPECT_GE(first[0x200], 1) << "the hatch and pattern brushes are realized";
  EXPECT_GE(first[0x200000], 1) << "text";
  EXPECT_GE(first[0x400], 1) << "the photograph";
}

} // namespace
} // namespace vel::svg
