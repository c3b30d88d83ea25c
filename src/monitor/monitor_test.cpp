/*
 * Drives the message monitor through its public calls and checks what its dialogs show, what they
 * answer and when their records go. A test takes a client record with MonUseMonitor, queues dialog
 * scripts that act as the user, calls MonDoError and compares the result with strings and bitmaps
 * read straight from velmsgs. Scripts have to be queued before the call, because a modal dialog
 * returns only once it is answered. Records are counted across the whole process, so each test
 * must give back what it took.
 */
#include "monitor/velwatch.h"

#include "platform/folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using vel::platform::DialogScript;

namespace {

// The buffer starts zeroed, so a control that is not there reads as an empty string; longer texts
// are cut to 511 characters.
std::u16string itemText(HWND dlg, int id) {
  WCHAR buf[512] = {};
  GetDlgItemTextW(dlg, id, buf, 512);
  return buf;
}

std::u16string windowText(HWND w) {
  WCHAR buf[512] = {};
  GetWindowTextW(w, buf, 512);
  return buf;
}

// Gives the expected text without going through the monitor, so the tests need not repeat the
// wording. An unknown id gives an empty string. Load and free are paired so that the helper leaves
// no hold on the library.
std::u16string library(UINT id) {
  HMODULE lib = LoadLibraryW(u"velmsgs.DLL");
  WCHAR buf[512] = {};
  LoadStringW(lib, id, buf, 512);
  FreeLibrary(lib);
  return buf;
}

// Copies the raw pixels, row stride times height, so that two bitmaps can be compared by content
// rather than by handle. A null or unreadable handle gives an empty vector, so two bitmaps that
// both fail to load compare equal.
std::vector<uint8_t> bitsOf(HBITMAP b) {
  BITMAP bm{};
  if (!b || !GetObjectW(b, sizeof bm, &bm)) {
    return {};
  }
  std::vector<uint8_t> bits(static_cast<size_t>(bm.bmWidthBytes) * bm.bmHeight);
  GetBitmapBits(b, static_cast<LONG>(bits.size()), bits.data());
  return bits;
}

std::vector<uint8_t> libraryBitmap(UINT id) {
  HMODULE lib = LoadLibraryW(u"velmsgs.DLL");
  HBITMAP b = LoadBitmapW(lib, MAKEINTRESOURCEW(id));
  auto bits = bitsOf(b);
  DeleteObject(b);
  FreeLibrary(lib);
  return bits;
}

// Runs the thread's messages until done() holds or the time is up. It does not report which of the
// two ended it, so the caller has to check the outcome itself.
void pump(HWND dlg, std::chrono::milliseconds upTo, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + upTo;
  MSG msg{};
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
      // The window is checked again for each message, since an earlier one may have destroyed the
      // dialog. Messages the dialog does not take, such as those for its owner, are dispatched in
      // the usual way.
      if (!dlg || !IsWindow(dlg) || !IsDialogMessageW(dlg, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

class Monitor : public ::testing::Test {
protected:
  // Scripts and history outlive a single test; a leftover script could answer the next test's
  // dialog.
  void SetUp() override {
    vel::platform::clearDialogScripts();
    vel::platform::clearDialogHistory();
  }
  void TearDown() override {
    vel::platform::clearDialogScripts();
    EXPECT_EQ(velwatch::recordCount(), 0) << "every record released";
  }
};

TEST_F(Monitor, OneRecordPerClientName) {
  MonitorRecord* a = MonUseMonitor(u"TVNERROR-LPT1");
  ASSERT_NE(a, nullptr);
  // Asking again for the same name returns the same record and raises its count, so this client
  // needs two frees.
  EXPECT_EQ(MonUseMonitor(u"TVNERROR-LPT1"), a);
  EXPECT_EQ(a->refCount, 2);
  MonitorRecord* b = MonUseMonitor(u"status");
  EXPECT_NE(b, a);
  // The result is the count that remains: 2 becomes 1 here, and the next free reaches 0 and
  // removes the record.
  EXPECT_EQ(MonFreeMonitor(a), 1);
  EXPECT_EQ(velwatch::recordCount(), 2) << "the record stays while counted";
  EXPECT_EQ(MonFreeMonitor(a), 0);
  EXPECT_EQ(MonFreeMonitor(b), 0);
  EXPECT_EQ(MonFreeMonitor(nullptr), 0);
  EXPECT_EQ(GetModuleHandleW(u"velmsgs.DLL"), nullptr) << "velmsgs freed with the last record";
}

TEST_F(Monitor, ModalErrorDialogShowsItsTextsAndBitmapAndIsAnsweredByTheResponder) {
  MonitorRecord* mon = MonUseMonitor(u"TVNERROR-LPT1");
  ASSERT_NE(mon, nullptr);
  std::u16string headline, text, title, cancel;
  std::vector<uint8_t> shownBits;
  int records = 0;
  vel::platform::addDialogScript(DialogScript::forTemplate(110)
                                     .run([&](HWND dlg) {
                                       headline = itemText(dlg, IDC_MON_HEADLINE);
                                       text = itemText(dlg, IDC_MON_TEXT);
                                       title = windowText(dlg);
                                       cancel = itemText(dlg, IDCANCEL);
                                       // The pixels are copied while the dialog is open, because
                                       // its record no longer exists once MonDoError returns.
                                       shownBits = bitsOf(velwatch::recordOfWindow(dlg)->bitmap);
                                       records = velwatch::recordCount();
                                     })
                                     .click(IDOK));
  // Template 110, bitmap 769, message 0x40; model 16 titles the dialog.
  EXPECT_EQ(MonDoError(mon, 0x11010040, 417, 16, 0, u"page.c", 1), IDOK);
  // The low byte of the code picks the strings: 0x40 gives headline 0x500 + 0x40 = 0x540 and text
  // 0x400 + 0x40 = 0x440.
  EXPECT_EQ(headline, library(0x540));
  // Without this check, a string missing from the library would be empty on both sides and still
  // match.
  EXPECT_FALSE(headline.empty());
  EXPECT_EQ(text, library(0x440));
  EXPECT_EQ(title, u"v11.1-RV310 Series");
  EXPECT_EQ(cancel, u"Cancel") << "flag 1 keeps the Cancel label";
  // The bitmap number is 768 plus bits 16 to 23 of the code: 0x11010040 holds 1 there, which gives
  // 769.
  EXPECT_EQ(shownBits, libraryBitmap(769));
  EXPECT_NE(shownBits, libraryBitmap(768));
  EXPECT_EQ(records, 2) << "the client and the dialog's own record";
  EXPECT_EQ(mon->showing, 0u) << "the modal return clears the showing code";
  EXPECT_EQ(velwatch::recordCount(), 1) << "the dialog's record went with its window";

  // Flag 0xFFFF relabels Cancel; a dialog without a script is dismissed
  // (Cancel) and never blocks.
  vel::platform::addDialogScript(
      DialogScript::forTemplate(110).run([&](HWND dlg) { cancel = itemText(dlg, IDCANCEL); }));
  EXPECT_EQ(MonDoError(mon, 0x11010040, 1, -1, 0, nullptr, 0xFFFF), IDCANCEL);
  EXPECT_EQ(cancel, library(IDS_MON_CANCEL_LABEL));
  EXPECT_EQ(MonDoError(mon, 0x11010040, 1, -1, 0, nullptr, 1), IDCANCEL) << "unscripted: dismissed";
  // 255 does not tell whether a dialog is up: an ignored code, a new modeless dialog and a code
  // already showing all return it.
  EXPECT_EQ(MonDoError(mon, kMonIgnored, 0, -1, 0, nullptr, 1), 255);
  EXPECT_EQ(MonFreeMonitor(mon), 0);
}

TEST_F(Monitor, CtrlClickShowsFileLineAndCode) {
  MonitorRecord* mon = MonUseMonitor(u"ui");
  ASSERT_NE(mon, nullptr);
  // The message box opens from inside the template dialog's script, so its own answer must be
  // queued before MonDoError starts.
  vel::platform::addDialogScript(DialogScript::forMessageBox(u"File: ").reply(IDOK));
  vel::platform::addDialogScript(
      DialogScript::forTemplate(110)
          .run([&](HWND dlg) { SendMessageW(dlg, WM_LBUTTONDOWN, MK_CONTROL, 0); })
          .ok());
  EXPECT_EQ(MonDoError(mon, 0x11010040, 417, -1, 0, u"page.c", 1), IDOK);
  // Keeps the test from passing when the history holds no message box and the loop compares
  // nothing.
  bool seen = false;
  for (const auto& r : vel::platform::dialogHistory()) {
    if (r.messageBox) {
      EXPECT_EQ(r.text, u"File: page.c, line: 417, error code 0x11010040");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  MonFreeMonitor(mon);
}

TEST_F(Monitor, ModelessDialogAnswersTheOwnerAndKeepsItsCodeUntilCleared) {
  MonitorRecord* mon = MonUseMonitor(u"status");
  ASSERT_NE(mon, nullptr);
  struct Seen {
    HWND dialog = 0;
    WPARAM answer = 0;
  } seen;
  WNDCLASSW wc{};
  wc.lpszClassName = u"MonitorOwner";
  // A lambda without captures is needed to convert to a window procedure, so the results travel
  // through the window's user data. That pointer is still null for the messages sent during
  // creation, hence the test of s.
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    auto* s = reinterpret_cast<Seen*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (s && m == UM_MON_DIALOG) {
      s->dialog = static_cast<HWND>(w);
    } else if (s && m == UM_MON_ANSWER) {
      s->answer = w;
    }
    return DefWindowProcW(h, m, w, l);
  };
  RegisterClassW(&wc);
  HWND owner = CreateWindowExW(0, u"MonitorOwner", u"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, 0, 0,
                               0, nullptr);
  ASSERT_NE(owner, 0u);
  SetWindowLongPtrW(owner, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&seen));

  const MonitorErrorCode outOfPaper = 0x00030023; // event 3: template 109, bitmap 771
  EXPECT_EQ(MonDoError(mon, outOfPaper, 0, 16, owner, nullptr, 1), 255);
  ASSERT_NE(seen.dialog, 0u) << "UM_MON_DIALOG told the owner";
  // The same rule as for the modal dialog: low byte 0x23 gives headline 0x523.
  EXPECT_EQ(itemText(seen.dialog, IDC_MON_HEADLINE), library(0x523));
  EXPECT_EQ(MonDoError(mon, outOfPaper, 0, 16, owner, nullptr, 1), 255) << "already showing";
  EXPECT_EQ(velwatch::recordCount(), 2) << "one dialog";

  // The user answers OK: the owner gets UM_MON_ANSWER and the dialog goes.
  HWND dlg = seen.dialog;
  SendMessageW(dlg, WM_COMMAND, IDOK, 0);
  // The answer may arrive through the queue after SendMessageW has returned, so messages are run
  // until it is there, for 10 seconds at most.
  pump(dlg, std::chrono::seconds(10), [&] { return seen.answer != 0; });
  EXPECT_EQ(seen.answer, static_cast<WPARAM>(IDOK));
  EXPECT_FALSE(IsWindow(dlg));
  EXPECT_EQ(velwatch::recordCount(), 1);
  // Cleared so that a handle found here later can only come from a new UM_MON_DIALOG.
  seen.dialog = 0;
  EXPECT_EQ(MonDoError(mon, outOfPaper, 0, 16, owner, nullptr, 1), 255);
  EXPECT_EQ(seen.dialog, 0u) << "the code stays set until code 0";
  // Code 0 forgets the code that was showing and returns 1; only then does the same code open a
  // dialog again.
  EXPECT_EQ(MonDoError(mon, 0, 0, 16, owner, nullptr, 1), 1);
  EXPECT_EQ(MonDoError(mon, outOfPaper, 0, 16, owner, nullptr, 1), 255);
  EXPECT_NE(seen.dialog, 0u) << "shown again after code 0";

  // Two dialogs of one model each have a record of their own; closing the
  // client destroys neither record twice.
  MonitorRecord* other = MonUseMonitor(u"status2");
  seen.dialog = 0;
  EXPECT_EQ(MonDoError(other, 0x00040024, 0, 16, owner, nullptr, 1), 255);
  ASSERT_NE(seen.dialog, 0u);
  // Two clients and one open dialog for each make 4; code 0 for the second client takes its
  // dialog's record away and leaves 3.
  EXPECT_EQ(velwatch::recordCount(), 4);
  EXPECT_NE(velwatch::recordOfWindow(seen.dialog), nullptr);
  EXPECT_EQ(MonDoError(other, 0, 0, 16, owner, nullptr, 1), 1);
  EXPECT_EQ(velwatch::recordCount(), 3);
  EXPECT_EQ(MonFreeMonitor(other), 0);
  EXPECT_EQ(MonDoError(mon, 0, 0, 16, owner, nullptr, 1), 1);
  EXPECT_EQ(MonFreeMonitor(mon), 0);
  DestroyWindow(owner);
}

TEST_F(Monitor, FreeingADialogsRecordDestroysTheWindowOnce) {
  MonitorRecord* mon = MonUseMonitor(u"client");
  HWND dlg = 0;
  vel::platform::addDialogScript(DialogScript::forTemplate(110).run([&](HWND d) { dlg = d; }).ok());
  ASSERT_EQ(MonDoError(mon, 0x11010040, 0, -1, 0, nullptr, 1), IDOK);
  // A modeless dialog without owner: freeing its record from outside
  // destroys the window, whose WM_DESTROY already released the record.
  MonDoError(mon, 0x00050025, 0, -1, 0, nullptr, 1);
  HWND modeless = mon->modeless;
  ASSERT_NE(modeless, 0u);
  MonitorRecord* rec = velwatch::recordOfWindow(modeless);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(MonFreeMonitor(rec), 0);
  EXPECT_FALSE(IsWindow(modeless));
  EXPECT_EQ(velwatch::recordCount(), 1);
  EXPECT_EQ(MonFreeMonitor(mon), 0);
}

TEST_F(Monitor, ColourMessagesAndStrings) {
  MonitorRecord* mon = MonUseMonitor(u"client");
  // Each brush starts at the opposite of its expected result, so a handler that was never called
  // fails the checks below.
  HBRUSH staticBrush = nullptr, editBrush = reinterpret_cast<HBRUSH>(1);
  vel::platform::addDialogScript(DialogScript::forTemplate(110)
                                     .run([&](HWND d) {
                                       HDC dc = GetDC(d);
                                       staticBrush = reinterpret_cast<HBRUSH>(ErrorDlgProc(
                                           d, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), 0));
                                       editBrush = reinterpret_cast<HBRUSH>(ErrorDlgProc(
                                           d, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc), 0));
                                       ReleaseDC(d, dc);
                                     })
                                     .ok());
  MonDoError(mon, 0x11010040, 0, -1, 0, nullptr, 1);
  EXPECT_NE(staticBrush, nullptr) << "statics get the dialog's brush";
  EXPECT_EQ(editBrush, nullptr) << "edits keep their own colours";

  WCHAR buf[8];
  EXPECT_EQ(MonLoadString(mon, 0x999, buf, 8), 0);
  // A buffer of 8 holds 7 characters and the closing null, and the result counts only the
  // characters.
  EXPECT_EQ(MonLoadString(mon, 0x463, buf, 8), 7) << "cut to the buffer";
  // Bits 16 to 23 are 0xFF here, so the number is 768 + 255 = 1023.
  EXPECT_EQ(MonLoadErrorBitmap(nullptr, 0x00FF0000), nullptr) << "bitmap 1023 is not there";
  vel::platform::addDialogScript(DialogScript::forMessageBox(u"").reply(IDYES));
  EXPECT_EQ(MonDoMessage(mon, MAKEINTRESOURCEW(0x563), MAKEINTRESOURCEW(0x463), MB_YESNO), IDYES);
  EXPECT_EQ(vel::platform::dialogHistory().back().text, library(0x463));
  // 0 is no button's id, so a caller can tell this failure from an answer.
  EXPECT_EQ(MonDoMessage(mon, u"Caption", MAKEINTRESOURCEW(0x999), MB_OK), 0) << "missing string";
  // Both outcomes are accepted, 0 with the program and -2803 without it, so the test also runs
  // where the package lacks it.
  const bool haveLink = std::filesystem::exists(vel::platform::packageBinFolder() / "velbridge");
  EXPECT_EQ(MonDoFerritLink(u'H', 36, 2), haveLink ? 0 : -2803) << "the link program starts when the package has it";
  MonFreeMonitor(mon);
}

TEST_F(Monitor, AudioSettingDecidesTheBeep) {
  MonitorRecord* mon = MonUseMonitor(u"client");
  // Counting from here keeps beeps of earlier tests out of the result.
  const size_t before = vel::platform::beepHistory().size();
  vel::platform::addDialogScript(DialogScript::forTemplate(110).ok());
  MonDoError(mon, 0x11010040, 0, -1, 0, nullptr, 1);
  // The case without a key has to come first, since the write below sets it.
  EXPECT_EQ(vel::platform::beepHistory().size(), before + 1) << "no key: a beep";
  WritePrivateProfileStringW(u"velpanel", u"audio", u"0", u"velprofile.INI");
  vel::platform::addDialogScript(DialogScript::forTemplate(110).ok());
  MonDoError(mon, 0x11010040, 0, -1, 0, nullptr, 1);
  // Still measured against the first count: one beep from the first dialog, none from the second.
  EXPECT_EQ(vel::platform::beepHistory().size(), before + 1) << "audio = 0: silent";
  MonFreeMonitor(mon);
}

} // namespace
