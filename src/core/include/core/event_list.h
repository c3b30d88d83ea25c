// EventList: a printer's current conditions, ordered by priority, so the
// status program always sees the most important one first. When the head
// changes, the registered status window gets one posted message
// (message, wParam 11, lParam 0) until it acknowledges it.
//
// Not locked: an event list is changed only on the thread that drives its
// printer. Results (int32): 0 ok, -3 out of memory, or the capabilities'
// error for an unknown event type (-803).
#pragma once

#include "core/list.h"
#include "platform/win_types.h"

#include <cstdint>

using EVENT_TYPE = DWORD;
using EVENT_PRIORITY = DWORD;
using EVENT_PERSISTENCE_TYPE = DWORD;

inline constexpr EVENT_TYPE kEventTypeCount = 54;   // 0..53
inline constexpr EVENT_TYPE kEventPageDone = 5;     // the only type listed more than once
inline constexpr WPARAM kEventNotifyWParam = 11;

// One event as the capability file describes it (16 bytes in the file).
struct EventInfo {
  EVENT_TYPE type;
  EVENT_PRIORITY priority;
  EVENT_PERSISTENCE_TYPE persistence;
  DWORD details;
};
static_assert(sizeof(EventInfo) == 16);

class VPCapabilities;

class EventList {
public:
  explicit EventList(VPCapabilities* capabilities);
  ~EventList();
  EventList(const EventList&) = delete;
  EventList& operator=(const EventList&) = delete;

  int32_t RegisterStatusMonitor(HWND window, UINT message);
  int32_t MessageAcknowledge();
  int32_t AddEvent(EVENT_TYPE type);
  int32_t DeleteEvent(EVENT_TYPE type);
  int32_t IsEventPresent(EVENT_TYPE type, BOOL* present);
  int32_t GetDetailsFirstEvent(EVENT_TYPE* type, EVENT_PERSISTENCE_TYPE* persistence,
                               DWORD* details);
  int32_t GetDetailsSpecificEvent(EVENT_TYPE* type, EVENT_PERSISTENCE_TYPE* persistence,
                                  DWORD* details);
  int32_t CompareEventPriorities(EVENT_TYPE a, EVENT_TYPE b, BOOL* higher);
  EventInfo* FindEventWithLowerPriority(EVENT_PRIORITY priority);
  EventInfo* FindEventEntry(EVENT_TYPE type);
  int32_t WalkList();
  int32_t SuppressEventNotification();
  int32_t EnableEventNotification();

  WORD Count() const { return m_events.Count(); }

private:
  void Notify();

  List m_events;  // EventInfo* in priority order, owned
  HWND m_window = 0;
  WORD m_message = 0;
  DWORD m_posted = 0;
  DWORD m_notify = 1;
  VPCapabilities* m_capabilities;  // not owned
};
