/*
 * Checks the event queue against real capability data and a real window, so both ordering and
 * posted messages are observed from outside. The fixture builds the capabilities and a zero-sized
 * window for each test, and each test creates its own EventList on top of them. Tests that count
 * messages register the window first, then drain its queue after each step, so a count covers only
 * what was posted since the previous drain.
 */
#include "core/event_list.h"

#include "core/vp_capabilities.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// 0x0400 + 200 is 1224, within the range Windows leaves for private messages and small enough to
// survive the cast to WORD in RegisterStatusMonitor.
constexpr UINT kStatusMessage = 0x0400 + 200;

LRESULT CALLBACK quietProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(w, m, wp, lp);
}

class EventListTest : public testing::Test {
protected:
  void SetUp() override {
    // Starts nonzero so the assertion passes only if the constructor reports success itself.
    int32_t rc = 1;
    m_caps = std::make_unique<VPCapabilities>(u"LPT1:", u"RV", u"velrv310.qmc", &rc);
    ASSERT_EQ(rc, 0);
    WNDCLASSW wc{};
    wc.lpfnWndProc = quietProc;
    wc.lpszClassName = u"EventListTestWindow";
    RegisterClassW(&wc);
    m_window = CreateWindowExW(0, u"EventListTestWindow", u"", 0, 0, 0, 0, 0, 0, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(m_window, 0u);
  }
  void TearDown() override { DestroyWindow(m_window); }

  // Posted notifications waiting for the window, removed as counted.
  int takePosted() {
    int n = 0;
    MSG msg{};
    // Equal lower and upper bounds let only the status message through. Draining the queue does
    // not acknowledge anything to the EventList.
    while (PeekMessageW(&msg, m_window, kStatusMessage, kStatusMessage, PM_REMOVE)) {
      EXPECT_EQ(msg.wParam, kEventNotifyWParam);
      EXPECT_EQ(msg.lParam, 0);
      ++n;
    }
    return n;
  }

  DWORD priority(EVENT_TYPE t) {
    EventInfo info{};
    m_caps->GetEventInfo(t, &info);
    return info.priority;
  }

  std::unique_ptr<VPCapabilities> m_caps;
  HWND m_window = 0;
};

} // namespace

TEST_F(EventListTest, PageDoneRepeatsOtherTypesDoNot) {
  EventList events(m_caps.get());
  ASSERT_EQ(events.AddEvent(5), 0);
  ASSERT_EQ(events.AddEvent(5), 0);
  ASSERT_EQ(events.AddEvent(7), 0);
  ASSERT_EQ(events.AddEvent(7), 0);
  // Four adds leave three entries: the page-done type keeps both of its own, the other type
  // collapses to one.
  EXPECT_EQ(events.Count(), 3);
  EXPECT_EQ(events.AddEvent(54), kCapErrUnknownEvent);
  EXPECT_EQ(events.Count(), 3);
}

TEST_F(EventListTest, KeepsPriorityOrderAndArrivalOrderWithinOne) {
  EventList events(m_caps.get());
  // Types 10 and 11 share a priority; 4 (paper jam) outranks both.
  ASSERT_EQ(priority(10), priority(11));
  ASSERT_GT(priority(4), priority(10));
  events.AddEvent(10);
  events.AddEvent(11);
  // The list grows as 10, then 10 11, then 4 10 11, so deleting 4 must bring 10 back to the front.
  events.AddEvent(4);
  EVENT_TYPE t = 0;
  EVENT_PERSISTENCE_TYPE p = 0;
  DWORD details = 0;
  events.GetDetailsFirstEvent(&t, &p, &details);
  EXPECT_EQ(t, 4u);
  events.DeleteEvent(4);
  events.GetDetailsFirstEvent(&t, &p, &details);
  EXPECT_EQ(t, 10u);
  EVENT_TYPE specific = 11;
  events.GetDetailsSpecificEvent(&specific, &p, &details);
  EXPECT_EQ(specific, 11u);
  specific = 30;
  events.GetDetailsSpecificEvent(&specific, &p, &details);
  EXPECT_EQ(specific, 0u);
  EXPECT_EQ(events.DeleteEvent(30), 0);
  // Preset to TRUE so that the FALSE below must have been written by the call.
  BOOL higher = TRUE;
  EXPECT_EQ(events.CompareEventPriorities(10, 4, &higher), 0);
  EXPECT_FALSE(higher);
  EXPECT_EQ(events.CompareEventPriorities(60, 4, &higher), kCapErrUnknownEvent);
}

TEST_F(EventListTest, PostsOncePerHeadChangeUntilAcknowledged) {
  EventList events(m_caps.get());
  events.RegisterStatusMonitor(m_window, kStatusMessage);
  events.AddEvent(10);  // new head
  EXPECT_EQ(takePosted(), 1);
  events.AddEvent(5);  // lower priority: not the head
  EXPECT_EQ(takePosted(), 0);
  // The message for event 10 was removed from the queue but never acknowledged, so the latch still
  // blocks this post.
  events.AddEvent(4);  // new head, but not acknowledged yet
  EXPECT_EQ(takePosted(), 0);
  events.MessageAcknowledge();
  events.DeleteEvent(4);  // head removed: notify whatever the new head is
  EXPECT_EQ(takePosted(), 1);
}

TEST_F(EventListTest, SuppressedNotificationsPostOnceWhenEnabled) {
  EventList events(m_caps.get());
  events.RegisterStatusMonitor(m_window, kStatusMessage);
  events.SuppressEventNotification();
  events.AddEvent(3);
  events.AddEvent(4);
  // Suppressed calls return before setting the latch, which leaves it open for the single post on
  // enabling.
  EXPECT_EQ(takePosted(), 0);
  events.EnableEventNotification();
  EXPECT_EQ(takePosted(), 1);

  // With nothing queued, enabling has no event to announce and must stay silent.
  EventList empty(m_caps.get());
  empty.RegisterStatusMonitor(m_window, kStatusMessage);
  empty.SuppressEventNotification();
  empty.EnableEventNotification();
  EXPECT_EQ(takePosted(), 0);
}
