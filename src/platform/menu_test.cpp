// The system menu list a window's code fills, what picking an item sends,
// and the help journal.
#include "platform/menu.h"

#include "platform/window.h"

#include <gtest/gtest.h>

namespace {

// Ids received by the window procedure, in order. It is global because a plain window procedure
// has no fixture to reach, and SetUp empties it.
std::vector<UINT> g_commands;

// Swallows WM_SYSCOMMAND after recording it, so a picked item has no default effect on the test
// window.
LRESULT CALLBACK recordCommands(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_SYSCOMMAND) {
    g_commands.push_back(static_cast<UINT>(wParam));
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class SystemMenu : public ::testing::Test {
protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = recordCommands;
    wc.lpszClassName = u"SystemMenuTest";
    RegisterClassW(&wc);
    m_window = CreateWindowW(u"SystemMenuTest", u"", WS_POPUP | WS_SYSMENU, 0, 0, 10, 10, 0, 0, 0, nullptr);
    ASSERT_NE(m_window, 0u);
    g_commands.clear();
  }
  void TearDown() override {
    // The test may already have destroyed the window itself, as the one below does.
    if (IsWindow(m_window)) {
      DestroyWindow(m_window);
    }
  }
  HWND m_window = 0;
};

TEST_F(SystemMenu, ItemsAreAddedPlacedAndPickedOnlyWhenEnabled) {
  HMENU menu = GetSystemMenu(m_window, FALSE);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(GetSystemMenu(m_window, FALSE), menu) << "one list per window";
  // Later positions are relative to this count, so the test does not depend on how long the
  // standard list is.
  const int standard = GetMenuItemCount(menu);
  EXPECT_GT(standard, 0);
  EXPECT_NE(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), static_cast<UINT>(-1));

  EXPECT_TRUE(AppendMenuW(menu, MF_SEPARATOR, 0, nullptr));
  EXPECT_TRUE(AppendMenuW(menu, MF_STRING, 1302, u"&About..."));
  // Inserting before 1302 gives the order separator, 1301, 1302, which the position checks below
  // rely on.
  EXPECT_TRUE(InsertMenuW(menu, 1302, MF_BYCOMMAND | MF_STRING | MF_GRAYED, 1301, u"Help"));
  EXPECT_FALSE(InsertMenuW(menu, 999, MF_BYCOMMAND, 1, u"x")) << "before an item that is not there";
  ASSERT_EQ(GetMenuItemCount(menu), standard + 3);
  EXPECT_EQ(GetMenuItemID(menu, standard), 0u) << "the separator";
  EXPECT_EQ(GetMenuItemID(menu, standard + 1), 1301u);
  EXPECT_EQ(GetMenuItemID(menu, standard + 2), 1302u);
  EXPECT_EQ(GetMenuItemID(menu, standard + 3), static_cast<UINT>(-1));

  // A short buffer gets a cut, terminated text; NULL asks the length.
  WCHAR text[4] = {u'x', u'x', u'x', u'x'};
  // Four places hold three characters and the terminator, so the 9-character text is cut to "&Ab"
  // and 3 is returned.
  EXPECT_EQ(GetMenuStringW(menu, 1302, text, 4, MF_BYCOMMAND), 3);
  EXPECT_EQ(std::u16string(text), u"&Ab");
  EXPECT_EQ(GetMenuStringW(menu, 1302, nullptr, 0, MF_BYCOMMAND), 9);

  EXPECT_TRUE(vel::platform::chooseSystemMenuItem(m_window, 1302));
  EXPECT_FALSE(vel::platform::chooseSystemMenuItem(m_window, 1301)) << "greyed";
  // The result is the state before the call, hence greyed although the item is now enabled.
  EXPECT_EQ(EnableMenuItem(menu, 1301, MF_BYCOMMAND | MF_ENABLED), UINT(MF_GRAYED));
  EXPECT_TRUE(vel::platform::chooseSystemMenuItem(m_window, 1301));
  EXPECT_FALSE(vel::platform::chooseSystemMenuItem(m_window, 0)) << "a separator is not an item";
  // Only the two accepted picks reached the window; the greyed item and the separator sent
  // nothing.
  EXPECT_EQ(g_commands, (std::vector<UINT>{1302, 1301}));

  EXPECT_TRUE(DeleteMenu(menu, 1301, MF_BYCOMMAND));
  EXPECT_EQ(GetMenuState(menu, 1301, MF_BYCOMMAND), static_cast<UINT>(-1));
  EXPECT_EQ(GetSystemMenu(m_window, TRUE), nullptr);
  // The handle obtained at the start still works, because reverting refills the same list.
  EXPECT_EQ(GetMenuItemCount(menu), standard) << "reverted to the standard list";

  DestroyWindow(m_window);
  EXPECT_EQ(GetMenuItemCount(menu), -1) << "the list went with its window";
  EXPECT_EQ(AppendMenuW(menu, MF_STRING, 1, u"x"), FALSE);
  EXPECT_EQ(GetSystemMenu(m_window, FALSE), nullptr);
}

TEST(WinHelp, RequestsAreJournalled) {
  // The journal is shared by the whole process, so it is emptied before the exact count is
  // checked.
  vel::platform::clearHelpRequests();
  EXPECT_TRUE(WinHelpW(0, u"velpanel.HLP", HELP_CONTEXT, 42));
  // A null file name is accepted and still journalled.
  EXPECT_TRUE(WinHelpW(0, nullptr, HELP_QUIT, 0));
  const auto requests = vel::platform::helpRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].file, u"velpanel.HLP");
  EXPECT_EQ(requests[0].command, HELP_CONTEXT);
  EXPECT_EQ(requests[0].data, 42u);
  EXPECT_EQ(requests[1].command, HELP_QUIT);
}

} // namespace
