/*
 * Checks the button tables by turning layouts into short texts, and the program start by launching
 * velbridge twice and looking for both requests in velbridge.log. The log is the only view the
 * test has of the arguments that arrived, so the second test needs a velbridge that can be started
 * and a state folder that both sides share.
 */
#include "status/button_pages.h"

#include "platform/folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace velpanel {
namespace {

// An empty slot prints as "-", so a gap is compared too: kind 0 with model 15 gives "6: H50 H52
// H53 H1 - H100".
std::string layoutText(int kind, int32_t model) {
  ButtonPageLayout l = ButtonLayout(kind, model);
  std::string s = std::to_string(l.visible) + ":";
  for (int i = 0; i < l.visible; ++i) {
    const ButtonAction& b = l.buttons[i];
    s += " ";
    s += b.letter != 0 ? std::string(1, b.letter) + std::to_string(b.number) : "-";
  }
  return s;
}

TEST(ButtonPages, EachModelHasItsButtons) {
  struct Case {
    int kind;
    int32_t model;
    const char* expected;
  } cases[] = {
      {0, 14, "5: H50 H52 H53 H1 -"},     {0, 15, "6: H50 H52 H53 H1 - H100"},
      {0, 20, "7: H50 H52 H53 H1 - H103 H102"}, {0, 21, "7: H50 H52 H53 H1 - H103 H100"},
      {0, 17, "5: H50 H52 H53 H1 H125"},  {1, 16, "6: T1 T2 T3 T4 T5 R51"},
      {1, 21, "7: T1 T2 T3 T4 T5 T104 R51"}, {1, 19, "6: T1 T2 T3 T4 T5 T125"},
      {1, 14, "5: T1 T2 T3 T4 T5"},       {2, 16, "3: P50 P51 P1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layoutText(c.kind, c.model), c.expected) << c.kind << "/" << c.model;
  }
  EXPECT_EQ(ButtonLayout(1, 14).buttons[4].label, 2120u);
}

// Gives an empty string while the log does not exist, which lets the caller poll from the start.
std::string bridgeLog() {
  std::ifstream in(vel::platform::stateFolder() / "velbridge.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ButtonPages, AButtonStartsTheLinkProgramWithItsRequest) {
  ASSERT_EQ(StartBridge('H', 50, 16, u""), 0);
  ASSERT_EQ(StartBridge('P', 51, 16, u"LPT1 x\ny"), 0);
  std::string log;
  // Other processes write the log, so wait for two complete lines, at most 500 rounds of 20 ms,
  // about 10 seconds. After a timeout the checks below fail and print what was found.
  for (int i = 0; i < 500 && std::count(log.begin(), log.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = bridgeLog();
  }
  EXPECT_NE(log.find("H50\t16\n"), std::string::npos) << log;
  // The port is one argument, whatever it holds.
  EXPECT_NE(log.find("P51\t16\tLPT1 x y\n"), std::string::npos) << log;
}

} // namespace
} // namespace velpanel
