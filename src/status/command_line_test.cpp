/*
 * Feeds command lines to the parser and compares the model, action and port that come out. A table
 * covers the accepted forms and the replaced models; separate tests cover the exact close-all
 * word, the limits, how often the default model is asked for, and the removal of the program name.
 * Default models come from small lambdas, so no printer or setting is needed.
 */
#include "status/command_line.h"

#include <gtest/gtest.h>

namespace velpanel {
namespace {

struct Case {
  const char16_t* text;
  int32_t model;
  int32_t action;
  const char16_t* port;
};

TEST(CommandLine, FormsOfTheGrammar) {
  const Case cases[] = {
      {u"P50 14 LPT1:", 14, kActionAlignment, u"LPT1"},
      {u"p50 14 lpt1:", 14, kActionAlignment, u"LPT1"},
      {u"P51 16", 16, kActionCleaning, u""},
      {u"P1 22 LPT2:", 22, kActionTestPage, u"LPT2"},
      {u"P52 25 LPT3", 25, kActionCableTest, u"LPT3"},
      // Not an action: read as <port>,<model>, no ',' gives no model.
      {u"P7 14 LPT1:", 9, kActionHandOff, u"P7 14 LPT1"},
      {u"LPT2:,14", 14, kActionHandOff, u"LPT2"},
      {u"lpt2:,16", 16, kActionHandOff, u"LPT2"},
      {u"\\\\Server\\Desk:,16", 16, kActionHandOff, u"\\\\Server\\Desk"},
      {u"16", 16, kActionNone, u""},
      {u"", 9, kActionNone, u""},
      {u"0", 9, kActionNone, u""},
      {u"26", 9, kActionNone, u""},
      {u"P50 99 LPT1:", 9, kActionAlignment, u"LPT1"},
      {u"LPT1:,-3", 9, kActionHandOff, u"LPT1"},
      {u"killall", 9, kActionHandOff, u"KILLALL"}, // only the exact word closes everything
  };
  for (const Case& c : cases) {
    // The default 9 differs from the fallback 14, so a 9 in the table shows that the callback's
    // answer was used.
    CommandLine cl = ParseCommandLine(c.text, [] { return 9; });
    EXPECT_FALSE(cl.killAll);
    EXPECT_EQ(cl.model, c.model) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    EXPECT_EQ(cl.action, c.action);
    EXPECT_EQ(cl.port, std::u16string(c.port));
  }
}

TEST(CommandLine, KillAllAndLimits) {
  int asked = 0;
  // The lambda counts its calls, so asked staying 0 proves that this form returns before a model
  // is looked for.
  CommandLine kill = ParseCommandLine(u"KillAll", [&] { return ++asked; });
  EXPECT_TRUE(kill.killAll);
  EXPECT_EQ(asked, 0);

  // A default model outside 1..25 falls back to 14; a long port is cut to 127.
  EXPECT_EQ(ParseCommandLine(u"", [] { return 0; }).model, kFallbackModel);
  // The comma is searched in the full text and the port cut afterwards, so the model behind 300
  // characters is still read as 16.
  std::u16string longPort(300, u'X');
  CommandLine cl = ParseCommandLine(longPort + u",16", [] { return 9; });
  EXPECT_EQ(cl.port.size(), 127u);
  EXPECT_EQ(cl.model, 16);
  // The default is asked only when needed.
  ParseCommandLine(u"LPT1:,16", [&] { return ++asked; });
  EXPECT_EQ(asked, 0);
}

TEST(CommandLine, TailAfterTheProgramName) {
  EXPECT_EQ(CommandLineTail(u"velpanel.EXE LPT1:,16"), u"LPT1:,16");
  // The blank inside the quotes belongs to the program name, and the three blanks behind it are
  // dropped.
  EXPECT_EQ(CommandLineTail(u"\"/a b/velpanel\"   P50 14 LPT1:"), u"P50 14 LPT1:");
  EXPECT_EQ(CommandLineTail(u"velpanel"), u"");
}

} // namespace
} // namespace velpanel
