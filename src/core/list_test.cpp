/*
 * Exercises List with pointers to four ints, first mixing insertions, peeks and removals, then
 * counting walk steps. Insertion calls answer 0 or an error code, while lookups answer the stored
 * pointer or null, so results are compared by address and not by value.
 */
#include "core/list.h"

#include <gtest/gtest.h>

namespace {
int a = 1, b = 2, c = 3, d = 4;
}

TEST(List, InsertsRemovesAndPeeks) {
  List l;
  EXPECT_TRUE(l.Empty());
  EXPECT_EQ(l.GetHead(), nullptr);
  ASSERT_EQ(l.AddTail(&b), 0);
  ASSERT_EQ(l.AddHead(&a), 0);
  ASSERT_EQ(l.AddAfter(&b, &d), 0);
  ASSERT_EQ(l.AddBefore(&d, &c), 0);
  EXPECT_EQ(l.Count(), 4);
  EXPECT_TRUE(l.IsHead(&a));
  EXPECT_EQ(l.PeekTail(), &d);
  EXPECT_EQ(l.PeekNext(&b), &c);
  EXPECT_EQ(l.PeekNext(&d), nullptr);
  EXPECT_EQ(l.AddBefore(nullptr, &c), kListErrNullReference);
  int stranger = 9;
  EXPECT_EQ(l.AddBefore(&stranger, &c), kListErrNotInList);
  EXPECT_EQ(l.AddAfter(&stranger, &c), kListErrNotInList);

  EXPECT_EQ(l.Get(1), &b);  // removes by position
  EXPECT_EQ(l.GetEntry(&c), &c);
  EXPECT_EQ(l.GetEntry(&c), nullptr);
  EXPECT_EQ(l.GetTail(), &d);
  EXPECT_EQ(l.GetHead(), &a);
  EXPECT_TRUE(l.Empty());
  EXPECT_EQ(l.Get(0), nullptr);
}

TEST(List, ConsecutivePeeksWalkOnceThroughTheCursor) {
  List l;
  for (int* p : {&a, &b, &c, &d}) {
    ASSERT_EQ(l.AddTail(p), 0);
  }
  // Only the difference from this reading counts. Walking from the head each time would cost
  // 0+1+2+2 = 5 steps, against the 2 expected.
  const uint32_t before = l.WalkSteps();
  EXPECT_EQ(l.Peek(0), &a);
  EXPECT_EQ(l.Peek(1), &b);
  EXPECT_EQ(l.Peek(2), &c);
  EXPECT_EQ(l.Peek(2), &c);
  EXPECT_EQ(l.WalkSteps() - before, 2u);
  EXPECT_EQ(l.Peek(4), nullptr);
  // A removal resets the cursor; the next lookup walks from the head.
  l.GetHead();
  EXPECT_EQ(l.Peek(1), &c);
}
