// The encapsulator's job and status side: notices to the status dialog,
// page events and FindState, the pen checks, the colour-upgrade check and
// resource downloads, on the model's capabilities with a recording spooler.
#include "pcl/pcl_encapsulator.h"

#include "recording_spooler.h"

#include "base/os_services.h"
#include "base/settings_store.h"
#include "core/status_window.h"
#include "core/store_wrappers.h"
#include "pcl_view.h"
#include "platform/clock.h"
#include "platform/resources.h"
#include "platform/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vel::pcl {
namespace {

constexpr const WCHAR* kLocal = u"LPT1:";
constexpr const WCHAR* kNetwork = u"\\\\SERVER\\RV";
constexpr const WCHAR* kModel = u"RV";

// A reference to the recorder's own buffer, so g_written.clear() discards what was recorded so far
// and later writes show up here without another call.
std::string& g_written = recordedPathBytes();

// memcpy reads the field at any byte offset of the raw record without an alignment requirement.
DWORD get32(const _devstate& state, size_t at) {
  DWORD value = 0;
  std::memcpy(&value, state.record + at, sizeof value);
  return value;
}

// The ASSERT macros return from this helper only: a failed store marks the test as failed, but the
// calling test runs on.
void setPenQueries(WORD value) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, static_cast<CISType>(0), u"");
  ASSERT_EQ(err, 0);
  ASSERT_EQ(store.StoreWord(u"PenQuery", value), 0);
}

LRESULT quietProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The class name is what isStatusDialog compares, so the caller decides here whether the window
// passes as a status dialog or as a foreign one.
HWND makeWindow(const WCHAR* className) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = quietProc;
  wc.lpszClassName = className;
  RegisterClassW(&wc);  // once per class; a second registration fails harmlessly
  return CreateWindowExW(0, className, u"", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
}

// Records the window id where the status program keeps it for (model, port).
void recordStatusWindow(const WCHAR* port, HWND window, const WCHAR* model = kModel) {
  // Section, file and StatusHandlesKey are the ones FindToolboxWindow uses, so the id stored here
  // is the one the encapsulator finds for the same model and port.
  CISErr err = 0;
  CrossInstanceStore store(&err, kStatusHandlesSection, CISTypeFile, kStatusHandlesFile);
  ASSERT_EQ(err, 0);
  const std::u16string key = StatusHandlesKey(model, port);
  DWORD id = window;
  ASSERT_EQ(store.StoreDWord(key.c_str(), id), 0);
}

// Messages waiting in this thread's queue, as (message, wParam).
std::vector<std::pair<UINT, WPARAM>> drainMessages() {
  // Window 0 in PeekMessageW takes the messages of every window of this thread. They are removed
  // but not dispatched, so a call whose result is dropped simply empties the queue.
  std::vector<std::pair<UINT, WPARAM>> out;
  MSG msg{};
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE))
    out.emplace_back(msg.message, msg.wParam);
  return out;
}

// Fixture that holds one encapsulator with its capabilities on a chosen port. Printer output goes
// to the recording spooler, the binder gives preset answers, and notices are read from the
// thread's message queue. A test calls load first, since the other helpers use the encapsulator
// and port it sets.
class JobStatusTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_written.clear();
    vel::core::setDataPathSpooler(recordingSpooler());
    drainMessages();
  }
  // The encapsulator is deleted first, while the spooler and the binder answers it worked with are
  // still installed.
  void TearDown() override {
    unload();
    vel::core::setBinderTestAnswers({});
    vel::core::setDataPathSpooler(nullptr);
    drainMessages();
  }

  // The encapsulator keeps a pointer to the capabilities, so it is deleted before them. Both
  // pointers are cleared because load and TearDown each call this, and deleting null does nothing.
  void unload() {
    delete m_encapsulator;
    delete m_capabilities;
    m_encapsulator = nullptr;
    m_capabilities = nullptr;
  }
  // A fresh encapsulator on the port, its binder answering level and pen.
  void load(const WCHAR* port, int32_t level, WORD pen = 23, const WCHAR* printer = kModel) {
    // Tests call load once per table row, so the pair from the row before is released first. The
    // binder answers are installed before the encapsulator is created.
    unload();
    vel::core::BinderTestAnswers answers;
    answers.active = true;
    answers.level = level;
    answers.pen = pen;
    vel::core::setBinderTestAnswers(answers);
    int32_t rc = 0;
    m_capabilities = new VPCapabilities(port, kModel, u"velrv310.qmc", &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(LoadEncapsulator(&m_encapsulator, m_capabilities, port, printer), 0);
    m_port = port;
  }
  int32_t openJob() { return m_encapsulator->OpenJob(nullptr, 0, u"", kModel, 0, m_port, 0); }
  int32_t startPage(DeviceContext* dc = nullptr, WORD pens = 20) {
    // The page is rebuilt on every call, so fields a test set on m_page are lost. StartPage
    // expects pen 20 when Pens is 20 and pen 21 for any other value.
    m_page = PUBLICPAGEDATA{};
    m_page.PaperSize = 1;
    m_page.Orientation = 1;
    m_page.Pens = pens;
    // No colour dyes in the (empty) print mode: the rows run at the black pair.
    m_page.Resolution1[0] = m_page.Resolution1[1] = 300;
    return m_encapsulator->StartPage(&m_page, 0, dc);
  }
  // The head event as FindState reports it (query 11 reads it).
  EVENT_TYPE readEvent() {
    // Query 11 reads the head event even when notification is suppressed, unlike query 2. Reading
    // has effects: a page done that is reported also takes one off the pending pages. A result of
    // 0 means there was no event to report.
    _devstate state{};
    EXPECT_EQ(m_encapsulator->FindState(&state, 0, 11), 0);
    return get32(state, _devstate::kLastEvent);
  }

  VPCapabilities* m_capabilities = nullptr;
  VPDataEncapsulator* m_encapsulator = nullptr;
  const WCHAR* m_port = nullptr;
  // A member rather than a local of startPage, because StartPage keeps the pointer until EndPage.
  PUBLICPAGEDATA m_page{};
};

// The wParam of a page begin is the running page count, so two pages post 1 and then 2. Nothing
// here calls FindState, so the close notice that follows the last page done read there cannot
// appear in the local rows; the network row expects its close by the time CloseJob returns.
TEST_F(JobStatusTest, NoticesByPortKindAndStatusLevel) {
  using Messages = std::vector<std::pair<UINT, WPARAM>>;
  struct Case {
    const char* name;
    const WCHAR* port;
    int32_t level;
    Messages posted;
  } const cases[] = {
      {"local, level 1: page begin only, never a close", kLocal, 1, {{UM_DSM_PAGEBEGIN, 1}, {UM_DSM_PAGEBEGIN, 2}}},
      {"local, level 0: nothing", kLocal, 0, {}},
      {"network, level 1: page begin and close", kNetwork, 1,
       {{UM_DSM_PAGEBEGIN, 1}, {UM_DSM_PAGEBEGIN, 2}, {UM_DSM_CLOSE, 0}}},
      {"network, level 0: nothing", kNetwork, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.port, c.level);
    // The dialog is recorded per port, because the lookup key is built from both model and port.
    const HWND dialog = makeWindow(kStatusDialogClass);
    ASSERT_NE(dialog, 0u);
    recordStatusWindow(c.port, dialog);
    ASSERT_EQ(openJob(), 0);
    for (int page = 0; page < 2; ++page) {
      ASSERT_EQ(startPage(), 0);
      ASSERT_EQ(m_encapsulator->EndPage(), 0);
    }
    ASSERT_EQ(m_encapsulator->CloseJob(0), 0);
    EXPECT_EQ(drainMessages(), c.posted);
    DestroyWindow(dialog);
    // Anything the destroyed window left in the queue must not reach the next row's comparison.
    drainMessages();
  }
}

TEST_F(JobStatusTest, WindowThatIsNotALiveStatusDialogGetsNothingAndCostsNoTime) {
  vel::platform::ScopedVirtualClock clock;
  load(kLocal, 1);
  const HWND foreign = makeWindow(u"SomeOtherProgram");
  const HWND gone = makeWindow(kStatusDialogClass);
  // The number outlives the window, which gives the store an id that was once a real status
  // dialog.
  const HWND goneId = gone;
  DestroyWindow(gone);
  drainMessages();
  // The rows are turned down at different points of isStatusDialog: the foreign window is alive
  // but has another class name, while the closed dialog and the unowned id already fail IsWindow.
  // The first row stores nothing.
  struct Case {
    const char* name;
    bool record;
    HWND window;
  } const cases[] = {
      {"no window recorded", false, 0},
      {"a window of another program", true, foreign},
      {"a status dialog that was closed", true, goneId},
      {"an id nobody owns", true, 0x7ABC0123},
  };
  // One job serves every row, since PostToolboxMessage looks the window up afresh at each
  // StartPage and so sees the id stored just before.
  ASSERT_EQ(openJob(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record)
      recordStatusWindow(kLocal, c.window);
    const DWORD start = GetTickCount();
    ASSERT_EQ(startPage(), 0);
    // Looked up once: no retries while a status dialog is missing.
    EXPECT_EQ(GetTickCount() - start, 0u);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
    EXPECT_TRUE(drainMessages().empty());
  }
  ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  DestroyWindow(foreign);
}

TEST_F(JobStatusTest, StatusDialogIsFoundUnderTheModelName) {
  // An installed printer: its dialog is recorded under the model's name.
  constexpr const WCHAR* kFriendly = u"Office Colour";
  constexpr const WCHAR* kModelName = u"v11.1-RV310 Series";
  PRINTER_INFO_2W info{};
  info.pPrinterName = const_cast<LPWSTR>(kFriendly);
  info.pPortName = const_cast<LPWSTR>(kLocal);
  info.pDriverName = const_cast<LPWSTR>(u"vel");
  HANDLE printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(printer, nullptr);
  const std::u16string model(kModelName);
  // The size of a REG_SZ value is in bytes and includes the terminator: 18 characters give (18 +
  // 1) * 2 = 38.
  ASSERT_EQ(SetPrinterDataW(printer, u"Printer Model Name", REG_SZ, reinterpret_cast<const BYTE*>(model.c_str()),
                            static_cast<DWORD>((model.size() + 1) * sizeof(WCHAR))),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Closing the handle leaves the printer installed, so its friendly name can still be turned into
  // the model name.
  ClosePrinter(printer);

  load(kLocal, 1, 23, kFriendly);
  const HWND dialog = makeWindow(kStatusDialogClass);
  // Recorded under the model name alone. A lookup by the friendly name, or by the RV name passed
  // to OpenJob, would find no dialog and the page begin below would be missing.
  recordStatusWindow(kLocal, dialog, kModelName);
  ASSERT_EQ(openJob(), 0);
  ASSERT_EQ(startPage(), 0);
  using Messages = std::vector<std::pair<UINT, WPARAM>>;
  EXPECT_EQ(drainMessages(), (Messages{{UM_DSM_PAGEBEGIN, 1}}));
  ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  DestroyWindow(dialog);
}

// Neither page is ended, so the page-done events can come only from CloseJob. The first read takes
// the pending count from 2 to 1, the second from 1 to 0, and the third finds the list empty.
TEST_F(JobStatusTest, AbortAddsPageDoneForEachPendingPage) {
  load(kLocal, 0);
  ASSERT_EQ(openJob(), 0);
  ASSERT_EQ(startPage(), 0);
  ASSERT_EQ(startPage(), 0);
  ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
  // Two pages pending: two page-done events, each reported once.
  EXPECT_EQ(readEvent(), kEventPageDone);
  EXPECT_EQ(readEvent(), kEventPageDone);
  EXPECT_EQ(readEvent(), 0u);
}

TEST_F(JobStatusTest, EndPageAddsPageDoneByPortAndLevel) {
  struct Case {
    const char* name;
    const WCHAR* port;
    int32_t level;
    EVENT_TYPE reported;
  } const cases[] = {
      {"local, level 0", kLocal, 0, kEventPageDone},
      {"local, level 2: the binder reports pages", kLocal, 2, 0},
      {"network, level 2", kNetwork, 2, kEventPageDone},
      {"file: no pages are counted", u"FILE:", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pen 20 is what startPage asks for by default, so at level 2 the first-page check is
    // satisfied by the first answer and does not wait.
    load(c.port, c.level, 20);
    ASSERT_EQ(openJob(), 0);
    ASSERT_EQ(startPage(), 0);
    ASSERT_EQ(m_encapsulator->EndPage(), 0);
    EXPECT_EQ(readEvent(), c.reported);
    ASSERT_EQ(m_encapsulator->CloseJob(0), 0);
  }
}

TEST_F(JobStatusTest, PageDoneWithNoPagePendingIsSkippedOnce) {
  load(kLocal, 0);
  // Commands 109 and 111 change the pending count and the event list directly, so no job is
  // needed. With one page pending and two page-done events, the first read brings the count to 0
  // and leaves the second event without a page.
  ASSERT_EQ(m_encapsulator->ControlPrinter(109, 0, kLocal), 0);  // one page pending
  ASSERT_EQ(m_encapsulator->ControlPrinter(111, 0, kLocal), 0);  // page done, twice
  ASSERT_EQ(m_encapsulator->ControlPrinter(111, 0, kLocal), 0);
  _devstate state{};
  ASSERT_EQ(m_encapsulator->FindState(&state, 0, 2), 0);
  EXPECT_EQ(get32(state, _devstate::kLastEvent), kEventPageDone);
  EXPECT_EQ(get32(state, _devstate::kStatus2), 1u);
  // The second one finds no page pending: skipped, and the list is empty.
  ASSERT_EQ(m_encapsulator->FindState(&state, 0, 2), 0);
  EXPECT_EQ(get32(state, _devstate::kLastEvent), 0u);
  EXPECT_EQ(readEvent(), 0u);
  // Query 2 reads nothing while notification is suppressed.
  ASSERT_EQ(m_encapsulator->ControlPrinter(111, 0, kLocal), 0);
  ASSERT_EQ(m_encapsulator->SuppressEventNotification(), 0);
  // The fill makes an untouched field recognisable: four bytes of 0xEE read back as 0xEEEEEEEE,
  // whereas an event read would have stored an event number or 0.
  std::memset(state.record, 0xEE, sizeof state.record);
  ASSERT_EQ(m_encapsulator->FindState(&state, 0, 2), 0);
  EXPECT_EQ(get32(state, _devstate::kLastEvent), 0xEEEEEEEEu);
}

TEST_F(JobStatusTest, LastPageDoneAfterCloseSendsTheCloseNotice) {
  load(kLocal, 1);
  const HWND dialog = makeWindow(kStatusDialogClass);
  recordStatusWindow(kLocal, dialog);
  ASSERT_EQ(openJob(), 0);
  ASSERT_EQ(startPage(), 0);
  ASSERT_EQ(m_encapsulator->EndPage(), 0);
  ASSERT_EQ(m_encapsulator->CloseJob(0), 0);
  // Removes the page-begin notice, so that only what FindState posts is left to compare.
  drainMessages();
  _devstate state{};
  // The job-open field starts at 1 because a zeroed record would satisfy the check below even if
  // FindState never wrote it. The field is cleared when the last pending page is read as done,
  // here going from 1 to 0, after the job was closed.
  const DWORD one = 1;
  std::memcpy(state.record + _devstate::kJobOpen, &one, sizeof one);
  ASSERT_EQ(m_encapsulator->FindState(&state, 0, 2), 0);
  EXPECT_EQ(get32(state, _devstate::kLastEvent), kEventPageDone);
  EXPECT_EQ(get32(state, _devstate::kJobOpen), 0u);
  using Messages = std::vector<std::pair<UINT, WPARAM>>;
  EXPECT_EQ(drainMessages(), (Messages{{UM_DSM_CLOSE, 0}}));
  DestroyWindow(dialog);
}

TEST_F(JobStatusTest, FindStateFieldsByPort) {
  load(kLocal, 0);
  // Query 1 on a local port reports the position times 300, so position 3 gives 900. Level 0
  // matters: at level 2 the binder would fill in the answer instead.
  ASSERT_EQ(m_encapsulator->SetPagePosition(3), 0);
  _devstate state{};
  ASSERT_EQ(m_encapsulator->FindState(&state, 0, 1), 0);
  WORD progress = 0;
  std::memcpy(&progress, state.record + _devstate::kProgress, sizeof progress);
  EXPECT_EQ(progress, 900);
  EXPECT_EQ(get32(state, _devstate::kStatus2), 1u);
  EXPECT_EQ(get32(state, _devstate::kStatus1), 0u);

  load(kNetwork, 1);
  // Cleared so that the status level checked below cannot be left over from the local-port query.
  state = _devstate{};
  ASSERT_EQ(m_encapsulator->FindState(&state, 0, 1), 0);
  EXPECT_EQ(get32(state, _devstate::kStatusLevel), 1u);
  EXPECT_EQ(m_encapsulator->FindState(nullptr, 0, 1), -4);
}

// With queries off the pen stays 23, so only an expected 23 succeeds. At level 0 the binder's pen
// is ignored and a temporary path is asked, unless a job already has one open. At level 2 the
// binder is asked before the path is looked at, which is why the last row gets a pen answer
// although a job is open.
TEST_F(JobStatusTest, PenCheckCommand) {
  struct Case {
    const char* name;
    WORD penQuery;
    int32_t level;
    WORD binderPen;
    WORD expected;
    bool jobOpen;
    int32_t result;
  } const cases[] = {
      {"queries off, pen 21 expected", 0, 0, 0, 21, false, kErrWrongPen},
      {"queries off, pen 23 expected", 0, 0, 0, 23, false, 0},
      {"temporary path: not supported counts as pen 23", 1, 0, 0, 23, false, 0},
      {"temporary path, pen 20 expected", 1, 0, 0, 20, false, kErrWrongPen},
      {"a job holds the path", 1, 0, 0, 23, true, kVPErrJobOpen},
      {"level 2: the binder's pen", 1, 2, 20, 20, false, 0},
      {"level 2: another pen", 1, 2, 23, 20, true, kErrWrongPen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setPenQueries(c.penQuery);
    load(kLocal, c.level, c.binderPen);
    if (c.jobOpen) {
      ASSERT_EQ(openJob(), 0);
    }
    EXPECT_EQ(m_encapsulator->ControlPrinter(113, c.expected, kLocal), c.result);
    if (c.jobOpen) {
      ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
    }
  }
  // The setting lives in the store and not in the fixture, and later tests such as the colour pen
  // one need the queries on.
  setPenQueries(1);
}

TEST_F(JobStatusTest, ColourPenRaisesTheUpgradeEventOnce) {
  load(kLocal, 2, 21);
  EXPECT_EQ(m_encapsulator->ControlPrinter(113, 21, kLocal), 0);
  _devstate state{};
  ASSERT_EQ(m_encapsulator->FindState(&state, 0, 11), 0);
  // Event 44 stays in state, and the next call depends on it: for queries 7 to 9 FindState takes
  // the event being answered from the record passed in. A fresh record would name event 0 and
  // nothing would be deleted.
  EXPECT_EQ(get32(state, _devstate::kLastEvent), 44u);
  // The status program's answer to the event it showed takes it away.
  ASSERT_EQ(m_encapsulator->FindState(&state, 0, 8), 0);
  EXPECT_EQ(readEvent(), 0u);
  CrossInstanceStore* store = nullptr;
  ASSERT_EQ(CISGetPtr(&store), 0);
  WORD value = 0, size = sizeof value;
  EXPECT_EQ(CISRetrieveBytes(store, kLocal, kModel, u"2", u"colorupgrade", &value, &size), 0);
  CISFreePtr(store);
  EXPECT_EQ(value, 1);
  // Once stored, the next colour pen raises nothing.
  EXPECT_EQ(m_encapsulator->ControlPrinter(113, 21, kLocal), 0);
  EXPECT_EQ(readEvent(), 0u);
}

TEST_F(JobStatusTest, FirstPagePenCheckEndsOnCancelAndOnItsLimit) {
  vel::platform::ScopedVirtualClock clock;
  // The binder keeps answering pen 23 while the page wants pen 20.
  load(kLocal, 2, 23);
  DeviceContext cancelled{};
  cancelled.CancelState = 2;
  // A cancelled device context makes yieldForWait end the wait before any time passes. Without a
  // context nothing can cancel, so the pen is asked every 500 ms until the limit; the extra 1000
  // ms leaves room for two such steps. Running out of time is not an error, hence the result 0.
  struct Case {
    const char* name;
    DeviceContext* dc;
    int32_t result;
    DWORD least, most;
  } const cases[] = {
      {"cancelled: ends at the first yield", &cancelled, kPathCancelled, 0, 0},
      {"never the right pen: the job goes on after the limit", nullptr, 0, kPenCheckLimitMs,
       kPenCheckLimitMs + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(openJob(), 0);
    const DWORD start = GetTickCount();
    EXPECT_EQ(startPage(c.dc), c.result);
    const DWORD took = GetTickCount() - start;
    EXPECT_GE(took, c.least);
    EXPECT_LE(took, c.most);
    // Only the first page of a job is checked.
    const DWORD second = GetTickCount();
    // StartPage clears its pending-check flag before it asks for the pen, so even a first page
    // that was cancelled is not followed by a second check.
    EXPECT_EQ(startPage(), 0);
    EXPECT_EQ(GetTickCount() - second, 0u);
    m_encapsulator->CloseJob(1);
    // This read also brings the pending count back to 0 for the next row. With a page left
    // pending, its first page would first wait for that page and overrun the time allowed for the
    // pen check.
    readEvent();  // the aborted page reported done
  }
}

TEST_F(JobStatusTest, FirstPageWaitsBoundedForPagesStillPending) {
  vel::platform::ScopedVirtualClock clock;
  load(kLocal, 1);
  // Nothing ever reports this page as done, so the wait can end only at its limit, after which the
  // page starts normally. Level 1 is needed because at level 0 the wait is skipped.
  ASSERT_EQ(m_encapsulator->ControlPrinter(109, 0, kLocal), 0);  // a page of an earlier job
  ASSERT_EQ(openJob(), 0);
  const DWORD start = GetTickCount();
  EXPECT_EQ(startPage(), 0);
  const DWORD took = GetTickCount() - start;
  EXPECT_GE(took, kPendingPagesLimitMs);
  EXPECT_LE(took, kPendingPagesLimitMs + kWaitStepMs);
  ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
}

TEST_F(JobStatusTest, QueryPenAlignAsksTheBinderAtLevel2Only) {
  for (const int32_t level : {0, 2}) {
    SCOPED_TRACE(level);
    vel::core::BinderTestAnswers answers;
    answers.active = true;
    answers.level = level;
    answers.alignNeeded = 1;
    load(kLocal, level);
    // Installed after load, which sets binder answers of its own without alignNeeded. At level 0
    // the answer of 1 is there too, but queryPenAlign returns 0 without asking for it.
    vel::core::setBinderTestAnswers(answers);
    EXPECT_EQ(m_encapsulator->QueryPenAlign(), level == 2 ? 1 : 0);
  }
}

TEST_F(JobStatusTest, StatusProgramAnswerEndsTheSpecialPaperWait) {
  vel::platform::ScopedVirtualClock clock;
  // A sleeping thread now stays blocked until the test advances the clock, so the job thread can
  // be held inside its wait while this thread answers.
  clock->setSleepMode(vel::platform::VirtualClock::SleepMode::WaitForAdvance);
  load(kLocal, 0);
  ASSERT_EQ(openJob(), 0);
  // The second page of glossy paper waits for the status program.
  ASSERT_EQ(startPage(), 0);
  // Set after startPage, which resets the page. The second page below goes to StartPage directly
  // for the same reason: the helper would wipe the paper type again.
  m_page.PaperType = 3;
  ASSERT_EQ(PaperSizeIndextoBitfield(1, m_page.PaperBits), 0);
  ASSERT_EQ(m_encapsulator->SetupPage(300, 300, 300), 0);
  ASSERT_EQ(m_encapsulator->EndPage(), 0);
  ASSERT_EQ(m_encapsulator->StartPage(&m_page, 0, nullptr), 0);
  const DWORD start = GetTickCount();
  // Starts at 1 so that the 0 expected later must have come from SetupPage.
  int32_t result = 1;
  std::thread job([&] { result = m_encapsulator->SetupPage(300, 300, 300); });
  // Polled in real time with a generous bound: the job thread reaches its
  // first step of the wait.
  for (int i = 0; i < 5000 && clock->sleepers() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(clock->sleepers(), 1);
  _devstate state{};
  // The answer may be given only once the job thread is waiting: waitForStatusResponse clears any
  // earlier answer when it begins, and FindState accepts one only while an event is awaited.
  ASSERT_EQ(m_encapsulator->FindState(&state, 0, 8), 0);
  // One step wakes the waiting thread, which then sees the answer, so the whole wait takes exactly
  // kWaitStepMs.
  clock->advanceMs(kWaitStepMs);
  job.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(GetTickCount() - start, kWaitStepMs);
  ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
}

// The bytes of one maintenance resource as velaux holds them.
std::string maintenanceResource(WORD id) {
  // Uses the same library and resource type as downloadResource. An empty string means that the
  // library or the resource could not be loaded.
  DWORD module = 0;
  if (CSLoadLibrary(kMaintenanceLibrary, &module) < 0)
    return {};
  std::string bytes;
  if (HRSRC found = CSFindResource(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(kMaintenanceResourceType))) {
    const DWORD size = CSSizeofResource(module, found);
    HGLOBAL data = CSLoadResource(module, found);
    // The bytes are copied while the resource is locked, because the pointer is not to be used
    // after the release below.
    if (const void* p = CSLockResource(data))
      bytes.assign(static_cast<const char*>(p), size);
    CSUnlockResource(data);
    CSFreeResource(data);
  }
  CSFreeLibrary(module);
  return bytes;
}

TEST_F(JobStatusTest, DownloadSendsTheResourceAfterAReset) {
  load(kLocal, 0);
  for (const WORD id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    const std::string resource = maintenanceResource(id);
    ASSERT_FALSE(resource.empty());
    g_written.clear();
    ASSERT_EQ(m_encapsulator->ControlPrinter(106, id, kLocal), 0);
    // 600 NULs and the reset entry, then the resource as it stands (the
    // nozzle test is larger than one piece).
    const std::string reset = std::string(600, '\0') + "\x1b" "E";
    // The reset is 602 bytes long: 600 NULs, the escape byte and E. The literal is split because E
    // is a hexadecimal digit and would otherwise be taken into the escape sequence.
    ASSERT_EQ(g_written.size(), reset.size() + resource.size());
    EXPECT_EQ(g_written.substr(0, reset.size()), reset);
    EXPECT_TRUE(g_written.compare(reset.size(), std::string::npos, resource) == 0);
  }
  // Makes sure that resource 1 really takes downloadResource through more than one WritePath call.
  EXPECT_GT(maintenanceResource(1).size(), kResourcePieceBytes);
  EXPECT_EQ(m_encapsulator->ControlPrinter(106, 99, kLocal), kErrNoResource);
  // 0x10000 is just above the largest resource number, 0xFFFF, and is refused before the library
  // is loaded. MAKEINTRESOURCEW keeps only the low 16 bits and would turn it into 0.
  EXPECT_EQ(m_encapsulator->DownloadResource(0x10000), kErrNoResource);
  ASSERT_EQ(openJob(), 0);
  // An open job owns the path, so the download is refused instead of being mixed into the job's
  // data.
  EXPECT_EQ(m_encapsulator->DownloadResource(1), kVPErrJobOpen);
  ASSERT_EQ(m_encapsulator->CloseJob(1), 0);
}

// Needs no fixture, as it decodes the stored resources without an encapsulator. Resource 3 must
// decode without errors too, but holds no raster page.
TEST(MaintenanceResources, PagesAreWellFormedRaster) {
  struct Case {
    WORD id;
    size_t pages;
  } const cases[] = {{1, 1}, {2, 1}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string bytes = maintenanceResource(c.id);
    ASSERT_FALSE(bytes.empty());
    const std::vector<uint8_t> stream(bytes.begin(), bytes.end());
    const DecodedJob job = decodeJob(stream);
    EXPECT_TRUE(job.errors.empty()) << (job.errors.empty() ? "" : job.errors.front());
    ASSERT_EQ(job.pages.size(), c.pages);
    if (c.pages == 0)
      continue;
    const RasterPage& page = job.pages[0];
    EXPECT_EQ(page.inks, "KCMY");
    ASSERT_EQ(page.planes.size(), 4u);
    // Every ink prints: each plane has dots.
    for (size_t p = 0; p < 4; ++p) {
      size_t dots = 0;
      // Each set bit is one dot, so a byte of 0xA0 adds 2.
      for (const uint8_t b : page.planes[p])
        dots += static_cast<size_t>(__builtin_popcount(b));
      EXPECT_GT(dots, 0u) << "plane " << p;
    }
  }
}

} // namespace
} // namespace vel::pcl
