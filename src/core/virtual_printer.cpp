// The virtual printer, its encapsulator base class and the default renderer.
#include "core/virtual_printer.h"

#include "base/os_services.h"
#include "core/core_settings.h"
#include "core/data_path.h"
#include "core/internal_error.h"
#include "core/raster_renderer.h"
#include "core/store_wrappers.h"
#include "core/vp_capabilities.h"
#include "platform/module.h"
#include "platform/window.h"

#include "printer_settings/per_printer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// count includes the terminator, so 64 keeps at most 63 units and cuts the rest. A null input
// gives an empty string. count must be at least 1, since the terminator is written in each case.
void copyWide(WCHAR* out, const WCHAR* in, size_t count) {
  size_t i = 0;
  for (; in != nullptr && in[i] != 0 && i + 1 < count; ++i) {
    out[i] = in[i];
  }
  out[i] = 0;
}

// ---- default renderer: the page frame only ----

class FrameRenderer final : public VPRenderer {
public:
  int32_t StartPage(VPDataEncapsulator* e, DeviceContext*, PUBLICPAGEDATA*, const PAPERFORMAT&,
                    WORD, int32_t, WORD, WORD xres, WORD yres) override {
    // Only the resolutions reach the encapsulator; the page data and the paper format are not used
    // by this renderer.
    return e->SetupPage(xres, yres, yres);
  }
  int32_t TopOfPage(VPDataEncapsulator* e) override { return e->TopOfPage(); }
  int32_t EndPage(VPDataEncapsulator* e, int32_t* saved, DWORD* value) override {
    // The base part runs first and its result is dropped; the caller sees that of FinishPage.
    VPRenderer::EndPage(e, saved, value);
    return e->FinishPage();
  }
};

VPRenderer* frameRenderer(VirtualPrinter*, DeviceContext*, int32_t* rc) {
  *rc = 0;
  VPRenderer* r = new (std::nothrow) FrameRenderer;
  if (r == nullptr) {
    *rc = -3;
  }
  return r;
}

// The printer's capability file, named by its per-printer accessor.
int32_t defaultCapabilities(const WCHAR* port, const WCHAR* name, VPCapabilities** out) {
  *out = nullptr;
  PerPrinterErr err = 0;
  PerPrinter printer(&err, port, name);
  WCHAR file[260] = {};
  // The file name is read only when the accessor opened without error. Either error goes back to
  // the caller unchanged, with *out still null.
  if (err == 0) {
    err = printer.GetStr(PerPrinterQMCFileName, file, 260);
  }
  if (err != 0) {
    return err;
  }
  int32_t rc = 0;
  auto* caps = new VPCapabilities(port, name, file, &rc);  // its operator new answers null
  if (caps == nullptr) {
    return -3;
  }
  // The constructor reports through rc. Here a nonzero value of either sign counts as failure, so
  // the object is deleted and *out stays null.
  if (rc != 0) {
    delete caps;
    return rc;
  }
  *out = caps;
  return 0;
}

// Null means the built-in choice, which is made at the point of use: makeRasterRenderer in OpenJob
// and defaultCapabilities in createCapabilities. They are atomic so that they can be replaced
// while another thread reads them.
std::atomic<vel::core::RendererFactory> g_rendererFactory{nullptr};
std::atomic<vel::core::CapabilitiesFactory> g_capabilitiesFactory{nullptr};

// Indexed by the numeric value of Neighbour, so the order here, in g_names and in that enum must
// agree.
const WCHAR* const kDefaultNames[] = {u"velencap.DLL", u"velalt.DLL", u"velharness.DLL",
                                      u"velpanel.EXE"};
std::atomic<const WCHAR*> g_names[4] = {nullptr, nullptr, nullptr, nullptr};

using THDRImageHeaderFunction = int32_t (*)(DeviceContext* dc, BITMAP_OBJ* band, WORD xres, WORD yres,
                                            WORD firstRow, int32_t draw, int32_t log,
                                            int32_t firstPage);

} // namespace

namespace vel::core {

void setRendererFactory(RendererFactory factory) {
  g_rendererFactory.store(factory);
}

VPRenderer* makeFrameRenderer(VirtualPrinter* printer, DeviceContext* dc, int32_t* rc) {
  return frameRenderer(printer, dc, rc);
}

void setCapabilitiesFactory(CapabilitiesFactory factory) {
  g_capabilitiesFactory.store(factory);
}

int32_t createCapabilities(const WCHAR* settingsPort, const WCHAR* printerOrModel,
                           VPCapabilities** out) {
  CapabilitiesFactory f = g_capabilitiesFactory.load();
  return (f != nullptr ? f : defaultCapabilities)(settingsPort, printerOrModel, out);
}

// Keeps the pointer and not a copy, so the text must live as long as the name is in use. Null
// brings the default name back.
void setNeighbourName(Neighbour which, const WCHAR* name) {
  g_names[static_cast<int>(which)].store(name);
}

const WCHAR* neighbourName(Neighbour which) {
  const WCHAR* n = g_names[static_cast<int>(which)].load();
  return n != nullptr ? n : kDefaultNames[static_cast<int>(which)];
}

} // namespace vel::core

// ---- encapsulator base ----

void* VPDataEncapsulator::operator new(size_t size) noexcept {
  // Declared noexcept, so a new expression yields null when malloc fails and does not run the
  // constructor. Plug-in classes inherit this pair, and memory taken here must go back through the
  // matching free.
  return std::malloc(size);
}

void VPDataEncapsulator::operator delete(void* p) noexcept {
  std::free(p);
}

VPDataEncapsulator::VPDataEncapsulator(VPCapabilities* capabilities, const WCHAR* port,
                                       const WCHAR* printer, int32_t* rc)
    : m_events(capabilities) {
  copyWide(m_port, port, 128);
  copyWide(m_printer, printer, 257);
  if (rc != nullptr) {
    *rc = 0;
  }
}

VPDataEncapsulator::~VPDataEncapsulator() = default;

int32_t VPDataEncapsulator::SetOptions(DWORD options) {
  // Accepts 0 to 255. A larger value is refused and the previous options stay in force.
  if (options >= 256) {
    return kVPErrOptions;
  }
  m_options = options;
  return 0;
}

// Defaults for slots that a plug-in does not override. They report success without doing work and
// leave output arguments unwritten, so a caller should initialise its buffers first.
int32_t VPDataEncapsulator::UseIO(int32_t, DeviceContext*) {
  return 0;
}
void VPDataEncapsulator::FreeIO() {}
int32_t VPDataEncapsulator::GetFwVersion(char*) {
  return 0;
}
void VPDataEncapsulator::GetBufferSize(DWORD*) {}
int32_t VPDataEncapsulator::SendData(void*, DWORD) {
  return 0;
}
int32_t VPDataEncapsulator::EchoData(void*, DWORD) {
  return 0;
}

// ---- virtual printer ----

VirtualPrinter::VirtualPrinter(const WCHAR* port, const WCHAR* settingsPort, const WCHAR* model,
                               const WCHAR* printer, int32_t* rc) {
  // The names are copied because Construct and later calls use them after the caller's strings may
  // be gone. A failure is reported only through *rc; the object still exists then and its
  // destructor releases what was built.
  copyWide(m_port, port, 128);
  copyWide(m_settingsPort, settingsPort, 128);
  copyWide(m_modelName, model, 64);
  copyWide(m_printerName, printer, 257);
  *rc = Construct();
}

int32_t VirtualPrinter::Construct() {
  // The capabilities are looked up by printer name, with the model name as substitute when there
  // is none.
  const WCHAR* name = m_printerName[0] != 0 ? m_printerName : m_modelName;
  int32_t rc = vel::core::createCapabilities(m_settingsPort, name, &m_capabilities);
  // A factory may answer 0 and still deliver no object; that is turned into -3 so that the code
  // below can rely on m_capabilities.
  if (rc != 0 || m_capabilities == nullptr) {
    rc = rc != 0 ? rc : -3;
    CoreLogInternalError(rc, __LINE__);
    return rc;
  }
  EncapsulatorData data{};
  rc = m_capabilities->GetEncapsulatorData(&data);
  if (rc != 0) {
    return rc;
  }
  const WCHAR* library = nullptr;
  // The capabilities choose the plug-in: 1 takes the main library, 3 the alternative one, and
  // other values are refused.
  if (data.word[7] == 1) {
    library = vel::core::neighbourName(vel::core::Neighbour::Encapsulator);
  } else if (data.word[7] == 3) {
    library = vel::core::neighbourName(vel::core::Neighbour::AltEncapsulator);
  } else {
    CoreLogInternalError(kVPErrEncapType, __LINE__);
    return kVPErrEncapType;
  }
  m_encapsulatorLibrary = LoadLibraryW(library);
  // The early returns from here on leave what was acquired in the members, for the destructor to
  // release.
  if (m_encapsulatorLibrary == nullptr) {
    return CSOSErrLoadLibrary;
  }
  auto load = reinterpret_cast<LoadEncapsulatorFunction>(
      GetProcAddress(m_encapsulatorLibrary, "LoadEncapsulator"));
  if (load == nullptr) {
    return kVPErrNoLoadEntry;
  }
  rc = load(&m_encapsulator, m_capabilities, m_port, m_printerName);
  // Only a negative result is a failure. The object must go before FreeLibrary, because its
  // destructor's code lives in that library. Clearing both members keeps the destructor from
  // releasing them twice.
  if (rc < 0) {
    delete m_encapsulator;
    m_encapsulator = nullptr;
    FreeLibrary(m_encapsulatorLibrary);
    m_encapsulatorLibrary = nullptr;
    return rc;
  }
  return 0;
}

VirtualPrinter::~VirtualPrinter() {
  StopDSM();
  TvnYield(nullptr, 4, 0);
  delete m_renderer;
  m_renderer = nullptr;
  // The encapsulator holds the capabilities' event list: it goes first.
  delete m_encapsulator;
  m_encapsulator = nullptr;
  if (m_capabilities != nullptr) {
    VPCapFreePtr(m_capabilities);
  }
  // Last, since the code that deletes the encapsulator is part of this library.
  if (m_encapsulatorLibrary != nullptr) {
    FreeLibrary(m_encapsulatorLibrary);
  }
}

int32_t VirtualPrinter::IncrementReferenceCount() {
  m_references.fetch_add(1);
  return 0;
}

int32_t VirtualPrinter::DecrementReferenceCount() {
  // The count stops at zero: with held 0 the loop does not start. When another thread changes the
  // count first, compare_exchange_weak reloads held and the test is made again.
  int32_t held = m_references.load();
  while (held > 0 && !m_references.compare_exchange_weak(held, held - 1)) {
  }
  return 0;
}

// A context's binding counts through the reference VPGetPointer gave it.
int32_t VirtualPrinter::DCInitialize(DeviceContext*) {
  return 0;
}

int32_t VirtualPrinter::DCDeInitialize(DeviceContext*) {
  return 0;
}

int32_t VirtualPrinter::DCReInitialize(DeviceContext*, DeviceContext*) {
  return 0;
}

// Opens in the order status program, encapsulator job, renderer, and each step runs only if rc is
// still not negative. A failure after notifications are suppressed ends in the common undo block
// at the bottom.
int32_t VirtualPrinter::OpenJob(DeviceContext* dc, void** job) {
  // A nonzero cookie marks an open job, and a printer has one at a time.
  if (m_jobCookie != 0) {
    *job = nullptr;
    m_firstPage = 1;
    CoreLogInternalError(kVPErrJobOpen, __LINE__);
    return kVPErrJobOpen;
  }
  if (m_encapsulator == nullptr) {
    *job = nullptr;
    return kVPErrNoEncapsulator;
  }
  std::memset(m_deviceState, 0, sizeof m_deviceState);
  {
    // 64 characters of the document name (the area's first 128 bytes).
    size_t n = 0;
    // Copies at most 63 units, 126 bytes; the area was zeroed above, so the text stays terminated
    // even when the name is longer.
    while (n < 63 && dc->DocumentName[n] != 0) {
      ++n;
    }
    std::memcpy(m_deviceState, dc->DocumentName, n * sizeof(WCHAR));
  }
  Set1284Defaults(dc->Port);
  DoPenAlign();
  // Notifications stay off while the job is being opened. Both the success path and the undo block
  // turn them on again.
  int32_t rc = m_encapsulator->SuppressEventNotification();
  if (rc < 0) {
    *job = nullptr;
    CoreLogInternalError(rc, __LINE__);
    return rc;
  }
  bool cookieSet = false;
  // A status level of 0 skips the status program. When starting it fails, the job is not opened.
  if (m_encapsulator->StatusLevel() != 0) {
    rc = StartDSM(dc->Port, 7);
  }
  if (rc >= 0) {
    // Set before the encapsulator opens its job, so that a failure there is answered with
    // CloseJob(1). After a failed StartDSM cookieSet is still false and the encapsulator is not
    // asked to close.
    m_jobCookie = kJobCookie;
    *job = reinterpret_cast<void*>(uintptr_t(kJobCookie));
    cookieSet = true;
    rc = m_encapsulator->OpenJob(dc, dc->ReverseOrder, dc->OutputName, dc->PrinterName,
                                 dc->OpenJobValue1, dc->Port, dc->OpenJobValue2);
  }
  if (rc >= 0) {
    vel::core::RendererFactory f = g_rendererFactory.load();
    // The encapsulator's job is open by now, so a renderer factory can use it. A factory that
    // returns null without an error code is counted as -3.
    m_renderer = (f != nullptr ? f : vel::core::makeRasterRenderer)(this, dc, &rc);
    if (m_renderer == nullptr && rc >= 0) {
      rc = -3;
    }
  }
  if (rc >= 0) {
    m_encapsulator->EnableEventNotification();
    m_firstPage = 1;
    return 0;
  }
  // Undoes the steps in reverse: the renderer, then the encapsulator's job, then the cookie, so
  // that a later OpenJob is accepted.
  delete m_renderer;
  m_renderer = nullptr;
  if (cookieSet) {
    m_encapsulator->CloseJob(1);
  }
  m_jobCookie = 0;
  *job = nullptr;
  std::memset(m_deviceState, 0, sizeof m_deviceState);
  m_encapsulator->EnableEventNotification();
  CoreLogInternalError(rc, __LINE__);
  return rc;
}

// Shared end of CloseJob and AbortJob. The state is cleared whatever the encapsulator answers, so
// a failed close does not block the next job.
void VirtualPrinter::EndJob(DeviceContext*, int32_t abort, int32_t* result) {
  delete m_renderer;
  m_renderer = nullptr;
  int32_t rc = m_encapsulator != nullptr ? m_encapsulator->CloseJob(abort) : kVPErrNoEncapsulator;
  std::memset(m_deviceState, 0, sizeof m_deviceState);
  m_jobCookie = 0;
  if (result != nullptr) {
    *result = rc;
  }
}

int32_t VirtualPrinter::CloseJob(DeviceContext* dc, void* job) {
  if (m_jobCookie == 0) {
    CoreLogInternalError(kVPErrNoJob, __LINE__);
    return kVPErrNoJob;
  }
  // The handle is the cookie value from OpenJob and not an address, so it must not be
  // dereferenced. A wrong handle leaves the job open.
  if (reinterpret_cast<uintptr_t>(job) != m_jobCookie) {
    CoreLogInternalError(kVPErrWrongJob, __LINE__);
    return kVPErrWrongJob;
  }
  int32_t rc = 0;
  EndJob(dc, 0, &rc);
  if (rc < 0) {
    CoreLogInternalError(rc, __LINE__);
  }
  return rc;
}

int32_t VirtualPrinter::AbortJob(DeviceContext* dc, DWORD, DWORD driverMode) {
  // With another driver mode, or with no job open, the call has no effect and still answers 0.
  if (driverMode == 1 && m_jobCookie != 0) {
    EndJob(dc, 1, nullptr);
  }
  return 0;
}

int32_t VirtualPrinter::StartPage(DeviceContext* dc, PUBLICPAGEDATA* page, WORD a, int32_t b,
                                  WORD c, WORD xres, WORD yres) {
  // The renderer exists only between OpenJob and the end of the job, so a missing one means that
  // no job is open.
  if (m_encapsulator == nullptr || m_renderer == nullptr) {
    return m_encapsulator == nullptr ? kVPErrNoEncapsulator : kVPErrNoJob;
  }
  WORD log = 0;
  // Read again for each page. When set, ReceiveBitmaps calls the test hook even without a test
  // header, and RunTestHeader clears the flag after one call so that a page is logged once.
  m_logPage = (CoreSettings::RetrieveWordIfPresent(u"Log", &log) && log != 0) ? 1 : 0;
  int32_t rc = m_encapsulator->StartPage(page, a, dc);
  if (rc < 0) {
    return rc;
  }
  m_rasterLine = 0;
  PAPERFORMAT format{};
  rc = m_capabilities->GetPaperFormat(&format, page->PaperBits[0], page->PaperBits[1], xres, yres,
                                      page->Orientation, page->CustomWidth, page->CustomLength);
  // Any nonzero lookup result stops the page here, while a positive one from the encapsulator
  // above is let through.
  if (rc != 0) {
    return rc;
  }
  return m_renderer->StartPage(m_encapsulator, dc, page, format, a, b, c, xres, yres);
}

int32_t VirtualPrinter::TopOfPage(DeviceContext*, PUBLICPAGEDATA*) {
  m_rasterLine = 0;
  return m_renderer != nullptr ? m_renderer->TopOfPage(m_encapsulator) : kVPErrNoJob;
}

int32_t VirtualPrinter::EndPage(DeviceContext*, int32_t* saved, DWORD* value) {
  if (m_renderer == nullptr) {
    return kVPErrNoJob;
  }
  // Both sides are ended even when the renderer fails, and the encapsulator's error wins: rendered
  // -5 with rc 0 gives -5, while rendered -5 with rc -7 gives -7.
  int32_t rendered = m_renderer->EndPage(m_encapsulator, saved, value);
  int32_t rc = m_encapsulator->EndPage();
  m_firstPage = 0;
  return rendered < 0 && rc >= 0 ? rendered : rc;
}

int32_t VirtualPrinter::PageScanComplete(DeviceContext* dc, PUBLICPAGEDATA* page) {
  if (m_encapsulator == nullptr) {
    return kVPErrNoEncapsulator;
  }
  EncapsulatorData data{};
  int32_t rc = m_capabilities->GetEncapsulatorData(&data);
  // The pick is sent only when bit 0x80 is set and the job neither has a spooler path nor runs in
  // reverse order; otherwise the lookup's result is returned.
  if (rc == 0 && (data.word[4] & 0x80) != 0 && dc->SpoolerPath == 0 && dc->ReverseOrder == 0) {
    return m_encapsulator->EncapsulatePick(page, dc);
  }
  return rc;
}

int32_t VirtualPrinter::SetGraphicsMode(DeviceContext* dc, PUBLICPAGEDATA* page, BITMAP_OBJ* colour,
                                        WORD cx, WORD cy, BITMAP_OBJ* black, WORD kx, WORD ky) {
  // A renderer implies an encapsulator, because OpenJob creates the one only after checking the
  // other. That is why the page methods that test the renderer use m_encapsulator without a test
  // of its own.
  if (m_renderer == nullptr) {
    return kVPErrNoJob;
  }
  return m_renderer->SetGraphicsMode(m_encapsulator, dc, page, colour, cx, cy, black, kx, ky);
}

// Loads and frees the hook library on each call. When the library or its entry is absent the band
// simply goes on without a header.
void VirtualPrinter::RunTestHeader(DeviceContext* dc, BITMAP_OBJ* band, WORD x, WORD y) {
  HMODULE hooks = LoadLibraryW(vel::core::neighbourName(vel::core::Neighbour::TestHooks));
  if (hooks == nullptr) {
    return;
  }
  auto header = reinterpret_cast<THDRImageHeaderFunction>(GetProcAddress(hooks, "THDRImageHeader"));
  if (header != nullptr) {
    // The first call on a page passes row 15, a repeated one passes row 0.
    int32_t rc = header(dc, band, x, y, m_headerRetry != 0 ? 0 : 15, m_testHeader == 1,
                        int32_t(m_logPage), int32_t(m_firstPage));
    // -2400 asks for another call with the next band. m_headerRetry makes ReceiveBitmaps call
    // again although that band is not at the top.
    m_headerRetry = rc == -2400 ? 1 : 0;
    m_logPage = 0;
  }
  FreeLibrary(hooks);
}

int32_t VirtualPrinter::ReceiveBitmaps(DeviceContext* dc, PUBLICPAGEDATA* page, SHORT a,
                                       SHORT colourTop, BITMAP_OBJ* colour, WORD cx, WORD cy,
                                       SHORT e, SHORT blackTop, BITMAP_OBJ* black, WORD kx,
                                       WORD ky, SHORT* q, SHORT* r) {
  if (m_renderer == nullptr) {
    return kVPErrNoJob;
  }
  // Starts at 1 and not 0, so a call with neither bitmap is not mistaken for the top of the page.
  int32_t top = 1;
  int32_t position = 0;
  if (colour != nullptr && cy != 0) {
    top = colourTop;
    // Whole units only: a colour top of 750 at 300 gives position 2. The colour band decides when
    // both are present, and the zero test on the resolution prevents a division by zero.
    position = top / cy;
  } else if (black != nullptr && ky != 0) {
    top = blackTop;
    position = top / ky;
  }
  int32_t rc = m_encapsulator->SetPagePosition(position);
  if (rc < 0) {
    return rc;
  }
  // The settings are read only for the band at the top of the page, or for the next one when the
  // hook asked for a retry.
  if (top == 0 || m_headerRetry != 0) {
    WORD testHeader = 0;
    CoreSettings::RetrieveWordIfPresent(u"TestHeader", &testHeader);
    m_testHeader = testHeader == 1 ? 1 : 0;
    if (m_testHeader == 1 || m_logPage != 0) {
      // The black band is preferred for the header and goes with its own resolution.
      bool useBlack = black != nullptr;
      RunTestHeader(dc, useBlack ? black : colour, useBlack ? kx : cx, useBlack ? ky : cy);
    }
  }
  return m_renderer->ReceiveBitmaps(m_encapsulator, dc, page, a, colourTop, colour, cx, cy, e,
                                    blackTop, black, kx, ky, q, r);
}

int32_t VirtualPrinter::ReceiveBlankBand(DeviceContext*, int32_t distance) {
  if (m_renderer == nullptr) {
    return kVPErrNoJob;
  }
  // The renderer learns of the gap before the encapsulator moves; only the result of the move is
  // returned.
  m_renderer->BlankBand(m_encapsulator, distance);
  return m_encapsulator->MoveVertical(0, distance);
}

int32_t VirtualPrinter::ReceiveRaster(DeviceContext* dc, int32_t position, int32_t b,
                                      BYTE* const planes[4], WORD length, WORD, int32_t,
                                      int32_t d) {
  if (m_renderer == nullptr) {
    return kVPErrNoJob;
  }
  if (dc == nullptr || dc->CurrentPageData == nullptr) {
    return -4;
  }
  // Twelve position units make one row, and one row is 4 units of vertical movement. Position 1200
  // is row 100; with m_rasterLine at 90 the gap is 10 rows and the encapsulator moves 40.
  int32_t row = position / 12;
  if (int32_t(m_rasterLine) < row) {
    m_encapsulator->MoveVertical(0, (row - int32_t(m_rasterLine)) * 4);
  }
  // The row after this band: d rows when given, else b / 2. Row 100 with b 48 and d 0 gives 124.
  // It is set before clipping, so a band cut off below still counts as passed.
  m_rasterLine = static_cast<DWORD>(row + (d != 0 ? d : b / 2));
  int32_t rc = m_encapsulator->SetPagePosition(0);
  if (rc < 0) {
    return rc;
  }
  const PAPERFORMAT& f = dc->CurrentPageData->Format3;
  // Last row that may carry ink. A length of 3300 with margins 50 and 150 gives 3098.
  int32_t last = int32_t(f.length) - f.minTop - f.minBottom - 2;
  // A band that starts below the last row is dropped and reported as success, so the caller can go
  // on to the end of the page.
  if (last < row) {
    return 0;
  }
  // Clips a band that crosses the last row. With last 3098, row 3090, b 48 and d 24, nine rows
  // remain: count is 9 and height, at two per row, is 18. A band that fits keeps b and d.
  int32_t height = last < row + b / 2 ? (last - row) * 2 + 2 : b;
  int32_t count = last < row + d ? last - row + 1 : d;
  return m_renderer->ReceiveRaster(m_encapsulator, planes, length, height, count);
}

int32_t VirtualPrinter::ReceiveText(DeviceContext*, TEXTLISTELM* text, SHORT value) {
  return m_renderer != nullptr ? m_renderer->ReceiveText(m_encapsulator, text, value) : kVPErrNoJob;
}

int32_t VirtualPrinter::ReceiveRaw(DeviceContext*, const BYTE* data, DWORD length) {
  if (m_encapsulator == nullptr) {
    return kVPErrNoEncapsulator;
  }
  return m_encapsulator->ReceiveRaw(reinterpret_cast<const char*>(data), length);
}

int32_t VirtualPrinter::ControlPrinter(DWORD command, DWORD argument) {
  if (m_encapsulator == nullptr) {
    return kVPErrNoEncapsulator;
  }
  return m_encapsulator->ControlPrinter(command, argument, m_settingsPort);
}

int32_t VirtualPrinter::SetEventClientHwnd(DWORD window) {
  if (m_encapsulator == nullptr) {
    return kVPErrNoEncapsulator;
  }
  return m_encapsulator->SetEventClientHwnd(window);
}

int32_t VirtualPrinter::EnableTraps(DWORD window, UINT message) {
  if (m_encapsulator == nullptr) {
    return kVPErrNoEncapsulator;
  }
  // A nonzero message enables and takes a reference, which keeps the printer while a window
  // listens; message 0 disables and gives it back. Reference and window are kept whatever the
  // encapsulator answers, so each enable needs its own disable.
  if (message != 0) {
    Set1284Defaults(m_port);
    IncrementReferenceCount();
    int32_t rc = m_encapsulator->EnableTraps(54, static_cast<HWND>(window), message);
    m_statusWindow = static_cast<HWND>(window);
    return rc;
  }
  int32_t rc = m_encapsulator->DisableTraps(54, static_cast<HWND>(window));
  m_statusWindow = 0;
  DecrementReferenceCount();  // last: the printer may go once it is given back
  return rc;
}

int32_t VirtualPrinter::FindState(_devstate* state, DWORD a, UINT query) {
  if (m_encapsulator == nullptr) {
    return kVPErrNoEncapsulator;
  }
  if (m_jobCookie != 0) {
    DWORD one = 1;
    std::memcpy(state->record + _devstate::kJobOpen, &one, sizeof one);
    // Points into this printer and is not a copy: it is valid only while the printer exists, and
    // the contents are cleared when the job ends.
    state->deviceState = m_deviceState;
  } else {
    state->deviceState = nullptr;
  }
  int32_t rc = m_encapsulator->FindState(state, a, query);
  if (query == 7 && m_jobCookie != 0) {
    TvnSetCancelState(m_port, m_modelName, 1, 1);
  }
  return rc;
}

// Starts the status program for the four port types below when the setting allows it. Other ports,
// and a setting other than 1 or 2, give 0 without a start.
int32_t VirtualPrinter::StartDSM(const WCHAR* port, UINT show) {
  CrossInstanceStore* store = nullptr;
  int32_t rc = CISGetPtr(&store);
  // No reference was taken on failure, so this is the one exit that skips CISFreePtr; the later
  // paths all run through it at the end.
  if (rc != 0) {
    return rc;
  }
  PORTTYPE type = GetPortType(port);
  if (type == PORTTYPE_LPT || type == PORTTYPE_COM || type == PORTTYPE_OTHER3 ||
      type == PORTTYPE_NETWORK) {
    WORD value = 0;
    WORD size = sizeof value;
    const WORD defaultValue = 2;
    // Looks up key "2DSMEnable" for the settings port and model, offering 2 as the default, so an
    // unset value lets the program start.
    rc = CISRetrieveOrStoreBytes(store, m_settingsPort, m_modelName, u"2", u"DSMEnable",
                                 &defaultValue, sizeof defaultValue, &value, &size);
    if (rc == 0 && (value == 1 || value == 2)) {
      EncapsulatorData data{};
      rc = m_capabilities->GetEncapsulatorData(&data);
      if (rc == 0) {
        // "%s %s,%d": the program, then port and model index as one argument,
        // quoted so that a port name cannot add arguments.
        WCHAR argument[160] = {};
        char index[16];
        std::snprintf(index, sizeof index, ",%u", static_cast<unsigned>(data.word[9]));
        // At most 127 units of the port are kept, which leaves room in the 160 for the comma and
        // the number. Port "LPT1:" with index 12 becomes "LPT1:,12".
        copyWide(argument, port, 128);
        size_t n = 0;
        while (argument[n] != 0) {
          ++n;
        }
        for (size_t i = 0; index[i] != 0 && n + 1 < 160; ++i) {
          argument[n++] = static_cast<WCHAR>(index[i]);
        }
        argument[n] = 0;
        const WCHAR* argv[] = {vel::core::neighbourName(vel::core::Neighbour::StatusProgram),
                               argument, nullptr};
        // Each launch failure is reported as the one code kVPErrNoStatusProgram, which is what
        // OpenJob tests for a negative value.
        rc = CSCreateProcessArgv(argv, static_cast<int16_t>(show)) == 0 ? 0 : kVPErrNoStatusProgram;
        if (rc == 0) {
          TvnYield(nullptr, 4, 0);
        }
      }
    } else if (rc == 0) {
      rc = 0;
    }
  }
  CISFreePtr(store);
  return rc;
}

int32_t VirtualPrinter::StopDSM() {
  // The window belongs to another program and may already be gone. The message is posted and not
  // sent, so the destructor does not wait for it to be handled.
  if (m_statusWindow != 0 && IsWindow(m_statusWindow)) {
    PostMessageW(m_statusWindow, UM_DSM_CLOSE, 0, 0);
  }
  return 0;
}

int32_t VirtualPrinter::DevInstall(const WCHAR*, const WCHAR*, const WCHAR*) {
  m_installed = 1;
  return 0;
}

int32_t VirtualPrinter::SetEncapsulatorOptions(DWORD options) {
  return m_encapsulator != nullptr ? m_encapsulator->SetOptions(options) : kVPErrNoEncapsulator;
}

int32_t VirtualPrinter::PickAndKick(DeviceContext* dc) {
  // The encapsulator's answer is not passed on: the caller gets 0 with or without one.
  if (m_encapsulator != nullptr) {
    m_encapsulator->PickAndKick(dc);
  }
  return 0;
}

// ---- C wrappers ----

int32_t VPDCDeInitialize(VirtualPrinter* vp, DeviceContext* dc) {
  return vp->DCDeInitialize(dc);
}
// The wrappers pass straight through to the methods, so vp must be a valid printer; they do not
// test it.
int32_t VPOpenJob(VirtualPrinter* vp, DeviceContext* dc, void** job) {
  return vp->OpenJob(dc, job);
}
int32_t VPCloseJob(VirtualPrinter* vp, DeviceContext* dc, void* job) {
  return vp->CloseJob(dc, job);
}
int32_t VPAbortJob(VirtualPrinter* vp, DeviceContext* dc, DWORD cancelState, DWORD driverMode) {
  return vp->AbortJob(dc, cancelState, driverMode);
}
int32_t VPStartPage(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page, WORD a, int32_t b,
                    WORD c, WORD xres, WORD yres) {
  return vp->StartPage(dc, page, a, b, c, xres, yres);
}
int32_t VPTopOfPage(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page) {
  return vp->TopOfPage(dc, page);
}
int32_t VPEndPage(VirtualPrinter* vp, DeviceContext* dc, int32_t* saved, DWORD* value) {
  return vp->EndPage(dc, saved, value);
}
int32_t VPPageScanComplete(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page) {
  return vp->PageScanComplete(dc, page);
}
int32_t VPSetGraphicsMode(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page,
                          BITMAP_OBJ* colour, WORD cx, WORD cy, BITMAP_OBJ* black, WORD kx,
                          WORD ky) {
  return vp->SetGraphicsMode(dc, page, colour, cx, cy, black, kx, ky);
}
int32_t VPReceiveBitmaps(VirtualPrinter* vp, DeviceContext* dc, PUBLICPAGEDATA* page, SHORT a,
                         SHORT colourTop, BITMAP_OBJ* colour, WORD cx, WORD cy, SHORT e,
                         SHORT blackTop, BITMAP_OBJ* black, WORD kx, WORD ky, SHORT* q, SHORT* r) {
  return vp->ReceiveBitmaps(dc, page, a, colourTop, colour, cx, cy, e, blackTop, black, kx, ky, q,
                            r);
}
int32_t VPReceiveBlankBand(VirtualPrinter* vp, DeviceContext* dc, int32_t distance) {
  return vp->ReceiveBlankBand(dc, distance);
}
int32_t VPReceiveRaster(VirtualPrinter* vp, DeviceContext* dc, int32_t position, int32_t b,
                        BYTE* plane0, BYTE* plane1, BYTE* plane2, BYTE* plane3, WORD length,
                        WORD height, int32_t c, int32_t d) {
  // Gathers the four planes into the array that ReceiveRaster expects. height and c are handed on,
  // but that method does not use them.
  BYTE* const planes[4] = {plane0, plane1, plane2, plane3};
  return vp->ReceiveRaster(dc, position, b, planes, length, height, c, d);
}
int32_t VPReceiveText(VirtualPrinter* vp, DeviceContext* dc, TEXTLISTELM* text, SHORT value) {
  return vp->ReceiveText(dc, text, value);
}
int32_t VPReceiveRaw(VirtualPrinter* vp, DeviceContext* dc, BYTE* data, DWORD length) {
  return vp->ReceiveRaw(dc, data, length);
}
int32_t VPPrintSavedPage(VirtualPrinter*, DeviceContext*, WORD) {
  return 0;
}
int32_t VPDeleteSavedPage(VirtualPrinter*, DeviceContext*, WORD) {
  return 0;
}
int32_t VPFindState(const WCHAR* port, const WCHAR* model, _devstate* state, DWORD a, UINT query) {
  VirtualPrinter* vp = nullptr;
  int32_t tag = 0;
  // The port serves as settings port too. A successful lookup holds a reference, which must be
  // given back after the query whatever the query returns.
  int32_t rc = VPGetPointer(port, port, model, nullptr, &vp, &tag);
  if (rc != 0) {
    return rc;
  }
  rc = vp->FindState(state, a, query);
  vp->DecrementReferenceCount();  // the printer stays registered
  return rc;
}
int32_t VPStartDSM(const WCHAR* port, const WCHAR* model) {
  VirtualPrinter* vp = nullptr;
  int32_t tag = 0;
  int32_t rc = VPGetPointer(port, port, model, nullptr, &vp, &tag);
  if (rc != 0) {
    return rc;
  }
  // Starts the program without asking for the status level, which only OpenJob consults.
  rc = vp->StartDSM(port, 1);
  vp->DecrementReferenceCount();  // the printer stays registered
  return rc;
}
int32_t VPReferenceInitialize(VirtualPrinter*) {
  return 0;
}
int32_t VPReferenceDeInitialize(VirtualPrinter*) {
  return 0;
}
int32_t VPSetEncapsulatorOptions(VirtualPrinter* vp, DWORD options) {
  return vp->SetEncapsulatorOptions(options);
}
int32_t VPPickAndKick(VirtualPrinter* vp, DeviceContext* dc) {
  return vp->PickAndKick(dc);
}
int32_t VPUseIO(VirtualPrinter* vp) {
  // Goes directly to the encapsulator. A plug-in that does not override the slot gets the base
  // class version, which answers 0.
  return vp->Encapsulator() != nullptr ? vp->Encapsulator()->UseIO(0, nullptr) : kVPErrNoEncapsulator;
}
int32_t VPFreeIO(VirtualPrinter* vp) {
  if (vp->Encapsulator() != nullptr) {
    vp->Encapsulator()->FreeIO();
  }
  return 0;
}
int32_t VPFwVersion(VirtualPrinter* vp, char* buffer) {
  return vp->Encapsulator() != nullptr ? vp->Encapsulator()->GetFwVersion(buffer)
                                       : kVPErrNoEncapsulator;
}
int32_t VPBufferSize(VirtualPrinter* vp, DWORD* size) {
  // The result is 0 even without an encapsulator, and *size is then unwritten, so the caller
  // should set it beforehand.
  if (vp->Encapsulator() != nullptr) {
    vp->Encapsulator()->GetBufferSize(size);
  }
  return 0;
}
int32_t VPSendData(VirtualPrinter* vp, void* data, DWORD length) {
  // A 0 does not prove that data went out: the base class version answers 0 without touching it.
  return vp->Encapsulator() != nullptr ? vp->Encapsulator()->SendData(data, length)
                                       : kVPErrNoEncapsulator;
}
int32_t VPEchoData(VirtualPrinter* vp, void* data, DWORD length) {
  return vp->Encapsulator() != nullptr ? vp->Encapsulator()->EchoData(data, length)
                                       : kVPErrNoEncapsulator;
}
