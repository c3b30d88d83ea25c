// The stand-in spooler hosting both halves of a job: velkgraph in the
// graphics engine writes the job's packet blocks, the spooler hands each
// write to velspool's DrvSplWritePrinter. A job whose spooler side fails is
// aborted with nothing of it at the port; two jobs on two printers from two
// processes both complete.
#include "child_process_test_util.h"
#include "engine/engine.h"
#include "platform/folders.h"
#include "platform/gdi.h"
#include "platform/module.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "platform/win_error.h"
#include "pcl_view.h"
#include "hosted_printer_test_util.h"
#include "printer_settings/ntdevmode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <sys/stat.h>

VEL_EXPORT BOOL DrvEnableDriver(ULONG engineVersion, ULONG size, DRVENABLEDATA* data);

namespace {

namespace fs = std::filesystem;
using namespace vel::engine;
using vel::platform::UserModeJob;

// The engine's job channel of a hosted job.
class HostedChannel : public JobChannel {
public:
  explicit HostedChannel(UserModeJob* job) : m_job(job) {}
  BOOL write(const BYTE* data, DWORD bytes, DWORD* written) override {
    ++writes;
    return m_job->write(data, bytes, written);
  }
  bool printerData(std::u16string_view, std::vector<BYTE>&) override { return false; }
  size_t writes = 0;

private:
  UserModeJob* m_job;
};

void installPrinter(const char16_t* name, const char16_t* port) { vel::testing::installHostedPrinter(name, port); }

std::shared_ptr<Path> square(LONG x) {
  auto p = std::make_shared<Path>();
  p->moveTo({fixOf(x), fixOf(10)});
  p->lineTo({fixOf(x + 40), fixOf(10)});
  p->lineTo({fixOf(x + 40), fixOf(50)});
  p->closeFigure();
  return p;
}

// A page of lines, fills, a bitmap and a pattern brush.
Page samplePage(LONG offset) {
  Page page;
  auto clip = Clip::region({{0, 0, 300, 300}, {300, 0, 600, 300}});
  page.push_back(LineToCall{clip, Brush::solid(0x0000FF), 10 + offset, 10, 500, 200, RECTL{0, 0, 600, 300}, 0x0D0D});
  page.push_back(FillPathCall{square(20 + offset), clip, Brush::solid(0x00FF00), std::nullopt, 0x0D0D, FP_WINDINGMODE});
  auto bits = Surface::make(64, 32, BMF_24BPP);
  for (size_t i = 0; i < bits->bits().size(); ++i) {
    bits->bits()[i] = static_cast<BYTE>(i + offset);
  }
  BitBltCall blt;
  blt.source = bits;
  blt.xlate = Xlate::rgb();
  blt.target = RECTL{100, 100, 164, 132};
  blt.sourcePoint = POINTL{0, 0};
  page.push_back(blt);
  page.push_back(PaintCall{clip, Brush::hatch(HS_CROSS, 0x0000FF, 0xFFFFFF), std::nullopt, 0x0D0D});
  return page;
}

// Runs a job of `pages` pages on the printer through both halves; true when
// it completed.
bool runJob(const char16_t* printer, int pages, LONG offset, size_t* writes = nullptr) {
  auto job = UserModeJob::start(printer, u"sample");
  if (!job) {
    ADD_FAILURE() << "job not started: " << GetLastError();
    return false;
  }
  HostedChannel channel(job.get());
  PrinterDevice::Options o;
  o.deviceName = printer;
  auto device = PrinterDevice::open(&DrvEnableDriver, &channel, o);
  if (!device || !device->startDoc(u"sample", job->jobId())) {
    ADD_FAILURE() << "the graphics driver did not start";
    return false;
  }
  bool ok = true;
  for (int p = 0; p < pages && ok; ++p) {
    ok = job->startPage() && device->playPage(samplePage(offset + p)) && job->endPage();
  }
  ok = device->endDoc() && ok;
  device.reset();
  if (writes) {
    *writes = channel.writes;
  }
  EXPECT_EQ(job->driverError(), 0);
  return job->end() && ok;
}

TEST(UserModeJob, BothHalvesOfAJobRunThroughTheSpooler) {
  installPrinter(u"Hosted", u"hosted.prn");
  size_t writes = 0;
  EXPECT_TRUE(runJob(u"Hosted", 2, 0, &writes));
  EXPECT_GT(writes, 10u) << "every call of both passes of both pages";
}

std::vector<uint8_t> portFile(const char* name) {
  std::ifstream in(vel::platform::stateFolder() / "ports" / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// What the core writes to the job's printer handle reaches the port as one
// whole printer stream: the job opened and closed by the document.
TEST(UserModeJob, AHostedJobReachesThePortAsAPrinterStream) {
  installPrinter(u"Stream", u"stream.prn");
  ASSERT_TRUE(runJob(u"Stream", 2, 0));
  const std::vector<uint8_t> stream = portFile("stream.prn");
  ASSERT_FALSE(stream.empty());
  const vel::pcl::ParsedStream parsed = vel::pcl::parsePcl(stream);
  EXPECT_EQ(parsed.error, "");
  const auto lines = vel::pcl::listCommands(parsed);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "E%-12345X"), 2) << "the job opened and closed once";
  EXPECT_EQ(lines.back(), "E%-12345X") << "the stream ends with the job's end";
  // Both pages, each with its drawing.
  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(stream);
  EXPECT_TRUE(job.errors.empty());
  ASSERT_EQ(job.pages.size(), 2u);
  for (const vel::pcl::RasterPage& page : job.pages) {
    const vel::pcl::InspectImage image = vel::pcl::compositeImage(page);
    EXPECT_GT(vel::pcl::meanDarkness(image, 0, 0, image.width, image.height), 0.0);
  }
}

// An application drawing on a printer device context: the engine's job
// channel is the printer's hosted job, so its pages run through the
// spooler side and the stream reaches the port; a document given up with
// AbortDoc leaves nothing there. Both show in the printer's queue.
TEST(UserModeJob, APrinterDeviceContextDrivesTheHostedJob) {
  installPrinter(u"Drawn", u"drawn.prn");
  NTDEVMODE devmode;
  SetDefaultDevMode(&devmode, u"Drawn", 0, DevModeBuilder::UserMode);
  auto draw = [&](const char16_t* document, bool abort) {
    HDC dc = CreateDCW(u"WINSPOOL", u"Drawn", nullptr, &devmode.dmPublic);
    ASSERT_NE(dc, nullptr);
    DOCINFOW doc{sizeof(DOCINFOW), document, nullptr, nullptr, 0};
    ASSERT_GT(StartDocW(dc, &doc), 0);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    for (int page = 0; page < 2; ++page) {
      ASSERT_GT(StartPage(dc), 0);
      SelectObject(dc, red);
      Rectangle(dc, 100, 100 + 50 * page, 400, 300);
      MoveToEx(dc, 0, 0, nullptr);
      LineTo(dc, 600, 600);
      ASSERT_GT(EndPage(dc), 0);
    }
    if (abort) {
      EXPECT_GT(AbortDoc(dc), 0);
    } else {
      EXPECT_GT(EndDoc(dc), 0);
    }
    DeleteObject(red);
    DeleteDC(dc);
  };
  draw(u"given up", true);
  EXPECT_FALSE(fs::exists(vel::platform::stateFolder() / "ports" / "drawn.prn"));
  draw(u"drawn", false);
  const std::vector<uint8_t> stream = portFile("drawn.prn");
  const vel::pcl::ParsedStream parsed = vel::pcl::parsePcl(stream);
  EXPECT_EQ(parsed.error, "");
  const auto lines = vel::pcl::listCommands(parsed);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "E%-12345X"), 2) << "one whole job";
  EXPECT_EQ(vel::pcl::decodeJob(stream).pages.size(), 2u);
  const auto queue = vel::platform::printerQueue(u"Drawn");
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].document, "given up");
  EXPECT_EQ(queue[0].status, "aborted");
  EXPECT_EQ(queue[1].document, "drawn");
  EXPECT_EQ(queue[1].status, "printed");
  EXPECT_EQ(queue[1].bytes, stream.size());
}

TEST(UserModeJob, PrinterWithoutAUserModeDriverStartsNoJob) {
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = const_cast<LPWSTR>(u"Plain");
  pi.pPortName = const_cast<LPWSTR>(u"plain.prn");
  pi.pDriverName = const_cast<LPWSTR>(u"velkgraph");
  HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
  ASSERT_NE(h, nullptr);
  ClosePrinter(h);
  EXPECT_EQ(UserModeJob::start(u"Plain", u"doc"), nullptr);
}

// Reads a FIFO port from its other end until the writer closes it.
class FifoReader {
public:
  explicit FifoReader(const fs::path& fifo) : m_thread([this, fifo] {
    std::ifstream in(fifo, std::ios::binary);
    m_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }) {}
  std::string bytes() {
    m_thread.join();
    return m_bytes;
  }

private:
  std::string m_bytes;
  std::thread m_thread;
};

// A job whose spooler side fails after its document and a page have been
// written to the printer handle is aborted: the port gets nothing of it
// (a file port no file, a port written in place - here a FIFO - no byte),
// the printer's queue shows it failed, and the next job prints.
TEST(UserModeJob, FailedSpoolerSideAbortsTheJobAndLeavesNothingAtThePort) {
  const fs::path ports = vel::platform::stateFolder() / "ports";
  fs::create_directories(ports);
  ASSERT_EQ(::mkfifo((ports / "failing.fifo").c_str(), 0600), 0);
  struct Case {
    const char16_t* printer;
    const char16_t* port;
    bool fifo;
  } cases[] = {{u"Failing", u"failing.prn", false}, {u"FailingFifo", u"failing.fifo", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(vel::platform::narrowUtf8(c.port));
    installPrinter(c.printer, c.port);
    const fs::path port = ports / vel::platform::narrowUtf8(c.port);
    std::optional<FifoReader> reader;
    if (c.fifo) {
      reader.emplace(port);
    }
    auto job = UserModeJob::start(c.printer, u"doc");
    ASSERT_TRUE(job);
    HostedChannel channel(job.get());
    PrinterDevice::Options o;
    o.deviceName = c.printer;
    auto device = PrinterDevice::open(&DrvEnableDriver, &channel, o);
    ASSERT_TRUE(device && device->startDoc(u"doc", job->jobId()));
    ASSERT_TRUE(job->startPage() && device->playPage(samplePage(0)) && job->endPage());
    DWORD n = 0;
    ASSERT_TRUE(WritePrinter(job->printer(), const_cast<char*>("half a page"), 11, &n));
    const DWORD unknown = 0x80800000u; // a block no driver knows
    EXPECT_FALSE(job->write(&unknown, 4, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_LT(job->driverError(), 0);
    device.reset();
    EXPECT_FALSE(job->end());
    EXPECT_NE(vel::platform::lastJobProblem(job->printer()).find("spooler side failed"), std::string::npos);
    if (c.fifo) {
      EXPECT_EQ(reader->bytes(), "") << "not one byte of the failed job";
    } else {
      EXPECT_FALSE(fs::exists(port));
    }
    const auto failed = vel::platform::printerQueue(c.printer);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].status, "failed");
    EXPECT_EQ(failed[0].document, "doc");
    EXPECT_NE(failed[0].problem.find("spooler side failed the job (error "), std::string::npos) << failed[0].problem;
    job.reset();

    // The next job of the printer runs and its whole stream arrives.
    if (c.fifo) {
      reader.emplace(port);
    }
    EXPECT_TRUE(runJob(c.printer, 1, 0));
    const std::string next = c.fifo ? reader->bytes() : std::string();
    const std::vector<uint8_t> stream = c.fifo ? std::vector<uint8_t>(next.begin(), next.end()) : portFile(vel::platform::narrowUtf8(c.port).c_str());
    EXPECT_EQ(vel::pcl::parsePcl(stream).error, "");
    EXPECT_FALSE(stream.empty());
    const auto queue = vel::platform::printerQueue(c.printer);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].status, "failed");
    EXPECT_EQ(queue[1].status, "printed");
    EXPECT_EQ(queue[1].bytes, stream.size());
  }
}

// Two processes, each with a job on its own printer, writing at the same
// time under the one "WritePrinter" mutex.
TEST(UserModeJob, TwoJobsOnTwoPrintersFromTwoProcesses) {
  installPrinter(u"First", u"first.prn");
  installPrinter(u"Second", u"second.prn");
  vel::platform::testing::Pipe go;
  auto child = [&](const char16_t* printer, LONG offset) {
    return vel::platform::testing::Child([&, printer, offset] {
      go.receive();
      return runJob(printer, 3, offset) ? 0 : 1;
    });
  };
  auto a = child(u"First", 0);
  auto b = child(u"Second", 1000);
  go.send('g');
  go.send('g');
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
}

} // namespace

namespace {

// The driver's writes to its printer handle reach the port after the
// driver returned from DrvSplWritePrinter, so its "WritePrinter" lock is
// never held while the port is written.
TEST(UserModeJob, PortBytesAreWrittenOutsideTheDriversLock) {
  PRINTER_INFO_2W pi{};
  pi.pPrinterName = const_cast<LPWSTR>(u"Held");
  pi.pPortName = const_cast<LPWSTR>(u"held.prn");
  pi.pDriverName = const_cast<LPWSTR>(u"velkgraph");
  HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&pi));
  ASSERT_NE(h, nullptr);
  const std::u16string driver = u"velfakeum.DLL";
  ASSERT_EQ(SetPrinterDataW(h, u"SPLUserModePrinterDriver", REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                            static_cast<DWORD>(2 * (driver.size() + 1))),
            static_cast<DWORD>(ERROR_SUCCESS));
  ClosePrinter(h);
  auto job = UserModeJob::start(u"Held", u"doc");
  ASSERT_TRUE(job);
  HMODULE fake = LoadLibraryW(u"velfakeum.DLL");
  auto seen = reinterpret_cast<uint64_t (*)()>(GetProcAddress(fake, "FakePortBytesSeen"));
  ASSERT_NE(seen, nullptr);
  std::string data(5000, 'x');
  DWORD n = 0;
  ASSERT_TRUE(job->write(data.data(), static_cast<DWORD>(data.size()), &n));
  EXPECT_EQ(seen(), 0u) << "nothing reached the port while the driver held its lock";
  ASSERT_TRUE(job->write(data.data(), 100, &n));
  EXPECT_EQ(seen(), 5000u) << "the first write's bytes went out after its call";
  EXPECT_TRUE(job->end());
  std::ifstream out(vel::platform::stateFolder() / "ports" / "held.prn", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}).size(), 5100u);
  FreeLibrary(fake);
}

} // namespace
