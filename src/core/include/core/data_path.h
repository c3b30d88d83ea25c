// Data paths: the finished printer byte stream from the encapsulator to the
// printer, through the spooler. Inside a spooler job the path writes with the
// job's printer handle; without one it opens the printer by name and starts a
// RAW document "Pen Services" of its own. A buffered path collects writes in
// 16 KB; a framed path can also put a four-byte header before a message.
// Write failures become printer events in the printer's EventList.
//
// One thread at a time; a path holds no lock. Results: 0 ok, -1100 path not
// open, -1101 port name not understood, -1104 framed device opened twice,
// -1105 spooler or printer could not be opened, -1107 write failed, -1108
// framed device closed while closed, -1115 unsupported, -6 the job was
// cancelled (the path is aborted), -3 out of memory.
#pragma once

#include "core/device_context.h"
#include "core/event_list.h"
#include "platform/win_types.h"

#include <cstdint>

class VPCapabilities;
class CSMemBlock;

inline constexpr int32_t kPathErrNotOpen = -1100;
inline constexpr int32_t kPathErrBadPort = -1101;
inline constexpr int32_t kPathErrOpenTwice = -1104;
inline constexpr int32_t kPathErrSpooler = -1105;
inline constexpr int32_t kPathErrWrite = -1107;
inline constexpr int32_t kPathErrClosedTwice = -1108;
inline constexpr int32_t kPathErrUnsupported = -1115;
inline constexpr int32_t kPathCancelled = -6;
inline constexpr DWORD kPathBufferSize = 0x4000;
inline constexpr EVENT_TYPE kEventWriteFailed = 30;

enum PORTTYPE : int32_t {
  PORTTYPE_NONE = 0,
  PORTTYPE_LPT = 1,
  PORTTYPE_COM = 2,
  PORTTYPE_OTHER3 = 3,
  PORTTYPE_FILE = 4,
  PORTTYPE_NETWORK = 5,
};

// The spooler entry points a path uses; bound to the stand-in's spooler,
// replaceable for tests (setDataPathSpooler; null restores the default).
struct DataPathSpooler {
  BOOL (*openPrinter)(LPCWSTR name, HANDLE* printer, const void* defaults);
  DWORD (*startDocPrinter)(HANDLE printer, DWORD level, BYTE* docInfo);
  BOOL (*writePrinter)(HANDLE printer, const void* data, DWORD length, DWORD* written);
  BOOL (*endDocPrinter)(HANDLE printer);
  BOOL (*closePrinter)(HANDLE printer);
};
namespace vel::core {
void setDataPathSpooler(const DataPathSpooler* spooler);
const DataPathSpooler* dataPathSpooler();
} // namespace vel::core

class DataCommPath {
public:
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  DataCommPath(HANDLE printer, const WCHAR* printerName, int32_t* rc);
  virtual ~DataCommPath();
  DataCommPath(const DataCommPath&) = delete;
  DataCommPath& operator=(const DataCommPath&) = delete;

  virtual int32_t OpenPath(DeviceContext* dc) = 0;
  virtual int32_t ClosePath(DeviceContext* dc) = 0;
  virtual int32_t ReadPath(DeviceContext* dc, void* data, WORD length, WORD* read) = 0;
  virtual int32_t WritePath(DeviceContext* dc, const void* data, WORD length, WORD* written) = 0;
  virtual int32_t FlushPath(DeviceContext* dc) = 0;
  virtual void AbortPath();
  virtual int32_t RegisterStatusWindow(HWND window, UINT message);
  virtual BOOL QueryMode1() = 0;
  virtual BOOL QueryMode2() = 0;
  virtual BOOL QueryMode3() = 0;
  virtual int32_t QueryPenType(DeviceContext* dc, WORD expected, WORD* pen);
  virtual void ProcessEvent(EVENT_TYPE event);
  virtual void ClearEvent();
  virtual int32_t OpenDevice(DeviceContext* dc) = 0;
  virtual int32_t CloseDevice(DeviceContext* dc) = 0;
  virtual int32_t WriteDevice(DeviceContext* dc, const void* data, DWORD length, WORD* written) = 0;

  void ProcessGRV(void* unused, int32_t code);
  void SetEvents(EventList* events) { m_events = events; }
  BOOL IsAborted() const { return m_abort; }
  BOOL IsDeviceOpen() const { return m_deviceOpen; }
  EVENT_TYPE PostedEvent() const { return m_postedEvent; }

protected:
  HANDLE m_printer = nullptr;
  const DataPathSpooler* m_spooler = nullptr;
  DWORD m_documentStarted = 0;
  EventList* m_events = nullptr;
  EVENT_TYPE m_wantedEvent = 0;
  EVENT_TYPE m_postedEvent = 0;
  DWORD m_deviceOpen = 0;
  DWORD m_pathOpen = 0;
  DWORD m_abort = 0;
};

class BufferedCommPath : public DataCommPath {
public:
  BufferedCommPath(HANDLE printer, const WCHAR* printerName, int32_t* rc);
  ~BufferedCommPath() override;

  int32_t OpenPath(DeviceContext* dc) override;
  int32_t ClosePath(DeviceContext* dc) override;
  int32_t ReadPath(DeviceContext* dc, void* data, WORD length, WORD* read) override;
  int32_t WritePath(DeviceContext* dc, const void* data, WORD length, WORD* written) override;
  int32_t FlushPath(DeviceContext* dc) override;
  void AbortPath() override;
  BOOL QueryMode1() override { return 0; }
  BOOL QueryMode2() override { return 0; }
  BOOL QueryMode3() override { return 1; }
  int32_t OpenDevice(DeviceContext* dc) override;
  int32_t CloseDevice(DeviceContext* dc) override;
  int32_t WriteDevice(DeviceContext* dc, const void* data, DWORD length, WORD* written) override;

  WORD Pending() const { return static_cast<WORD>(m_end - m_start); }

protected:
  // One device write of the pending bytes (start advances by what it took).
  int32_t Flush(DeviceContext* dc);
  // Flush, with a device that takes nothing of pending bytes as -1107.
  int32_t FlushWithProgress(DeviceContext* dc);
  void MovePendingToFront();

  CSMemBlock* m_block = nullptr;
  BYTE* m_buffer = nullptr;
  WORD m_start = 0;
  WORD m_end = 0;
};

class FramedCommPath : public BufferedCommPath {
public:
  FramedCommPath(HANDLE printer, const WCHAR* printerName, BYTE mode, int32_t* rc);

  int32_t ReadPath(DeviceContext* dc, void* data, WORD length, WORD* read) override;
  BOOL QueryMode1() override { return m_mode == 1; }
  BOOL QueryMode2() override { return m_mode == 2; }
  BOOL QueryMode3() override { return m_mode == 3; }
  int32_t OpenDevice(DeviceContext* dc) override;
  int32_t CloseDevice(DeviceContext* dc) override;
  virtual int32_t WriteMessage(DeviceContext* dc, const void* data, WORD length, WORD* written,
                               int32_t channel);

  BYTE Mode() const { return m_mode; }

private:
  BYTE m_mode;
  BYTE m_header0[2] = {0x24, 0};
  BYTE m_header1[2] = {0x24, 1};
};

VEL_EXPORT int32_t CreateAndOpenStreamPath(DeviceContext* dc, DataCommPath** out, const WCHAR* port,
                                           VPCapabilities* capabilities, EventList* events,
                                           const WCHAR* printerName);
VEL_EXPORT int32_t CreateAndOpenMessagePath(DeviceContext* dc, DataCommPath** out,
                                            const WCHAR* port, VPCapabilities* capabilities,
                                            EventList* events, const WCHAR* printerName);
VEL_EXPORT PORTTYPE GetPortType(const WCHAR* port);
VEL_EXPORT int32_t GetPathAttributes(const WCHAR* port, BOOL* spooler, BOOL* network, BOOL* file);
VEL_EXPORT int32_t BidiEnabled(const WCHAR* port, const WCHAR* printer);
VEL_EXPORT int32_t PenQueriesEnabled(BOOL* enabled);
VEL_EXPORT int32_t QueryPenPair(BYTE penA, BYTE penB, VPCapabilities* capabilities, WORD* out);
VEL_EXPORT int32_t ParseLptPort(const WCHAR* port, BYTE* index);
