// vel print: the sample document through the whole road to the printer's
// port, its blocks, a job that fails at its port, and refusals of broken
// files.
#include "pcl_view.h"
#include "print_raster.h"
#include "tool_run.h"

#include "platform/folders.h"
#include "platform/spooler.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <iterator>

namespace {

const std::filesystem::path kSamples = VEL_SAMPLES_DIR;

// Runs vel with --blocks and checks both the listing on its output and the raw bytes of the saved
// file, so a listing that is right while the file is wrong still fails.
TEST(VelPrint, TheSampleWritesBlocksAndSavesThem) {
  const std::filesystem::path blocks = std::filesystem::temp_directory_path() / "vel_print_sample.blocks";
  // A file left by an earlier run would let the header checks below pass without anything being
  // written, so it goes first.
  std::filesystem::remove(blocks);
  const ToolRun print = runVel("print " + (kSamples / "sample.svg").string() + " --blocks " + blocks.string());
  ASSERT_EQ(print.status, 0) << print.out;
  EXPECT_NE(print.out.find("printed 1 page"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("StartDoc           1"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("TextOut"), std::string::npos) << print.out;
  EXPECT_EQ(print.out.find("warning"), std::string::npos) << print.out;
  // The saved stream is the framed writes: the first is the StartDoc call.
  std::ifstream in(blocks, std::ios::binary);
  unsigned char head[8] = {};
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(head), 8));
  // The size is little-endian in the first two bytes: 1320 is 0x0528, so head[0] must be 0x28 and
  // head[1] 0x05.
  EXPECT_EQ(head[0] | (head[1] << 8), 1320);
  // Bytes 4 to 6 are read as a 24-bit little-endian number, so 0x4000 means 0x40 in head[5] and
  // zero on both sides. The byte above them is left out here because it carries the flag checked
  // next.
  EXPECT_EQ(head[4] | (head[5] << 8) | (head[6] << 16), 0x4000);
  EXPECT_EQ(head[7], 0x80) << "the last-block bit";
  std::filesystem::remove(blocks);
}

// Reads the whole file unconverted, zero bytes included. A file that cannot be opened gives an
// empty vector and no failure here, so callers have to check the content they get.
std::vector<uint8_t> fileBytes(const std::filesystem::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// With no printer installed, a default printer is installed on FILE: and
// the document's stream goes to the output file as one whole printer job;
// the printer's queue shows the job printed. Without a terminal only the
// summary is shown.
TEST(VelPrint, TheSampleReachesThePortAsAPrinterStream) {
  const std::filesystem::path out = vel::platform::stateFolder() / "sample.prn";
  const ToolRun print = runVel("print " + (kSamples / "sample.svg").string() + " -o " + out.string());
  ASSERT_EQ(print.status, 0) << print.out;
  EXPECT_NE(print.out.find("installed printer '"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("printed 1 page of '"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find(" to " + out.string() + " ("), std::string::npos) << print.out;
  EXPECT_EQ(print.out.find("band"), std::string::npos) << "no progress without a terminal";
  const std::vector<uint8_t> stream = fileBytes(out);
  const vel::pcl::ParsedStream parsed = vel::pcl::parsePcl(stream);
  EXPECT_EQ(parsed.error, "");
  const auto lines = vel::pcl::listCommands(parsed);
  // The universal exit sequence opens and closes a printer job, so exactly two of them mean one
  // job with both ends; a job cut short or a second one in the file would change the count.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "E%-12345X"), 2) << "one whole job";
  // The summary must name the size of the file actually on disk, which ties the tool's own byte
  // count to what reached the port. The queue line below is held to the same number.
  EXPECT_NE(print.out.find("(" + std::to_string(stream.size()) + " bytes)"), std::string::npos) << print.out;
  // The page's drawing is on the paper: its shapes darken the page, the
  // empty lower right corner stays white.
  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(stream);
  EXPECT_TRUE(job.errors.empty());
  ASSERT_EQ(job.pages.size(), 1u);
  const vel::pcl::InspectImage page = vel::pcl::compositeImage(job.pages[0]);
  ASSERT_GT(page.width, 0);
  EXPECT_GT(vel::pcl::meanDarkness(page, 0, 0, page.width, page.height / 2), 0.02);
  // The box starts two thirds across and three quarters down: on a page of 2400 x 3200 pixels it
  // runs from (1600, 2400) to the corner. Drawing added there in the sample document would break
  // this check.
  EXPECT_LT(vel::pcl::meanDarkness(page, page.width * 2 / 3, page.height * 3 / 4, page.width, page.height), 0.005);
  const ToolRun queue = runVel("printer list --queue");
  EXPECT_NE(queue.out.find("  job 1\tprinted\tsample.svg\t" + std::to_string(stream.size()) + " bytes"),
            std::string::npos)
      << queue.out;
}

// vel print on a terminal (a pseudo-terminal here): each band of the page
// is shown as the spooler side hands it to the printer.
TEST(VelPrint, OnATerminalEachBandIsShown) {
  int master = -1;
  const std::string sample = (kSamples / "sample.svg").string();
  const std::string out = (vel::platform::stateFolder() / "terminal.prn").string();
  // The child gets the pseudo-terminal as its standard input, output and error, so vel finds
  // itself on a terminal. The argument strings are built before the fork, which leaves the child
  // nothing to do but exec.
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(VEL_TOOL_PATH, VEL_TOOL_PATH, "print", sample.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 makes the status check in the parent fail.
    _exit(127);
  }
  std::string shown;
  char buf[512];
  // Drained before waitpid, since a child writing to a full terminal buffer would block and never
  // exit. When the child's side closes, Linux reports an error on the master rather than end of
  // file, so zero and negative results both end the loop.
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
    shown.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("\rpage 1: band 1/"), std::string::npos) << shown;
  const std::string prefix = "\rpage 1: band ";
  const size_t last = shown.rfind(prefix);
  ASSERT_NE(last, std::string::npos);
  // The last band shown is the page's last: "band N/N".
  const size_t from = last + prefix.size();
  // Cuts from after the prefix to the next carriage return, giving text that starts like "12/12".
  // Without a later carriage return, the oversized length is clamped by substr to the end of the
  // string.
  const std::string tail = shown.substr(from, shown.find('\r', from) - from);
  const size_t slash = tail.find('/');
  ASSERT_NE(slash, std::string::npos) << tail;
  // stoi stops at the first character that is not a digit, so whatever follows the second number
  // does no harm.
  EXPECT_EQ(std::stoi(tail.substr(0, slash)), std::stoi(tail.substr(slash + 1))) << tail;
  EXPECT_NE(shown.find("printed 1 page"), std::string::npos) << shown;
}

// A job whose port fails partway is a failed job: vel print says so, the
// queue shows why, nothing is left at the port, and the next job prints.
TEST(VelPrint, AJobThatFailsAtItsPortIsReportedAndTheNextPrints) {
  const auto models = knownPrinterModels();
  ASSERT_FALSE(models.empty());
  ASSERT_EQ(vel::printraster::installPrinter("Brittle", "brittle.prn", models.front()), "");
  HANDLE h = nullptr;
  // Changing a printer's data needs administer access, which opening it with null defaults would
  // not ask for.
  PRINTER_DEFAULTSW admin{nullptr, nullptr, PRINTER_ALL_ACCESS};
  ASSERT_TRUE(OpenPrinterW(u"Brittle", &h, &admin));
  // Must stay well below the size of the sample's stream, or the job would finish before the port
  // fails. The 4 passed below is the size of this DWORD.
  const DWORD failAfter = 300;
  ASSERT_EQ(SetPrinterDataW(h, u"VelFailAfterBytes", REG_DWORD, reinterpret_cast<const BYTE*>(&failAfter), 4),
            DWORD(ERROR_SUCCESS));
  const std::string sample = (kSamples / "sample.svg").string();
  const ToolRun failed = runVel("print " + sample + " --printer Brittle");
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.out.find("job 1 failed"), std::string::npos) << failed.out;
  // The relative port name given at installation ends up in the ports folder under the state
  // folder. The same path is read again after the second print.
  const std::filesystem::path port = vel::platform::stateFolder() / "ports" / "brittle.prn";
  EXPECT_FALSE(std::filesystem::exists(port));
  EXPECT_NE(runVel("printer list --queue").out.find("  job 1\tfailed\tsample.svg\t"), std::string::npos);
  // The setting stays with the printer, so without this the next print would fail in the same way.
  ASSERT_EQ(DeletePrinterDataW(h, u"VelFailAfterBytes"), DWORD(ERROR_SUCCESS));
  ClosePrinter(h);
  const ToolRun next = runVel("print " + sample + " --printer Brittle");
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(vel::pcl::parsePcl(fileBytes(port)).error, "");
  // The failed job keeps its number, so the one that succeeds is job 2.
  EXPECT_NE(runVel("printer list --queue").out.find("  job 2\tprinted\t"), std::string::npos);
}

TEST(VelPrint, BrokenFilesAreRefusedWithoutAJob) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vel_print_broken";
  std::filesystem::create_directories(dir);
  // Each case is refused for a different reason: the first two are malformed text reported with a
  // line number, the third is well formed but too large, and the last is sound except for an image
  // file that does not exist in this folder.
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"truncated.svg", "<svg width=\"10mm\" height=\"10mm\"><rect width=\"1\"", "refused: line 1"},
      {"notxml.svg", "this is not XML at all", "refused: line 1"},
      {"huge.svg", "<svg width=\"100in\" height=\"100in\"/>", "page size too large"},
      {"noimage.svg", "<svg width=\"10mm\" height=\"10mm\"><image width=\"5\" height=\"5\" href=\"gone.png\"/></svg>",
       "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path f = dir / c.name;
    // The temporary stream closes at the end of this statement, so the text is on disk before vel
    // reads it.
    std::ofstream(f) << c.text;
    const std::filesystem::path blocks = dir / "blocks";
    // Cleared for each case, so that a file found afterwards can only come from this run.
    std::filesystem::remove(blocks);
    const ToolRun r = runVel("print " + f.string() + " --blocks " + blocks.string());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Messages may repeat the file's path, so neither the folder nor the case names may contain
    // this word.
    EXPECT_EQ(r.out.find("printed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(blocks)) << "no job is left behind";
  }
  std::filesystem::remove_all(dir);
}

TEST(VelPrint, UnsupportedElementsAreWarnedOnceAndBadOptionsRefused) {
  const std::filesystem::path f = std::filesystem::temp_directory_path() / "vel_print_warn.svg";
  // The unknown element appears twice so that a warning per occurrence would be caught, and the
  // rectangle leaves something to draw once both are skipped.
  std::ofstream(f) << "<svg width=\"50mm\" height=\"50mm\"><foo/><foo/><rect width=\"10\" height=\"10\"/></svg>";
  ToolRun r = runVel("print " + f.string());
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t first = r.out.find("skipped <foo>");
  ASSERT_NE(first, std::string::npos) << r.out;
  // The search resumes one character past the first hit, so only a second warning can match.
  EXPECT_EQ(r.out.find("skipped <foo>", first + 1), std::string::npos);
  // The same file printed a moment ago, so this failure comes from the paper name alone.
  r = runVel("print " + f.string() + " --paper tabloid");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("unknown paper 'tabloid'"), std::string::npos) << r.out;
  std::filesystem::remove(f);
}

TEST(VelPrint, PrintsOnTheNamedPrinterWithItsStoredSettings) {
  ToolRun r = runVel("print " + (kSamples / "sample.svg").string() + " --printer Nobody");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no printer named 'Nobody'"), std::string::npos) << r.out;
  const auto models = knownPrinterModels();
  ASSERT_FALSE(models.empty());
  ASSERT_EQ(vel::printraster::installPrinter("Office", "FILE:", models.front()), "");
  // The name is given in lower case on purpose: lookup ignores case, and the summary shows the
  // name as installed.
  r = runVel("print " + (kSamples / "sample.svg").string() + " --printer office --paper letter --mono");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("on 'Office'"), std::string::npos) << r.out;
}

} // namespace
