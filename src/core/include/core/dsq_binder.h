// The device-management binder of a virtual printer (`DSQBinder`) and its
// management objects (`DSQObject`, `DSQStringObject`). The binder holds one
// object for every entry of the object table its printer's capabilities
// choose, reads and sets them through a transport interface
// (`DSQInterfaceClass`: `LocalDSQ` over velmgmt, `NetDSQ` over the network
// library velremote), turns their values into printer events by table
// rules, answers the status program's state queries and carries out its
// maintenance commands. Sets that must not or cannot go through an
// interface travel in-band: a set request wrapped in "\033&b%dWDSQ " in a
// raw document of its own.
//
// Binder operations run in the caller's thread; `DSQTrapMux` runs in the
// thread that registered the trap interface (its relay window's thread).
#pragma once

#include "core/capability_records.h"
#include "core/device_context.h"
#include "core/event_list.h"
#include "core/status_window.h"
#include "core/vp_capabilities.h"

#include "platform/win_types.h"

#include <cstdint>
#include <functional>

inline constexpr int32_t kDsqErrNoObjectAtIndex = -1800;
inline constexpr int32_t kDsqErrNoBinder = -1801;
inline constexpr int32_t kDsqErrTransport = -1802;
inline constexpr int32_t kDsqErrTooSmall = -1803;
inline constexpr int32_t kDsqErrLink = -1804;
inline constexpr int32_t kDsqErrNoObject = -1805;
inline constexpr int32_t kDsqErrBusy = -1806;


inline constexpr int kDsqTableEntries = 38;
inline constexpr int kDsqBinderSlots = 15;

using DsqTrapCallback = void (*)(WORD wParam, DWORD lParam);

// The transport of management requests.
class DSQInterfaceClass {
public:
  DSQInterfaceClass(int32_t& result, const WCHAR* port, BYTE portIndex, DWORD window, WORD message,
                    DsqTrapCallback callback);
  virtual ~DSQInterfaceClass();                                                                          // 0
  virtual int32_t ReadTrap(WORD* clientValue, void* buffer, int32_t size, int32_t& length, BYTE* type) = 0;  // 1
  virtual int32_t GetObjectValue(BYTE* id, int32_t idLength, WORD objectId, BYTE* buffer, int32_t size,
                                 BYTE* type, int32_t& length) = 0;                                        // 2
  virtual int32_t SetObjectValue(BYTE* id, int32_t idLength, WORD objectId, BYTE* value, BYTE type,
                                 int32_t valueLength, BYTE* reply, int32_t replySize, int32_t& replyLength) = 0;  // 3
  virtual int32_t EnableNotification(BYTE* id, int32_t idLength, WORD objectId) = 0;                     // 4
  virtual int32_t DisableNotification(BYTE* id, int32_t idLength, WORD objectId) = 0;                    // 5

  WORD Get_Handle() const { return m_handle; }
  DWORD Kind() const { return m_kind; }
  int32_t MakeSetXferSyntax(BYTE* buffer, int32_t& size, BYTE* id, int32_t idLength, BYTE* value, BYTE type,
                            int32_t valueLength);

protected:
  DWORD m_kind = 0;
  WORD m_handle = 0;
};

class LocalDSQ final : public DSQInterfaceClass {
public:
  LocalDSQ(int32_t& result, const WCHAR* port, BYTE portIndex, DWORD window, WORD message, DsqTrapCallback callback);
  ~LocalDSQ() override;
  int32_t ReadTrap(WORD* clientValue, void* buffer, int32_t size, int32_t& length, BYTE* type) override;
  int32_t GetObjectValue(BYTE* id, int32_t idLength, WORD objectId, BYTE* buffer, int32_t size, BYTE* type,
                         int32_t& length) override;
  int32_t SetObjectValue(BYTE* id, int32_t idLength, WORD objectId, BYTE* value, BYTE type, int32_t valueLength,
                         BYTE* reply, int32_t replySize, int32_t& replyLength) override;
  int32_t EnableNotification(BYTE* id, int32_t idLength, WORD objectId) override;
  int32_t DisableNotification(BYTE* id, int32_t idLength, WORD objectId) override;
};

// The network library's calls (velremote, outside the package), bound by
// name; tests may put a table of their own in its place.
struct NetTransport {
  int32_t (*Register)(DsqTrapCallback callback, WORD* handle, const WCHAR* port);
  void (*UnRegister)(WORD handle);
  int32_t (*ReadTrap)(WORD handle, WORD* clientValue, void* buffer, int32_t size, int32_t* length, BYTE* type);
  int32_t (*GetObjectValue)(WORD handle, WORD objectId, BYTE* buffer, int32_t size, BYTE* type, int32_t* length);
  int32_t (*EnableNotification)(WORD handle, WORD objectId);
  int32_t (*DisableNotification)(WORD handle, WORD objectId);
  WORD (*Status)(const WCHAR* port);
};
namespace vel::core {
// null: velremote.DLL's exports (none when the library is missing).
void setNetTransport(const NetTransport* transport);
} // namespace vel::core

class NetDSQ final : public DSQInterfaceClass {
public:
  NetDSQ(int32_t& result, const WCHAR* port, BYTE portIndex, DWORD window, WORD message, DsqTrapCallback callback);
  ~NetDSQ() override;
  int32_t ReadTrap(WORD* clientValue, void* buffer, int32_t size, int32_t& length, BYTE* type) override;
  int32_t GetObjectValue(BYTE* id, int32_t idLength, WORD objectId, BYTE* buffer, int32_t size, BYTE* type,
                         int32_t& length) override;
  int32_t SetObjectValue(BYTE* id, int32_t idLength, WORD objectId, BYTE* value, BYTE type, int32_t valueLength,
                         BYTE* reply, int32_t replySize, int32_t& replyLength) override;
  int32_t EnableNotification(BYTE* id, int32_t idLength, WORD objectId) override;
  int32_t DisableNotification(BYTE* id, int32_t idLength, WORD objectId) override;
};

// Event rule of an object-table entry.
struct DSQEventRule {
  EVENT_TYPE event;
  DWORD kind;  // 1 masked compare, 2 equal, 3 any trap
  DWORD mask;
  DWORD value;
  DWORD fifth;
};

struct DSQObjectTableEntry {
  const BYTE* identifier;  // with its 2-byte item head; null: empty entry
  WORD length;             // with the head
  BYTE type;
  WORD flags;              // 1 readable, 2 settable, 4 notifications wanted
  const DSQEventRule* rules;
  WORD ruleCount;
};

// The object table of an object-table identifier (1, 2, 4, 16, 32, 64, 128),
// or null.
VEL_EXPORT const DSQObjectTableEntry* DSQObjectTable(DWORD tableId);

class DSQObject {
public:
  DSQObject(const BYTE* id, WORD idLength, BYTE type, WORD flags, WORD objectId, EventList* events,
            VPCapabilities* capabilities, const WCHAR* port, const WCHAR* printer);
  virtual ~DSQObject();                                                                             // 0
  virtual int32_t GetStringValue(DSQInterfaceClass* iface, char* text, WORD size, BYTE* type);    // 1
  virtual int32_t GetValue(DSQInterfaceClass* iface, DWORD* value, BYTE* type);                   // 2
  virtual int32_t SetStringValue(DSQInterfaceClass* iface, const char* text, WORD length, char* out, WORD size);  // 3
  virtual int32_t SetValue(DSQInterfaceClass* iface, DWORD value, DWORD* out);                    // 4
  virtual int32_t GetCachedString(char* text, WORD size, BYTE* type);                             // 5
  virtual int32_t GetCachedValue(DWORD* value, BYTE* type);                                        // 6
  virtual int32_t StoreTrappedValue(DWORD* previousMark, WORD objectId, DWORD value, BYTE type);  // 7

  int32_t EnableNotify(DSQInterfaceClass* iface);
  int32_t DisableNotify(DSQInterfaceClass* iface);
  int32_t ResetNotify(DSQInterfaceClass* iface);
  bool NotifyEnabled() const { return m_notifies > 0; }
  WORD GetFlags() const { return m_flags; }
  void ClearTrapMark() { m_trapMark = 0; }
  WORD GetObjectId() const { return m_objectId; }
  bool IsTrapMarked() const { return m_trapMark != 0; }

protected:
  int32_t mapResult(int32_t transportCode);
  // The set request through a stream path of its own (`SendInBand`).
  int32_t SendInBand(const BYTE* request, int32_t length);
  int32_t SendInBandWrapped(const BYTE* request, int32_t length);

  BYTE m_id[20] = {};
  WORD m_idLength = 0;
  BYTE m_type = 0;
  WORD m_flags = 0;
  WORD m_objectId = 0;
  DWORD m_value = 0;
  BYTE m_valueType = 0;
  WORD m_notifies = 0;
  DWORD m_trapMark = 0;
  EventList* m_events = nullptr;
  VPCapabilities* m_capabilities = nullptr;
  WCHAR m_port[128] = {};
  WCHAR m_printer[257] = {};
};

class DSQStringObject final : public DSQObject {
public:
  using DSQObject::DSQObject;
  int32_t GetStringValue(DSQInterfaceClass* iface, char* text, WORD size, BYTE* type) override;
  int32_t GetValue(DSQInterfaceClass* iface, DWORD* value, BYTE* type) override;
  int32_t SetStringValue(DSQInterfaceClass* iface, const char* text, WORD length, char* out, WORD size) override;
  int32_t SetValue(DSQInterfaceClass* iface, DWORD value, DWORD* out) override;
  int32_t GetCachedString(char* text, WORD size, BYTE* type) override;

private:
  WORD m_symbolSet = 277;
  BYTE m_text[50] = {};
  int32_t m_textLength = 0;
};

// Maps a transport code to the binder's code, adding its event.
VEL_EXPORT int32_t MapDSQResult(int32_t code, EventList* events);

enum DSQ_Status_Level : DWORD { DSQ_LEVEL_NONE = 0, DSQ_LEVEL_1 = 1, DSQ_LEVEL_2 = 2 };

class DSQBinder {
public:
  DSQBinder(VPCapabilities* capabilities, const WCHAR* port, EventList* events, int32_t* result,
            const WCHAR* printer);
  virtual ~DSQBinder();
  DSQBinder(const DSQBinder&) = delete;
  DSQBinder& operator=(const DSQBinder&) = delete;

  int32_t RegisterEventMessage(EVENT_TYPE, HWND window, WORD message);
  int32_t UnregisterEventMessage(EVENT_TYPE, HWND);
  int32_t FindState(_devstate* state, DWORD, WORD query);
  int32_t ControlPrinter(UINT command, int32_t argument);
  int32_t OpenJob(const WCHAR*);
  int32_t CloseJob();
  int32_t CancelJob();
  // client: 0 the trap interface, 1 the job's.
  int32_t QueryCCMPen(int32_t client, WORD* pen);
  int32_t QueryPenAlign(const WCHAR*, int32_t* needed);
  int32_t PreInitializePens(const WCHAR*);
  void ProcessDSMResponse(UINT responseType, EVENT_TYPE event);
  int32_t StatusLevel() const;
  int32_t RouteTrap(DSQInterfaceClass* iface);
  int32_t LinkDisconnect(DSQInterfaceClass* iface);
  WORD BinderId() const { return m_binderId; }
  // The object at a table index, or null.
  DSQObject* Object(int index) const { return index >= 0 && index < kDsqTableEntries ? m_objects[index] : nullptr; }

protected:
  void EvaluateTrap(WORD index, DWORD value, int trap);
  void StopDSM(int forget);
  void CleanUpDisconnect();
  int32_t InitializePens(DSQInterfaceClass* iface);
  int32_t TouchContinueObject();
  int32_t TouchCancelObject();
  int32_t TouchPowerDownObject();
  void WaitForPrinterIdle(DSQInterfaceClass* iface);
  DSQInterfaceClass* newInterface(int32_t& result);
  int32_t setObject(int index, DWORD value, DSQInterfaceClass* iface);
  // fn with a job interface made for the call (QueryPenAlign, PreInitializePens).
  int32_t withTemporaryJobInterface(const std::function<int32_t(DSQInterfaceClass*)>& fn);

private:
  const DSQObjectTableEntry* m_table = nullptr;
  WCHAR m_port[128] = {};
  WCHAR m_printer[257] = {};
  BYTE m_lptIndex = 0;
  DSQInterfaceClass* m_trapInterface = nullptr;
  DSQInterfaceClass* m_jobInterface = nullptr;
  WORD m_binderId = 0;
  DSQObject* m_objects[50] = {};
  EventList* m_events = nullptr;
  HWND m_statusWindow = 0;
  WORD m_statusMessage = 0;
  VPCapabilities* m_capabilities = nullptr;
  bool m_disconnectPending = false;
  bool m_network = false;
  DSQ_Status_Level m_statusLevel = DSQ_LEVEL_NONE;
};

namespace vel::core {
// Test answers of every binder of the process in place of the printer's:
// while active, a binder reports `level`, answers the pen and alignment
// queries from here and opens no interface. For the encapsulator's tests
// of the level-1 and level-2 branches; off by default.
struct BinderTestAnswers {
  bool active = false;
  int32_t level = 0;
  WORD pen = 23;           // QueryCCMPen's pen
  int32_t penResult = 0;   // QueryCCMPen's result
  int32_t alignNeeded = 0; // QueryPenAlign's answer
};
void setBinderTestAnswers(const BinderTestAnswers& answers);
bool binderTestAnswers(BinderTestAnswers& out);
} // namespace vel::core

// The callback every interface of a binder registers with its transport.
extern "C" VEL_EXPORT void DSQTrapMux(WORD wParam, DWORD lParam);
