// PCLDataEncapsulator: the core's encapsulator plug-in for the PCL printers.
// It frames the job with the model's escape entries, writes each page's
// raster stream (RasterStream) to the job's output path and answers the
// core's job and page slots. Created only through the export
// LoadEncapsulator; all calls come from the job's spooler thread.
//
// The device-management binder is the core's (core/dsq_binder.h): at status
// level 0 (local ports without bidirectional status) no status notice is
// posted and the pen checks take the path's answer.
#pragma once

#include "core/data_path.h"
#include "core/dsq_binder.h"
#include "core/virtual_printer.h"
#include "core/vp_capabilities.h"
#include "pcl/bounded_wait.h"
#include "pcl/dot_count_log.h"
#include "pcl/raster_stream.h"

#include <atomic>

#include <memory>

namespace vel::pcl {

// The printer maintenance resources (type 0x113) live in this library.
inline constexpr const WCHAR* kMaintenanceLibrary = u"velaux.DLL";
inline constexpr WORD kMaintenanceResourceType = 0x113;
inline constexpr DWORD kResourcePieceBytes = 0x4000;
inline constexpr int32_t kErrWrongPen = -905;
inline constexpr int32_t kErrNoResource = -8;  // velaux or the resource is missing
// Limit of the first-page pen check's repeated query (the job goes on after it).
inline constexpr DWORD kPenCheckLimitMs = 120'000;

// Escape entries of the page pick, by the page's paper code and paper type.
size_t paperSourceEntry(WORD paperCode);
size_t paperSizeEntry(WORD paperCode);
size_t mediaEntry(WORD paperType);

class PCLDataEncapsulator final : public VPDataEncapsulator {
public:
  PCLDataEncapsulator(VPCapabilities* capabilities, const WCHAR* port, const WCHAR* printer, int32_t* rc);
  ~PCLDataEncapsulator() override;

  int32_t OpenJob(DeviceContext* dc, WORD collate, const WCHAR* outputName, const WCHAR* printerName,
                  DWORD value1, const WCHAR* port, DWORD value2) override;
  int32_t CloseJob(int32_t abort) override;
  int32_t SendReset() override;
  int32_t MoveVertical(int32_t dx, int32_t dy) override;
  int32_t SetupPage(WORD xres, WORD yres, WORD rasterRes) override;
  int32_t FinishPage() override;
  int32_t TopOfPage() override;
  int32_t SetGraphicsMode(GraphicsModeInfo* info, int32_t zero) override;
  int32_t BeginRasterRow(WORD planes, WORD blackPlanes, SHORT* lastPlane, DWORD flags) override;
  int32_t SendRasterPlane(const BYTE* row, WORD widthBytes, WORD dirtyBytes, WORD plane) override;
  int32_t WriteData(const void* data, DWORD length) override;
  int32_t ReceiveText(TEXTLISTELM* text, SHORT value) override;
  int32_t EnableTraps(DWORD eventType, HWND window, UINT message) override;
  int32_t DisableTraps(DWORD eventType, HWND window) override;
  int32_t QueryPenAlign() override;
  int32_t PreInitializePens() override;
  int32_t ReceiveRaw(const char* data, DWORD length) override;
  int32_t FindState(_devstate* state, DWORD window, UINT query) override;
  int32_t ControlPrinter(DWORD command, DWORD argument, const WCHAR* settingsPort) override;
  int32_t SetEventClientHwnd(DWORD window) override;
  int32_t StartPage(PUBLICPAGEDATA* page, WORD flags, DeviceContext* dc) override;
  int32_t EndPage() override;
  int32_t SetPagePosition(int32_t inches) override;
  int32_t SuppressEventNotification() override;
  int32_t EnableEventNotification() override;
  int32_t PickAndKick(DeviceContext* dc) override;
  int32_t EncapsulatePick(PUBLICPAGEDATA* page, DeviceContext* dc) override;
  int32_t StatusLevel() override;
  int32_t DownloadResource(DWORD id) override;

private:
  class PathOutput final : public PclOutput {
  public:
    explicit PathOutput(PCLDataEncapsulator& owner) : m_owner(owner) {}
    int32_t write(const void* bytes, size_t length) override;
    int32_t flush() override;

  private:
    PCLDataEncapsulator& m_owner;
  };

  int32_t entry(size_t n) { return sendEscapeEntry(m_output, m_escapes, n); }

  // Job and status side (pcl_job_status.cpp).
  void keepModelName(const WCHAR* printer);
  int32_t yieldForWait();
  int32_t penCheckSettings(DWORD* penCheckWord, BOOL* enabled);
  int32_t firstPagePenCheck(WORD expected);
  int32_t penCheck(WORD expected, const WCHAR* port);
  int32_t colourUpgradeCheck(const WCHAR* port);
  int32_t queryPenAlign(const WCHAR* port, int32_t* needed);
  int32_t downloadResource(DWORD id, const WCHAR* port);
  void readHeadEvent(_devstate* state);
  HWND FindToolboxWindow(const WCHAR* printer, const WCHAR* port);
  HWND PostToolboxMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                          const WCHAR* printer, const WCHAR* port);
  void statusCloseNotice();
  int32_t sendPageMedia(WORD paperType);
  int32_t sendOrientation(RasterStream::Page& page);
  WaitEnd waitForStatusResponse(EVENT_TYPE awaited);

  // Page set-up helpers: the rotation angle of the page's paper for its
  // orientation, the raster rows' vertical resolution, the custom paper of
  // a page rotated 90 degrees, and the print-mode words of the stream.
  int32_t rotationAngle(WORD resolution, WORD* angle);
  int32_t rasterVerticalResolution(WORD rasterRes, WORD* out);
  int32_t sendCustomPaper(WORD unit);
  void fillPrintModeWords(RasterStream::Page& page);
  bool blackAreasOnPage() const;
  // The page's dot counts to the test-hook library (logging on).
  void reportDotCounts();

  static constexpr size_t kFirstMediaEntry = 44;
  static constexpr size_t kLastMediaEntry = 48;

  VPCapabilities* m_capabilities = nullptr;
  EscStruct m_escapes{};
  EncapsulatorData m_data{};
  std::unique_ptr<DSQBinder> m_binder;
  DeviceContext* m_dc = nullptr;
  WORD m_collate = 0;
  PUBLICPAGEDATA* m_page = nullptr;
  WORD m_paperCode = 0;
  bool m_jobOpen = false;
  bool m_network = false;
  bool m_localPort = false;
  bool m_notify = true;
  WORD m_pagesCounted = 0;
  std::atomic<WORD> m_pendingPages{0};  // also lowered by FindState
  int32_t m_pagePosition = 0;
  WORD m_unit = 300;
  int m_orientationCode = 0;
  std::atomic<bool> m_statusAnswered{false};
  std::atomic<EVENT_TYPE> m_awaitedEvent{0};
  std::atomic<UINT> m_statusAnswer{0};
  bool m_penCheckPending = false;
  // The printer's model name: status dialogs and per-model settings are kept under it.
  WCHAR m_modelName[257] = {};
  PathOutput m_output{*this};
  std::unique_ptr<RasterStream> m_raster;
  DotCounter m_dots{m_memory};
  TestHookLibrary m_testHooks;
};

} // namespace vel::pcl

// The plug-in's only export: the object through `out` and the construction
// status (negative: the core deletes the object; -3 when it cannot be made).
extern "C" VEL_EXPORT int32_t LoadEncapsulator(VPDataEncapsulator** out, VPCapabilities* capabilities,
                                               const WCHAR* port, const WCHAR* printerName);
