// Dropped files and shell verbs of the stand-in.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(Shell, ADropListsItsFilesUntilFinished) {
  HDROP drop = vel::platform::makeDrop({u"report.txt", u"b"});
  EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 2u);
  EXPECT_EQ(DragQueryFileW(drop, 0, nullptr, 0), 10u) << "the length without a buffer";
  // Five units leave room for four characters and the terminator, hence the result 4 below.
  WCHAR small[5] = {};
  EXPECT_EQ(DragQueryFileW(drop, 0, small, 5), 4u);
  EXPECT_EQ(std::u16string(small), u"repo") << "cut to the buffer, NUL-terminated";
  EXPECT_EQ(DragQueryFileW(drop, 2, small, 5), 0u) << "no such file";
  DragFinish(drop);
  EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 0u) << "a finished drop is no drop";
  DragFinish(drop); // twice is harmless
}

TEST(Shell, VerbsWithoutAHandlerHaveNoAssociation) {
  // Casts the HINSTANCE back to the number ShellExecuteW put into it, so that answers compare as
  // integers.
  auto answer = [](const WCHAR* file) {
    return reinterpret_cast<intptr_t>(ShellExecuteW(0, u"print", file, nullptr, u"", 6));
  };
  EXPECT_EQ(answer(u"a.txt"), SE_ERR_NOASSOC);
  vel::platform::setShellVerbHandler([](std::u16string_view verb, std::u16string_view) {
    return verb == u"print" ? 42 : SE_ERR_NOASSOC;
  });
  EXPECT_EQ(answer(u"a.txt"), 42);
  // The handler is still set here; a null file is refused before it is asked, so 42 does not come
  // back.
  EXPECT_EQ(answer(nullptr), SE_ERR_FNF);
  // The handler is shared by the whole process, so the test clears it again for those that follow.
  vel::platform::setShellVerbHandler(nullptr);
  EXPECT_EQ(answer(u"a.txt"), SE_ERR_NOASSOC);
}
