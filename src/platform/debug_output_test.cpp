/*
 * Drives the Windows-style entry points for debug output and message boxes and checks what the
 * capture side recorded. The sink, the log switch, the box history and the responder are shared by
 * the whole process. The tests therefore clear the sink or history before counting, and put back
 * the log switch and responder they change.
 */
#include "platform/debug_output.h"

#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vp = vel::platform;

TEST(DebugOutput, CapturedToTheSinkAndToTheLogWhenOn) {
  vp::clearDebugOutput();
  vp::setDebugLogEnabled(false);
  OutputDebugStringW(u"UNKNOWN PACKET BLOCK ID\n");
  OutputDebugStringA("narrow");
  OutputDebugStringA(nullptr);
  EXPECT_EQ(vp::debugOutput(), (std::vector<std::string>{"UNKNOWN PACKET BLOCK ID\n", "narrow", ""}));
  EXPECT_FALSE(std::filesystem::exists(vp::debugLogPath()));

  vp::setDebugLogEnabled(true);
  // The text has no newline, so the log must add one. The accented letter must reach the file as
  // the two UTF-8 bytes c3 a9.
  OutputDebugStringW(u"caf\u00e9");
  OutputDebugStringA("line two\n");
  vp::setDebugLogEnabled(false);
  std::ifstream in(vp::debugLogPath());
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "caf\xc3\xa9\nline two\n");
}

TEST(DebugOutput, SinkKeepsOnlyTheNewest) {
  vp::clearDebugOutput();
  for (size_t i = 0; i < vp::kDebugSinkCapacity + 10; ++i) {
    OutputDebugStringA(std::to_string(i).c_str());
  }
  auto lines = vp::debugOutput();
  ASSERT_EQ(lines.size(), vp::kDebugSinkCapacity);
  // Ten lines more than the capacity were sent, so "0" to "9" were pushed out and "10" is the
  // oldest left.
  EXPECT_EQ(lines.front(), "10");
}

TEST(MessageBox, DefaultAnswerDismissesTheBox) {
  struct Case {
    UINT type;
    int answer;
  } cases[] = {
      {MB_OK | MB_ICONERROR, IDOK},
      {MB_OKCANCEL, IDCANCEL},
      {MB_RETRYCANCEL | MB_DEFBUTTON1, IDCANCEL},  // never retries unattended
      {MB_YESNO, IDNO},
      {MB_YESNOCANCEL, IDCANCEL},
      {MB_ABORTRETRYIGNORE, IDABORT},
  };
  vp::clearMessageBoxHistory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(MessageBoxW(0, u"Out of paper", u"Printer", c.type), c.answer);
  }
  auto history = vp::messageBoxHistory();
  ASSERT_EQ(history.size(), std::size(cases));
  EXPECT_EQ(history[0].request.text, u"Out of paper");
  EXPECT_EQ(history[0].request.caption, u"Printer");
}

TEST(MessageBox, ScriptedAndInstalledResponders) {
  {
    vp::ScriptedMessageBoxes script({IDRETRY, IDYES});
    EXPECT_EQ(MessageBoxA(0, "a", "b", MB_RETRYCANCEL), IDRETRY);
    EXPECT_EQ(MessageBoxA(0, "a", "b", MB_YESNO), IDYES);
    // With both scripted answers consumed, the default for a Yes/No box returns: IDNO, since that
    // box has no Cancel.
    EXPECT_EQ(MessageBoxA(0, "a", "b", MB_YESNO), IDNO);  // script used up
  }
  UINT seenType = 0;
  std::u16string seenText;
  auto previous = vp::setMessageBoxResponder([&](const vp::MessageBoxRequest& r) {
    seenType = r.type;
    seenText = r.text;
    return IDIGNORE;
  });
  // The narrow byte e9 must reach the responder as U+00E9, and a null caption must be accepted.
  EXPECT_EQ(MessageBoxA(7, "caf\xe9", nullptr, MB_ABORTRETRYIGNORE), IDIGNORE);
  EXPECT_EQ(seenType, MB_ABORTRETRYIGNORE);
  EXPECT_EQ(seenText, u"caf\u00e9");
  vp::setMessageBoxResponder(previous);
  // The default answer proves that the earlier responder is back. The lambda refers to locals of
  // this test, so it must not stay installed.
  EXPECT_EQ(MessageBoxA(0, "x", "y", MB_OKCANCEL), IDCANCEL);
}
