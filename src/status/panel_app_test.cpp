// The status program as separate processes: first and second starts,
// hand-overs, two models, KillAll, and starts after a killed instance.
#include "status/panel_app.h"

#include "status/instance_table.h"

#include "child_process_test_util.h"

#include "base/settings_store.h"
#include "core/status_window.h"
#include "platform/process.h"
#include "platform/dialogs.h"
#include "platform/kernel_objects.h"
#include "platform/spooler.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace velpanel {
namespace {

using vel::platform::testing::Child;
using vel::platform::testing::Pipe;

// Exercises the status program from outside, as real child processes. A Panel starts velpanel with
// a command line, windowOf looks up the window that the instance registered for a model, and query
// reads that window's state by message. Because starts and hand-overs happen in other processes,
// the tests poll through eventually before they assert. The fixture first adds two printers of
// model 16 and one of model 22. The last test stands apart: it calls RunStatusProgram directly and
// looks at the recorded dialogs.
constexpr const char16_t* kModel16 = u"v11.1-RV310 Series"; // model 16
constexpr const char16_t* kModel22 = u"v11.1-RV320 Series"; // model 22

void addPrinter(const char16_t* name, const char16_t* port, const char16_t* model) {
  // PRINTER_INFO_2W takes non-const pointers, so the names are copied into local strings, which
  // have to outlive the AddPrinterWithData call.
  std::u16string n(name), p(port), d(model);
  PRINTER_INFO_2W info{};
  info.pPrinterName = n.data();
  info.pPortName = p.data();
  info.pDriverName = d.data();
  std::u16string text(model);
  // REG_SZ data includes the terminating zero, hence size() + 1. For kModel16 that is 18
  // characters plus one, 19 units or 38 bytes.
  std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(text.c_str()),
                          reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
  HANDLE h = vel::platform::AddPrinterWithData(info, {{u"Printer Model Name", REG_SZ, bytes}});
  // A failed ASSERT leaves only this helper, not SetUp. The fatal failure it records still keeps
  // gtest from running the test body.
  ASSERT_NE(h, nullptr);
  ClosePrinter(h);
}

// Polls (briefly, on real time) until the condition holds or 10 s passed.
bool eventually(const std::function<bool()>& condition) {
  // 1000 sleeps of 10 ms make the 10 s. Time spent inside the condition comes on top, for example
  // a query that runs into its own timeout.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The table object lives only for this one lookup. Keep it that way: a long-lived InstanceTable
// holds the table, which is the very situation the killed-holder test sets up. Callers take 0 as
// "no window registered".
HWND windowOf(int32_t model) {
  InstanceTable table;
  return table.WindowOf(model);
}

LRESULT query(HWND w, WPARAM q) {
  DWORD_PTR result = 0;
  // A send that fails or gets no reply within 10 s gives -100, which differs from the models,
  // counts and flags the tests expect, so a dead window cannot pass for a state of 0.
  if (SendMessageTimeoutW(w, UM_TBOX_QUERY, q, 0, SMTO_NORMAL, 10000, &result) == 0) {
    return -100;
  }
  return static_cast<LRESULT>(result);
}

// A running velpanel process.
class Panel {
public:
  explicit Panel(const std::u16string& tail, WORD show = SW_SHOWNORMAL) {
    // CreateProcessW may write into its command line, so this is a modifiable local string. The
    // program is found from the first word, as no application name is passed.
    std::u16string line = u"velpanel.EXE " + tail;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without this flag the child would ignore wShowWindow.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = show;
    m_started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi) != 0;
  }
  ~Panel() {
    if (m_started) {
      // A test that stops early must not leave its process to the next one. TerminateProcess
      // returns before the process is gone, hence the second wait. m_started guards the handles,
      // which exist only after a successful start.
      if (WaitForSingleObject(m_pi.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(m_pi.hProcess, 1);
        WaitForSingleObject(m_pi.hProcess, 10000);
      }
      CloseHandle(m_pi.hProcess);
      CloseHandle(m_pi.hThread);
    }
  }
  bool started() const { return m_started; }
  // The exit code, or -1 when it did not end within 10 s.
  int wait() {
    if (WaitForSingleObject(m_pi.hProcess, 10000) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_pi.hProcess, &code);
    return static_cast<int>(code);
  }
  bool running() const { return WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT; }
  // Only requests the end, so callers follow it with wait(). The code 9 differs from the 0 of an
  // orderly end and the 1 used by the destructor.
  void kill() const { TerminateProcess(m_pi.hProcess, 9); }

private:
  PROCESS_INFORMATION m_pi{};
  bool m_started = false;
};

class StatusProgram : public ::testing::Test {
protected:
  void SetUp() override {
    // The tests expect Desk on LPT1 as printer 0 of model 16 and Hall on LPT2 as printer 1.
    // Changing these entries means checking the kQueryCurrentPrinter numbers too.
    addPrinter(u"Desk", u"LPT1:", kModel16);
    addPrinter(u"Hall", u"LPT2:", kModel16);
    addPrinter(u"Lab", u"LPT3:", kModel22);
  }
};

TEST_F(StatusProgram, SecondStartsHandOverAndASecondModelGetsItsOwnInstance) {
  Panel first(u"LPT2:,16");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually([] { return windowOf(16) != 0; }));
  HWND w16 = windowOf(16);
  EXPECT_EQ(query(w16, kQueryModel), 16);
  EXPECT_EQ(query(w16, kQueryPrinterCount), 2) << "both printers of the model in one instance";
  // The first start's own arguments count as a hand-off as well, so the counter is 1 before any
  // second process exists and 2 after the next start.
  ASSERT_TRUE(eventually([&] { return query(w16, kQueryHandOffs) == 1; }));
  EXPECT_EQ(query(w16, kQueryCurrentPrinter), 1) << "LPT2 is the current printer";
  EXPECT_EQ(query(w16, kQueryVisible), 0) << "a job's start with showstatus 0 stays hidden";

  Panel second(u"LPT1:,16");
  EXPECT_EQ(second.wait(), 0) << "a second start ends at once";
  ASSERT_TRUE(eventually([&] { return query(w16, kQueryHandOffs) == 2; }));
  EXPECT_EQ(query(w16, kQueryCurrentPrinter), 0) << "the hand-off made LPT1 current";
  EXPECT_EQ(windowOf(16), w16);
  EXPECT_TRUE(first.running());

  // In this form the model precedes the port, the reverse of "LPT2:,16". The 51 after the P comes
  // back as the last action.
  Panel action(u"P51 16 LPT2:");
  EXPECT_EQ(action.wait(), 0);
  ASSERT_TRUE(eventually([&] { return query(w16, kQueryLastAction) == 51; }));
  EXPECT_EQ(query(w16, kQueryCurrentPrinter), 1);

  Panel other(u"LPT3:,22");
  ASSERT_TRUE(eventually([] { return windowOf(22) != 0; }));
  HWND w22 = windowOf(22);
  EXPECT_NE(w22, w16);
  EXPECT_EQ(query(w22, kQueryPrinterCount), 1);
  EXPECT_TRUE(other.running());

  Panel show(u"16");
  EXPECT_EQ(show.wait(), 0);
  ASSERT_TRUE(eventually([&] { return query(w16, kQueryVisible) == 1; }));

  Panel killAll(u"KillAll");
  EXPECT_EQ(killAll.wait(), 0);
  // Both instances must have ended before the table is read, otherwise their windows could still
  // be listed.
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(windowOf(16), 0u);
  EXPECT_EQ(windowOf(22), 0u);
}

TEST_F(StatusProgram, StartsAfterAnInstanceKilledWhileHoldingTheTable) {
  Pipe toParent;
  Child holder([&] {
    InstanceTable table;
    // 'x' makes the assertion below fail if the child never got the table; the test would
    // otherwise prove nothing. pause() returns after a handled signal, hence the endless loop
    // around it.
    toParent.send(table.IsValid() ? 'L' : 'x');
    for (;;) {
      pause();
    }
    return 0;
  });
  ASSERT_EQ(toParent.receive(), 'L');
  // Killed only after the 'L' has arrived, so the table is certainly held at that moment and its
  // destructor never runs.
  holder.kill();
  holder.wait();

  Panel first(u"LPT1:,16");
  ASSERT_TRUE(eventually([] { return windowOf(16) != 0; }));
  // A running instance killed outright: its slot is purged by the next start.
  first.kill();
  first.wait();
  Panel next(u"LPT2:,16");
  ASSERT_TRUE(eventually([] {
    HWND w = windowOf(16);
    // A window in the table is not enough here, since the killed instance's entry may still be
    // there. Its query would give -100; a count of 1 shows a live, new instance.
    return w != 0 && query(w, kQueryHandOffs) == 1;
  }));
  EXPECT_EQ(query(windowOf(16), kQueryCurrentPrinter), 1);
  Panel killAll(u"KillAll");
  EXPECT_EQ(killAll.wait(), 0);
  EXPECT_EQ(next.wait(), 0);
}

HWND recordedDialog(const std::u16string& model, const std::u16string& port) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kStatusHandlesSection, CISTypeFile, kStatusHandlesFile);
  return static_cast<HWND>(store.RetrieveDWord(StatusHandlesKey(model, port).c_str()));
}

TEST_F(StatusProgram, PageNoticesReachTheDialogAndTheLastJobsEndClosesTheProgram) {
  Panel job(u"LPT1:,16");
  ASSERT_TRUE(eventually([] {
    HWND w = windowOf(16);
    return w != 0 && query(w, kQueryHandOffs) == 1;
  }));
  HWND sheet = windowOf(16);
  HWND dialog = static_cast<HWND>(query(sheet, kQueryCurrentDialog));
  ASSERT_NE(dialog, 0u);
  // Where the printer side looks for it: the model name and the port.
  EXPECT_EQ(recordedDialog(kModel16, u"LPT1:"), dialog);
  EXPECT_EQ(recordedDialog(kModel16, u"LPT1"), dialog) << "one key with or without the ':'";
  WCHAR cls[64] = {};
  GetClassNameW(dialog, cls, 64);
  EXPECT_EQ(std::u16string(cls), kStatusDialogClass);
  EXPECT_NE(recordedDialog(kModel16, u"LPT2:"), dialog);

  PostMessageW(dialog, UM_DSM_PAGEBEGIN, 1, 0);
  PostMessageW(dialog, UM_DSM_PAGEBEGIN, 2, 0);
  // Posted messages are handled later, so the waiting count is polled first. Once it is 1, both
  // notices have been processed and the other values can be read directly.
  ASSERT_TRUE(eventually([&] { return query(dialog, 24) == 1; })) << "the second page waits";
  EXPECT_EQ(query(dialog, 21), 1) << "page number";
  EXPECT_EQ(query(dialog, 20), 1) << "printing";
  EXPECT_EQ(query(sheet, kQueryVisible), 0);

  // The job's end: the hidden window with no other hand-off closes the program
  // and its dialogs are forgotten in "TboxWndHandles".
  PostMessageW(dialog, UM_DSM_CLOSE, 0, 0);
  EXPECT_EQ(job.wait(), 0);
  EXPECT_EQ(windowOf(16), 0u);
  EXPECT_EQ(recordedDialog(kModel16, u"LPT1:"), 0u);
}

TEST_F(StatusProgram, KillAllWithNothingRunningEndsAtOnce) {
  Panel killAll(u"KillAll");
  EXPECT_EQ(killAll.wait(), 0);
}

// A suite name of its own, because gtest does not allow TEST and TEST_F to share one; no printers
// are added here. The history is cleared first so that an earlier dialog with template 110 cannot
// count. The exit code is 0 even though an error is reported.
TEST(StatusProgramAlone, AModelWithoutPrintersIsReportedAndNotRegistered) {
  vel::platform::clearDialogHistory();
  EXPECT_EQ(RunStatusProgram(u"25", SW_SHOWNORMAL), 0);
  EXPECT_EQ(windowOf(25), 0u);
  bool reported = false;
  for (const auto& d : vel::platform::dialogHistory()) {
    reported = reported || d.templateId == 110; // the message monitor's error template
  }
  EXPECT_TRUE(reported);
}

} // namespace
} // namespace velpanel
