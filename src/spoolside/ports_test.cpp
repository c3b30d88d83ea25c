// Printer pools: the port list split exactly, the choice of a free port,
// and the per-printer "Bidi" word.
#include "ports.h"

#include "base/settings_store.h"

#include <gtest/gtest.h>

#include <set>

namespace vel::spool {
namespace {

// Runs the list functions on literal strings, with a set of names standing for the busy ports, and
// the "Bidi" pair on the settings store itself. What was written there is read back through store
// objects opened separately from those inside the tested functions.
TEST(Ports, NextPortIsTheItemAfterTheExactMatch) {
  struct Case {
    const WCHAR* list;
    const WCHAR* current;
    int result;
    std::u16string next;
  } cases[] = {
      {u"LPT1:,LPT2:", u"LPT1:", 1, u"LPT2:"},
      {u"LPT1:,LPT2:", u"LPT2:", 1, u""},   // the last port ends the search
      {u"LPT1:,LPT2:", u"LPT3:", 0, u""},
      {u"A1,A", u"A", 1, u""},              // "A" is not the "A" inside "A1"
      {u"A1,A", u"A1", 1, u"A"},
      {u"A,,B", u"A", 1, u"B"},
  };
  for (const Case& c : cases) {
    // The buffer starts as "x", so the cases that expect an empty output fail if the function
    // leaves it untouched.
    WCHAR out[32] = u"x";
    EXPECT_EQ(FindNextPortIn(c.list, c.current, out, 32), c.result);
    EXPECT_EQ(std::u16string(out), c.next);
  }
}

TEST(Ports, PoolChoosesTheFirstPortThatIsNotBusy) {
  std::set<std::u16string> busy{u"LPT1:"};
  auto isBusy = [&](const WCHAR* p) { return busy.count(p) > 0; };
  EXPECT_EQ(ChoosePoolPort(u"LPT1:,LPT2:", false, isBusy), u"LPT2:");
  busy.insert(u"LPT2:");
  EXPECT_EQ(ChoosePoolPort(u"LPT1:,LPT2:", false, isBusy), u"");
  EXPECT_EQ(ChoosePoolPort(u"LPT1:,LPT2:", true, isBusy), u"LPT1:") << "a reset takes the first port";
  // Only "A1" is busy now, so "A" must come out free although it is part of that name.
  busy = {u"A1"};
  EXPECT_EQ(ChoosePoolPort(u"A1,A", false, isBusy), u"A");
}

TEST(Ports, PooledPrinterChangesOnlyItsOwnBidi) {
  // Starting at 9 shows that the 1 expected below comes from the call.
  WORD saved = 9;
  ASSERT_EQ(TurnBiDiOff(u"pooled", &saved), 1);
  EXPECT_EQ(saved, 1) << "bidirectional by default";
  CISErr err = 0;
  CrossInstanceStore pooled(&err, u"pooled", 2, CISTypeProfile, u"");
  ASSERT_EQ(err, 0);
  EXPECT_EQ(pooled.RetrieveWord(u"Bidi"), 0);
  CrossInstanceStore other(&err, u"other", 2, CISTypeProfile, u"");
  // A word that was never written reads as 0, so a default of 1 stored for the wrong printer would
  // show here.
  EXPECT_EQ(other.RetrieveWord(u"Bidi"), 0) << "untouched: never written";
  CrossInstanceStore common(&err, u"Common", CISTypeProfile, u"");
  EXPECT_EQ(common.RetrieveWord(u"Bidi"), 0) << "the global word is not written";
  ASSERT_EQ(RestoreBidiValue(u"pooled", saved), 1);
  CrossInstanceStore again(&err, u"pooled", 2, CISTypeProfile, u"");
  EXPECT_EQ(again.RetrieveWord(u"Bidi"), 1);
}

} // namespace
} // namespace vel::spool
