// Windows and classes inside one process.
#include "platform/window.h"

#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every message a recording window got, as "name:hwnd" in order.
std::vector<std::pair<UINT, HWND>> g_log;
// What recordingProc answers to WM_CREATE; -1 makes the creation fail. SetUp puts it back to 0 for
// each test.
LRESULT g_createResult = 0;

// Logs before it passes a message on, so messages sent from inside the default procedure come
// after the one that caused them. WM_CREATE never reaches the default procedure.
LRESULT CALLBACK recordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  g_log.emplace_back(msg, hwnd);
  if (msg == WM_CREATE) {
    return g_createResult;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Registers the recording class anew for each test. A test has to destroy its windows: a class
// with windows can't be unregistered, and the next SetUp would then fail on the existing name.
struct WindowTest : ::testing::Test {
  void SetUp() override {
    g_log.clear();
    g_createResult = 0;
    WNDCLASSW wc{};
    wc.lpfnWndProc = recordingProc;
    // WindowWordsAndSubclassing depends on this size: its offsets are chosen to fit in 12 bytes or
    // to run just past them.
    wc.cbWndExtra = 12;
    wc.cbClsExtra = 8;
    wc.lpszClassName = u"RecordingClass";
    wc.style = CS_GLOBALCLASS;
    atom = RegisterClassW(&wc);
    ASSERT_NE(atom, 0);
  }
  void TearDown() override { UnregisterClassW(u"RecordingClass", nullptr); }

  // The menu argument carries the control id when the window is a child, hence the cast of `id`.
  HWND make(LPCWSTR title = u"", DWORD style = WS_OVERLAPPED, HWND parent = 0, int id = 0) {
    return CreateWindowExW(0, u"RecordingClass", title, style, 0, 0, 10, 20, parent,
                           reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
  }
  // Picks the given messages out of the log in order of arrival, so a test can check a sequence
  // without depending on what else was sent.
  std::vector<std::pair<UINT, HWND>> only(std::initializer_list<UINT> msgs) {
    std::vector<std::pair<UINT, HWND>> r;
    for (auto& e : g_log) {
      if (std::find(msgs.begin(), msgs.end(), e.first) != msgs.end()) {
        r.push_back(e);
      }
    }
    return r;
  }
  ATOM atom = 0;
};

TEST_F(WindowTest, ClassesRegisterOnceAndStayWhileTheyHaveWindows) {
  WNDCLASSW again{};
  again.lpfnWndProc = recordingProc;
  again.lpszClassName = u"recordingclass";  // names compare without case
  EXPECT_EQ(RegisterClassW(&again), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

  HWND w = make();
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(UnregisterClassW(u"RecordingClass", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  EXPECT_EQ(GetClassLongPtrW(w, GCL_CBWNDEXTRA), 12u);
  WCHAR name[64];
  // The 14 characters of the name, without the terminator.
  EXPECT_EQ(GetClassNameW(w, name, 64), 14);
  EXPECT_EQ(std::u16string(name), u"RecordingClass");
  EXPECT_TRUE(DestroyWindow(w));
  // With its last window gone the class can be removed. TearDown's own attempt then fails, which
  // it ignores.
  EXPECT_TRUE(UnregisterClassW(u"RecordingClass", nullptr));
  EXPECT_FALSE(UnregisterClassW(u"RecordingClass", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));

  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

// Checks that WM_NCCREATE and WM_CREATE come first, in that order; WM_SIZE and WM_MOVE only have
// to be among the four. The second half covers a window procedure that refuses creation.
TEST_F(WindowTest, CreationSendsItsMessagesAndCreateFailureDestroys) {
  HWND w = make(u"Title");
  ASSERT_NE(w, 0u);
  auto created = only({WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE});
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(created[0].first, static_cast<UINT>(WM_NCCREATE));
  EXPECT_EQ(created[1].first, static_cast<UINT>(WM_CREATE));
  WCHAR text[32];
  EXPECT_EQ(GetWindowTextW(w, text, 32), 5);
  EXPECT_EQ(std::u16string(text), u"Title");
  DestroyWindow(w);

  g_log.clear();
  g_createResult = -1;
  HWND failed = make();
  EXPECT_EQ(failed, 0u);
  auto msgs = only({WM_CREATE, WM_DESTROY, WM_NCDESTROY});
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].first, static_cast<UINT>(WM_DESTROY));
  EXPECT_EQ(msgs[2].first, static_cast<UINT>(WM_NCDESTROY));
  // The failed creation returned 0, so the log is the only place that still has the window's id.
  EXPECT_FALSE(IsWindow(msgs[0].second));
}

TEST_F(WindowTest, DestroyGoesToOwnedWindowsAndChildrenInOrder) {
  HWND top = make(u"top");
  HWND child = make(u"child", WS_CHILD, top, 7);
  HWND grandchild = make(u"grandchild", WS_CHILD, child, 8);
  HWND popup = make(u"owned", WS_POPUP, top);
  ASSERT_TRUE(top && child && grandchild && popup);
  EXPECT_EQ(GetParent(child), top);
  EXPECT_EQ(GetParent(popup), top);  // the owner of a popup
  EXPECT_EQ(GetDlgCtrlID(child), 7);
  EXPECT_EQ(GetDlgItem(top, 7), child);
  EXPECT_TRUE(IsChild(top, grandchild));
  // An owned popup is not a child, although GetParent reports its owner.
  EXPECT_FALSE(IsChild(top, popup));

  g_log.clear();
  ASSERT_TRUE(DestroyWindow(top));
  // The owned popup is finished completely before its owner hears anything. Then WM_DESTROY
  // travels from the parent down and WM_NCDESTROY from the innermost child back up, so a parent
  // can still reach its children while it handles WM_DESTROY.
  std::vector<std::pair<UINT, HWND>> expected = {
      {WM_DESTROY, popup},     {WM_NCDESTROY, popup},      {WM_DESTROY, top},
      {WM_DESTROY, child},     {WM_DESTROY, grandchild},   {WM_NCDESTROY, grandchild},
      {WM_NCDESTROY, child},   {WM_NCDESTROY, top},
  };
  EXPECT_EQ(only({WM_DESTROY, WM_NCDESTROY}), expected);
  for (HWND h : {top, child, grandchild, popup}) {
    EXPECT_FALSE(IsWindow(h));
  }
  EXPECT_FALSE(DestroyWindow(top));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

// Each window is destroyed before the next is made, which gives an id every chance to come back at
// once. The upper bound keeps ids positive when held in a signed 32-bit integer.
TEST_F(WindowTest, IdsAreThirtyTwoBitsAndNotReusedSoon) {
  std::vector<HWND> seen;
  for (int i = 0; i < 200; ++i) {
    HWND w = make();
    ASSERT_NE(w, 0u);
    EXPECT_LT(w, 0x80000000u);
    EXPECT_NE(w, HWND_BROADCAST);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), w), seen.end());
    seen.push_back(w);
    DestroyWindow(w);
  }
}

TEST_F(WindowTest, WindowWordsAndSubclassing) {
  HWND w = make();
  // Extra bytes: 12 of them.
  EXPECT_EQ(SetWindowWord(w, 0, 0x1234), 0);
  EXPECT_EQ(SetWindowLongW(w, 4, 0x7abbccdd), 0);
  EXPECT_EQ(SetWindowWord(w, 10, 0x5555), 0);
  EXPECT_EQ(GetWindowWord(w, 0), 0x1234);
  EXPECT_EQ(GetWindowLongW(w, 4), 0x7abbccdd);
  EXPECT_EQ(GetWindowWord(w, 10), 0x5555);
  // Reads bytes 4 to 11 as one little-endian value: the long at 4 forms the low half, bytes 8 and
  // 9 are still zero, and the word at 10 becomes the top 16 bits.
  EXPECT_EQ(GetWindowLongPtrW(w, 4), static_cast<LONG_PTR>(0x555500007abbccddLL));
  // A stored value may be 0 as well, so only the last error tells a failed read from a real zero;
  // it is cleared first.
  SetLastError(0);
  EXPECT_EQ(GetWindowLongW(w, 9), 0);  // 9..12 runs past the end
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
  // Eight bytes from offset 8 would need 16, and there are 12.
  EXPECT_EQ(GetWindowLongPtrW(w, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

  EXPECT_EQ(SetWindowLongPtrW(w, GWLP_USERDATA, 42), 0);
  EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 42);

  // Static because a lambda converts to a WNDPROC only when it captures nothing.
  static WNDPROC s_old = nullptr;
  static int s_seen = 0;
  WNDPROC sub = [](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_USER + 1) {
      ++s_seen;
      return 99;
    }
    return CallWindowProcW(s_old, h, m, wp, lp);
  };
  s_old = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)));
  EXPECT_EQ(s_old, &recordingProc);
  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 0, 0), 99);
  g_log.clear();
  SendMessageW(w, WM_USER + 2, 0, 0);  // passed on to the class procedure
  // Exactly one entry: the subclass handed the message on once, and the WM_USER + 1 before it
  // never got here.
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].first, static_cast<UINT>(WM_USER + 2));
  EXPECT_EQ(s_seen, 1);
  DestroyWindow(w);
}

TEST_F(WindowTest, ShowEnableAndText) {
  HWND w = make(u"abc");
  EXPECT_FALSE(IsWindowVisible(w));
  g_log.clear();
  // ShowWindow returns whether the window was visible before, not whether the call worked, so the
  // first call gives FALSE and the later ones TRUE.
  EXPECT_FALSE(ShowWindow(w, SW_SHOWNORMAL));
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(only({WM_SHOWWINDOW}).size(), 1u);
  EXPECT_TRUE(ShowWindow(w, SW_SHOWMINNOACTIVE));
  EXPECT_TRUE(IsIconic(w));
  EXPECT_TRUE(ShowWindow(w, SW_RESTORE));
  EXPECT_FALSE(IsIconic(w));
  EXPECT_TRUE(ShowWindow(w, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(w));

  EXPECT_TRUE(IsWindowEnabled(w));
  // The result is whether the window was disabled before: FALSE here, TRUE when it is enabled
  // again below.
  EXPECT_FALSE(EnableWindow(w, FALSE));
  EXPECT_FALSE(IsWindowEnabled(w));
  EXPECT_TRUE(EnableWindow(w, TRUE));

  EXPECT_TRUE(SetWindowTextA(w, "caf\xe9"));
  WCHAR wide[8];
  // Byte 0xE9 becomes the single character U+00E9, so four bytes give four characters.
  EXPECT_EQ(GetWindowTextW(w, wide, 8), 4);
  EXPECT_EQ(wide[3], 0xe9);
  char narrow[3];
  EXPECT_EQ(GetWindowTextA(w, narrow, 3), 2);  // cut to the buffer
  EXPECT_STREQ(narrow, "ca");
  EXPECT_EQ(GetWindowTextLengthW(w), 4);

  // Only the addresses matter, as two different handles to store.
  int a = 0;
  int b = 0;
  EXPECT_TRUE(SetPropW(w, u"Prop", &a));
  EXPECT_TRUE(SetPropW(w, u"PROP", &b));  // the same name
  EXPECT_EQ(GetPropW(w, u"prop"), &b);
  EXPECT_EQ(RemovePropW(w, u"Prop"), &b);
  // Had the second SetPropW added an entry instead of replacing the first, &a would turn up here.
  EXPECT_EQ(GetPropW(w, u"Prop"), nullptr);
  DestroyWindow(w);
}

TEST_F(WindowTest, FindWindowLooksAtTopLevelWindows) {
  HWND top = make(u"Status Panel");
  // Has the same class and title as its parent, so a search that also looked at children could
  // return the wrong window.
  HWND child = make(u"Status Panel", WS_CHILD, top, 1);
  EXPECT_EQ(FindWindowW(u"recordingCLASS", u"status panel"), top);
  EXPECT_EQ(FindWindowA("RecordingClass", nullptr), top);
  EXPECT_EQ(FindWindowW(nullptr, u"Status Panel"), top);
  EXPECT_EQ(FindWindowW(MAKEINTATOM(atom), u"Status Panel"), top);
  EXPECT_EQ(FindWindowW(u"RecordingClass", u"Other"), 0u);
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(child, &pid), 0u);
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
  DestroyWindow(top);
  // The child went with its parent, so nothing with this title is left.
  EXPECT_EQ(FindWindowW(u"RecordingClass", u"Status Panel"), 0u);
}

TEST_F(WindowTest, AnsiClassesGetAnsiText) {
  static std::string s_created;
  WNDCLASSA wc{};
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_CREATE) {
      // Copies the text while the message is handled. Reading it as CREATESTRUCTA is right only if
      // an ANSI class gets its creation data in narrow characters, which is what the test checks.
      s_created = reinterpret_cast<CREATESTRUCTA*>(lp)->lpszName;
    }
    return DefWindowProcA(h, m, wp, lp);
  };
  wc.lpszClassName = "AnsiClass";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND w = CreateWindowExA(0, "AnsiClass", "narrow", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(IsWindowUnicode(w));
  EXPECT_EQ(s_created, "narrow");
  // Set as wide text and read back as narrow, so the conversion is tested in the other direction
  // too.
  EXPECT_TRUE(SetWindowTextW(w, u"wide"));
  char buf[16];
  EXPECT_EQ(GetWindowTextA(w, buf, 16), 4);
  EXPECT_STREQ(buf, "wide");
  DestroyWindow(w);
  EXPECT_TRUE(UnregisterClassA("AnsiClass", nullptr));
}

TEST(SystemClass, StaysAndCarriesDefaultHandlers) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"StandInSystemClass";
  ASSERT_NE(vel::platform::registerSystemClass(wc), 0);
  EXPECT_FALSE(UnregisterClassW(u"StandInSystemClass", nullptr));
  // The class procedure is DefWindowProcW itself, so the message goes straight to default
  // handling: 21 comes back as 42. Setting nullptr removes the handler, and the answer falls back
  // to 0.
  vel::platform::setDefaultMessageHandler(WM_USER + 77, [](HWND, UINT, WPARAM wp, LPARAM) -> LRESULT {
    return static_cast<LRESULT>(wp * 2);
  });
  HWND w = CreateWindowExW(0, u"StandInSystemClass", u"", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(SendMessageW(w, WM_USER + 77, 21, 0), 42);
  vel::platform::setDefaultMessageHandler(WM_USER + 77, nullptr);
  EXPECT_EQ(SendMessageW(w, WM_USER + 77, 21, 0), 0);
  DestroyWindow(w);
}

TEST(Atoms, GlobalLocalAndIntegerAtoms) {
  ATOM g = GlobalAddAtomW(u"vel-test-atom");
  ASSERT_GE(g, 0xC000);
  // The same atom in another case, which raises its count to 2; the two deletions below have to
  // match.
  EXPECT_EQ(GlobalAddAtomA("VEL-TEST-ATOM"), g);
  EXPECT_EQ(GlobalFindAtomW(u"Vel-Test-Atom"), g);
  WCHAR name[32];
  EXPECT_EQ(GlobalGetAtomNameW(g, name, 32), 13u);
  // The first spelling is kept, not the capitals of the second call.
  EXPECT_EQ(std::u16string(name), u"vel-test-atom");
  EXPECT_EQ(GlobalDeleteAtom(g), 0);  // count 2 -> 1
  EXPECT_EQ(GlobalFindAtomW(u"vel-test-atom"), g);
  EXPECT_EQ(GlobalDeleteAtom(g), 0);
  EXPECT_EQ(GlobalFindAtomW(u"vel-test-atom"), 0);
  EXPECT_EQ(GlobalDeleteAtom(g), g);  // not an atom any more

  ATOM l = AddAtomA("local one");
  ASSERT_GE(l, 0xC000);
  EXPECT_EQ(GlobalFindAtomA("local one"), 0);  // local atoms stay in the process
  EXPECT_EQ(FindAtomA("LOCAL ONE"), l);
  char buf[4];
  // Four characters of buffer hold three of the name and the terminator.
  EXPECT_EQ(GetAtomNameA(l, buf, 4), 3u);
  EXPECT_STREQ(buf, "loc");
  EXPECT_EQ(DeleteAtom(l), 0);
  EXPECT_EQ(FindAtomA("local one"), 0);

  // A "#" with a number names an integer atom: the value is the number itself. 49152 is 0xC000,
  // where string atoms begin, so it is refused below.
  EXPECT_EQ(AddAtomA("#123"), 123);
  EXPECT_EQ(GlobalAddAtomW(MAKEINTATOMW(77)), 77);
  EXPECT_EQ(AddAtomA("#49152"), 0);  // past the integer range
  // Integer atoms have no stored name; theirs is written out from the number.
  EXPECT_EQ(GetAtomNameW(123, name, 32), 4u);
  EXPECT_EQ(std::u16string(name), u"#123");
  EXPECT_EQ(AddAtomW(std::u16string(256, u'x').c_str()), 0);  // too long

  UINT m = RegisterWindowMessageW(u"VelTestMessage");
  EXPECT_GE(m, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageA("veltestmessage"), m);
  GlobalDeleteAtom(static_cast<ATOM>(m));  // registered messages stay
  EXPECT_EQ(RegisterWindowMessageW(u"VelTestMessage"), m);
}

} // namespace
