// A printing process killed at several points of a hosted job (before its
// first page, in the middle of a page's record pass while the page spool
// file is open, between pages, near its end): the next job on the same
// printer prints a whole stream, and no page spool folder is left behind.
#include "child_process_test_util.h"
#include "hosted_printer_test_util.h"
#include "engine/engine.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/spooler.h"
#include "platform/win_error.h"
#include "pcl_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

VEL_EXPORT BOOL DrvEnableDriver(ULONG engineVersion, ULONG size, DRVENABLEDATA* data);

namespace {

namespace fs = std::filesystem;
using namespace vel::engine;
using vel::platform::UserModeJob;
using vel::platform::testing::Child;
using vel::platform::testing::Pipe;

constexpr const char16_t* kPrinter = u"Killed";
constexpr const char* kPort = "killed.prn";

// The engine's channel into the hosted job; it can stop the process before
// a chosen write (0: never) and tell the test it got there.
class PausingChannel : public JobChannel {
public:
  PausingChannel(UserModeJob* job, size_t pauseAt, const Pipe* told) : m_job(job), m_pauseAt(pauseAt), m_told(told) {}
  BOOL write(const BYTE* data, DWORD bytes, DWORD* written) override {
    if (++writes == m_pauseAt) {
      m_told->send('p');
      for (;;) {
        ::pause(); // killed here
      }
    }
    return m_job->write(data, bytes, written);
  }
  bool printerData(std::u16string_view, std::vector<BYTE>&) override { return false; }
  size_t writes = 0;

private:
  UserModeJob* m_job;
  size_t m_pauseAt;
  const Pipe* m_told;
};

// A page of a line, a filled square and a photograph.
Page page(LONG offset) {
  Page p;
  auto clip = Clip::region({{0, 0, 600, 600}});
  p.push_back(LineToCall{clip, Brush::solid(0x0000FF), 10 + offset, 10, 500, 400, RECTL{0, 0, 600, 600}, 0x0D0D});
  auto square = std::make_shared<Path>();
  square->moveTo({fixOf(40), fixOf(40)});
  square->lineTo({fixOf(200), fixOf(40)});
  square->lineTo({fixOf(200), fixOf(200)});
  square->closeFigure();
  p.push_back(FillPathCall{square, clip, Brush::solid(0x000000), std::nullopt, 0x0D0D, FP_WINDINGMODE});
  auto bits = Surface::make(32, 32, BMF_24BPP);
  for (size_t i = 0; i < bits->bits().size(); ++i) {
    bits->bits()[i] = static_cast<BYTE>(i * 7 + offset);
  }
  BitBltCall blt;
  blt.source = bits;
  blt.xlate = Xlate::rgb();
  blt.target = RECTL{300, 300, 332, 332};
  blt.sourcePoint = POINTL{0, 0};
  p.push_back(blt);
  return p;
}

// Runs a two-page job; pauses before write pauseAt (then never returns).
// The writes the job took, 0 when it failed.
size_t runJob(size_t pauseAt = 0, const Pipe* told = nullptr) {
  auto job = UserModeJob::start(kPrinter, u"killed");
  if (!job) {
    return 0;
  }
  PausingChannel channel(job.get(), pauseAt, told);
  PrinterDevice::Options o;
  o.deviceName = kPrinter;
  auto device = PrinterDevice::open(&DrvEnableDriver, &channel, o);
  if (!device || !device->startDoc(u"killed", job->jobId())) {
    return 0;
  }
  bool ok = true;
  for (int p = 0; p < 2 && ok; ++p) {
    ok = job->startPage() && device->playPage(page(p)) && job->endPage();
  }
  ok = device->endDoc() && ok;
  device.reset();
  ok = job->driverError() == 0 && job->end() && ok;
  return ok ? channel.writes : 0;
}

// The page spool folders of jobs in the temporary folder.
std::vector<fs::path> spoolFolders() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(vel::platform::tempFolder(), ec)) {
    if (e.path().filename().string().rfind("qmjob-", 0) == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

std::vector<uint8_t> port() {
  std::ifstream in(vel::platform::stateFolder() / "ports" / kPort, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int jobEnds(const std::vector<uint8_t>& stream) {
  const vel::pcl::ParsedStream parsed = vel::pcl::parsePcl(stream);
  EXPECT_EQ(parsed.error, "");
  const auto lines = vel::pcl::listCommands(parsed);
  return static_cast<int>(std::count(lines.begin(), lines.end(), "E%-12345X"));
}

TEST(KilledJob, TheNextJobPrintsAndNoSpoolFileIsLeft) {
  vel::testing::installHostedPrinter(kPrinter, u"killed.prn");
  const size_t writes = runJob();
  ASSERT_GT(writes, 8u) << "a whole job, counted";
  const std::vector<uint8_t> whole = port();
  ASSERT_EQ(jobEnds(whole), 2) << "one job opened and closed";
  const vel::pcl::DecodedJob decoded = vel::pcl::decodeJob(whole);
  ASSERT_EQ(decoded.pages.size(), 2u);
  for (const vel::pcl::RasterPage& p : decoded.pages) {
    EXPECT_GT(p.compressedBytes, 0) << "the drawings reach the raster";
  }
  EXPECT_TRUE(spoolFolders().empty()) << "a finished job removes its folder";

  bool killedMidPage = false;
  for (size_t at : {size_t{2}, writes / 4, writes / 2, 3 * writes / 4, writes - 1}) {
    SCOPED_TRACE(at);
    Pipe told;
    Child child([&] { return runJob(at, &told) != 0 ? 0 : 1; });
    ASSERT_EQ(told.receive(), 'p');
    killedMidPage = killedMidPage || !spoolFolders().empty();
    child.kill();
    EXPECT_EQ(child.wait(), -SIGKILL);

    fs::remove(vel::platform::stateFolder() / "ports" / kPort);
    EXPECT_EQ(runJob(), writes) << "the next job prints";
    const std::vector<uint8_t> next = port();
    EXPECT_EQ(jobEnds(next), 2);
    EXPECT_EQ(next, whole) << "the same job prints the same stream";
    EXPECT_TRUE(spoolFolders().empty()) << "nothing of the killed job is left";
  }
  EXPECT_TRUE(killedMidPage) << "at least one kill found a page spool file open";
}

} // namespace
