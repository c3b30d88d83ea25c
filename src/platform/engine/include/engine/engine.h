// The stand-in graphics engine's own interface (velengine): the job channel
// that EngWritePrinter and EngGetPrinterData reach, the engine objects a
// page's calls are built from, and the printer device that enables a
// graphics driver and plays each page's calls through its hooks, twice
// (the two banding passes), with the engine's fallbacks when a hook fails.
//
// A device and the objects of its pages are used by one thread at a time.
#pragma once

#include "engine/winddi.h"
#include "platform/font_face.h"
#include "platform/spooler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vel::engine {

// ---------------------------------------------------------------------
// Job channel: where a job's writes go (the spooler side of the job).

class JobChannel {
public:
  virtual ~JobChannel() = default;
  // One EngWritePrinter request, unchanged; the answer and *written are
  // what the driver sees.
  virtual BOOL write(const BYTE* data, DWORD bytes, DWORD* written) = 0;
  // A printer data value; false when there is none.
  virtual bool printerData(std::u16string_view name, std::vector<BYTE>& out) = 0;

  // The job's events, as a spooler sees them: startDoc before the driver's
  // first write (jobId() then names the job; output: the file the document
  // goes to, empty for the printer's port), startPage and endPage around
  // each page's writes, then endDoc once the driver ended the document, or
  // abort when the job is given up. false fails the job.
  virtual bool startDoc(std::u16string_view document, std::u16string_view output) {
    (void)document;
    (void)output;
    return true;
  }
  virtual DWORD jobId() const { return 1; }
  virtual bool startPage() { return true; }
  virtual bool endPage() { return true; }
  virtual bool endDoc() { return true; }
  virtual void abort() {}
};

// The job channel of a printer whose user-mode driver the stand-in spooler
// hosts (printer data "SPLUserModePrinterDriver"): each job is a
// UserModeJob, so the driver's writes run through the spooler side and its
// output reaches the printer's port.
class HostedJobChannel final : public JobChannel {
public:
  // Null when the printer cannot be opened or has no user-mode driver.
  static std::shared_ptr<HostedJobChannel> open(std::u16string_view printer);
  ~HostedJobChannel() override;

  BOOL write(const BYTE* data, DWORD bytes, DWORD* written) override;
  bool printerData(std::u16string_view name, std::vector<BYTE>& out) override;
  bool startDoc(std::u16string_view document, std::u16string_view output) override;
  DWORD jobId() const override;
  bool startPage() override;
  bool endPage() override;
  bool endDoc() override;
  void abort() override;

  // Keeps a copy of every write from now on, for tools that count or save
  // the job's blocks.
  void keepWrites() { m_keep = true; }
  const std::vector<std::vector<BYTE>>& writes() const { return m_writes; }
  // Of the last job that ended: the file its output went to (empty for a
  // device port) and the bytes it sent.
  const std::string& output() const { return m_output; }
  uint64_t bytes() const { return m_bytes; }

private:
  HostedJobChannel(std::u16string printer, HANDLE handle) : m_printer(std::move(printer)), m_handle(handle) {}
  std::u16string m_printer;
  HANDLE m_handle;
  std::unique_ptr<platform::UserModeJob> m_job;
  bool m_keep = false;
  std::vector<std::vector<BYTE>> m_writes;
  std::string m_output;
  uint64_t m_bytes = 0;
};
// HostedJobChannel::open as a plain job channel.
std::shared_ptr<JobChannel> hostedJobChannel(std::u16string_view printer);

// Writes as one stream, each preceded by its length (DWORD, little endian):
// the form `vel print --blocks` saves.
std::vector<BYTE> framedWrites(const std::vector<std::vector<BYTE>>& writes);

// Keeps every write for tests and tools; can answer FALSE or a short count
// for chosen writes and answers font queries (68-byte writes whose first
// DWORD is 0x80400000) from a set of face names.
class RecordingChannel : public JobChannel {
public:
  enum class Fault { None, Fail, Short };
  BOOL write(const BYTE* data, DWORD bytes, DWORD* written) override;
  bool printerData(std::u16string_view name, std::vector<BYTE>& out) override;

  // Write number `index` (counted from 0 over the channel's life) fails.
  void injectFault(size_t index, Fault fault) { m_faults[index] = fault; }
  void setPrinterData(std::u16string name, std::vector<BYTE> value) {
    m_data[std::move(name)] = std::move(value);
  }
  void addInstalledFace(std::u16string face) { m_installed.push_back(std::move(face)); }

  const std::vector<std::vector<BYTE>>& writes() const { return m_writes; }
  size_t fontQueries() const { return m_fontQueries; }
  size_t bytesWritten() const { return m_bytes; }
  void clear() { m_writes.clear(); }
  // The writes as one stream, each preceded by its length (DWORD, little
  // endian): the form `vel print --blocks` saves.
  std::vector<BYTE> framed() const;

private:
  std::vector<std::vector<BYTE>> m_writes;
  std::map<size_t, Fault> m_faults;
  std::map<std::u16string, std::vector<BYTE>> m_data;
  std::vector<std::u16string> m_installed;
  size_t m_calls = 0;
  size_t m_fontQueries = 0;
  size_t m_bytes = 0;
};

// Where the jobs of printer device contexts (print sessions) write: the
// provider gives each new job its channel; without one (or when it gives
// none), a printer with a user-mode driver gets its hosted job channel, any
// other job records into a RecordingChannel of its own.
using JobChannelProvider = std::function<std::shared_ptr<JobChannel>(std::u16string_view printer)>;
void setJobChannelProvider(JobChannelProvider provider);

// ---------------------------------------------------------------------
// Memory: EngAllocMem fails once `n` further allocations have succeeded
// (-1: never). Live counts EngAllocMem blocks not yet freed.
void failAllocationsAfter(long n);
long liveAllocations();

// ---------------------------------------------------------------------
// Objects of a page's calls. Each owns its engine record; the hooks see
// the public head (obj()).

class Surface {
public:
  enum class Rows { BottomUp, TopDown };
  // A bitmap of `format` (BMF_1BPP .. BMF_32BPP), rows padded to 32 bits,
  // zero-filled. Null for a bad size or format.
  static std::shared_ptr<Surface> make(LONG width, LONG height, ULONG format,
                                       Rows rows = Rows::BottomUp);
  SURFOBJ* obj() { return &m_so; }
  BYTE* row(LONG y); // row y counted from the top
  std::vector<BYTE>& bits() { return m_bits; }
  LONG stride() const { return m_stride; }

private:
  SURFOBJ m_so{};
  std::vector<BYTE> m_bits;
  LONG m_stride = 0;
};
int bitsPerPixelOf(ULONG format);

class Clip {
public:
  static std::shared_ptr<Clip> trivial(RECTL bounds);
  // One rectangle gives DC_RECT, more DC_COMPLEX (the rectangles must not
  // overlap); none gives an empty DC_RECT clip.
  static std::shared_ptr<Clip> region(std::vector<RECTL> rects);
  CLIPOBJ* obj();
  const std::vector<RECTL>& rects() const;
  ~Clip();
  struct Record;

private:
  Clip() = default;
  std::unique_ptr<Record> m_record;
};

class Path {
public:
  Path();
  ~Path();
  void moveTo(POINTFIX p);
  void lineTo(POINTFIX p);
  void bezierTo(POINTFIX c1, POINTFIX c2, POINTFIX p);
  void closeFigure();
  PATHOBJ* obj();
  // The same figures with every curve flattened into lines.
  std::shared_ptr<Path> flattened() const;
  struct Figure {
    std::vector<POINTFIX> points;
    std::vector<bool> curveStarts; // point i begins a 3-point Bezier section
    bool closed = false;
  };
  const std::vector<Figure>& figures() const;
  // Polylines of the flattened figures (closed ones end at their start).
  std::vector<std::vector<POINTFIX>> polylines() const;
  struct Record;

private:
  std::unique_ptr<Record> m_record;
};

// The outline of the path's stroke with a geometric line of `attrs` (its
// width, joins, end caps and, when styled, its dashes `style` in device
// units): one figure per segment, join and cap, all turning one way, so
// that filling it with FP_WINDINGMODE paints their union. What the system
// hands a driver that does not draw wide lines itself.
std::shared_ptr<Path> widenedPath(const Path& path, const LINEATTRS& attrs, const std::vector<FLOAT_LONG>& style);

// The rectangles of the area a path fills by `fillMode` (FP_ALTERNATEMODE
// or FP_WINDINGMODE), pixel centres sampled, inside `clip` when given.
std::vector<RECTL> fillRegion(const Path& path, FLONG fillMode, const std::vector<RECTL>* clip);

class Xlate {
public:
  // An indexed source: entries 0x00RRGGBB (a DIB colour table).
  static std::shared_ptr<Xlate> indexed(std::vector<ULONG> sourcePalette);
  // An RGB source (24 or 32 bits): pixels as DWORDs, blue in bits 0-7.
  static std::shared_ptr<Xlate> rgb();
  // A translation vector of device colours without a source palette.
  static std::shared_ptr<Xlate> vector(std::vector<ULONG> deviceColors);
  XLATEOBJ* obj();
  ~Xlate();
  struct Record;

private:
  Xlate() = default;
  static std::shared_ptr<Xlate> make(USHORT sourceType, std::vector<ULONG> sourcePalette, std::vector<ULONG> table);
  std::unique_ptr<Record> m_record;
};

class Brush {
public:
  // `color` is a device colour (0x00BBGGRR).
  static std::shared_ptr<Brush> solid(COLORREF color);
  static std::shared_ptr<Brush> hatch(ULONG style, COLORREF foreground, COLORREF background);
  // A pattern brush over an 8 x 8 (or larger) bitmap and its translation.
  static std::shared_ptr<Brush> pattern(std::shared_ptr<Surface> pattern,
                                        std::shared_ptr<Xlate> xlate);
  BRUSHOBJ* obj();
  ~Brush();
  // Times the driver was asked to realize this brush.
  int realizations() const;
  struct Record;

private:
  Brush() = default;
  std::unique_ptr<Record> m_record;
};

class Font {
public:
  struct Spec {
    std::u16string family;
    int weight = 400;
    bool italic = false;
    LONG height = 0;     // em height in device pixels
    float stretch = 1.0f; // horizontal scale against the height
    LONG escapement = 0; // tenths of a degree, counter-clockwise
  };
  // Null when no face can be opened.
  static std::shared_ptr<Font> make(const Spec& spec);
  FONTOBJ* obj();
  ~Font();
  const platform::FontFace& face() const;
  XFORML transform() const; // font units to device pixels
  LONG ascent() const;      // device pixels
  LONG descent() const;
  // The advance of a character along the baseline, 26.6 device pixels.
  POINTL advance(char16_t ch) const;
  struct Record;

private:
  Font() = default;
  std::unique_ptr<Record> m_record;
};

class Text {
public:
  // The glyphs of `text` from `origin` (baseline, device pixels); `dx`
  // (may be empty) gives each character's advance in pixels.
  static std::shared_ptr<Text> make(const std::shared_ptr<Font>& font, std::u16string text,
                                    POINTL origin, const std::vector<LONG>& dx = {});
  STROBJ* obj();
  ~Text();
  struct Record;

private:
  Text() = default;
  std::unique_ptr<Record> m_record;
};

// ---------------------------------------------------------------------
// The calls of a page. The target surface is the device's; brushes stay
// realized with the object for later passes and pages.

struct BitBltCall {
  std::shared_ptr<Surface> source, mask;
  std::shared_ptr<Clip> clip;
  std::shared_ptr<Xlate> xlate;
  RECTL target{};
  std::optional<POINTL> sourcePoint, maskPoint, brushOrigin;
  std::shared_ptr<Brush> brush;
  ROP4 rop4 = 0xCCCC;
};
struct StretchBltCall {
  std::shared_ptr<Surface> source, mask;
  std::shared_ptr<Clip> clip;
  std::shared_ptr<Xlate> xlate;
  std::optional<COLORADJUSTMENT> colorAdjustment;
  std::optional<POINTL> halftoneOrigin, maskPoint;
  RECTL destination{};
  RECTL sourceRect{};
  ULONG mode = 3; // COLORONCOLOR
};
struct CopyBitsCall {
  std::shared_ptr<Surface> source;
  std::shared_ptr<Clip> clip;
  std::shared_ptr<Xlate> xlate;
  RECTL destination{};
  POINTL sourcePoint{};
};
struct FillPathCall {
  std::shared_ptr<Path> path;
  std::shared_ptr<Clip> clip;
  std::shared_ptr<Brush> brush;
  std::optional<POINTL> brushOrigin;
  MIX mix = 0x0D0D;
  FLONG options = FP_ALTERNATEMODE;
};
struct LineStyle {
  LINEATTRS attrs{};
  std::vector<FLOAT_LONG> style;
};
struct StrokePathCall {
  std::shared_ptr<Path> path;
  std::shared_ptr<Clip> clip;
  std::shared_ptr<Brush> brush;
  std::optional<POINTL> brushOrigin;
  LineStyle line;
  MIX mix = 0x0D0D;
};
struct StrokeAndFillPathCall {
  std::shared_ptr<Path> path;
  std::shared_ptr<Clip> clip;
  std::shared_ptr<Brush> stroke, fill;
  std::optional<POINTL> brushOrigin;
  LineStyle line;
  MIX mix = 0x0D0D;
  FLONG options = FP_ALTERNATEMODE;
};
struct LineToCall {
  std::shared_ptr<Clip> clip;
  std::shared_ptr<Brush> brush;
  LONG x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  RECTL bounds{};
  MIX mix = 0x0D0D;
};
struct PaintCall {
  std::shared_ptr<Clip> clip;
  std::shared_ptr<Brush> brush;
  std::optional<POINTL> brushOrigin;
  MIX mix = 0x0D0D;
};
struct TextOutCall {
  std::shared_ptr<Text> text;
  std::shared_ptr<Font> font;
  std::shared_ptr<Clip> clip;
  std::optional<RECTL> opaque;
  std::shared_ptr<Brush> foreground, opaqueBrush;
  MIX mix = 0x0D0D;
};
using Call = std::variant<BitBltCall, StretchBltCall, CopyBitsCall, FillPathCall, StrokePathCall,
                          StrokeAndFillPathCall, LineToCall, PaintCall, TextOutCall>;
using Page = std::vector<Call>;

// What the engine did with one hook call (for tests and tools).
struct HookEvent {
  ULONG index;   // INDEX_Drv...
  ULONG result;  // TRUE, FALSE or DDI_ERROR
  int pass;      // 1 or 2 while banding, 0 outside
  std::string note; // "flattened", "as region", "as lines", "fill then stroke", ""
};

// ---------------------------------------------------------------------
// A graphics driver enabled on one job.

class PrinterDevice {
public:
  struct Options {
    std::u16string deviceName = u"vel";
    std::u16string driverName = u"velkgraph.DLL";
    const DEVMODEW* devmode = nullptr;
  };
  // Enables the driver whose DrvEnableDriver is given (or, when null, the
  // one exported by the library `options.driverName`): DrvEnableDriver,
  // DrvEnablePDEV, DrvCompletePDEV, DrvEnableSurface. Null on failure
  // (the engine's last error says why).
  static std::unique_ptr<PrinterDevice> open(PFN_DrvEnableDriver enable, JobChannel* channel,
                                             const Options& options);
  ~PrinterDevice(); // DrvDisableSurface, DrvDisablePDEV

  const GDIINFO& gdiInfo() const { return m_gdiInfo; }
  const DEVINFO& devInfo() const { return m_devInfo; }
  DHPDEV pdev() const { return m_pdev; }
  SURFOBJ* surface() { return m_surface; }
  PFN hook(ULONG index) const;
  FLONG hooks() const { return m_hooks; }

  BOOL startDoc(std::u16string name, DWORD jobId);
  // DrvStartPage, then DrvStartBanding and the calls once per band pass
  // while DrvNextBand gives bands, ending with DrvNextBand's (-1, -1).
  // FALSE when a page hook failed or a hook returned DDI_ERROR (the page is
  // abandoned at that call).
  BOOL playPage(const Page& page);
  BOOL endDoc(FLONG flags = 0);
  // The driver replaced by a new one on a reset of the device (DrvResetPDEV).
  BOOL reset(const DEVMODEW* devmode);

  const std::vector<HookEvent>& events() const { return m_events; }
  void clearEvents() { m_events.clear(); }

  // Engine side of EngAssociateSurface and EngGetDriverName.
  struct Record;
  Record* record() { return m_record.get(); }

private:
  PrinterDevice() = default;
  bool enable(const DEVMODEW* devmode);
  void disable();
  ULONG play(const Call& call, int pass);
  template <typename F>
  F fn(ULONG index) const {
    return reinterpret_cast<F>(hook(index));
  }
  void log(ULONG index, ULONG result, int pass, std::string note = {});

  std::unique_ptr<Record> m_record;
  void* m_library = nullptr;
  JobChannel* m_channel = nullptr;
  Options m_options;
  std::map<ULONG, PFN> m_table;
  DHPDEV m_pdev = nullptr;
  HSURF m_hsurf = nullptr;
  SURFOBJ* m_surface = nullptr;
  FLONG m_hooks = 0;
  GDIINFO m_gdiInfo{};
  DEVINFO m_devInfo{};
  std::vector<HookEvent> m_events;
};

} // namespace vel::engine
