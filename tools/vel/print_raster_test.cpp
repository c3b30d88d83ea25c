// vel print-raster run as a program: the stream it writes, decoded with the
// PCL inspector, shows the image's darkness where the image lies; black-only
// printing; the default printer; and clear errors for bad images and options.
#include "pcl_view.h"
#include "print_raster.h"
#include "tool_run.h"

#include "core/image_file.h"
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kSample = std::string(VEL_SAMPLES_DIR) + "/photo.png";

fs::path stateFile(const std::string& name) { return vel::platform::stateFolder() / name; }

std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A binary PPM of `w` x `h` pixels whose colour `paint` gives per pixel.
template <class F> std::string ppm(int w, int h, F paint) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t c = paint(x, y);
      s.push_back(char(c >> 16));
      s.push_back(char(c >> 8));
      s.push_back(char(c));
    }
  }
  return s;
}

double pixelDarkness(uint32_t p) {
  return 1.0 - ((p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF)) / (3.0 * 255);
}

// The box of the composite that holds ink (the image, as it has no white rim).
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
};
Box inkedBox(const vel::pcl::InspectImage& page) {
  Box b{page.width, page.height, 0, 0};
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      if (page.pixels[size_t(y) * size_t(page.width) + size_t(x)] != 0xFFFFFF) {
        b.left = std::min(b.left, x);
        b.right = std::max(b.right, x + 1);
        b.top = std::min(b.top, y);
        b.bottom = std::max(b.bottom, y + 1);
      }
    }
  }
  return b;
}

// Prints `image` and compares, cell by cell of a `cols` x `rows` grid, the
// mean darkness of the image with that of the decoded page over the area the
// image landed on. Returns the decoded page's ink letters.
std::string expectDarknessMatches(const std::string& image, const std::string& options,
                                  int cols, int rows, double tolerance,
                                  double minCorrelation = 0.95) {
  const fs::path out = stateFile("darkness.prn");
  const ToolRun r = runVel("print-raster " + image + " " + options + " -o " + out.string());
  EXPECT_EQ(r.status, 0) << r.out;
  const vel::printraster::LoadedImage source = vel::printraster::loadImage(image);
  EXPECT_TRUE(source.error.empty()) << source.error;
  const std::vector<uint8_t> stream = readFile(out);
  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(stream);
  EXPECT_TRUE(job.parsed.error.empty()) << job.parsed.error;
  EXPECT_TRUE(job.errors.empty());
  if (job.pages.size() != 1 || !source.error.empty()) {
    ADD_FAILURE() << "expected one page, got " << job.pages.size();
    return {};
  }
  const vel::pcl::InspectImage page = vel::pcl::compositeImage(job.pages[0]);
  const Box box = inkedBox(page);
  const int w = box.right - box.left, h = box.bottom - box.top;
  EXPECT_GT(w, page.width / 2);
  // The image keeps its aspect ratio.
  const double aspect = double(source.image.width) / source.image.height;
  EXPECT_NEAR(double(w) / h, aspect, aspect * 0.02) << w << " x " << h;
  std::vector<double> want, got;
  for (int cy = 0; cy < rows; ++cy) {
    for (int cx = 0; cx < cols; ++cx) {
      const int il = cx * source.image.width / cols, ir = (cx + 1) * source.image.width / cols;
      const int it = cy * source.image.height / rows, ib = (cy + 1) * source.image.height / rows;
      double sum = 0;
      for (int y = it; y < ib; ++y) {
        for (int x = il; x < ir; ++x) {
          sum += pixelDarkness(source.image.at(x, y));
        }
      }
      want.push_back(sum / (double(ir - il) * (ib - it)));
      got.push_back(vel::pcl::meanDarkness(page, box.left + cx * w / cols, box.top + cy * h / rows,
                                           box.left + (cx + 1) * w / cols,
                                           box.top + (cy + 1) * h / rows));
      EXPECT_NEAR(got.back(), want.back(), tolerance) << "cell " << cx << ", " << cy;
    }
  }
  // The ink's darkness follows the image's from cell to cell: the printer's
  // colour maps may lighten or darken tones, but a misplaced, mirrored or
  // inverted image breaks the correlation.
  const double n = double(want.size());
  double mw = 0, mg = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    mw += want[i] / n;
    mg += got[i] / n;
  }
  double sww = 0, sgg = 0, swg = 0, worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    sww += (want[i] - mw) * (want[i] - mw);
    sgg += (got[i] - mg) * (got[i] - mg);
    swg += (want[i] - mw) * (got[i] - mg);
    worst = std::max(worst, std::abs(got[i] - want[i]));
  }
  const double correlation = swg / std::sqrt(sww * sgg);
  EXPECT_GT(correlation, minCorrelation);
  std::printf("darkness: worst cell difference %.3f, correlation %.3f\n", worst, correlation);
  return job.pages[0].inks;
}

} // namespace

TEST(PrintRaster, TheSampleComesOutWithItsDarknessWhereTheImageLies) {
  const std::string inks = expectDarknessMatches(kSample, "--quality draft", 8, 10, 0.25);
  EXPECT_EQ(inks, "KCMY");
}

TEST(PrintRaster, APpmImageIsPlacedCentredAndKeepsItsHalves) {
  // A wide image: black left half, white right half, a mid grey stripe.
  const fs::path image = stateFile("halves.ppm");
  writeFile(image, ppm(60, 20, [](int x, int y) -> uint32_t {
              return y >= 8 && y < 12 ? 0x808080 : x < 30 ? 0x000000 : 0xFFFFFF;
            }));
  const fs::path out = stateFile("halves.prn");
  const ToolRun r = runVel("print-raster " + image.string() + " --quality draft -o " + out.string());
  ASSERT_EQ(r.status, 0) << r.out;
  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(readFile(out));
  ASSERT_EQ(job.pages.size(), 1u);
  const vel::pcl::InspectImage page = vel::pcl::compositeImage(job.pages[0]);
  // The stripe reaches across, so the ink box is the image: it fills the
  // printable width, is a third as high and is centred on the height.
  const Box box = inkedBox(page);
  const int width = box.right - box.left, height = box.bottom - box.top;
  EXPECT_GT(width, page.width * 9 / 10);
  EXPECT_NEAR(height, width / 3, width / 100);
  EXPECT_NEAR(box.top, (page.height - height) / 2, page.height / 100);
  const int half = box.left + width / 2, quarter = height / 4;
  EXPECT_GT(vel::pcl::meanDarkness(page, box.left, box.top, half - 10, box.top + quarter), 0.8);
  EXPECT_LT(vel::pcl::meanDarkness(page, half + 10, box.top, box.right, box.top + quarter), 0.01);
  // The grey stripe crosses the white half as grey.
  const int mid = box.top + height / 2;
  const double grey = vel::pcl::meanDarkness(page, half + 10, mid - height / 40, box.right,
                                             mid + height / 40);
  EXPECT_GT(grey, 0.3);
  EXPECT_LT(grey, 0.75);
}

TEST(PrintRaster, MonoGivesABlackOnlyStreamOfTheSameDarkness) {
  const std::string inks = expectDarknessMatches(kSample, "--quality draft --mono", 8, 10, 0.25);
  EXPECT_EQ(inks, "K");
}

// The three-pen set (a tricolour cartridge alone): the mode record names
// cyan, magenta and yellow as the inspector reads them, and the page decodes
// with the image's darkness. (Guards the record once written with its
// entries one place early, which the inspector refused.)
TEST(PrintRaster, TheThreePenSetDecodesAsCyanMagentaAndYellow) {
  // Its composite black is thinned, so dark tones follow less closely.
  const std::string inks =
      expectDarknessMatches(kSample, "--quality draft --tricolour", 8, 10, 0.25, 0.9);
  EXPECT_EQ(inks, "CMY");
}

TEST(PrintRaster, InstallsADefaultPrinterOnceAndUsesTheOneNamed) {
  ASSERT_EQ(runVel("printer list").out, "no printers\n");
  // No -o: the port's default output file in the state folder.
  const ToolRun first = runVel("print-raster " + kSample + " --quality draft");
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("installed printer 'v11.1-RV310 Series' on FILE:"), std::string::npos)
      << first.out;
  const std::string to = " to ";
  const size_t at = first.out.rfind(to);
  ASSERT_NE(at, std::string::npos) << first.out;
  const fs::path written = first.out.substr(at + to.size(), first.out.find('\n', at) - at - to.size());
  EXPECT_EQ(written.parent_path(), vel::platform::stateFolder() / "output");
  EXPECT_GT(fs::file_size(written), 1000u);
  EXPECT_NE(runVel("printer list").out.find("v11.1-RV310 Series\tFILE:\tv11.1-RV310 Series"),
            std::string::npos);
  // Without a terminal only the summary is printed: no band progress.
  EXPECT_EQ(first.out.find("band"), std::string::npos) << first.out;

  const ToolRun again = runVel("print-raster " + kSample + " --quality draft -o " +
                            stateFile("again.prn").string());
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out.find("installed"), std::string::npos) << again.out;

  ASSERT_EQ(runVel("printer add Office --port FILE: --model RV330").status, 0);
  const ToolRun named = runVel("print-raster " + kSample + " --printer office --quality draft --media varel -o " +
                            stateFile("office.prn").string());
  ASSERT_EQ(named.status, 0) << named.out;
  EXPECT_NE(named.out.find("on 'Office'"), std::string::npos) << named.out;
  // A device port takes the stream itself.
  ASSERT_EQ(runVel("printer add Sink --port NUL:").status, 0);
  const ToolRun sink = runVel("print-raster " + kSample + " --printer Sink --quality draft");
  EXPECT_EQ(sink.status, 0) << sink.out;
  EXPECT_NE(sink.out.find("printed 1 page on 'Sink' to port NUL:"), std::string::npos) << sink.out;
  // The model raises draft to normal quality on special media.
  EXPECT_NE(named.out.find("note: the model prints draft quality on this media as normal"),
            std::string::npos)
      << named.out;
}

TEST(PrintRaster, ShowsBandProgressOnOneLineOfATerminal) {
  const std::string out = stateFile("tty.prn").string();
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(VEL_TOOL_PATH, VEL_TOOL_PATH, "print-raster", kSample.c_str(), "--quality", "draft", "-o",
          out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(master, buf, sizeof buf)) > 0) {  // ends with EIO once the child is gone
    seen.append(buf, size_t(n));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  // Each band rewrites the same line; the summary follows on its own line.
  const std::string start = "\rpage 1: band 1/";
  const size_t first = seen.find(start);
  ASSERT_NE(first, std::string::npos) << seen;
  const size_t from = first + start.size();
  const std::string bands = seen.substr(from, seen.find_first_not_of("0123456789", from) - from);
  EXPECT_GT(std::stoi(bands), 10);
  EXPECT_NE(seen.find("\rpage 1: band " + bands + "/" + bands + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("printed 1 page"), std::string::npos) << seen;
}

TEST(PrintRaster, BadImagesAndOptionsFailClearlyAndWriteNothing) {
  const fs::path text = stateFile("notes.txt");
  writeFile(text, "just some words\n");
  std::string truncated = ppm(10, 10, [](int, int) { return 0x123456u; });
  truncated.resize(truncated.size() - 1);
  const fs::path cut = stateFile("cut.ppm");
  writeFile(cut, truncated);
  const fs::path brokenPng = stateFile("broken.png");
  writeFile(brokenPng, std::string("\x89PNG\r\n\x1a\n", 8) + "garbage");
  struct Row {
    std::string args;
    int status;
    const char* says;
  } rows[] = {
      {stateFile("missing.png").string(), 1, "cannot open"},
      {text.string(), 1, "not a PNG or binary PPM"},
      {cut.string(), 1, "PPM data truncated: 299 of 300 bytes"},
      {brokenPng.string(), 1, "broken or unsupported PNG"},
      {kSample + " --quality superb", 1, "unknown quality 'superb' (accepted: draft, normal, best)"},
      {kSample + " --paper tabloid", 1, "unknown paper 'tabloid' (accepted: letter, a4, legal"},
      // The RV310 does not take driver media 7.
      {kSample + " --media varel", 1, "unknown media 'varel' (accepted: plain, lomar, nessek"},
      {kSample + " --printer Nobody", 1, "no printer named 'Nobody'"},
      {kSample + " --quality", 2, "needs a value"},
      {kSample + " --colour", 2, "unexpected argument '--colour'"},
      {"", 2, "usage: vel print-raster IMAGE"},
  };
  const fs::path out = stateFile("never.prn");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const ToolRun r = runVel("print-raster -o " + out.string() + " " + row.args);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(out));
  }
  // Nothing half-written is left beside the output either.
  for (const auto& entry : fs::directory_iterator(vel::platform::stateFolder())) {
    EXPECT_EQ(entry.path().filename().string().find("never.prn"), std::string::npos)
        << entry.path();
  }
}

TEST(PrintRaster, PpmHeadersAreCheckedFieldByField) {
  const std::string pixel = "\x10\x20\x30";
  struct Row {
    std::string bytes;
    const char* error;  // empty: reads as one 0x102030 pixel
  } rows[] = {
      {"P6 1 1 255 " + pixel, ""},
      {"P6\n# made by hand\n1\t1\n# max\n255\n" + pixel, ""},
      {"P6\n1 1\n255\n" + pixel + "trailing", ""},
      {"P3\n1 1\n255\n16 32 48\n", "no P6 signature"},
      {"P61 1 255 " + pixel, "bad or missing width"},
      {"P6\n-1 1\n255\n" + pixel, "bad or missing width"},
      {"P6\n1\n", "bad or missing height"},
      {"P6\n1 x\n255\n" + pixel, "bad or missing height"},
      {"P6\n1 1\n", "bad or missing maximum value"},
      {"P6\n1 1\n255", "no white space after the maximum value"},
      {"P6\n0 1\n255\n", "at least 1"},
      {"P6\n1 1\n65535\n" + pixel + pixel, "only 255"},
      {"P6\n1 1\n15\n" + pixel, "only 255"},
      {"P6\n1234567890 1\n255\n", "bad or missing width"},
      {"P6\n100000 100000\n255\n", "too large"},
      {"P6\n2 1\n255\n" + pixel, "truncated: 3 of 6 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    const vel::printraster::LoadedImage r = vel::printraster::parsePpm(
        std::span(reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size()));
    if (*row.error == 0) {
      ASSERT_TRUE(r.error.empty()) << r.error;
      ASSERT_EQ(r.image.width, 1);
      ASSERT_EQ(r.image.height, 1);
      EXPECT_EQ(r.image.at(0, 0), 0x102030u);
    } else {
      EXPECT_NE(r.error.find(row.error), std::string::npos) << r.error;
      EXPECT_EQ(r.image.width, 0);
    }
  }
}

namespace {

// Pixels a hash of their position: noise that compresses badly.
vel::platform::Image noiseImage(int w, int h) {
  vel::platform::Image im;
  im.width = w;
  im.height = h;
  for (int i = 0; i < w * h; ++i) {
    im.pixels.push_back((uint32_t(i) * 2654435761u) >> 8);
  }
  return im;
}

// Every row of `source`, read twice (the second time after a restart).
std::vector<uint32_t> rowsTwice(vel::printraster::ImageSource& source) {
  std::vector<uint32_t> all;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(source.restart()) << source.error();
    std::vector<uint32_t> row(size_t(source.width()));
    for (int y = 0; y < source.height(); ++y) {
      EXPECT_TRUE(source.nextRow(row.data())) << source.error();
      all.insert(all.end(), row.begin(), row.end());
    }
  }
  return all;
}

} // namespace

// Image files are read a row at a time as the page is rendered; the rows
// are those the whole-file readers give, and a file whose data ends early
// fails the print with the reason, leaving no output.
TEST(PrintRaster, ImageFilesAreReadRowByRowAndABrokenOneFailsThePrint) {
  const vel::platform::Image noise = noiseImage(37, 23);
  const fs::path png = stateFile("rows.png");
  ASSERT_TRUE(vel::platform::writePng(noise, png));
  const fs::path ppmFile = stateFile("rows.ppm");
  writeFile(ppmFile, ppm(37, 23, [&](int x, int y) { return noise.at(x, y); }));
  std::vector<uint32_t> twice = noise.pixels;
  twice.insert(twice.end(), noise.pixels.begin(), noise.pixels.end());
  for (const fs::path& file : {png, ppmFile}) {
    SCOPED_TRACE(file.string());
    vel::printraster::OpenedImage opened = vel::printraster::openImage(file);
    ASSERT_TRUE(opened.source) << opened.error;
    EXPECT_EQ(opened.source->width(), 37);
    EXPECT_EQ(opened.source->height(), 23);
    EXPECT_EQ(rowsTwice(*opened.source), twice);
    std::vector<uint32_t> row(37);
    EXPECT_FALSE(opened.source->nextRow(row.data()));  // past the last row
  }

  // A PNG cut in the middle of its data: its header reads, its rows do not.
  const vel::platform::Image big = noiseImage(300, 300);
  const fs::path cut = stateFile("cut.png");
  ASSERT_TRUE(vel::platform::writePng(big, cut));
  fs::resize_file(cut, fs::file_size(cut) / 2);
  ASSERT_TRUE(vel::printraster::openImage(cut).source);
  const fs::path out = stateFile("cut.prn");
  const ToolRun r = runVel("print-raster " + cut.string() + " --quality draft -o " + out.string());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("the image could not be read: " + cut.string() + ": broken PNG image"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(out));
}

namespace {

// Rows of an image-file recording (rows of its row units, component lines
// and planes in order) against the planes of the decoded page: how many
// recorded rows differ, after lining the recording up with the page rows
// (blank bands before it are skipped in the stream, not recorded).
struct Comparison {
  int offset = -1;
  int rows = 0;       // compared with the stream
  int differing = 0;
  int blankAfter = 0; // recorded rows past the stream's last, all blank
};
Comparison compareWithPage(ImageFile* image, const vel::pcl::RasterPage& page) {
  Comparison result;
  std::vector<std::pair<int32_t, std::array<int32_t, 2>>> planes; // component, (line, plane)
  for (int32_t c = 0; c < image->header.components; ++c)
    for (int32_t l = 0; l < image->linesPerUnit[size_t(c)]; ++l)
      for (int32_t p = 0; p < image->planesPerLine[size_t(c)]; ++p) planes.push_back({c, {l, p}});
  if (planes.size() != page.planes.size()) {
    ADD_FAILURE() << planes.size() << " recorded planes, " << page.planes.size() << " in the stream";
    return result;
  }
  auto rowDiffers = [&](int32_t unit, int pageRow) {
    for (size_t i = 0; i < planes.size(); ++i) {
      const BYTE* recorded = ImageFileRowPointer(image, unit, planes[i].first, planes[i].second[0], planes[i].second[1]);
      const size_t bytes = std::min<size_t>(page.planeBytes[i], size_t(image->planeRowBytes[size_t(planes[i].first)]));
      const uint8_t* sent = page.planes[i].data() + size_t(pageRow) * page.planeBytes[i];
      if (recorded == nullptr || std::memcmp(recorded, sent, bytes) != 0) return true;
    }
    return false;
  };
  // The first recorded row with ink places the recording.
  int32_t inked = -1;
  for (int32_t u = 0; u < image->rowUnits && inked < 0; ++u)
    for (const auto& pl : planes) {
      const BYTE* r = ImageFileRowPointer(image, u, pl.first, pl.second[0], pl.second[1]);
      if (std::any_of(r, r + image->planeRowBytes[size_t(pl.first)], [](BYTE b) { return b != 0; })) {
        inked = u;
        break;
      }
    }
  for (int row = 0; row < page.rows && inked >= 0; ++row) {
    if (!rowDiffers(inked, row)) {
      result.offset = row - inked;
      break;
    }
  }
  if (result.offset < 0) return result;
  int32_t u = 0;
  for (; u < image->rowUnits && u + result.offset < page.rows; ++u, ++result.rows) {
    result.differing += rowDiffers(u, u + result.offset) ? 1 : 0;
  }
  // The stream ends at its last row with ink.
  for (; u < image->rowUnits; ++u) {
    bool blank = true;
    for (const auto& pl : planes) {
      const BYTE* r = ImageFileRowPointer(image, u, pl.first, pl.second[0], pl.second[1]);
      blank = blank && std::all_of(r, r + image->planeRowBytes[size_t(pl.first)], [](BYTE b) { return b == 0; });
    }
    result.blankAfter += blank ? 1 : 0;
  }
  return result;
}

} // namespace

TEST(PrintRaster, TheImageProfileRecordsTheFourStagesOfThePage) {
  const fs::path out = stateFile("profile.prn");
  const ToolRun r = runVel("print-raster " + kSample + " --quality draft --profile -o " + out.string());
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path folder = vel::platform::stateFolder() / "profile";
  for (const char* stage : {"FErgb1", "FE_k_1", "HTrgb1", "HT_k_1", "HTk2_1", "PstHT1", "PreDE1"}) {
    EXPECT_NE(r.out.find("recorded " + (folder / (std::string(stage) + ".ipp")).string()), std::string::npos)
        << stage << "\n" << r.out;
  }
  // The bands as they arrived: the photograph, as tall as the page's rows.
  ImageFile* front = ImageFileOpen((folder / "FErgb1.ipp").string().c_str(), 16);
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->header.type, 2);
  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(readFile(out));
  ASSERT_EQ(job.pages.size(), 1u);
  const vel::pcl::RasterPage& page = job.pages[0];
  // The rows as they went to the encapsulator are the rows of the stream;
  // so are the rows as the halftoning engine returned them.
  for (const char* stage : {"PreDE1", "PstHT1"}) {
    SCOPED_TRACE(stage);
    ImageFile* rows = ImageFileOpen((folder / (std::string(stage) + ".ipp")).string().c_str(), 16);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->header.type, 4) << "black, cyan, magenta, yellow";
    EXPECT_EQ(rows->rowUnits, front->header.height) << "one row unit per colour row";
    const Comparison c = compareWithPage(rows, page);
    std::printf("%s: %d rows from page row %d, %d differ from the stream, %d blank rows after it\n", stage,
                c.rows, c.offset, c.differing, c.blankAfter);
    EXPECT_GE(c.offset, 0);
    EXPECT_GT(c.rows, rows->rowUnits * 9 / 10);
    EXPECT_EQ(c.differing, 0);
    EXPECT_EQ(c.rows + c.blankAfter, rows->rowUnits);
    ImageFileFree(rows);
  }
  ImageFileFree(front);
  // Switched on for that print only.
  const ToolRun again = runVel("print-raster " + kSample + " --quality draft -o " + out.string());
  EXPECT_EQ(again.out.find("recorded"), std::string::npos);
}
