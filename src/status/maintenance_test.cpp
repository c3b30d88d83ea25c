/*
 * Runs the maintenance procedures against a recorder that plays both the dialogs and the printer.
 * Because both interfaces write to one log, a single string comparison checks the order of
 * questions, commands and pages together. The cases cover the full sequence of selected models, a
 * command failing at a chosen position, the wrong-pen question and dialogs that are refused. Each
 * procedure gets the same recorder twice, once in each role.
 */
#include "status/maintenance.h"

#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace velpanel {
namespace {

// Answers every dialog with the button that goes on, and records what the
// procedure did as text: "d164" a dialog, "c109" / "c106=2104" a command,
// "p2" / "p5-" a page (with or without a server page), "z" server pages
// cleared, "F<line>" the failure report, "R" a restart.
class Recorder : public MaintenanceDialogs, public MaintenanceTarget {
public:
  std::vector<std::string> log;
  // Also switches the wrong pen on: command 113 can answer -905 only while an answer is queued
  // here.
  std::deque<int> wrongPenAnswers;
  int failAt = -1; // the n-th command (0-based) fails
  int penAnswer = 0;
  // B is negative so that the packed values show whether its upper bits are masked off.
  int32_t choiceA = 12, choiceB = -24, choiceC = 60;

  int Run(int id, int) override {
    log.push_back("d" + std::to_string(id));
    switch (id) {
    case 164:
    case 170:
      return 1401;
    case 165:
      return 1400;
    case 166:
      return 1402;
    case 171:
      return 1409;
    case 162:
    case 176:
      return 1;
    // Dialogs 167 and 174 end up here. As 1433 is not 1409, no sequence asks for a restart.
    default:
      return 1433;
    }
  }
  // Fills only some fields: 175 sets a, 173 sets a and b, and 177 sets all three. What is left
  // over keeps the procedure's own value.
  int Choose(int id, AlignmentChoice& c) override {
    log.push_back("d" + std::to_string(id));
    c.a = choiceA;
    if (id != 175) {
      c.b = choiceB;
    }
    if (id == 177) {
      c.c = choiceC;
    }
    return id == 175 ? 1409 : 955;
  }
  int Confirm(UINT, UINT) override {
    log.push_back("ok?");
    return IDOK;
  }
  int WrongPen() override {
    log.push_back("pen?");
    // With no answer queued the reply is 2, which stops the procedure, so a mistake in a case
    // cannot loop forever.
    int a = wrongPenAnswers.empty() ? 2 : wrongPenAnswers.front();
    if (!wrongPenAnswers.empty()) {
      wrongPenAnswers.pop_front();
    }
    return a;
  }
  int32_t Command(DWORD command, DWORD value) override {
    // Values are written as signed numbers, so 0xFFFFFFE8 reads "-24", and a value of 0 leaves out
    // the "=" part.
    log.push_back("c" + std::to_string(command) + (value != 0 ? "=" + std::to_string(static_cast<int32_t>(value)) : ""));
    // Every command counts, those of the failure path too. The counter passes failAt once, so the
    // 111 sent after a failure succeeds.
    if (commands++ == failAt) {
      return -1;
    }
    if (command == 113) {
      // The second test runs only when an answer is queued, so pensLeft is not used up in cases
      // without a wrong pen.
      if (!wrongPenAnswers.empty() && pensLeft-- > 0) {
        return -905;
      }
      return penAnswer;
    }
    return 0;
  }
  void BeginPage(int32_t state, bool counts) override {
    log.push_back("p" + std::to_string(state) + (counts ? "" : "-"));
  }
  void ClearServerPages() override { log.push_back("z"); }
  void Failed(DWORD, int line) override { log.push_back("F" + std::to_string(line)); }
  void RestartAlignment() override { log.push_back("R"); }

  int commands = 0;
  int pensLeft = 1;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) {
    s += (s.empty() ? "" : " ") + e;
  }
  return s;
}

enum class Proc { TestPage, Cleaning, Alignment };

// The expected text is the whole log, so an extra or misplaced call fails the case as well.
struct Case {
  int model;
  Proc proc;
  const char* expected;
};

TEST(Maintenance, EachModelSendsItsSequence) {
  const Case cases[] = {
      {14, Proc::TestPage, "d162 z c109 p3 c106=2104 c111"},
      {16, Proc::TestPage, "d162 z c109 p3 c114=2109 c111"},
      {14, Proc::Cleaning, "d170 z c101 c109 c111 p2"},
      {17, Proc::Cleaning, "d164 z c110 c109 c111 p2 d165 c101 c109 c111 p2 d166 ok? c102 c109 c111 p2 d167"},
      {16, Proc::Cleaning,
       "d164 z c109 p2 c110=2110 c111 d165 c109 p2 c101=2110 c111 d166 ok? c109 p2 c102=2110 c111 d167"},
      {22, Proc::Cleaning,
       "d164 z c109 p2 c110=2120 c111 d165 c109 p2 c101=2120 c111 d166 ok? c109 p2 c102=2120 c111 d167"},
      {21, Proc::Cleaning, "d164 z c109 p2 c110=2117 c111 d165 c109 p2 c101=2117 c111 d167"},
      {14, Proc::Alignment, "d171 z c109 p5 c106=2105 c111 d173 c103=12 c104=-24 c109 p5 c106=2106 c111 d174"},
      // A = 12, B = -24: (12 << 16) | 0xFFE8
      {16, Proc::Alignment,
       "d171 z c109 p5 c118=2112 c111 d173 c115=851944 c109 p5 c118=2113 c111 d174"},
      // (12 << 24) | (0xE8 << 16) | (60 << 8)
      {21, Proc::Alignment,
       "d171 z c109 p5- c118=2122 c111 d177 c120=216546304 c109 p5- c118=2113 c111 d174"},
      {13, Proc::Alignment, "d175 z c113=21 c109 p5 c106=2107 c111 d176 c112=12 c109 p5 c106=2108 c111 d174"},
  };
  for (const Case& c : cases) {
    const ModelRecord* m = FindModelRecord(c.model);
    ASSERT_NE(m, nullptr);
    // A new recorder for each case starts the log and the command counter from nothing.
    Recorder r;
    bool ran = c.proc == Proc::TestPage ? RunTestPage(*m, r, r)
               : c.proc == Proc::Cleaning ? RunCleaning(*m, r, r)
                                          : RunAlignment(*m, r, r);
    EXPECT_TRUE(ran) << c.model;
    EXPECT_EQ(joined(r.log), c.expected) << "model " << c.model;
  }
}

TEST(Maintenance, AFailingCommandTakesTheFailurePath) {
  Recorder r;
  // 109 is number 0 and 106 number 1, so page 3 has already begun when the failure path sends 111,
  // clears the pages and reports.
  r.failAt = 1; // the second command
  EXPECT_FALSE(RunTestPage(*FindModelRecord(14), r, r));
  EXPECT_EQ(joined(r.log), "d162 z c109 p3 c106=2104 c111 z F589");

  Recorder one;
  one.failAt = 0;
  EXPECT_FALSE(RunCleaning(*FindModelRecord(14), one, one));
  EXPECT_EQ(joined(one.log), "d170 z c101 z F240") << "the one-level cleaning sends no 111";

  Recorder three;
  three.failAt = 0;
  EXPECT_FALSE(RunAlignment(*FindModelRecord(21), three, three));
  EXPECT_EQ(joined(three.log), "d171 z c109 c111 F1102") << "the three-group alignment keeps its pages";
}

TEST(Maintenance, OneGroupAlignmentAsksAgainWhileTheWrongPenIsIn) {
  Recorder r;
  // The first 113 gets -905 and the question takes the only answer, 1. The queue is then empty, so
  // the second 113 gets 0 and the procedure goes on to 109, of which the 30 compared characters
  // show "c1".
  r.wrongPenAnswers = {1};
  r.pensLeft = 1;
  EXPECT_TRUE(RunAlignment(*FindModelRecord(13), r, r));
  EXPECT_EQ(joined(r.log).substr(0, 30), "d175 z c113=21 pen? c113=21 c1");

  Recorder stop;
  // Giving up is not a failure: the log has neither a 111 nor a report after the question.
  stop.wrongPenAnswers = {2};
  EXPECT_FALSE(RunAlignment(*FindModelRecord(13), stop, stop));
  EXPECT_EQ(joined(stop.log), "d175 z c113=21 pen?");
}

TEST(Maintenance, ModelsWithoutARecordAndRefusedDialogs) {
  EXPECT_EQ(FindModelRecord(1), nullptr);
  // 18 is a gap inside the range of the table, while 1 and 26 lie outside it.
  EXPECT_EQ(FindModelRecord(18), nullptr);
  EXPECT_EQ(FindModelRecord(26), nullptr);
  EXPECT_EQ(FindModelRecord(21)->procedureFailureCode, 0x162F1C21u);

  struct Refusing : Recorder {
    // Any result other than the expected button must stop a procedure before it touches the
    // printer. Both runs share this log, so it holds just the two dialogs.
    int Run(int id, int) override {
      log.push_back("d" + std::to_string(id));
      return -2; // the template cannot be loaded
    }
  } r;
  EXPECT_FALSE(RunCleaning(*FindModelRecord(16), r, r));
  EXPECT_FALSE(RunTestPage(*FindModelRecord(16), r, r));
  EXPECT_EQ(joined(r.log), "d164 d162") << "no printer command without its dialog";
}

} // namespace
} // namespace velpanel
