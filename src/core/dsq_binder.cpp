// The device-management binder (see core/dsq_binder.h): construction from
// the capabilities, the trap and job interfaces, trap routing through the
// per-process slot table, event rules, state queries, maintenance commands
// and the pen queries.
#include "core/dsq_binder.h"

#include "core/data_path.h"
#include "core/virtual_printer.h"

#include "velmgmt/velmgmt.h"

#include "platform/clock.h"
#include "platform/window.h"

#include <cstring>
#include <functional>
#include <mutex>

namespace vel::core {
const NetTransport* netTransport();
}

namespace {

// These are positions in m_table, and m_objects is filled at the same positions, so one index
// serves both.
constexpr int kObjBusy = 0;
constexpr int kObjContinue = 1;
constexpr int kObjState = 3;
constexpr int kObjText1 = 4;
constexpr int kObjText2 = 5;
constexpr int kObjCancel = 6;
constexpr int kObjPages = 11;
constexpr int kObjPosition = 13;
constexpr int kObjPower = 17;
constexpr int kObjMaintenance = 20;
constexpr int kObjPens = 21;
constexpr int kObjPenIds = 29;
constexpr EVENT_TYPE kEventPowerDown = 43;
// The printer answers "busy" (-12) while it works; asks are repeated this
// many times, a step apart, before the binder gives up.
constexpr int kBusyRetries = 50;
// 50 tries of 100 ms make about 5 seconds of sleep at most in each waiting loop.
constexpr DWORD kBusyStepMs = 100;

// The slot table: which binder owns which interface handle. Guarded by its
// mutex, which trap routing holds too, so a binder is never destroyed while
// a trap is routed to it; a slot is recognised by its generation, not by
// probing the binder's memory.
struct Slot {
  DSQBinder* binder = nullptr;
  WORD handle = 0;
  DSQInterfaceClass* iface = nullptr;
  uint32_t generation = 0;
};
// Recursive, so that code reached from DSQTrapMux, which holds it, can still call the slot
// functions on the same thread.
std::recursive_mutex g_slotLock;
// Entry 0 is left unused, because a binder id of 0 means that the binder has no slot.
Slot g_slots[kDsqBinderSlots + 1];
uint32_t g_generation = 0;

// Returns the id of the first free slot, or 0 when all are taken; the binder then works without
// interfaces of its own.
WORD takeSlot(DSQBinder* binder) {
  std::lock_guard guard(g_slotLock);
  for (WORD i = 1; i <= kDsqBinderSlots; ++i) {
    if (g_slots[i].binder == nullptr) {
      g_slots[i] = Slot{binder, 0, nullptr, ++g_generation};
      return i;
    }
  }
  return 0;
}

void setSlotInterface(WORD id, DSQBinder* binder, DSQInterfaceClass* iface) {
  std::lock_guard guard(g_slotLock);
  // The owner check keeps an id that has passed to another binder from changing that binder's
  // slot. A null interface leaves the slot taken, but no trap reaches it.
  if (id != 0 && g_slots[id].binder == binder) {
    g_slots[id].iface = iface;
    g_slots[id].handle = iface != nullptr ? iface->Get_Handle() : 0;
  }
}

void freeSlot(WORD id, DSQBinder* binder) {
  std::lock_guard guard(g_slotLock);
  if (id != 0 && g_slots[id].binder == binder) {
    g_slots[id] = Slot{};
  }
}

void copyName(WCHAR* out, size_t capacity, const WCHAR* in) {
  size_t i = 0;
  for (; in != nullptr && in[i] != 0 && i + 1 < capacity; ++i) {
    out[i] = in[i];
  }
  out[i] = 0;
}

bool isLetter(WCHAR c, char upper) { return c == static_cast<WCHAR>(upper) || c == static_cast<WCHAR>(upper + 32); }

// "LPTn", "LPTn:" -> n - 1; "LPTn.DOS" -> n - 1; else -1.
int lptIndex(const WCHAR* port) {
  // The tests run left to right and stop at the first mismatch, so a short name is not read past
  // its terminator. "lpt3:" gives 2; "COM1" gives -1.
  if (port == nullptr || !isLetter(port[0], 'L') || !isLetter(port[1], 'P') || !isLetter(port[2], 'T') ||
      port[3] < u'1' || port[3] > u'9') {
    return -1;
  }
  if (port[4] == 0 || (port[4] == u':' && port[5] == 0)) {
    return port[3] - u'1';
  }
  if (port[4] == u'.' && isLetter(port[5], 'D') && isLetter(port[6], 'O') && isLetter(port[7], 'S')) {
    return port[3] - u'1';
  }
  return -1;
}

void put32(_devstate* s, size_t at, DWORD v) { std::memcpy(s->record + at, &v, 4); }
void put16(_devstate* s, size_t at, WORD v) { std::memcpy(s->record + at, &v, 2); }

std::mutex g_testLock;
vel::core::BinderTestAnswers g_test;

} // namespace

namespace vel::core {
void setBinderTestAnswers(const BinderTestAnswers& answers) {
  std::lock_guard guard(g_testLock);
  g_test = answers;
}
bool binderTestAnswers(BinderTestAnswers& out) {
  std::lock_guard guard(g_testLock);
  out = g_test;
  return g_test.active;
}
} // namespace vel::core

int32_t DSQBinder::StatusLevel() const {
  vel::core::BinderTestAnswers t;
  if (vel::core::binderTestAnswers(t)) {
    return t.level;
  }
  return static_cast<int32_t>(m_statusLevel);
}

// Goes from the port's attributes to the status level, then to the slot, and last to the objects,
// whose ids contain the slot's number. A binder without a table has no objects, and the methods
// below treat a missing object as nothing to do or as an error code.
DSQBinder::DSQBinder(VPCapabilities* capabilities, const WCHAR* port, EventList* events, int32_t* result,
                     const WCHAR* printer)
    : m_events(events), m_capabilities(capabilities) {
  int32_t rc = 0;
  EncapsulatorData data{};
  DataCommPathData path{};
  if (capabilities != nullptr && capabilities->GetEncapsulatorData(&data) >= 0) {
    m_table = DSQObjectTable(data.word[8]);
  }
  copyName(m_port, std::size(m_port), port);
  copyName(m_printer, std::size(m_printer), printer);
  if (capabilities != nullptr) {
    capabilities->GetDataCommPathData(&path);
  }
  BOOL spooler = 0, network = 0, file = 0;
  GetPathAttributes(m_port, &spooler, &network, &file);
  m_network = network != 0;
  if (m_network) {
    const NetTransport* t = vel::core::netTransport();
    const WORD level = t != nullptr ? t->Status(m_port) : 0;
    m_statusLevel = level == 1 ? DSQ_LEVEL_1 : level == 2 ? DSQ_LEVEL_2 : DSQ_LEVEL_NONE;
  } else {
    m_statusLevel = BidiEnabled(m_port, m_printer) != 0 ? DSQ_LEVEL_2 : DSQ_LEVEL_NONE;
  }
  const bool managed = (path.word[0] & 0x1) != 0 && !m_network && file == 0;
  if (managed) {
    const int index = lptIndex(m_port);
    // LPT1 to LPT3 pass. LPT4 gives index 3, and the constructor ends with -1101 before a slot or
    // an object has been made.
    if (index < 0 || index > 2) {
      if (result != nullptr) {
        *result = -1101;
      }
      return;
    }
    m_lptIndex = static_cast<BYTE>(index);
  }
  if (m_network || managed) {
    m_binderId = takeSlot(this);
  }
  for (int i = 0; m_table != nullptr && i < kDsqTableEntries; ++i) {
    const DSQObjectTableEntry& e = m_table[i];
    if (e.identifier == nullptr) {
      continue;
    }
    // The binder id goes in the top 4 bits and the table index in the low 12: binder 2 with index
    // 17 gives 8209, or 0x2011. RouteTrap takes it apart again, so ids must stay below 16.
    const WORD objectId = static_cast<WORD>(m_binderId * 4096 + i);
    DSQObject* o = e.type == 4 ? static_cast<DSQObject*>(new (std::nothrow) DSQStringObject(
                                     e.identifier + 2, static_cast<WORD>(e.length - 2), e.type, e.flags, objectId,
                                     events, capabilities, m_port, m_printer))
                               : new (std::nothrow) DSQObject(e.identifier + 2, static_cast<WORD>(e.length - 2), e.type,
                                                              e.flags, objectId, events, capabilities, m_port, m_printer);
    if (o == nullptr) {
      freeSlot(m_binderId, this);
      m_binderId = 0;
      rc = -3;
      break;
    }
    m_objects[i] = o;
  }
  if (result != nullptr) {
    *result = rc;
  }
}

DSQBinder::~DSQBinder() {
  for (DSQObject* o : m_objects) {
    if (o != nullptr && o->NotifyEnabled()) {
      o->DisableNotify(m_trapInterface);
    }
  }
  for (DSQObject*& o : m_objects) {
    delete o;
    o = nullptr;
  }
  // The slot goes first: no trap is routed to a binder being taken apart.
  freeSlot(m_binderId, this);
  delete m_trapInterface;
  delete m_jobInterface;
  m_trapInterface = m_jobInterface = nullptr;
}

// Opens a network or local interface whose traps go to DSQTrapMux. The constructor reports through
// result; on a negative one the object is deleted and the mapped code is passed on with a null
// pointer.
DSQInterfaceClass* DSQBinder::newInterface(int32_t& result) {
  DSQInterfaceClass* iface = nullptr;
  if (m_network) {
    iface = new (std::nothrow) NetDSQ(result, m_port, m_lptIndex, 0, 0, DSQTrapMux);
  } else {
    iface = new (std::nothrow) LocalDSQ(result, m_port, m_lptIndex, 0, 0, DSQTrapMux);
  }
  if (iface == nullptr) {
    result = -3;
    return nullptr;
  }
  if (result < 0) {
    delete iface;
    result = MapDSQResult(result, m_events);
    return nullptr;
  }
  result = 0;
  return iface;
}

// Brings the event list in line with a new value: each rule of the table entry adds its event when
// it starts to match and removes it when it stops. trap tells a trap from a first reading of the
// state.
void DSQBinder::EvaluateTrap(WORD index, DWORD value, int trap) {
  if (m_table == nullptr || m_events == nullptr || index >= kDsqTableEntries) {
    return;
  }
  const DSQObjectTableEntry& e = m_table[index];
  for (WORD i = 0; i < e.ruleCount; ++i) {
    const DSQEventRule& r = e.rules[i];
    BOOL present = 0;
    if (m_events->IsEventPresent(r.event, &present) < 0) {
      return;
    }
    bool match = false;
    if (r.kind == 1) {
      // With mask 24 and value 8, a reading of 10 matches, as 10 & 24 = 8, and a reading of 16
      // does not.
      match = (value & r.mask) == r.value;
    } else if (r.kind == 2) {
      match = value == r.value;
    } else if (r.kind == 3) {
      // Matches a trap whatever its value. Without a trap it does not match, so an event already
      // present is removed.
      match = trap != 0;
      if (trap != 0) {
        present = 0;  // added again on every trap
      }
    }
    int32_t rc = 0;
    if (present && !match) {
      rc = m_events->DeleteEvent(r.event);
    } else if (match && !present) {
      rc = m_events->AddEvent(r.event);
    }
    if (rc < 0) {
      return;
    }
  }
}

void DSQBinder::StopDSM(int forget) {
  if (m_statusWindow != 0 && IsWindow(m_statusWindow)) {
    PostMessageW(m_statusWindow, UM_DSM_CLOSE, 0, 0);
  }
  if (forget) {
    m_statusWindow = 0;
  }
}

// Opens the trap interface on the first call and sets up notifications, then records where to
// report. Later calls find the interface open and change just the window and message. Both are
// stored even when the set-up fails.
int32_t DSQBinder::RegisterEventMessage(EVENT_TYPE, HWND window, WORD message) {
  if (vel::core::BinderTestAnswers t; vel::core::binderTestAnswers(t)) {
    m_statusWindow = window;
    m_statusMessage = message;
    return 0;
  }
  if (m_binderId == 0) {
    return kDsqErrNoBinder;
  }
  int32_t rc = 0;
  if (m_statusLevel != DSQ_LEVEL_NONE && m_trapInterface == nullptr) {
    m_trapInterface = newInterface(rc);
    if (m_trapInterface != nullptr) {
      // The slot must know the interface before notifications are enabled, or DSQTrapMux would
      // find no match for an early trap.
      setSlotInterface(m_binderId, this, m_trapInterface);
      for (int i = 0; i < kDsqTableEntries; ++i) {
        DSQObject* o = m_objects[i];
        if (o == nullptr || (o->GetFlags() & 0x4) == 0) {
          continue;
        }
        int32_t r = o->EnableNotify(m_trapInterface);
        // A local printer's starting values go through the rules at once, so events that already
        // apply need not wait for a trap.
        if (r >= 0 && !m_network) {
          DWORD v = 0;
          BYTE t = 0;
          r = o->GetCachedValue(&v, &t);
          if (r >= 0 && t != DSQ_TYPE_INTEGER) {
            EvaluateTrap(static_cast<WORD>(i), v, 0);
          }
        }
        // A missing object, a busy printer and -1807 only skip that object; other errors end the
        // loop with the interface left open.
        if (r < 0 && r != kDsqErrNoObject && r != kDsqErrBusy && r != -1807) {
          rc = r;
          break;
        }
      }
      if (rc >= 0 && m_objects[kObjPower] != nullptr) {
        DWORD v = 0;
        BYTE t = 0;
        if (m_objects[kObjPower]->GetValue(m_trapInterface, &v, &t) >= 0 && v == 2 && m_events != nullptr) {
          m_events->AddEvent(kEventPowerDown);
        }
      }
    }
  }
  m_statusWindow = window;
  m_statusMessage = message;
  return rc;
}

int32_t DSQBinder::UnregisterEventMessage(EVENT_TYPE, HWND) {
  for (DSQObject* o : m_objects) {
    if (o != nullptr && o->NotifyEnabled() && o->DisableNotify(m_trapInterface) < 0) {
      break;
    }
  }
  // The slot lets go of the interface before it is deleted, so DSQTrapMux cannot pick up a dead
  // pointer.
  setSlotInterface(m_binderId, this, nullptr);
  delete m_trapInterface;
  m_trapInterface = nullptr;
  m_statusWindow = 0;
  m_statusMessage = 0;
  return 0;
}

// Reads until no trap is left. Each trap is stored in its object, and the rules then see the
// object's cached value rather than the raw bytes. A negative end also closes the status window.
int32_t DSQBinder::RouteTrap(DSQInterfaceClass* iface) {
  if (iface == nullptr) {
    return 0;
  }
  int32_t rc = 0;
  while (true) {
    WORD clientValue = 0;
    BYTE buffer[4] = {};
    int32_t length = 0;
    BYTE type = 0;
    const int32_t read = iface->ReadTrap(&clientValue, buffer, 4, length, &type);
    if (read < 0) {
      rc = MapDSQResult(read, m_events);
      if (rc < 0) {
        break;
      }
      continue;
    }
    if (read == 0) {
      break;
    }
    // The trap must carry this binder's id: 0x2011 belongs to binder 2, index 17.
    if ((clientValue >> 12) != m_binderId) {
      rc = kDsqErrNoBinder;
      break;
    }
    const int index = clientValue & 0x0FFF;
    DSQObject* o = Object(index);
    if (o == nullptr) {
      rc = kDsqErrNoObjectAtIndex;
      break;
    }
    DWORD value = 0;
    std::memcpy(&value, buffer, 4);
    DWORD mark = 0;
    o->StoreTrappedValue(&mark, clientValue, value, type);
    DWORD kept = 0;
    BYTE keptType = 0;
    o->GetCachedValue(&kept, &keptType);
    if (keptType != DSQ_TYPE_INTEGER) {
      EvaluateTrap(static_cast<WORD>(index), kept, 1);
    }
    o->ClearTrapMark();
  }
  if (rc < 0) {
    StopDSM(1);
  }
  return rc;
}

// Only notes the loss and adds event 31. The interfaces themselves are deleted later, in the next
// FindState.
int32_t DSQBinder::LinkDisconnect(DSQInterfaceClass* iface) {
  if (iface == nullptr || iface != m_trapInterface) {
    return 0;
  }
  m_disconnectPending = true;
  if (m_events != nullptr) {
    m_events->AddEvent(31);
  }
  return 1;
}

// Drops both interfaces and resets notification in the objects, so that RegisterEventMessage can
// open a new interface and start again.
void DSQBinder::CleanUpDisconnect() {
  setSlotInterface(m_binderId, this, nullptr);
  delete m_trapInterface;
  delete m_jobInterface;
  m_trapInterface = m_jobInterface = nullptr;
  for (DSQObject* o : m_objects) {
    if (o != nullptr) {
      o->ResetNotify(nullptr);
    }
  }
  m_disconnectPending = false;
}

int32_t DSQBinder::FindState(_devstate* state, DWORD, WORD query) {
  if (state == nullptr) {
    return -4;
  }
  if (m_disconnectPending) {
    put32(state, _devstate::kJobOpen, 0);
    CleanUpDisconnect();
  }
  auto number = [&](int index, DWORD& out) -> int32_t {
    DSQObject* o = Object(index);
    if (o == nullptr) {
      return kDsqErrNoObject;
    }
    BYTE t = 0;
    return o->GetValue(m_trapInterface, &out, &t);
  };
  auto text = [&](int index, size_t at) -> int32_t {
    // Cleared first, so a missing object leaves an empty text and no remains of an earlier query.
    std::memset(state->record + at, 0, 64);
    DSQObject* o = Object(index);
    if (o == nullptr) {
      return kDsqErrNoObject;
    }
    char buffer[65] = {};
    BYTE t = 0;
    const int32_t rc = o->GetStringValue(m_trapInterface, buffer, 64, &t);
    std::memcpy(state->record + at, buffer, 64);
    return rc;
  };
  DWORD v = 0;
  int32_t rc = 0;
  switch (query) {
  case 1:
    rc = number(kObjPosition, v);
    // A position of 2 becomes 600. The field has 16 bits, so positions up to 218 fit; a failed
    // read writes 0.
    put16(state, _devstate::kProgress, static_cast<WORD>(rc < 0 ? 0 : v * 300));
    break;
  case 3:
    rc = number(kObjPages, v);
    put32(state, _devstate::kValue28, rc < 0 ? 0 : v);
    break;
  case 4: rc = text(kObjText1, _devstate::kText1); break;
  case 5: rc = text(kObjText2, _devstate::kText2); break;
  case 6:
    rc = number(kObjState, v);
    put32(state, _devstate::kValue160, rc < 0 ? 0 : v);
    break;
  default: break;
  }
  return rc;
}

int32_t DSQBinder::setObject(int index, DWORD value, DSQInterfaceClass* iface) {
  DSQObject* o = Object(index);
  if (o == nullptr) {
    return kDsqErrNoObject;
  }
  return o->SetValue(iface, value, nullptr);
}

// Gives no result: it returns when the bits worth 8 and 16 are both clear, when a read fails or
// when the tries run out, and the caller goes on in each case.
void DSQBinder::WaitForPrinterIdle(DSQInterfaceClass* iface) {
  DSQObject* o = Object(kObjBusy);
  if (iface == nullptr || o == nullptr) {
    return;
  }
  // Bounded: a printer that stays busy is given up on after the retries.
  for (int i = 0; i < kBusyRetries; ++i) {
    DWORD v = 0;
    BYTE t = 0;
    if (o->GetValue(iface, &v, &t) < 0 || (v & 24) == 0) {
      return;
    }
    Sleep(kBusyStepMs);
  }
}

int32_t DSQBinder::InitializePens(DSQInterfaceClass* iface) {
  if (Object(kObjPens) == nullptr) {
    return 0;
  }
  return setObject(kObjPens, 3, iface);
}

int32_t DSQBinder::TouchContinueObject() {
  return m_trapInterface != nullptr && Object(kObjContinue) ? setObject(kObjContinue, 2, m_trapInterface) : 0;
}

// Unlike the other two, this does nothing on a network port.
int32_t DSQBinder::TouchCancelObject() {
  return m_trapInterface != nullptr && Object(kObjCancel) && !m_network ? setObject(kObjCancel, 2, m_trapInterface) : 0;
}

int32_t DSQBinder::TouchPowerDownObject() {
  return m_trapInterface != nullptr && Object(kObjPower) ? setObject(kObjPower, 1, m_trapInterface) : 0;
}

int32_t DSQBinder::ControlPrinter(UINT command, int32_t argument) {
  switch (command) {
  case 101:
  case 102:
  case 110: {
    if (Object(kObjMaintenance) == nullptr) {
      return kDsqErrNoObject;
    }
    WaitForPrinterIdle(m_trapInterface);
    const DWORD level = command == 101 ? 100 : command == 102 ? 200 : 300;
    int32_t rc = 0;
    // The printer may turn busy again after the wait, so the command itself is repeated, but only
    // on kDsqErrBusy.
    for (int i = 0; i < kBusyRetries; ++i) {
      rc = setObject(kObjMaintenance, level, m_trapInterface);
      if (rc != kDsqErrBusy) {
        break;
      }
      Sleep(kBusyStepMs);
    }
    return rc;
  }
  case 103:
  case 104:
  case 112: {
    const int index = command == 103 ? 32 : command == 104 ? 33 : 30;
    const int32_t rc = setObject(index, static_cast<DWORD>(argument), m_trapInterface);
    return rc < 0 ? rc : InitializePens(m_trapInterface);
  }
  case 107: return TouchContinueObject();
  case 108: return TouchCancelObject();
  default: return 0;
  }
}

int32_t DSQBinder::OpenJob(const WCHAR*) {
  if (vel::core::BinderTestAnswers t; vel::core::binderTestAnswers(t)) {
    return 0;
  }
  // No slot, an open job interface or no status level makes this a successful no-op, so a second
  // OpenJob keeps the first interface.
  if (m_binderId == 0 || m_jobInterface != nullptr || m_statusLevel == DSQ_LEVEL_NONE) {
    return 0;
  }
  int32_t rc = 0;
  m_jobInterface = newInterface(rc);
  return rc;
}

int32_t DSQBinder::CloseJob() {
  delete m_jobInterface;
  m_jobInterface = nullptr;
  return 0;
}

int32_t DSQBinder::CancelJob() {
  // The job interface only decides whether to cancel; the request itself goes out through the trap
  // interface.
  if (m_jobInterface != nullptr) {
    TouchCancelObject();
  }
  return 0;
}

// Apart from test answers, 23 is the result whenever no pair can be worked out: no object, fewer
// than two characters or a pair that QueryPenPair refuses. A failed read returns its error, with
// 23 still in pen.
int32_t DSQBinder::QueryCCMPen(int32_t client, WORD* pen) {
  if (pen == nullptr) {
    return -4;
  }
  if (vel::core::BinderTestAnswers t; vel::core::binderTestAnswers(t)) {
    *pen = t.pen;
    return t.penResult;
  }
  // Client 0 asks through the trap interface, 1 (the job) through the job's.
  DSQInterfaceClass* iface = client == 0 ? m_trapInterface : m_jobInterface;
  *pen = 23;
  DSQObject* o = Object(kObjPenIds);
  if (o == nullptr) {
    return 0;
  }
  char text[32] = {};
  BYTE type = 0;
  int32_t rc = 0;
  for (int i = 0; i < kBusyRetries; ++i) {
    std::memset(text, 0, sizeof text);
    rc = o->GetStringValue(iface, text, sizeof text, &type);
    if (rc != kDsqErrBusy) {
      break;
    }
    Sleep(kBusyStepMs);
  }
  if (rc < 0) {
    return rc;
  }
  WORD pair = 23;
  if (text[0] != 0 && text[1] != 0 &&
      QueryPenPair(static_cast<BYTE>(text[0]), static_cast<BYTE>(text[1]), m_capabilities, &pair) >= 0) {
    *pen = pair;
  }
  return 0;
}

// Opens a job interface just for fn and deletes it again. When the conditions fail, fn is not
// called and the result is 0, so callers set their outputs beforehand.
int32_t DSQBinder::withTemporaryJobInterface(const std::function<int32_t(DSQInterfaceClass*)>& fn) {
  // Only for a local port with a binder id, no job interface and a status level.
  if (m_network || m_binderId == 0 || m_jobInterface != nullptr || m_statusLevel == DSQ_LEVEL_NONE) {
    return 0;
  }
  int32_t rc = 0;
  m_jobInterface = newInterface(rc);
  if (m_jobInterface == nullptr) {
    return rc;
  }
  rc = fn(m_jobInterface);
  delete m_jobInterface;
  m_jobInterface = nullptr;
  return rc;
}

int32_t DSQBinder::QueryPenAlign(const WCHAR*, int32_t* needed) {
  if (needed == nullptr) {
    return -4;
  }
  *needed = 0;
  if (vel::core::BinderTestAnswers t; vel::core::binderTestAnswers(t)) {
    *needed = t.alignNeeded;
    return 0;
  }
  return withTemporaryJobInterface([&](DSQInterfaceClass* iface) -> int32_t {
    DSQObject* o = Object(kObjPens);
    if (o == nullptr || m_table == nullptr) {
      return 0;
    }
    DWORD v = 0;
    BYTE t = 0;
    const int32_t rc = o->GetValue(iface, &v, &t);
    const DSQObjectTableEntry& e = m_table[kObjPens];
    for (WORD i = 0; rc >= 0 && i < e.ruleCount; ++i) {
      // Alignment is needed as soon as one rule's mask has no bit in common with the value: with
      // masks 1 and 2, a value of 1 fails the second.
      if ((e.rules[i].mask & v) == 0) {
        *needed = 1;
        break;
      }
    }
    return rc;
  });
}

int32_t DSQBinder::PreInitializePens(const WCHAR*) {
  if (vel::core::BinderTestAnswers t; vel::core::binderTestAnswers(t)) {
    return 0;
  }
  return withTemporaryJobInterface([&](DSQInterfaceClass* iface) { return InitializePens(iface); });
}

// Acts on response 8 alone: events 21 and 22 initialise the pens, and the power-down event writes
// to the power object.
void DSQBinder::ProcessDSMResponse(UINT responseType, EVENT_TYPE event) {
  if (responseType != 8) {
    return;
  }
  if (event == 21 || event == 22) {
    InitializePens(m_trapInterface);
  } else if (event == kEventPowerDown) {
    TouchPowerDownObject();
  }
}

// lParam carries the handle above and the event below: 0x00050001 is event 1, a lost link, for
// handle 5. The lock stays held during the call, so freeSlot on another thread waits until the
// binder has finished with the trap.
void DSQTrapMux(WORD, DWORD lParam) {
  const WORD handle = static_cast<WORD>(lParam >> 16);
  const WORD event = static_cast<WORD>(lParam & 0xFFFF);
  std::lock_guard guard(g_slotLock);
  for (WORD i = 1; i <= kDsqBinderSlots; ++i) {
    Slot& s = g_slots[i];
    if (s.binder == nullptr || s.iface == nullptr || s.handle != handle) {
      continue;
    }
    if (event == 0) {
      s.binder->RouteTrap(s.iface);
    } else if (event == 1) {
      s.binder->LinkDisconnect(s.iface);
    }
    return;
  }
}
