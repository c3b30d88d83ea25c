#include "core/virtual_printer.h"

#include "base/settings_store.h"
#include "core/store_wrappers.h"
#include "platform/folders.h"
#include "platform/window.h"
#include "vp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using vptest::CoreFixture;
using vptest::FakeLibrary;

namespace {

// The buffer size goes along with the buffer, and the result is copied into a string, so EXPECT_EQ
// compares text and not pointers.
std::u16string key(const WCHAR* port, const WCHAR* model) {
  WCHAR out[200];
  vel::core::registryKey(port, model, out, 200);
  return out;
}

// Returns void because the ASSERT macros leave the function with a plain return. A failed
// assertion here therefore ends only this helper, and the calling test runs on.
void setCommonWord(const WCHAR* name, WORD value) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, static_cast<CISType>(0), u"");
  ASSERT_GE(err, 0);
  store.StoreWord(name, value);
}

// The error_code form of remove keeps a missing file from throwing, so this also works when no
// panel has ever run.
void clearPanelFile() {
  std::error_code ec;
  std::filesystem::remove(vel::platform::stateFolder() / "fake_panel.txt", ec);
}

// The status program writes its file from outside the test's own flow, so this polls for it: 500
// tries of 10 ms, about five seconds. If the file never appears the result is an empty string,
// which fails the caller's comparison instead of hanging.
std::string readPanelFile() {
  auto path = vel::platform::stateFolder() / "fake_panel.txt";
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

// One trailing colon is dropped from the port and both parts are upper-cased, so "lpt1" with "m"
// and "LPT1:" with "M" share the key "LPT1|M". A null model still leaves the separator, giving
// "FILE|".
TEST(PrinterRegistryKey, PortAndModelFormOneUpperCaseKey) {
  EXPECT_EQ(key(u"LPT1:", u"M"), u"LPT1|M");
  EXPECT_EQ(key(u"lpt1", u"m"), u"LPT1|M");
  EXPECT_EQ(key(u"\\\\srv\\q:", u"Rv 310"), u"\\\\SRV\\Q|RV 310");
  EXPECT_EQ(key(u"FILE:", nullptr), u"FILE|");
}

TEST_F(CoreFixture, RegistryHoldsTenPrintersAndFindsThemByEitherPortForm) {
  VirtualPrinter* first = nullptr;
  // Starts at -1 so that the 0 expected below proves the call wrote the tag.
  int32_t tag = -1;
  ASSERT_EQ(VPGetPointer(u"LPT1:", u"LPT1:", u"M", nullptr, &first, &tag), 0);
  EXPECT_EQ(tag, 0);
  VirtualPrinter* again = nullptr;
  ASSERT_EQ(VPGetPointer(u"lpt1", u"lpt1", u"m", nullptr, &again, &tag), 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(VPFindPointer(u"LPT1", u"M", &again), 0);
  EXPECT_EQ(VPDestroy(again), 0);  // the finder's reference
  EXPECT_EQ(VPFindPointer(u"LPT2:", u"M", &again), kVPErrNotRegistered);
  EXPECT_EQ(again, nullptr);

  std::vector<VirtualPrinter*> printers = {first};
  // The first printer already holds one slot, so the loop starts at 1 and fills the rest with
  // models M1 to M9, tagged 101 to 109. The tag lookup of M5 further down relies on this numbering
  // and expects 105.
  for (int i = 1; i < kRegistrySlots; ++i) {
    std::u16string model = u"M" + std::u16string(1, char16_t(u'0' + i));
    VirtualPrinter* vp = nullptr;
    ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", model.c_str(), nullptr, &vp, DWORD(100 + i)), 0);
    printers.push_back(vp);
  }
  // A non-null start value shows that a refused create clears the caller's pointer.
  VirtualPrinter* eleventh = reinterpret_cast<VirtualPrinter*>(1);
  EXPECT_EQ(VPCreate(u"LPT2:", u"LPT2:", u"X", nullptr, &eleventh, 0), kVPErrRegistry);
  EXPECT_EQ(eleventh, nullptr);
  ASSERT_EQ(VPGetPointer(u"LPT1:", u"LPT1:", u"M5", nullptr, &again, &tag), 0);
  EXPECT_EQ(tag, 105);

  for (VirtualPrinter* vp : printers) {
    EXPECT_EQ(VPDestroy(vp), 0);
  }
  // "M" was handed out twice: each VPGetPointer holds its own reference.
  EXPECT_EQ(VPFindPointer(u"LPT1:", u"M", &again), 0);
  // Two VPGetPointer calls less the one VPDestroy in the loop leave one reference, and this lookup
  // adds another. The two VPDestroy calls that follow bring the count to zero, and only then does
  // the lookup fail.
  EXPECT_EQ(again->References(), 2);  // and the finder's
  EXPECT_EQ(VPDestroy(again), 0);
  EXPECT_EQ(VPDestroy(first), 0);
  EXPECT_EQ(VPFindPointer(u"LPT1:", u"M", &again), kVPErrNotRegistered);
}

// A printer found by VPFindPointer is the finder's until it is given back:
// its owner's VPDestroy leaves it registered. Two threads find and use it
// while a third takes and drops owners' references.
TEST_F(CoreFixture, AFoundPrinterOutlivesItsOwnerUntilItIsGivenBack) {
  VirtualPrinter* owner = nullptr;
  int32_t tag = 0;
  ASSERT_EQ(VPGetPointer(u"LPT1:", u"LPT1:", u"M", nullptr, &owner, &tag), 0);
  VirtualPrinter* found = nullptr;
  ASSERT_EQ(VPFindPointer(u"LPT1:", u"M", &found), 0);
  EXPECT_EQ(VPDestroy(owner), 0);
  EXPECT_EQ(found->References(), 1);
  EXPECT_EQ(VPSetEncapsulatorOptions(found, 7), 0);
  EXPECT_EQ(VPDestroy(found), 0);
  EXPECT_EQ(VPFindPointer(u"LPT1:", u"M", &found), kVPErrNotRegistered);

  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  // Each round either registers the printer afresh or joins the one a finder still holds, so the
  // entry keeps appearing and vanishing under the other threads. Setting stop last is what lets
  // the finders leave their loops.
  std::thread owners([&] {
    for (int i = 0; i < 300; ++i) {
      VirtualPrinter* vp = nullptr;
      int32_t t = 0;
      if (VPGetPointer(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, &t) != 0 || VPDestroy(vp) != 0) {
        ++failures;
      }
    }
    stop = true;
  });
  auto finder = [&] {
    while (!stop) {
      VirtualPrinter* vp = nullptr;
      // Not finding the printer is no failure, since it is absent whenever all references are
      // back.
      if (VPFindPointer(u"LPT1:", u"M", &vp) == 0) {
        // VPDestroy has to come last: once the reference is returned, another thread's release may
        // delete the printer.
        if (vp->References() < 1 || VPSetEncapsulatorOptions(vp, 3) != 0 || VPDestroy(vp) != 0) {
          ++failures;
        }
      }
    }
  };
  std::thread a(finder);
  std::thread b(finder);
  owners.join();
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(VPFindPointer(u"LPT1:", u"M", &found), kVPErrNotRegistered);
}

// A busy query answers 900 for busy and 901 for not busy. It ignores case and the trailing colon
// but needs the whole port name, so "LPT" does not match "LPT1:".
TEST_F(CoreFixture, PortBusyCancelAndAlignWords) {
  EXPECT_EQ(IsVPPortBusy(nullptr), kVPErrNotRegistered);
  EXPECT_EQ(IsVPPortBusy(u"LPT1:"), 901);
  VirtualPrinter* vp = nullptr;
  ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
  struct Row {
    DWORD busy;
    const WCHAR* query;
    int32_t answer;
  };
  const Row rows[] = {{0, u"LPT1:", 901}, {1, u"LPT1:", 900}, {1, u"lpt1", 900},
                      {1, u"LPT", 901},   {1, u"LPT2:", 901}, {0, u"LPT1", 901}};
  for (const Row& row : rows) {
    SetPortBusyStatus(u"LPT1:", u"M", row.busy);
    EXPECT_EQ(IsVPPortBusy(row.query), row.answer);
  }
  EXPECT_EQ(SetVPPortBusy(u"LPT9:", u"M"), 0);  // absent: nothing to set

  // An absent printer gives -4 and the output is zeroed, which the starting 9 makes visible.
  DWORD value = 9;
  EXPECT_EQ(TvnGetCancelState(u"LPT9:", u"M", 0, &value), -4);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(TvnSetCancelState(u"LPT9:", u"M", 0, 1), -4);
  // The third argument picks one of separate cancel words: storing 7 in word 1 leaves word 0 at 0.
  EXPECT_EQ(TvnSetCancelState(u"LPT1:", u"M", 1, 7), 0);
  EXPECT_EQ(TvnGetCancelState(u"LPT1:", u"M", 0, &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(TvnGetCancelState(u"LPT1:", u"M", 1, &value), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(VPSetAlignState(u"lpt1", u"m", 3), 0);
  // Unlike the cancel query, the align query reports success for an absent printer and leaves the
  // output alone, so callers must preset it.
  value = 99;
  EXPECT_EQ(VPGetAlignState(u"LPT9:", u"M", &value), 0);
  EXPECT_EQ(value, 99u);
  EXPECT_EQ(VPGetAlignState(u"LPT1:", u"M", &value), 0);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(VPDestroy(vp), 0);
  // The first VPDestroy took vp by value, so vp is still non-null and the address 8 is passed. No
  // printer lives there, so the refusal must come from a registry lookup and not from reading
  // through the pointer.
  EXPECT_EQ(VPDestroy(vp == nullptr ? nullptr : reinterpret_cast<VirtualPrinter*>(8)), kVPErrRegistry);
}

// Four threads use models T0 to T3, which fit in the registry together, so no failure can be put
// down to a full table.
TEST_F(CoreFixture, RegistryIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 25; ++i) {
        std::u16string model = u"T" + std::u16string(1, char16_t(u'0' + t));
        VirtualPrinter* vp = nullptr;
        int32_t tag = 0;
        // Other threads' printers share the port, but both valid busy answers, 900 and 901, pass;
        // a value below 900 is an error code.
        if (VPGetPointer(u"LPT1:", u"LPT1:", model.c_str(), nullptr, &vp, &tag) != 0 ||
            IsVPPortBusy(u"LPT1:") < 900 || VPDestroy(vp) != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

// Covers two ways a create can fail: the library cannot be loaded, or it loads and its
// LoadEncapsulator returns an error. In both cases the caller gets a null pointer, and after the
// second the registry holds no entry.
TEST_F(CoreFixture, UnknownEncapsulatorTypeAndFailedLoadAreRefused) {
  vel::core::setNeighbourName(vel::core::Neighbour::Encapsulator, u"velcore_absent.DLL");
  VirtualPrinter* vp = nullptr;
  EXPECT_LT(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
  EXPECT_EQ(vp, nullptr);
  // The working name must be back before the next create, or the -1234 set below would never be
  // reached.
  vel::core::setNeighbourName(vel::core::Neighbour::Encapsulator, kFakeEncapName);
  encap.set("LoadEncapsulator", -1234);
  EXPECT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), -1234);
  EXPECT_EQ(vp, nullptr);
  EXPECT_EQ(encap.text(), "LoadEncapsulator\nDestroy\n");  // deleted through slot 0
  EXPECT_EQ(VPFindPointer(u"LPT1:", u"M", &vp), kVPErrNotRegistered);
}

TEST_F(CoreFixture, JobOpenAndCloseCodes) {
  VirtualPrinter* vp = nullptr;
  ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
  DeviceContext dc{};
  dc.JobState = &state;
  std::u16string name = u"Quarterly report";
  // Only the characters are copied; the terminator comes from the zero-initialised dc.
  std::copy(name.begin(), name.end(), dc.DocumentName);
  void* job = nullptr;
  void* const cookie = reinterpret_cast<void*>(uintptr_t(kJobCookie));

  EXPECT_EQ(VPCloseJob(vp, &dc, cookie), kVPErrNoJob);
  ASSERT_EQ(VPOpenJob(vp, &dc, &job), 0);
  EXPECT_EQ(job, cookie);
  // The open job's device state begins with the document name, and closing the job zeroes its
  // first character.
  EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(vp->DeviceState())), name);
  void* second = &dc;
  EXPECT_EQ(VPOpenJob(vp, &dc, &second), kVPErrJobOpen);
  EXPECT_EQ(second, nullptr);
  // A close with the wrong cookie is refused and leaves the job open, so the right cookie still
  // works afterwards.
  EXPECT_EQ(VPCloseJob(vp, &dc, reinterpret_cast<void*>(uintptr_t(54))), kVPErrWrongJob);
  EXPECT_EQ(vp->JobCookie(), kJobCookie);
  EXPECT_EQ(VPCloseJob(vp, &dc, job), 0);
  EXPECT_EQ(vp->JobCookie(), 0u);
  EXPECT_EQ(vp->DeviceState()[0], 0);
  // The exact order matters: Suppress comes before OpenJob and Enable after it. In the failed open
  // below, the aborting CloseJob(1) comes before Enable, so that close runs while still
  // suppressed.
  EXPECT_EQ(encap.text(), "LoadEncapsulator\nSuppress\nOpenJob\nEnable\nCloseJob(0)\n");
  // Job start and end reach the spooler as one write, so a short job's output is held back until
  // the close.
  ASSERT_EQ(vptest::FakeSpooler::writes.size(), 1u);
  EXPECT_EQ(vptest::FakeSpooler::writes[0], "JOB;END;");

  // A failing encapsulator open: the job is closed as aborted, nothing stays open.
  encap.reset();
  encap.set("OpenJob", -77);
  EXPECT_EQ(VPOpenJob(vp, &dc, &job), -77);
  EXPECT_EQ(job, nullptr);
  EXPECT_EQ(vp->JobCookie(), 0u);
  EXPECT_EQ(encap.text(), "Suppress\nOpenJob\nCloseJob(1)\nEnable\n");

  // AbortJob ends a job only in driver mode 1.
  encap.reset();
  ASSERT_EQ(VPOpenJob(vp, &dc, &job), 0);
  EXPECT_EQ(VPAbortJob(vp, &dc, 0, 0), 0);
  EXPECT_EQ(vp->JobCookie(), kJobCookie);
  EXPECT_EQ(VPAbortJob(vp, &dc, 0, 1), 0);
  EXPECT_EQ(vp->JobCookie(), 0u);
  EXPECT_NE(encap.text().find("CloseJob(1)"), std::string::npos);
  EXPECT_EQ(VPDestroy(vp), 0);
}

// StartDSM returns 0 even when it starts nothing, as for the FILE: port or a DSMEnable of 0. The
// return code cannot tell the cases apart, so the panel file is the evidence.
TEST_F(CoreFixture, StatusProgramStartsOnlyWhereItCanReport) {
  clearPanelFile();
  VirtualPrinter* vp = nullptr;
  ASSERT_EQ(VPCreate(u"FILE:", u"FILE:", u"M", nullptr, &vp, 0), 0);
  EXPECT_EQ(vp->StartDSM(u"FILE:", 1), 0);
  EXPECT_FALSE(std::filesystem::exists(vel::platform::stateFolder() / "fake_panel.txt"));

  CrossInstanceStore* store = nullptr;
  ASSERT_EQ(CISGetPtr(&store), 0);
  const WORD off = 0;
  EXPECT_EQ(VPDestroy(vp), 0);
  ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
  ASSERT_EQ(CISStoreBytes(store, u"LPT1:", u"M", u"2", u"DSMEnable", &off, 2), 0);
  EXPECT_EQ(vp->StartDSM(u"LPT1:", 1), 0);
  EXPECT_FALSE(std::filesystem::exists(vel::platform::stateFolder() / "fake_panel.txt"));

  const WORD on = 2;
  ASSERT_EQ(CISStoreBytes(store, u"LPT1:", u"M", u"2", u"DSMEnable", &on, 2), 0);
  CISFreePtr(store);
  // This form finds the printer by port and model instead of taking a pointer. The stored 2
  // enables the start.
  EXPECT_EQ(VPStartDSM(u"LPT1:", u"M"), 0);
  EXPECT_EQ(readPanelFile(), "LPT1:,16\nshow 1\n");
  EXPECT_EQ(VPDestroy(vp), 0);
}

TEST_F(CoreFixture, OpeningAJobAtAStatusLevelStartsTheStatusProgram) {
  clearPanelFile();
  encap.set("StatusLevel", 2);
  VirtualPrinter* vp = nullptr;
  ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
  DeviceContext dc{};
  dc.JobState = &state;
  // The quotes and spaces must arrive as part of one port argument: the panel file shows the whole
  // text before ",16".
  std::u16string port = u"LPT1: \"x\" y";  // cannot add arguments
  std::copy(port.begin(), port.end(), dc.Port);
  void* job = nullptr;
  ASSERT_EQ(VPOpenJob(vp, &dc, &job), 0);
  // A start caused by opening a job passes show value 7, where the direct start in the previous
  // test passes 1.
  EXPECT_EQ(readPanelFile(), "LPT1: \"x\" y,16\nshow 7\n");
  EXPECT_EQ(VPCloseJob(vp, &dc, job), 0);
  EXPECT_EQ(VPDestroy(vp), 0);
}

TEST_F(CoreFixture, TestHeaderHookIsCalledAgainAfterARetryAnswer) {
  FakeLibrary harness(kFakeHarnessName);
  harness.set("THDRImageHeader", -2400);
  // The -2400 answer is given once, so the next call to the hook gets the normal result.
  harness.set("THDRImageHeader.times", 1);
  setCommonWord(u"TestHeader", 1);
  VirtualPrinter* vp = nullptr;
  ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
  DeviceContext dc{};
  dc.JobState = &state;
  void* job = nullptr;
  ASSERT_EQ(VPOpenJob(vp, &dc, &job), 0);
  PUBLICPAGEDATA page{};
  page.PaperBits[0] = 1;
  page.Orientation = 1;
  ASSERT_EQ(VPStartPage(vp, &dc, &page, 1, 0, 0, 300, 300), 0);
  // The page's address merely serves as a non-null band pointer; no BITMAP_OBJ lies behind it.
  auto* band = reinterpret_cast<BITMAP_OBJ*>(&page);
  SHORT q = 0, r = 0;
  for (SHORT top : {0, 100, 200}) {
    ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, top, band, 300, 300, 0, 0, nullptr, 0, 0, &q, &r), 0);
  }
  // Three bands bring just two hook calls: one answered with the retry code and one that succeeds.
  // The second still says "first 1", and the retry value is back at 0 afterwards.
  EXPECT_EQ(harness.text(),
            "THDRImageHeader 300x300 row 15 draw 1 log 0 first 1\n"
            "THDRImageHeader 300x300 row 0 draw 1 log 0 first 1\n");
  EXPECT_EQ(vp->HeaderRetry(), 0u);
  int32_t saved = 0;
  DWORD value = 0;
  EXPECT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
  EXPECT_EQ(VPCloseJob(vp, &dc, job), 0);
  EXPECT_NE(encap.text().find("StartPage 1\nSetupPage 300x300\nSetPagePosition 0\nSetPagePosition 0\n"
                              "SetPagePosition 0\nFinishPage\nEndPage\n"),
            std::string::npos);
  EXPECT_EQ(VPDestroy(vp), 0);
}

TEST_F(CoreFixture, FindStateTrapsAndPrinterControl) {
  VirtualPrinter* vp = nullptr;
  ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
  _devstate state1{};
  // With no job open the device state pointer is null. Once a job is open it points at the
  // printer's own state, not at a copy.
  ASSERT_EQ(VPFindState(u"LPT1:", u"M", &state1, 0, 2), 0);
  EXPECT_EQ(state1.deviceState, nullptr);
  DeviceContext dc{};
  dc.JobState = &state;
  void* job = nullptr;
  ASSERT_EQ(VPOpenJob(vp, &dc, &job), 0);
  _devstate state2{};
  ASSERT_EQ(vp->FindState(&state2, 0, 7), 0);
  EXPECT_EQ(state2.deviceState, vp->DeviceState());
  EXPECT_EQ(state2.record[_devstate::kJobOpen], 1);
  DWORD cancel = 0;
  ASSERT_EQ(TvnGetCancelState(u"LPT1:", u"M", 1, &cancel), 0);
  // Opening the job set cancel word 1 to 1; the test never stores it.
  EXPECT_EQ(cancel, 1u);

  EXPECT_EQ(vp->EnableTraps(0x1234, UM_DSM_TRAP), 0);
  // Enabled traps hold a reference of their own: the count is 1 while they are on and 0 once
  // message 0 turns them off. VPCreate itself counts none, unlike VPGetPointer.
  EXPECT_EQ(vp->References(), 1);
  EXPECT_EQ(vp->EnableTraps(0x1234, 0), 0);
  EXPECT_EQ(vp->References(), 0);
  EXPECT_EQ(vp->ControlPrinter(109, 0), 0);
  EXPECT_EQ(VPSetEncapsulatorOptions(vp, 256), kVPErrOptions);
  EXPECT_EQ(VPSetEncapsulatorOptions(vp, 7), 0);
  EXPECT_EQ(vp->Encapsulator()->Options(), 7u);
  EXPECT_EQ(VPCloseJob(vp, &dc, job), 0);
  std::string log = encap.text();
  EXPECT_NE(log.find("FindState 2\n"), std::string::npos);
  EXPECT_NE(log.find("FindState 7 job\n"), std::string::npos);
  EXPECT_NE(log.find("EnableTraps 54 1030\nDisableTraps 54\nControlPrinter 109\n"), std::string::npos);
  EXPECT_EQ(VPDestroy(vp), 0);
}

namespace {
struct RasterCall {
  int32_t height;
  int32_t count;
};
// Global because the printer's code creates the renderer through the factory, so the test has no
// instance to ask.
std::vector<RasterCall> g_rasterCalls;

class RecordingRenderer final : public VPRenderer {
public:
  int32_t ReceiveRaster(VPDataEncapsulator*, BYTE* const[4], WORD, int32_t height,
                        int32_t count) override {
    g_rasterCalls.push_back({height, count});
    return 0;
  }
};
} // namespace

TEST_F(CoreFixture, RasterRowsAreCutAtTheLastPrintableRow) {
  g_rasterCalls.clear();
  // The factory setting outlives the printer, so the test puts makeFrameRenderer back before it
  // ends; otherwise later jobs would get the recording renderer.
  vel::core::setRendererFactory([](VirtualPrinter*, DeviceContext*, int32_t* rc) -> VPRenderer* {
    *rc = 0;
    return new RecordingRenderer;
  });
  VirtualPrinter* vp = nullptr;
  ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
  DeviceContext dc{};
  dc.JobState = &state;
  PUBLICPAGEDATA page{};
  page.Format3.length = 1000;
  page.Format3.minTop = 10;
  page.Format3.minBottom = 20;  // the last printable row is 968
  // The row limit comes from this page, so the context must point at it before any raster arrives.
  dc.CurrentPageData = &page;
  void* job = nullptr;
  ASSERT_EQ(VPOpenJob(vp, &dc, &job), 0);
  BYTE row[4] = {};
  // Positions count 12 units a row, so this band starts at row 960 with 20 source rows for a
  // height of 40. Rows 960 to 968 are 9 rows, and the height shrinks in step: 40 * 9 / 20 = 18.
  // The next band starts at row 1000, past the limit, so it succeeds without reaching the
  // renderer.
  EXPECT_EQ(VPReceiveRaster(vp, &dc, 12 * 960, 40, row, row, row, row, 4, 40, 0, 20), 0);
  EXPECT_EQ(VPReceiveRaster(vp, &dc, 12 * 1000, 40, row, row, row, row, 4, 40, 0, 20), 0);
  ASSERT_EQ(g_rasterCalls.size(), 1u);
  EXPECT_EQ(g_rasterCalls[0].height, 18);
  EXPECT_EQ(g_rasterCalls[0].count, 9);
  // Vertical moves count 4 units a row: 3840 is 960 rows and 80 is 20 rows.
  EXPECT_NE(encap.text().find("MoveVertical 3840\nSetPagePosition 0\nMoveVertical 80\n"),
            std::string::npos);
  EXPECT_EQ(VPCloseJob(vp, &dc, job), 0);
  vel::core::setRendererFactory(vel::core::makeFrameRenderer);
  EXPECT_EQ(VPDestroy(vp), 0);
}

namespace {
LRESULT CALLBACK quietWindowProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(w, m, wp, lp);
}
} // namespace

// The encapsulator double as the core's tests lean on it. Guards its faults:
// ReceiveRaw cut the length to 16 bits (70,000 bytes gave 4,464), and
// EnableTraps left the status window out of the event list.
TEST_F(CoreFixture, TheEncapsulatorDoubleActsAsTheRealOneDoes) {
  VirtualPrinter* vp = nullptr;
  ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
  DeviceContext dc{};
  dc.JobState = &state;
  void* job = nullptr;
  ASSERT_EQ(VPOpenJob(vp, &dc, &job), 0);
  std::vector<BYTE> raw(70000);
  for (size_t i = 0; i < raw.size(); ++i) {
    // The pattern includes zero bytes, so the data must be compared by length and not as C
    // strings.
    raw[i] = static_cast<BYTE>(i * 7);
  }
  ASSERT_EQ(VPReceiveRaw(vp, &dc, raw.data(), DWORD(raw.size())), 0);
  ASSERT_EQ(VPCloseJob(vp, &dc, job), 0);
  std::string all;
  // Joined first, because the check concerns the byte stream and not how it was split into writes.
  for (const auto& w : vptest::FakeSpooler::writes) {
    all += w;
  }
  // Comparing inside EXPECT_TRUE makes a failure print only the size, not 70,000 raw bytes.
  EXPECT_TRUE(all == "JOB;" + std::string(raw.begin(), raw.end()) + "END;") << all.size();

  // A page slot's result set by the test reaches the caller.
  ASSERT_EQ(VPOpenJob(vp, &dc, &job), 0);
  PUBLICPAGEDATA page{};
  page.PaperBits[0] = 1;
  page.Orientation = 1;
  encap.set("StartPage", -1234);
  EXPECT_EQ(VPStartPage(vp, &dc, &page, 1, 0, 0, 300, 300), -1234);
  // Set results persist until changed, so the page slot is returned to success here.
  encap.set("StartPage", 0);

  // The status window hears of a printer event once traps are on.
  WNDCLASSW wc{};
  wc.lpfnWndProc = quietWindowProc;
  wc.lpszClassName = u"EncapsulatorDoubleWindow";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, u"EncapsulatorDoubleWindow", u"", 0, 0, 0, 0, 0, 0, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, 0u);
  ASSERT_EQ(vp->EnableTraps(static_cast<DWORD>(window), UM_DSM_TRAP), 0);
  // The data is too large to be held until the close, so the write fails within VPReceiveRaw and
  // the event is raised there.
  vptest::FakeSpooler::failWith = ERROR_ACCESS_DENIED;
  EXPECT_EQ(VPReceiveRaw(vp, &dc, raw.data(), DWORD(raw.size())), kPathErrWrite);  // event 30
  vptest::FakeSpooler::failWith = 0;
  MSG msg{};
  // PeekMessageW does not wait, so a missing event fails the check instead of blocking. The filter
  // on UM_DSM_TRAP keeps other window messages out.
  EXPECT_TRUE(PeekMessageW(&msg, window, UM_DSM_TRAP, UM_DSM_TRAP, PM_REMOVE));
  EXPECT_EQ(msg.wParam, kEventNotifyWParam);
  // Traps go off while the window still exists, which also drops the reference they hold before
  // VPDestroy.
  EXPECT_EQ(vp->EnableTraps(static_cast<DWORD>(window), 0), 0);
  EXPECT_EQ(VPAbortJob(vp, &dc, 0, 1), 0);
  DestroyWindow(window);
  EXPECT_EQ(VPDestroy(vp), 0);
}
