// VirtualPrinter: the core's model of one printer on one port, with its
// capabilities, its encapsulator plug-in, the per-job renderer and the
// status-window link; the printer registry of a process (ten printers keyed
// by port and model); and VPDataEncapsulator, the base class of the
// encapsulator plug-in, whose 37 virtual operations are the only way the
// core talks to the printer.
//
// A printer shared by several device contexts or threads is
// reference-counted: VPGetPointer hands out a reference, taken under the
// registry lock, VPDestroy gives one back and deletes the printer with the
// last one; a status window registered by EnableTraps holds one too.
//
// Threads: the registry is guarded by a process-local lock and the named
// mutex "ppi" (recursive); a VirtualPrinter itself belongs to one job's
// thread at a time. Results: 0 or a negative code: -900 job already open,
// -901 no job open, -902 wrong job handle, -903 printer not registered,
// -904 registry full or printer not registered, -906 no encapsulator,
// -1207 unknown encapsulator type, -1210 option value 256 or more, -1220 no
// "LoadEncapsulator" entry, -3 out of memory, -8 status program not started.
#pragma once

#include "base/mem_block.h"
#include "core/capability_records.h"
#include "core/device_context.h"
#include "core/event_list.h"
#include "core/status_window.h"
#include "platform/win_types.h"

#include <atomic>
#include <cstdint>

class DataCommPath;
class VPCapabilities;
// A text element passed through to the encapsulator: its position in device
// dots and its characters (not owned).
struct TEXTLISTELM {
  int32_t x;
  int32_t y;
  const WCHAR* text;
  WORD length; // characters
};

inline constexpr int32_t kVPErrJobOpen = -900;
inline constexpr int32_t kVPErrNoJob = -901;
inline constexpr int32_t kVPErrWrongJob = -902;
inline constexpr int32_t kVPErrNotRegistered = -903;
inline constexpr int32_t kVPErrRegistry = -904;
inline constexpr int32_t kVPErrNoEncapsulator = -906;
inline constexpr int32_t kVPErrEncapType = -1207;
inline constexpr int32_t kVPErrOptions = -1210;
inline constexpr int32_t kVPErrNoLoadEntry = -1220;
inline constexpr int32_t kVPErrNoStatusProgram = -8;
inline constexpr DWORD kJobCookie = 55;
inline constexpr int kRegistrySlots = 10;

// Written by the renderer for the encapsulator's SetGraphicsMode.
struct GraphicsModeInfo {
  SHORT components;
  struct {
    WORD x;
    WORD y;
    DWORD depth;
  } entry[6];
};

class VPDataEncapsulator {
public:
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  VPDataEncapsulator(VPCapabilities* capabilities, const WCHAR* port, const WCHAR* printer,
                     int32_t* rc);
  virtual ~VPDataEncapsulator();                                              // 0
  virtual int32_t OpenJob(DeviceContext* dc, WORD reverseOrder, const WCHAR* outputName,
                          const WCHAR* printerName, DWORD value1, const WCHAR* port,
                          DWORD value2) = 0;                                   // 1
  virtual int32_t CloseJob(int32_t abort) = 0;                                // 2
  virtual int32_t SendReset() = 0;                                            // 3
  virtual int32_t MoveVertical(int32_t zero, int32_t distance) = 0;           // 4
  virtual int32_t SetupPage(WORD xres, WORD yres, WORD rasterRes) = 0;        // 5
  virtual int32_t FinishPage() = 0;                                           // 6
  virtual int32_t TopOfPage() = 0;                                            // 7
  virtual int32_t SetGraphicsMode(GraphicsModeInfo* info, int32_t zero) = 0;  // 8
  virtual int32_t BeginRasterRow(WORD planes, WORD firstColourPlane, SHORT* lastPlane,
                                 DWORD options) = 0;                           // 9
  virtual int32_t SendRasterPlane(const BYTE* row, WORD widthBytes, WORD dirtyBytes,
                                  WORD plane) = 0;                             // 10
  virtual int32_t WriteData(const void* data, DWORD length) = 0;              // 11
  virtual int32_t ReceiveText(TEXTLISTELM* text, SHORT value) = 0;            // 12
  virtual int32_t EnableTraps(DWORD eventType, HWND window, UINT message) = 0;  // 13
  virtual int32_t DisableTraps(DWORD eventType, HWND window) = 0;             // 14
  virtual int32_t QueryPenAlign() = 0;                                        // 15
  virtual int32_t PreInitializePens() = 0;                                    // 16
  virtual int32_t ReceiveRaw(const char* data, DWORD length) = 0;             // 17
  virtual int32_t FindState(_devstate* state, DWORD a, UINT query) = 0;       // 18
  virtual int32_t ControlPrinter(DWORD command, DWORD argument, const WCHAR* settingsPort) = 0;  // 19
  virtual int32_t SetEventClientHwnd(DWORD window) = 0;                       // 20
  virtual int32_t StartPage(PUBLICPAGEDATA* page, WORD a, DeviceContext* dc) = 0;  // 21
  virtual int32_t EndPage() = 0;                                              // 22
  virtual int32_t SetPagePosition(int32_t inches) = 0;                        // 23
  virtual int32_t SuppressEventNotification() = 0;                            // 24
  virtual int32_t EnableEventNotification() = 0;                              // 25
  virtual int32_t SetOptions(DWORD options);                                  // 26
  virtual int32_t PickAndKick(DeviceContext* dc) = 0;                         // 27
  virtual int32_t UseIO(int32_t a, DeviceContext* dc);                        // 28
  virtual void FreeIO();                                                      // 29
  virtual int32_t GetFwVersion(char* buffer);                                 // 30
  virtual void GetBufferSize(DWORD* size);                                    // 31
  virtual int32_t SendData(void* data, DWORD length);                         // 32
  virtual int32_t EchoData(void* data, DWORD length);                         // 33
  virtual int32_t EncapsulatePick(PUBLICPAGEDATA* page, DeviceContext* dc) = 0;  // 34
  virtual int32_t StatusLevel() = 0;                                          // 35
  virtual int32_t DownloadResource(DWORD id) = 0;                             // 36

  DWORD Options() const { return m_options; }

protected:
  DataCommPath* m_path = nullptr;
  CSMemCollection m_memory;
  EventList m_events;
  HWND m_statusWindow = 0;
  WORD m_statusMessage = 0;
  WORD m_reserved = 0;
  WCHAR m_port[128] = {};
  WCHAR m_printer[257] = {};
  DWORD m_options = 255;
};

// The plug-in's only export, bound by name.
using LoadEncapsulatorFunction = int32_t (*)(VPDataEncapsulator** out, VPCapabilities* capabilities,
                                             const WCHAR* port, const WCHAR* printerName);

// The per-job raster renderer as the virtual printer drives it. Every
// operation does nothing and answers 0 unless a renderer overrides it; the
// core's default renderer forwards only the page frame to the encapsulator.
class VPRenderer {
public:
  virtual ~VPRenderer() = default;
  virtual int32_t StartPage(VPDataEncapsulator*, DeviceContext*, PUBLICPAGEDATA*,
                            const PAPERFORMAT&, WORD /*a*/, int32_t /*b*/, WORD /*c*/,
                            WORD /*xres*/, WORD /*yres*/) {
    return 0;
  }
  virtual int32_t TopOfPage(VPDataEncapsulator*) { return 0; }
  virtual int32_t EndPage(VPDataEncapsulator*, int32_t* saved, DWORD* value) {
    if (saved != nullptr) {
      *saved = 0;
    }
    if (value != nullptr) {
      *value = 0;
    }
    return 0;
  }
  virtual int32_t SetGraphicsMode(VPDataEncapsulator*, DeviceContext*, PUBLICPAGEDATA*,
                                  BITMAP_OBJ* /*colour*/, WORD, WORD, BITMAP_OBJ* /*black*/, WORD,
                                  WORD) {
    return 0;
  }
  virtual int32_t ReceiveBitmaps(VPDataEncapsulator*, DeviceContext*, PUBLICPAGEDATA*, SHORT,
                                 SHORT /*colourTop*/, BITMAP_OBJ*, WORD, WORD, SHORT,
                                 SHORT /*blackTop*/, BITMAP_OBJ*, WORD, WORD, SHORT* /*q*/,
                                 SHORT* /*r*/) {
    return 0;
  }
  virtual int32_t BlankBand(VPDataEncapsulator*, int32_t /*distance*/) { return 0; }
  virtual int32_t ReceiveRaster(VPDataEncapsulator*, BYTE* const /*planes*/[4], WORD /*length*/,
                                int32_t /*height*/, int32_t /*count*/) {
    return 0;
  }
  virtual int32_t ReceiveText(VPDataEncapsulator*, TEXTLISTELM*, SHORT) { return 0; }
};

namespace vel::core {
// Makes the renderer of a job; replaceable (null restores the default).
using RendererFactory = VPRenderer* (*)(VirtualPrinter* printer, DeviceContext* dc, int32_t* rc);
void setRendererFactory(RendererFactory factory);
// A renderer that sends only the page frame (set-up, top of page, finish) and
// no rows: for tests whose bands are not real bitmaps. Jobs use the raster
// renderer unless a factory is set.
VPRenderer* makeFrameRenderer(VirtualPrinter* printer, DeviceContext* dc, int32_t* rc);
// Makes the capabilities of a printer (settings port, printer or model name).
using CapabilitiesFactory = int32_t (*)(const WCHAR* settingsPort, const WCHAR* printerOrModel,
                                        VPCapabilities** out);
void setCapabilitiesFactory(CapabilitiesFactory factory);
int32_t createCapabilities(const WCHAR* settingsPort, const WCHAR* printerOrModel,
                           VPCapabilities** out);

// Names of the neighbours the core loads and starts from the package
// folders. Tests point them at their doubles; null restores the default.
enum class Neighbour { Encapsulator, AltEncapsulator, TestHooks, StatusProgram };
void setNeighbourName(Neighbour which, const WCHAR* name);
const WCHAR* neighbourName(Neighbour which);

// The registry key of (port, model): "PORT|MODEL" upper-cased.
void registryKey(const WCHAR* port, const WCHAR* model, WCHAR* out, size_t count);
} // namespace vel::core

class VirtualPrinter {
public:
  VirtualPrinter(const WCHAR* port, const WCHAR* settingsPort, const WCHAR* model,
                 const WCHAR* printer, int32_t* rc);
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  int32_t DCInitialize(DeviceContext* dc);
  int32_t DCDeInitialize(DeviceContext* dc);
  int32_t DCReInitialize(DeviceContext* a, DeviceContext* b);
  int32_t OpenJob(DeviceContext* dc, void** job);
  int32_t CloseJob(DeviceContext* dc, void* job);
  int32_t AbortJob(DeviceContext* dc, DWORD cancelState, DWORD driverMode);
  int32_t StartPage(DeviceContext* dc, PUBLICPAGEDATA* page, WORD a, int32_t b, WORD c, WORD xres,
                    WORD yres);
  int32_t TopOfPage(DeviceContext* dc, PUBLICPAGEDATA* page);
  int32_t EndPage(DeviceContext* dc, int32_t* saved, DWORD* value);
  int32_t PageScanComplete(DeviceContext* dc, PUBLICPAGEDATA* page);
  int32_t SetGraphicsMode(DeviceContext* dc, PUBLICPAGEDATA* page, BITMAP_OBJ* colour, WORD cx,
                          WORD cy, BITMAP_OBJ* black, WORD kx, WORD ky);
  int32_t ReceiveBitmaps(DeviceContext* dc, PUBLICPAGEDATA* page, SHORT a, SHORT colourTop,
                         BITMAP_OBJ* colour, WORD cx, WORD cy, SHORT e, SHORT blackTop,
                         BITMAP_OBJ* black, WORD kx, WORD ky, SHORT* q, SHORT* r);
  int32_t ReceiveBlankBand(DeviceContext* dc, int32_t distance);
  int32_t ReceiveRaster(DeviceContext* dc, int32_t position, int32_t b, BYTE* const planes[4],
                        WORD length, WORD height, int32_t c, int32_t d);
  int32_t ReceiveText(DeviceContext* dc, TEXTLISTELM* text, SHORT value);
  int32_t ReceiveRaw(DeviceContext* dc, const BYTE* data, DWORD length);
  int32_t ControlPrinter(DWORD command, DWORD argument);
  int32_t SetEventClientHwnd(DWORD window);
  int32_t EnableTraps(DWORD window, UINT message);
  int32_t FindState(_devstate* state, DWORD a, UINT query);
  int32_t StartDSM(const WCHAR* port, UINT show);
  int32_t StopDSM();
  int32_t DevInstall(const WCHAR*, const WCHAR*, const WCHAR*);
  int32_t Set1284Defaults(const WCHAR*) { return 0; }
  int32_t DoPenAlign() { return 0; }
  int32_t IncrementReferenceCount();
  int32_t DecrementReferenceCount();
  int32_t SetEncapsulatorOptions(DWORD options);
  int32_t PickAndKick(DeviceContext* dc);

  VPDataEncapsulator* Encapsulator() const { return m_encapsulator; }
  VPCapabilities* Capabilities() const { return m_capabilities; }
  const WCHAR* Port() const { return m_port; }
  const WCHAR* SettingsPort() const { return m_settingsPort; }
  const WCHAR* ModelName() const { return m_modelName; }
  DWORD JobCookie() const { return m_jobCookie; }
  const BYTE* DeviceState() const { return m_deviceState; }
  DWORD HeaderRetry() const { return m_headerRetry; }
  int32_t References() const { return m_references.load(); }
  DWORD Installed() const { return m_installed; }

private:
  int32_t Construct();
  void EndJob(DeviceContext* dc, int32_t abort, int32_t* result);
  void RunTestHeader(DeviceContext* dc, BITMAP_OBJ* band, WORD x, WORD y);

  DWORD m_jobCookie = 0;
  DWORD m_rasterLine = 0;
  WORD m_testHeader = 0;
  DWORD m_headerRetry = 0;
  DWORD m_logPage = 0;
  DWORD m_firstPage = 0;
  VPCapabilities* m_capabilities = nullptr;
  HMODULE m_encapsulatorLibrary = nullptr;
  VPDataEncapsulator* m_encapsulator = nullptr;
  VPRenderer* m_renderer = nullptr;
  HWND m_statusWindow = 0;
  BYTE m_deviceState[128] = {};
  WCHAR m_port[128] = {};
  WCHAR m_settingsPort[128] = {};
  WCHAR m_modelName[64] = {};
  WCHAR m_printerName[257] = {};
  DWORD m_reserved = 0;
  DWORD m_installed = 0;
  std::atomic<int32_t> m_references{0};  // holders of VPGetPointer's and EnableTraps' references
};

// Registry and printer exports.
VEL_EXPORT int32_t VPCreate(const WCHAR* port, const WCHAR* settingsPort, const WCHAR* model,
                            const WCHAR* printer, VirtualPrinter** out, DWORD tag);
// Gives back one reference (of VPGetPointer); the last one, or a printer
// nobody holds, unregisters and deletes the printer. -904 when not registered.
VEL_EXPORT int32_t VPDestroy(VirtualPrinter* printer);
// Finds or creates the printer and takes a reference to it for the caller,
// under the registry lock: another thread's VPDestroy cannot delete it until
// the caller gives it back with VPDestroy.
VEL_EXPORT int32_t VPGetPointer(const WCHAR* port, const WCHAR* settingsPort, const WCHAR* model,
                                const WCHAR* printer, VirtualPrinter** out, int32_t* tag);
// Finds the printer (never creates it) and takes a reference for the caller
// as VPGetPointer does; -903 when there is none (out null).
VEL_EXPORT int32_t VPFindPointer(const WCHAR* port, const WCHAR* model, VirtualPrinter** out);
VEL_EXPORT int32_t IsVPPortBusy(const WCHAR* port);
VEL_EXPORT int32_t SetPortBusyStatus(const WCHAR* port, const WCHAR* model, DWORD value);
VEL_EXPORT int32_t SetVPPortBusy(const WCHAR* port, const WCHAR* model);
VEL_EXPORT int32_t SetVPPortNotBusy(const WCHAR* port, const WCHAR* model);
VEL_EXPORT int32_t VPSetAlignState(const WCHAR* port, const WCHAR* model, DWORD value);
VEL_EXPORT int32_t VPGetAlignState(const WCHAR* port, const WCHAR* model, DWORD* value);
VEL_EXPORT int32_t TvnSetCancelState(const WCHAR* port, const WCHAR* model, int32_t selector,
                                     DWORD value);
VEL_EXPORT int32_t TvnGetCancelState(const WCHAR* port, const WCHAR* model, int32_t selector,
                                     DWORD* out);
VEL_EXPORT int32_t TvnCancel();
VEL_EXPORT int32_t TvnYield(DeviceContext* dc, DWORD flags, DWORD value);
VEL_EXPORT int32_t TvnForceLoad();
VEL_EXPORT int32_t TvnForceUnload();
VEL_EXPORT int32_t VPGetPathAttributes(const WCHAR* port, BOOL* spooler, BOOL* network, BOOL* file);
VEL_EXPORT int32_t VPDevInstall();
VEL_EXPORT int32_t VPGetPortGivenPrinter();
VEL_EXPORT void VPFixOutputPort();

VEL_EXPORT int32_t VPDCDeInitialize(VirtualPrinter* vp, DeviceContext* dc);
VEL_EXPORT int32_t VPOpenJob(VirtualPrinter* vp, DeviceContext* dc, void** job);
VEL_EXPORT int32_t VPCloseJob(VirtualPrinter* vp, DeviceContext* dc, void* job);
VEL_EXPORT int32_t VPAbortJob(VirtualPrinter* vp, DeviceContext* dc, DWORD cancelState,
                              DWORD driverMode);
VEL_EXPORT int32_t VPStartPage(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page, WORD a,
                               int32_t b, WORD c, WORD xres, WORD yres);
VEL_EXPORT int32_t VPTopOfPage(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page);
VEL_EXPORT int32_t VPEndPage(VirtualPrinter* vp, DeviceContext* dc, int32_t* saved, DWORD* value);
VEL_EXPORT int32_t VPPageScanComplete(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page);
VEL_EXPORT int32_t VPSetGraphicsMode(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page,
                                     BITMAP_OBJ* colour, WORD cx, WORD cy, BITMAP_OBJ* black,
                                     WORD kx, WORD ky);
VEL_EXPORT int32_t VPReceiveBitmaps(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page,
                                    SHORT a, SHORT colourTop, BITMAP_OBJ* colour, WORD cx, WORD cy,
                                    SHORT e, SHORT blackTop, BITMAP_OBJ* black, WORD kx, WORD ky,
                                    SHORT* q, SHORT* r);
VEL_EXPORT int32_t VPReceiveBlankBand(VirtualPrinter* vp, DeviceContext* dc, int32_t distance);
VEL_EXPORT int32_t VPReceiveRaster(VirtualPrinter* vp, DeviceContext* dc, int32_t position,
                                   int32_t b, BYTE* plane0, BYTE* plane1, BYTE* plane2,
                                   BYTE* plane3, WORD length, WORD height, int32_t c, int32_t d);
VEL_EXPORT int32_t VPReceiveText(VirtualPrinter* vp, DeviceContext* dc, TEXTLISTELM* text,
                                 SHORT value);
VEL_EXPORT int32_t VPReceiveRaw(VirtualPrinter* vp, DeviceContext* dc, BYTE* data, DWORD length);
VEL_EXPORT int32_t VPPrintSavedPage(VirtualPrinter* vp, DeviceContext* dc, WORD page);
VEL_EXPORT int32_t VPDeleteSavedPage(VirtualPrinter* vp, DeviceContext* dc, WORD page);
VEL_EXPORT int32_t VPFindState(const WCHAR* port, const WCHAR* model, _devstate* state, DWORD a,
                               UINT query);
VEL_EXPORT int32_t VPStartDSM(const WCHAR* port, const WCHAR* model);
VEL_EXPORT int32_t VPReferenceInitialize(VirtualPrinter* vp);
VEL_EXPORT int32_t VPReferenceDeInitialize(VirtualPrinter* vp);
VEL_EXPORT int32_t VPSetEncapsulatorOptions(VirtualPrinter* vp, DWORD options);
VEL_EXPORT int32_t VPPickAndKick(VirtualPrinter* vp, DeviceContext* dc);
VEL_EXPORT int32_t VPUseIO(VirtualPrinter* vp);
VEL_EXPORT int32_t VPFreeIO(VirtualPrinter* vp);
VEL_EXPORT int32_t VPFwVersion(VirtualPrinter* vp, char* buffer);
VEL_EXPORT int32_t VPBufferSize(VirtualPrinter* vp, DWORD* size);
VEL_EXPORT int32_t VPSendData(VirtualPrinter* vp, void* data, DWORD length);
VEL_EXPORT int32_t VPEchoData(VirtualPrinter* vp, void* data, DWORD length);
