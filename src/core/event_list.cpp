// Prioritised printer events and the status window's notification.
#include "core/event_list.h"

#include "core/vp_capabilities.h"
#include "platform/window.h"

#include <new>

EventList::EventList(VPCapabilities* capabilities) : m_capabilities(capabilities) {}

// The loop ends only because GetHead unlinks the entry it returns, where Peek and PeekHead leave
// it in place. The list owns its EventInfo objects.
EventList::~EventList() {
  while (!m_events.Empty()) {
    delete static_cast<EventInfo*>(m_events.GetHead());
  }
}

// m_posted works as a latch: after one post, further head changes stay silent until
// MessageAcknowledge or RegisterStatusMonitor clears it. IsWindow covers a window destroyed after
// it registered.
void EventList::Notify() {
  if (m_notify != 0 && m_posted == 0 && m_window != 0 && IsWindow(m_window)) {
    PostMessageW(m_window, m_message, kEventNotifyWParam, 0);
    m_posted = 1;
  }
}

int32_t EventList::RegisterStatusMonitor(HWND window, UINT message) {
  m_window = window;
  m_message = static_cast<WORD>(message);
  m_posted = 0;
  return 0;
}

int32_t EventList::MessageAcknowledge() {
  m_posted = 0;
  return 0;
}

EventInfo* EventList::FindEventEntry(EVENT_TYPE type) {
  for (WORD i = 0; i < m_events.Count(); ++i) {
    auto* e = static_cast<EventInfo*>(m_events.Peek(i));
    if (e->type == type) {
      return e;
    }
  }
  return nullptr;
}

// Entries run from highest to lowest priority, so the first lower one marks the insertion point.
// Equal priorities don't match, which puts a newcomer behind its equals.
EventInfo* EventList::FindEventWithLowerPriority(EVENT_PRIORITY priority) {
  for (WORD i = 0; i < m_events.Count(); ++i) {
    auto* e = static_cast<EventInfo*>(m_events.Peek(i));
    if (e->priority < priority) {
      return e;
    }
  }
  return nullptr;
}

int32_t EventList::AddEvent(EVENT_TYPE type) {
  // Page-done events may queue several times; a repeat of another type succeeds without a new
  // entry or a notification.
  if (type != kEventPageDone && FindEventEntry(type) != nullptr) {
    return 0;
  }
  auto* info = new (std::nothrow) EventInfo{};
  if (info == nullptr) {
    return kListErrNoMemory;
  }
  const int32_t rc = m_capabilities != nullptr ? m_capabilities->GetEventInfo(type, info) : -803;
  // Until the insertion succeeds, info belongs to this method, so both error paths delete it.
  if (rc < 0) {
    delete info;
    return rc;
  }
  EventInfo* before = FindEventWithLowerPriority(info->priority);
  const int32_t ins = before != nullptr ? m_events.AddBefore(before, info) : m_events.AddTail(info);
  if (ins < 0) {
    delete info;
    return ins;
  }
  if (m_events.IsHead(info)) {
    Notify();
  }
  return 0;
}

int32_t EventList::DeleteEvent(EVENT_TYPE type) {
  EventInfo* e = FindEventEntry(type);
  if (e == nullptr) {
    return 0;
  }
  // Must be read before GetEntry unlinks the entry, as its position is lost afterwards.
  const bool wasHead = m_events.IsHead(e) != 0;
  m_events.GetEntry(e);
  delete e;
  // Posts even when the list has just become empty, so the window learns that the last event is
  // gone.
  if (wasHead) {
    Notify();
  }
  return 0;
}

int32_t EventList::IsEventPresent(EVENT_TYPE type, BOOL* present) {
  if (present != nullptr) {
    *present = FindEventEntry(type) != nullptr ? TRUE : FALSE;
  }
  return 0;
}

int32_t EventList::GetDetailsFirstEvent(EVENT_TYPE* type, EVENT_PERSISTENCE_TYPE* persistence,
                                        DWORD* details) {
  auto* e = static_cast<EventInfo*>(m_events.PeekHead());
  if (type != nullptr) {
    *type = e != nullptr ? e->type : 0;
  }
  if (persistence != nullptr) {
    *persistence = e != nullptr ? e->persistence : 0;
  }
  if (details != nullptr) {
    *details = e != nullptr ? e->details : 0;
  }
  return 0;
}

// type is both input and output: it comes back as 0 when that event isn't queued, while the return
// value stays 0.
int32_t EventList::GetDetailsSpecificEvent(EVENT_TYPE* type, EVENT_PERSISTENCE_TYPE* persistence,
                                           DWORD* details) {
  EventInfo* e = type != nullptr ? FindEventEntry(*type) : nullptr;
  if (type != nullptr && e == nullptr) {
    *type = 0;
  }
  if (persistence != nullptr) {
    *persistence = e != nullptr ? e->persistence : 0;
  }
  if (details != nullptr) {
    *details = e != nullptr ? e->details : 0;
  }
  return 0;
}

// Priorities come from the capabilities, so neither event has to be queued. Equal priorities give
// FALSE, as do the error returns.
int32_t EventList::CompareEventPriorities(EVENT_TYPE a, EVENT_TYPE b, BOOL* higher) {
  if (higher != nullptr) {
    *higher = FALSE;
  }
  if (m_capabilities == nullptr) {
    return -803;
  }
  EventInfo ia{};
  EventInfo ib{};
  int32_t rc = m_capabilities->GetEventInfo(a, &ia);
  if (rc < 0) {
    return rc;
  }
  rc = m_capabilities->GetEventInfo(b, &ib);
  if (rc < 0) {
    return rc;
  }
  if (higher != nullptr) {
    *higher = ia.priority > ib.priority ? TRUE : FALSE;
  }
  return 0;
}

int32_t EventList::WalkList() {
  return 0;
}

int32_t EventList::SuppressEventNotification() {
  m_notify = 0;
  return 0;
}

// Events added while suppressed were queued silently; one post now stands for them all, unless an
// earlier message is still unacknowledged.
int32_t EventList::EnableEventNotification() {
  m_notify = 1;
  if (!m_events.Empty()) {
    Notify();
  }
  return 0;
}
