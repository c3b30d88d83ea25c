// A recording encapsulator plug-in: every slot the core calls is logged by
// name; the job writes "JOB", each page "P<n>" ... "E", raw bytes as given
// and "END" through the job's stream path, so a test sees what reached the
// port and in which order. Tests set the results of the job, page and plane
// slots by slot name (FakeSet); the status window of EnableTraps is
// registered with the event list, as the real encapsulator does.
#include "core/data_path.h"
#include "core/virtual_printer.h"
#include "testing/fake_log.h"
#include "testing/fake_neighbours.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

using fakes::g_lock;
using fakes::record;
// Results set by FakeSet, by slot name; a slot without an entry answers its fallback. Guarded by
// g_lock.
std::map<std::string, int32_t> g_results;

int32_t result(const char* slot, int32_t fallback = 0) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_results.find(slot);
  return it != g_results.end() ? it->second : fallback;
}

class RecordingEncapsulator final : public VPDataEncapsulator {
public:
  RecordingEncapsulator(VPCapabilities* caps, const WCHAR* port, const WCHAR* printer, int32_t* rc)
      : VPDataEncapsulator(caps, port, printer, rc), m_caps(caps) {}
  // CloseJob sets m_path to null after deleting it, so a path is left here only when the job was
  // not closed.
  ~RecordingEncapsulator() override {
    record("Destroy");
    if (m_path != nullptr) {
      delete m_path;
    }
  }

  int32_t OpenJob(DeviceContext* dc, WORD, const WCHAR*, const WCHAR*, DWORD, const WCHAR*,
                  DWORD) override {
    record("OpenJob");
    // A configured negative result returns before the path exists, so nothing reaches the port and
    // later writes answer kPathErrNotOpen. A result of zero or more is replaced by that of the
    // path.
    int32_t rc = result("OpenJob");
    if (rc < 0) {
      return rc;
    }
    m_dc = dc;
    rc = CreateAndOpenStreamPath(dc, &m_path, m_port, m_caps, &m_events, m_printer);
    if (rc < 0) {
      return rc;
    }
    return Write("JOB;");
  }
  // An aborted job drops its path through AbortPath, a normal one writes "END;" first; both then
  // close and delete the path. The first error of that work is kept, but a configured result
  // overrides it, and by then the cleanup is done.
  int32_t CloseJob(int32_t abort) override {
    record(abort != 0 ? "CloseJob(1)" : "CloseJob(0)");
    int32_t rc = 0;
    if (m_path != nullptr) {
      if (abort != 0) {
        m_path->AbortPath();
      } else {
        rc = Write("END;");
      }
      int32_t closed = m_path->ClosePath(m_dc);
      rc = rc != 0 ? rc : closed;
      delete m_path;
      m_path = nullptr;
    }
    int32_t configured = result("CloseJob");
    return configured != 0 ? configured : rc;
  }
  int32_t SendReset() override { return 0; }
  int32_t MoveVertical(int32_t, int32_t distance) override {
    record("MoveVertical " + std::to_string(distance));
    return result("MoveVertical");
  }
  int32_t SetupPage(WORD x, WORD y, WORD) override {
    record("SetupPage " + std::to_string(x) + "x" + std::to_string(y));
    return result("SetupPage");
  }
  int32_t FinishPage() override {
    record("FinishPage");
    // A failed flush takes precedence over the configured result, so a real path error is not
    // masked.
    const int32_t rc = m_path != nullptr ? m_path->FlushPath(m_dc) : 0;
    return rc != 0 ? rc : result("FinishPage");
  }
  int32_t TopOfPage() override {
    record("TopOfPage");
    return result("TopOfPage");
  }
  // The mode record as "Mode <count> <x>x<y>/<depth> ..." over its six entries.
  int32_t SetGraphicsMode(GraphicsModeInfo* mode, int32_t) override {
    std::string line = "Mode " + std::to_string(mode->components);
    for (const auto& e : mode->entry) {
      line += " " + std::to_string(e.x) + "x" + std::to_string(e.y) + "/" + std::to_string(e.depth);
    }
    record(line);
    return 0;
  }
  // Rows as "Row <planes> <first colour plane> <last plane>", planes as
  // "Plane <index> <width> <dirty length> <ink bits in the dirty range>".
  // With "BlankRunAsData" set, the first blank row of a run is asked for as
  // data (last = planes - 1), as seed-row compression does.
  int32_t BeginRasterRow(WORD planes, WORD firstColour, SHORT* last, DWORD) override {
    record("Row " + std::to_string(planes) + " " + std::to_string(firstColour) + " " +
           std::to_string(last != nullptr ? *last : -2));
    // Read before *last is changed, so the row asked for as data still counts as blank. With 4
    // planes, the first blank row gets last = 3, the following blank rows keep their negative
    // value, and a row with ink ends the run.
    const bool blank = last != nullptr && *last < 0;
    if (blank && !m_blankRun && result("BlankRunAsData") != 0) {
      *last = SHORT(planes - 1);
    }
    m_blankRun = blank;
    return result("BeginRasterRow");
  }
  int32_t SendRasterPlane(const BYTE* row, WORD width, WORD dirty, WORD plane) override {
    int ink = 0;
    // Counts ink only up to the smaller of dirty and width, so a dirty length beyond the row is
    // not read. A null row counts as no ink.
    for (WORD i = 0; row != nullptr && i < dirty && i < width; ++i) {
      ink += __builtin_popcount(row[i]);
    }
    record("Plane " + std::to_string(plane) + " " + std::to_string(width) + " " +
           std::to_string(dirty) + " " + std::to_string(ink));
    return result("SendRasterPlane");
  }
  int32_t WriteData(const void*, DWORD) override { return 0; }
  int32_t ReceiveText(TEXTLISTELM* text, SHORT) override {
    if (text != nullptr) {
      record("Text " + std::to_string(text->x) + " " + std::to_string(text->y));
    }
    return 0;
  }
  int32_t EnableTraps(DWORD type, HWND window, UINT message) override {
    record("EnableTraps " + std::to_string(type) + " " + std::to_string(message));
    m_statusWindow = window;
    m_statusMessage = static_cast<WORD>(message);
    // Registration happens whatever result is configured, so a test can see a failing slot whose
    // window is nevertheless registered.
    m_events.RegisterStatusMonitor(window, message);
    return result("EnableTraps");
  }
  int32_t DisableTraps(DWORD type, HWND) override {
    record("DisableTraps " + std::to_string(type));
    m_statusWindow = 0;
    m_statusMessage = 0;
    // Clears the registration without comparing windows: the one passed in is ignored.
    m_events.RegisterStatusMonitor(0, 0);
    return result("DisableTraps");
  }
  int32_t QueryPenAlign() override { return 0; }
  int32_t PreInitializePens() override { return 0; }
  int32_t ReceiveRaw(const char* data, DWORD length) override {
    record("ReceiveRaw " + std::to_string(length));
    if (m_path == nullptr) {
      return kPathErrNotOpen;
    }
    // The path takes at most 65535 bytes a call: longer blocks go in pieces.
    for (DWORD at = 0; at < length;) {
      // A block of 70000 bytes goes out as 65535 and then 4465. The position advances only after a
      // successful write, and the first error ends the loop.
      const WORD piece = static_cast<WORD>(std::min<DWORD>(length - at, 0xFFFF));
      const int32_t rc = m_path->WritePath(m_dc, data + at, piece, nullptr);
      if (rc != 0) {
        return rc;
      }
      at += piece;
    }
    return 0;
  }
  int32_t FindState(_devstate* state, DWORD, UINT query) override {
    // VirtualPrinter::FindState sets deviceState only while a job is open, so the " job" suffix
    // shows in the log which case the core was in.
    record("FindState " + std::to_string(query) + (state->deviceState != nullptr ? " job" : ""));
    return 0;
  }
  int32_t ControlPrinter(DWORD command, DWORD, const WCHAR*) override {
    record("ControlPrinter " + std::to_string(command));
    return 0;
  }
  int32_t SetEventClientHwnd(DWORD) override { return 0; }
  int32_t StartPage(PUBLICPAGEDATA*, WORD page, DeviceContext*) override {
    record("StartPage " + std::to_string(page));
    // A configured value other than 0, positive ones included, is returned in place of writing the
    // page marker; EndPage works the same way.
    const int32_t configured = result("StartPage");
    return configured != 0 ? configured : Write("P" + std::to_string(page) + ";");
  }
  int32_t EndPage() override {
    record("EndPage");
    const int32_t configured = result("EndPage");
    return configured != 0 ? configured : Write("E;");
  }
  int32_t SetPagePosition(int32_t inches) override {
    record("SetPagePosition " + std::to_string(inches));
    return 0;
  }
  int32_t SuppressEventNotification() override {
    record("Suppress");
    return 0;
  }
  int32_t EnableEventNotification() override {
    record("Enable");
    return 0;
  }
  int32_t PickAndKick(DeviceContext*) override {
    record("PickAndKick");
    return 0;
  }
  int32_t EncapsulatePick(PUBLICPAGEDATA*, DeviceContext*) override {
    record("EncapsulatePick");
    return 0;
  }
  int32_t StatusLevel() override { return result("StatusLevel"); }
  int32_t DownloadResource(DWORD) override { return 0; }

private:
  // The length is narrowed to a WORD, so text must stay within 65535 bytes; the markers written
  // here are a few bytes long.
  int32_t Write(const std::string& text) {
    if (m_path == nullptr) {
      return kPathErrNotOpen;
    }
    return m_path->WritePath(m_dc, text.data(), static_cast<WORD>(text.size()), nullptr);
  }

  // Borrowed from the caller and needed again when OpenJob opens the path; the destructor leaves
  // it alone.
  VPCapabilities* m_caps;
  DeviceContext* m_dc = nullptr;
  // True while the previous raster row was blank, so that only the first row of a run is asked for
  // as data.
  bool m_blankRun = false;
};

} // namespace

// VirtualPrinter::Construct looks this entry up by name. With a configured failure *out is still
// set, and the caller deletes the object before it unloads the library.
extern "C" __attribute__((visibility("default"))) int32_t LoadEncapsulator(
    VPDataEncapsulator** out, VPCapabilities* capabilities, const WCHAR* port,
    const WCHAR* printerName) {
  record("LoadEncapsulator");
  int32_t rc = 0;
  *out = new RecordingEncapsulator(capabilities, port, printerName, &rc);
  // The base class has its own operator new, which does not throw, so a failed allocation does
  // arrive here as null.
  if (*out == nullptr) {
    return -3;
  }
  int32_t configured = result("LoadEncapsulator");
  return configured != 0 ? configured : rc;
}

// Runs inside FakeReset, which already holds g_lock. The mutex is not recursive, so locking here
// would deadlock.
void fakes::onReset() {
  g_results.clear();
}

extern "C" __attribute__((visibility("default"))) void FakeSet(const char* slot, int32_t value) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_results[slot] = value;
}

extern "C" __attribute__((visibility("default"))) void FakeNote(const char* line) {
  record(line);
}
