// The maintenance procedures, step by step as the printer expects them.
#include "status/maintenance.h"

#include "platform/message_box.h"

namespace velpanel {
namespace {

// The kFail codes go into the records and reach the target through Failed. Model 21 has a pair of
// its own; all other records share the first pair.
constexpr DWORD kFail = 0x16041C21u;
constexpr DWORD kFail21 = 0x162F1C21u;
constexpr DWORD kTrap = 0x26041A20u;
constexpr DWORD kTrap21 = 0x262F1A20u;

using C = CleaningKind;
using A = AlignmentKind;

// Bitmaps by template: 171, 174, 164 (and 170), 165-167.
constexpr ModelRecord kModels[] = {
    {13, C::OneLevel, A::OneGroup, true, 2104, 1, 2107, 2108, {0, 0, 0, 0}, kFail, kTrap},
    {14, C::OneLevel, A::TwoGroup, true, 2104, 1, 2105, 2106, {720, 721, 724, 725}, kFail, kTrap},
    {15, C::OneLevel, A::TwoGroup, true, 2104, 1, 2105, 2106, {720, 721, 724, 726}, kFail, kTrap},
    {16, C::ThreeLevelSecond, A::PackedTwoGroup, true, 2109, 2, 2112, 2113, {720, 722, 724, 727}, kFail, kTrap},
    {17, C::ThreeLevel, A::TwoGroup, true, 2123, 1, 2122, 2124, {720, 723, 724, 729}, kFail, kTrap},
    {19, C::ThreeLevel, A::TwoGroup, true, 2104, 1, 2102, 2103, {720, 723, 724, 729}, kFail, kTrap},
    {20, C::OneLevel, A::TwoGroup, true, 2104, 1, 2105, 2106, {720, 721, 724, 726}, kFail, kTrap},
    {21, C::TwoLevel, A::ThreeGroup, true, 2116, 2, 2122, 2113, {720, 722, 724, 727}, kFail21, kTrap21},
    {22, C::ThreeLevelThird, A::PackedTwoGroup, true, 2119, 2, 2112, 2113, {720, 722, 724, 727}, kFail, kTrap},
    {25, C::ThreeLevel, A::TwoGroup, true, 2104, 1, 2102, 2103, {720, 723, 724, 729}, kFail, kTrap},
};

// These tie a dialog template to its place in the record's array. Model 13 has 0 in all four
// places, so its dialogs are run with 0.
int bitmap171(const ModelRecord& m) { return m.bitmaps[0]; }
int bitmap174(const ModelRecord& m) { return m.bitmaps[1]; }
int bitmap164(const ModelRecord& m) { return m.bitmaps[2]; }
int bitmap165(const ModelRecord& m) { return m.bitmaps[3]; }

// One procedure run: commands in order, the failure path on the first
// command that fails.
class Run {
public:
  // Keeps references, so the record and the target must outlive the run. The line is one fixed
  // number for the whole procedure and does not tell which command failed.
  Run(const ModelRecord& m, MaintenanceTarget& t, int line, bool failSends111, bool failClears)
      : m_m(m), m_t(t), m_line(line), m_failSends111(failSends111), m_failClears(failClears) {}

  // A negative result is a failure, and the failure path has already run when this returns false.
  // Callers therefore just return, and chains with || or && stop at the first failing command, so
  // the path runs once.
  bool cmd(DWORD command, DWORD value = 0) {
    if (m_t.Command(command, value) >= 0) {
      return true;
    }
    fail();
    return false;
  }
  // Hands the result back without the failure path, for commands where some negative answers are
  // not failures.
  int32_t raw(DWORD command, DWORD value) { return m_t.Command(command, value); }
  // The 111 goes straight to the target and its result is ignored; sent through cmd, a second
  // failure would enter this path again.
  void fail() {
    if (m_failSends111) {
      m_t.Command(111, 0);
    }
    if (m_failClears) {
      m_t.ClearServerPages();
    }
    m_t.Failed(m_m.procedureFailureCode, m_line);
  }

private:
  const ModelRecord& m_m;
  MaintenanceTarget& m_t;
  int m_line;
  bool m_failSends111;
  bool m_failClears;
};

// One cleaning level of the second and third forms: cmd 109, page, the
// level's command with the form's value, cmd 111.
bool levelWithValue(Run& r, MaintenanceTarget& t, DWORD command, DWORD value) {
  // Here the page begins between 109 and the level's command, while the forms without a value
  // begin it after 111. The target sees that order, so the two must not be merged.
  if (!r.cmd(109)) {
    return false;
  }
  t.BeginPage(2, true);
  return r.cmd(command, value) && r.cmd(111);
}

} // namespace

// The result points into the constant table and stays valid for the whole run of the program.
// Numbers without a record, such as 18, give null.
const ModelRecord* FindModelRecord(int32_t model) {
  for (const ModelRecord& m : kModels) {
    if (m.model == model) {
      return &m;
    }
  }
  return nullptr;
}

// False means an unknown kind, a refused dialog or a failed command. Nothing reaches the target
// before dialog 162 returns 1. Kind 1 prints with 106 and kind 2 with 114, so model 16 sends 114
// with 2109.
bool RunTestPage(const ModelRecord& m, MaintenanceDialogs& d, MaintenanceTarget& t) {
  if (m.testPageKind != 1 && m.testPageKind != 2) {
    return false;
  }
  if (d.Run(162, 730) != 1) {
    return false;
  }
  Run r(m, t, 589, true, true);
  t.ClearServerPages();
  if (!r.cmd(109)) {
    return false;
  }
  t.BeginPage(3, true);
  return r.cmd(m.testPageKind == 1 ? 106 : 114, m.testPageValue) && r.cmd(111);
}

// False means that the first dialog was not accepted or that a command failed. Once the first
// level has gone through, leaving at a later dialog still gives true.
bool RunCleaning(const ModelRecord& m, MaintenanceDialogs& d, MaintenanceTarget& t) {
  switch (m.cleaning) {
  case C::OneLevel: {
    if (d.Run(170, bitmap164(m)) != 1401) {
      return false;
    }
    // The only procedure whose failure path sends no 111.
    Run r(m, t, 240, false, true);
    t.ClearServerPages();
    if (!r.cmd(101) || !r.cmd(109) || !r.cmd(111)) {
      return false;
    }
    t.BeginPage(2, true);
    return true;
  }
  case C::ThreeLevel: {
    if (d.Run(164, bitmap164(m)) != 1401) {
      return false;
    }
    Run r(m, t, 191, true, true);
    t.ClearServerPages();
    if (!r.cmd(110) || !r.cmd(109) || !r.cmd(111)) {
      return false;
    }
    t.BeginPage(2, true);
    // Here 1400 is the answer that goes on to the next level; any other ends the cleaning as done.
    if (d.Run(165, bitmap165(m)) != 1400) {
      return true;
    }
    if (!r.cmd(101) || !r.cmd(109) || !r.cmd(111)) {
      return false;
    }
    t.BeginPage(2, true);
    // The confirmation appears only after 1402, since || skips it otherwise. Both answers are
    // needed before 102 is sent.
    if (d.Run(166, bitmap165(m)) != 1402 || d.Confirm(1857, 1867) != IDOK) {
      return true;
    }
    if (!r.cmd(102) || !r.cmd(109) || !r.cmd(111)) {
      return false;
    }
    t.BeginPage(2, true);
    d.Run(167, bitmap165(m));
    return true;
  }
  case C::TwoLevel:
  case C::ThreeLevelSecond:
  case C::ThreeLevelThird: {
    // One value serves all levels of a form: model 16 sends 110, 101 and 102, each with 2110.
    const DWORD v = m.cleaning == C::TwoLevel ? 2117 : (m.cleaning == C::ThreeLevelSecond ? 2110 : 2120);
    const int line = m.cleaning == C::TwoLevel ? 420 : (m.cleaning == C::ThreeLevelSecond ? 339 : 522);
    if (d.Run(164, bitmap164(m)) != 1401) {
      return false;
    }
    Run r(m, t, line, true, true);
    t.ClearServerPages();
    if (!levelWithValue(r, t, 110, v)) {
      return false;
    }
    if (d.Run(165, bitmap165(m)) != 1400) {
      return true;
    }
    if (!levelWithValue(r, t, 101, v)) {
      return false;
    }
    // The two-level form skips 102 and goes from dialog 165 straight to the closing dialog 167.
    if (m.cleaning != C::TwoLevel) {
      if (d.Run(166, bitmap165(m)) != 1402 || d.Confirm(1857, 1867) != IDOK) {
        return true;
      }
      if (!levelWithValue(r, t, 102, v)) {
        return false;
      }
    }
    d.Run(167, bitmap165(m));
    return true;
  }
  case C::None:
    break;
  }
  return false;
}

// Returns false if the opening dialog is refused, the pen prompt is cancelled or a command fails.
// Stopping after the first page was printed counts as true, with no correction sent.
bool RunAlignment(const ModelRecord& m, MaintenanceDialogs& d, MaintenanceTarget& t) {
  AlignmentChoice choice;
  switch (m.alignment) {
  case A::TwoGroup:
  case A::PackedTwoGroup: {
    // Both two-group forms share one flow. The packed one prints with 118 and sends both choices
    // in a single 115; the other prints with 106 and sends them as 103 and 104.
    const bool packed = m.alignment == A::PackedTwoGroup;
    const DWORD print = packed ? 118 : 106;
    if (d.Run(171, bitmap171(m)) != 1409) {
      return false;
    }
    Run r(m, t, packed ? 995 : 771, true, true);
    t.ClearServerPages();
    if (!r.cmd(109)) {
      return false;
    }
    t.BeginPage(5, true);
    if (!r.cmd(print, m.alignValue1) || !r.cmd(111)) {
      return false;
    }
    choice.c = 0;
    if (d.Choose(173, choice) != 955) {
      return true;
    }
    if (packed) {
      // The mask on b is needed because a negative b would otherwise set the whole upper half and
      // wipe out a. With a = 3 and b = -1 the value is 0x0003FFFF. The shift itself drops the
      // upper bits of a.
      const DWORD packedValue = (static_cast<DWORD>(choice.a) << 16) | (static_cast<DWORD>(choice.b) & 0xFFFFu);
      if (!r.cmd(115, packedValue)) {
        return false;
      }
    } else if (!r.cmd(103, static_cast<DWORD>(choice.a)) || !r.cmd(104, static_cast<DWORD>(choice.b))) {
      return false;
    }
    if (!r.cmd(109)) {
      return false;
    }
    t.BeginPage(5, true);
    if (!r.cmd(print, m.alignValue2) || !r.cmd(111)) {
      return false;
    }
    // Only the request is passed on; this call still ends with true and does not loop.
    if (d.Run(174, bitmap174(m)) == 1409) {
      t.RestartAlignment();
    }
    return true;
  }
  case A::ThreeGroup: {
    if (d.Run(171, bitmap171(m)) != 1409) {
      return false;
    }
    // Failure keeps the server pages here, matching the pages below, which are begun with false.
    Run r(m, t, 1102, true, false);
    t.ClearServerPages();
    if (!r.cmd(109)) {
      return false;
    }
    t.BeginPage(5, false);
    if (!r.cmd(118, m.alignValue1) || !r.cmd(111)) {
      return false;
    }
    if (d.Choose(177, choice) != 955) {
      return true;
    }
    // Each choice is cut to one byte and the lowest byte stays 0. With a = 1, b = -2 and c = 3 the
    // value is 0x01FE0300.
    const DWORD value = ((static_cast<DWORD>(choice.a) & 0xFFu) << 24) |
                        ((static_cast<DWORD>(choice.b) & 0xFFu) << 16) |
                        ((static_cast<DWORD>(choice.c) & 0xFFu) << 8);
    if (!r.cmd(120, value) || !r.cmd(109)) {
      return false;
    }
    t.BeginPage(5, false);
    if (!r.cmd(118, m.alignValue2) || !r.cmd(111)) {
      return false;
    }
    if (d.Run(174, bitmap174(m)) == 1409) {
      t.RestartAlignment();
    }
    return true;
  }
  case A::OneGroup: {
    choice.b = 0;
    choice.c = 0;
    // Unlike the other forms, the choice is made before anything is printed; it is kept and sent
    // with 112 after the first page.
    if (d.Choose(175, choice) != 1409) {
      return false;
    }
    Run r(m, t, 889, true, true);
    t.ClearServerPages();
    for (;;) {
      // Sent raw because -905 means the wrong pen and leads to a question, not to the failure
      // path. Answer 2 gives up and any other asks the printer again, without a limit. Other
      // negative results fail, a positive one ends with true and no page, and 0 goes on.
      const int32_t pen = r.raw(113, 21);
      if (pen == -905) {
        if (d.WrongPen() == 2) {
          return false;
        }
        continue;
      }
      if (pen < 0) {
        r.fail();
        return false;
      }
      if (pen != 0) {
        return true;
      }
      break;
    }
    if (!r.cmd(109)) {
      return false;
    }
    t.BeginPage(5, true);
    if (!r.cmd(106, m.alignValue1) || !r.cmd(111)) {
      return false;
    }
    // Without a 1 here the chosen value is dropped, although the first page was printed.
    if (d.Run(176, 0) != 1) {
      return true;
    }
    if (!r.cmd(112, static_cast<DWORD>(choice.a)) || !r.cmd(109)) {
      return false;
    }
    t.BeginPage(5, true);
    if (!r.cmd(106, m.alignValue2) || !r.cmd(111)) {
      return false;
    }
    d.Run(174, bitmap174(m));
    return true;
  }
  case A::None:
    break;
  }
  return false;
}

} // namespace velpanel
