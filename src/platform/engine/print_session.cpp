// The engine's side of printer device contexts: a print session enables
// the printer's graphics driver and turns each page's journal (kept by the
// GDI) into engine calls, with brushes and fonts kept across pages.
#include "engine_internal.h"

#include "platform/print_journal.h"
#include "platform/spooler.h"
#include "platform/win_error.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace vel::engine {

namespace {

std::mutex& providerLock() {
  static std::mutex m;
  return m;
}
// One provider serves the whole process. Both users of this reference take providerLock() first
// and must hold it for as long as they use it.
JobChannelProvider& provider() {
  static JobChannelProvider p;
  return p;
}

// Depths outside the list, 16 for example, give 0, which surfaceOf hands on to Surface::make.
ULONG formatOf(int bpp) {
  switch (bpp) {
  case 1: return BMF_1BPP;
  case 4: return BMF_4BPP;
  case 8: return BMF_8BPP;
  case 24: return BMF_24BPP;
  case 32: return BMF_32BPP;
  default: return 0;
  }
}

// If `surface` is null, `xlate` is null as well, because surfaceOf returns before making it;
// testing the surface is enough.
struct SurfaceAndXlate {
  std::shared_ptr<Surface> surface;
  std::shared_ptr<Xlate> xlate;
};

SurfaceAndXlate surfaceOf(const platform::print::Dib& dib) {
  SurfaceAndXlate out;
  const ULONG format = formatOf(dib.bitsPerPixel);
  out.surface = Surface::make(dib.width, dib.height, format,
                              dib.topDown ? Surface::Rows::TopDown : Surface::Rows::BottomUp);
  if (!out.surface) {
    return out;
  }
  // Rows in memory order, as the DIB holds them.
  const size_t n = std::min<size_t>(dib.stride, static_cast<size_t>(out.surface->stride()));
  // Copying stops at the first row the DIB does not hold in full: a stride of 12 with 30 bytes
  // copies two rows, as a third would need 36. Taking the smaller stride for n keeps each copy
  // inside both rows when their padding differs.
  for (int r = 0; r < dib.height && (r + 1) * dib.stride <= dib.bits.size(); ++r) {
    std::memcpy(out.surface->bits().data() + static_cast<size_t>(r) * out.surface->stride(),
                dib.bits.data() + r * dib.stride, n);
  }
  // Up to 8 bits a pixel is an index into the DIB's palette; deeper formats carry their colours
  // themselves.
  out.xlate = dib.bitsPerPixel <= 8 ? Xlate::indexed({dib.palette.begin(), dib.palette.end()}) : Xlate::rgb();
  return out;
}

// Connects the GDI's print calls to one device and one job channel. Drawing reaches the device a
// page at a time: endPage translates the finished journal and plays it. startDoc must come first,
// and endDoc or abortDoc finishes the job on both sides.
class EngineSession : public platform::print::Session {
public:
  EngineSession(std::unique_ptr<PrinterDevice> device, std::shared_ptr<JobChannel> channel)
      : m_channel(std::move(channel)), m_device(std::move(device)) {}

  platform::print::DeviceCaps caps() const override {
    const GDIINFO& g = m_device->gdiInfo();
    platform::print::DeviceCaps c;
    c.horzRes = static_cast<int>(g.ulHorzRes);
    c.vertRes = static_cast<int>(g.ulVertRes);
    c.horzSize = static_cast<int>(g.ulHorzSize);
    c.vertSize = static_cast<int>(g.ulVertSize);
    c.logPixelsX = static_cast<int>(g.ulLogPixelsX);
    c.logPixelsY = static_cast<int>(g.ulLogPixelsY);
    c.physicalWidth = g.szlPhysSize.cx;
    c.physicalHeight = g.szlPhysSize.cy;
    c.offsetX = g.ptlPhysOffset.x;
    c.offsetY = g.ptlPhysOffset.y;
    return c;
  }
  // The channel goes first because the device is told the job id, which exists once the job has
  // started. If the channel fails, the device is not started.
  bool startDoc(std::u16string_view name, std::u16string_view output) override {
    return m_channel->startDoc(name, output) && m_device->startDoc(std::u16string(name), m_channel->jobId());
  }
  // Nothing is sent yet; the channel's page is opened in endPage, when the journal is complete.
  bool startPage() override { return true; }
  bool endPage(const platform::print::Page& page) override {
    if (!m_channel->startPage()) {
      return false;
    }
    const bool played = m_device->playPage(translate(page));
    // The channel's page is ended before `played` is looked at, so a page that failed to play does
    // not stay open in the job.
    return m_channel->endPage() && played;
  }
  bool endDoc() override {
    // The device finishes while the job is still open, so closing output can still go into it. If
    // it reports failure the job is aborted instead of being completed with partial output.
    if (!m_device->endDoc(0)) {
      m_channel->abort();
      return false;
    }
    return m_channel->endDoc();
  }
  void abortDoc() override {
    m_device->endDoc(1);
    m_channel->abort();
  }

private:
  // Returns null for a null brush, a pattern brush without a bitmap, or a realization that failed.
  // Solid brushes are made afresh each time; hatches and patterns are looked up by id.
  std::shared_ptr<Brush> brushOf(const platform::print::Brush& b) {
    using K = platform::print::Brush::Kind;
    switch (b.kind) {
    case K::Null: return nullptr;
    case K::Solid: return Brush::solid(b.color);
    case K::Hatch:
    case K::Pattern: {
      // The logical brush keeps its realization across pages.
      if (auto it = m_brushes.find(b.id); it != m_brushes.end()) {
        return it->second;
      }
      std::shared_ptr<Brush> made;
      if (b.kind == K::Hatch) {
        made = Brush::hatch(static_cast<ULONG>(b.hatch), b.color, b.background);
      } else if (b.pattern) {
        auto sx = surfaceOf(*b.pattern);
        made = Brush::pattern(sx.surface, sx.xlate);
      }
      // A failure is not stored, so the next use tries again.
      if (made) {
        m_brushes[b.id] = made;
      }
      return made;
    }
    }
    return nullptr;
  }

  std::shared_ptr<Font> fontOf(const platform::print::TextOp& t) {
    // The key holds every field the Spec below is built from, each number packed into one 16-bit
    // unit. An escapement of -900 becomes 64636, and a stretch of 1.25 becomes 1250, so stretches
    // are told apart to a thousandth. A field added to the Spec must be added here too, or
    // different fonts would share an entry.
    const std::u16string key = t.face + u'|' + std::u16string(1, char16_t(t.weight)) +
                               std::u16string(1, char16_t(t.italic)) + std::u16string(1, char16_t(t.height)) +
                               std::u16string(1, char16_t(t.escapement & 0xFFFF)) +
                               std::u16string(1, char16_t(std::lround(t.stretch * 1000)));
    if (auto it = m_fonts.find(key); it != m_fonts.end()) {
      return it->second;
    }
    Font::Spec spec;
    spec.family = t.face;
    spec.weight = t.weight;
    spec.italic = t.italic;
    spec.height = t.height;
    spec.stretch = t.stretch;
    spec.escapement = t.escapement;
    auto f = Font::make(spec);
    if (f) {
      m_fonts[key] = f;
    }
    return f;
  }

  std::shared_ptr<Clip> clipOf(const std::vector<RECT>& rects) {
    const RECTL page{0, 0, m_device->surface()->sizlBitmap.cx, m_device->surface()->sizlBitmap.cy};
    // An empty list means the operation is not clipped, so it gets the whole page rather than an
    // empty region.
    if (rects.empty()) {
      return Clip::trivial(page);
    }
    std::vector<RECTL> r;
    for (const RECT& c : rects) {
      r.push_back(RECTL{c.left, c.top, c.right, c.bottom});
    }
    return Clip::region(std::move(r));
  }

  // Calls are appended in journal order, which matters because later drawing covers earlier
  // drawing.
  Page translate(const platform::print::Page& journal) {
    Page page;
    for (const auto& op : journal.ops) {
      auto clip = clipOf(op.clip);
      if (const auto* p = std::get_if<platform::print::PathOp>(&op.what)) {
        translatePath(*p, clip, page);
      } else if (const auto* t = std::get_if<platform::print::TextOp>(&op.what)) {
        auto font = fontOf(*t);
        // Text whose font cannot be made is left out, and the rest of the page is still
        // translated.
        if (!font) {
          continue;
        }
        TextOutCall c;
        c.font = font;
        c.text = Text::make(font, t->text, POINTL{t->origin.x, t->origin.y}, t->dx);
        c.clip = clip;
        c.foreground = Brush::solid(t->color);
        // The background rectangle travels in the same call as the text, with a brush of its own.
        if (t->opaque) {
          c.opaque = RECTL{t->opaque->left, t->opaque->top, t->opaque->right, t->opaque->bottom};
          c.opaqueBrush = Brush::solid(t->opaqueColor);
        }
        page.push_back(std::move(c));
      } else if (const auto* b = std::get_if<platform::print::BlitOp>(&op.what)) {
        translateBlit(*b, clip, page);
      }
    }
    return page;
  }

  void translatePath(const platform::print::PathOp& p, const std::shared_ptr<Clip>& clip, Page& page) {
    auto path = std::make_shared<Path>();
    for (const auto& f : p.figures) {
      if (f.points.empty()) {
        continue;
      }
      // Journal points are already in 28.4 fixed point, so they pass through unscaled; the
      // single-line case below shifts them down by 4 to get pixels.
      path->moveTo(POINTFIX{f.points[0].x, f.points[0].y});
      for (size_t i = 1; i < f.points.size(); ++i) {
        if (f.types[i] == 4 /* PT_BEZIERTO */ && i + 2 < f.points.size()) {
          path->bezierTo(POINTFIX{f.points[i].x, f.points[i].y}, POINTFIX{f.points[i + 1].x, f.points[i + 1].y},
                         POINTFIX{f.points[i + 2].x, f.points[i + 2].y});
          // Together with the loop's own step this moves past all three points of the curve.
          i += 2;
        } else {
          path->lineTo(POINTFIX{f.points[i].x, f.points[i].y});
        }
      }
      if (f.closed) {
        path->closeFigure();
      }
    }
    // A MIX holds a foreground and a background operation; both get the same ROP2, so 13
    // (R2_COPYPEN) becomes 0x0D0D.
    const MIX mix = static_cast<MIX>(p.rop2 | (p.rop2 << 8));
    const FLONG mode = p.fillMode == 2 ? FP_WINDINGMODE : FP_ALTERNATEMODE;
    LineStyle line;
    if (p.stroke) {
      // Pens of width 0 and 1 are cosmetic. The choice also settles which union member is used for
      // the width and the dashes: float for geometric, integer for cosmetic.
      const bool geometric = p.pen.width > 1;
      line.attrs.fl = geometric ? LA_GEOMETRIC : 0;
      line.attrs.iJoin = JOIN_ROUND;
      line.attrs.iEndCap = ENDCAP_ROUND;
      if (geometric) {
        line.attrs.elWidth.e = static_cast<FLOATL>(p.pen.width);
      } else {
        line.attrs.elWidth.l = 1;
      }
      line.attrs.eMiterLimit = 10.0f;
      std::vector<DWORD> dashes = p.pen.dashes;
      // Dashes scale with the pen: width 5 gives a unit of 15, so style 1 is 90 on and 30 off,
      // while a cosmetic pen gets 18 and 6. Styles 1 to 4 replace the pen's own dashes; other
      // values keep them, and an empty list means solid.
      const DWORD unit = static_cast<DWORD>(std::max(p.pen.width, 1)) * 3;
      switch (p.pen.style) {
      case 1: dashes = {6 * unit, 2 * unit}; break;                           // PS_DASH
      case 2: dashes = {unit, unit}; break;                                   // PS_DOT
      case 3: dashes = {6 * unit, 2 * unit, unit, 2 * unit}; break;           // PS_DASHDOT
      case 4: dashes = {6 * unit, 2 * unit, unit, 2 * unit, unit, 2 * unit}; break;
      default: break;
      }
      for (DWORD d : dashes) {
        FLOAT_LONG v;
        if (geometric) {
          v.e = static_cast<FLOATL>(d);
        } else {
          v.l = static_cast<LONG>(d);
        }
        line.style.push_back(v);
      }
      // LA_STYLED must agree with the list: widenedPath looks at the flag before it cuts dashes.
      if (!line.style.empty()) {
        line.attrs.fl |= LA_STYLED;
      }
    }
    auto stroke = p.stroke ? Brush::solid(p.pen.color) : nullptr;
    // A single cosmetic solid segment is a line.
    if (p.stroke && !p.fill && p.figures.size() == 1 && p.figures[0].points.size() == 2 &&
        !p.figures[0].closed && p.pen.width <= 1 && line.style.empty()) {
      const auto& f = p.figures[0];
      LineToCall c;
      c.clip = clip;
      c.brush = stroke;
      // Adding 8 before the shift rounds to the nearest pixel: 24 (1.5 pixels) gives 2, and 23
      // gives 1.
      c.x1 = (f.points[0].x + 8) >> 4;
      c.y1 = (f.points[0].y + 8) >> 4;
      c.x2 = (f.points[1].x + 8) >> 4;
      c.y2 = (f.points[1].y + 8) >> 4;
      // Right and bottom are exclusive, hence the + 1. A line from (2, 5) to (9, 5) gets the
      // bounds 2, 5, 10, 6 instead of an empty box.
      c.bounds = RECTL{std::min(c.x1, c.x2), std::min(c.y1, c.y2), std::max(c.x1, c.x2) + 1, std::max(c.y1, c.y2) + 1};
      c.mix = mix;
      page.push_back(std::move(c));
      return;
    }
    // Fill and stroke go out as one call on the shared path. A path with neither produces no call.
    if (p.fill && p.stroke) {
      StrokeAndFillPathCall c;
      c.path = path;
      c.clip = clip;
      c.stroke = stroke;
      c.fill = brushOf(p.brush);
      c.line = line;
      c.mix = mix;
      c.options = mode;
      page.push_back(std::move(c));
    } else if (p.fill) {
      FillPathCall c;
      c.path = path;
      c.clip = clip;
      c.brush = brushOf(p.brush);
      c.mix = mix;
      c.options = mode;
      page.push_back(std::move(c));
    } else if (p.stroke) {
      StrokePathCall c;
      c.path = path;
      c.clip = clip;
      c.brush = stroke;
      c.line = line;
      c.mix = mix;
      page.push_back(std::move(c));
    }
  }

  void translateBlit(const platform::print::BlitOp& b, const std::shared_ptr<Clip>& clip, Page& page) {
    const RECTL dest{b.destination.left, b.destination.top, b.destination.right, b.destination.bottom};
    // The ROP3 index sits in bits 16 to 23 of the GDI code: SRCCOPY, 0x00CC0020, gives 0xCC, and
    // PATCOPY, 0x00F00021, gives 0xF0.
    const BYTE rop3 = static_cast<BYTE>(b.rop3 >> 16);
    if (!b.source) {
      auto brush = brushOf(b.brush);
      // Without a brush the operation goes on as a plain BitBlt below.
      if (rop3 == 0xF0 && brush) {
        // A pattern copy is a paint of the area.
        std::vector<RECTL> area;
        // The paint call has no target rectangle set, so the destination is expressed through the
        // clip: the destination itself when unclipped, otherwise its overlap with each clip
        // rectangle.
        for (const RECTL& c : clip->obj()->iDComplexity == DC_TRIVIAL ? std::vector<RECTL>{dest} : clip->rects()) {
          RECTL i{std::max(c.left, dest.left), std::max(c.top, dest.top), std::min(c.right, dest.right),
                  std::min(c.bottom, dest.bottom)};
          if (i.right > i.left && i.bottom > i.top) {
            area.push_back(i);
          }
        }
        // Nothing is visible, so no call is made; an empty list would otherwise reach
        // Clip::region.
        if (area.empty()) {
          return;
        }
        PaintCall c;
        c.clip = Clip::region(std::move(area));
        c.brush = brush;
        // R2_COPYPEN in both halves, as translatePath builds it.
        c.mix = 0x0D0D;
        page.push_back(std::move(c));
        return;
      }
      BitBltCall c;
      c.clip = clip;
      c.target = dest;
      c.brush = brush;
      // The two bytes are the operations for set and clear mask bits; making them equal means no
      // mask is involved. 0xCC becomes 0xCCCC.
      c.rop4 = static_cast<ROP4>(rop3 | (rop3 << 8));
      page.push_back(std::move(c));
      return;
    }
    auto sx = surfaceOf(*b.source);
    if (!sx.surface) {
      return;
    }
    const LONG sw = b.sourceRect.right - b.sourceRect.left, sh = b.sourceRect.bottom - b.sourceRect.top;
    // Equal sizes need no scaling, so the source's top left corner is enough. The differences are
    // signed: a copy mirrored on one side alone compares unequal and goes out as a stretch.
    if (sw == dest.right - dest.left && sh == dest.bottom - dest.top) {
      BitBltCall c;
      c.source = sx.surface;
      c.xlate = sx.xlate;
      c.clip = clip;
      c.target = dest;
      c.sourcePoint = POINTL{b.sourceRect.left, b.sourceRect.top};
      c.brush = brushOf(b.brush);
      c.rop4 = static_cast<ROP4>(rop3 | (rop3 << 8));
      page.push_back(std::move(c));
      return;
    }
    StretchBltCall c;
    c.source = sx.surface;
    c.xlate = sx.xlate;
    c.clip = clip;
    c.destination = dest;
    c.sourceRect = RECTL{b.sourceRect.left, b.sourceRect.top, b.sourceRect.right, b.sourceRect.bottom};
    page.push_back(std::move(c));
  }

  // The device was opened with a raw pointer to this channel. Members are destroyed in reverse
  // order, so declaring the channel first keeps it alive until the device is gone; do not swap the
  // two.
  std::shared_ptr<JobChannel> m_channel;
  std::unique_ptr<PrinterDevice> m_device;
  std::map<uint64_t, std::shared_ptr<Brush>> m_brushes;
  std::map<std::u16string, std::shared_ptr<Font>> m_fonts;
};

} // namespace

HostedJobChannel::~HostedJobChannel() {
  // A job still open is dropped before the printer handle closes. After a finished document m_job
  // is null and this does nothing.
  abort();
  ClosePrinter(m_handle);
}

BOOL HostedJobChannel::write(const BYTE* data, DWORD bytes, DWORD* written) {
  // Outside a document nothing is accepted, and the caller's count is set to zero so it does not
  // read a stale value.
  if (!m_job) {
    if (written) {
      *written = 0;
    }
    return FALSE;
  }
  // The copy is taken before the job sees the data, so the kept list also includes writes the job
  // then refuses.
  if (m_keep) {
    m_writes.emplace_back(data, data + bytes);
  }
  return m_job->write(data, bytes, written);
}

bool HostedJobChannel::printerData(std::u16string_view name, std::vector<BYTE>& out) {
  const std::u16string value(name);
  DWORD type = 0, needed = 0;
  // The first call passes no buffer and just asks for the size; a value without any data counts as
  // missing. The name was copied above because a string_view need not end in a null, which the API
  // requires.
  if (GetPrinterDataW(m_handle, value.c_str(), &type, nullptr, 0, &needed) != ERROR_MORE_DATA && needed == 0) {
    return false;
  }
  out.resize(needed);
  return GetPrinterDataW(m_handle, value.c_str(), &type, out.data(), needed, &needed) == 0;
}

bool HostedJobChannel::startDoc(std::u16string_view document, std::u16string_view output) {
  const std::u16string file(output);
  // An empty output name is passed as null, meaning no output file was named.
  m_job = platform::UserModeJob::start(m_printer.c_str(), std::u16string(document).c_str(),
                                       file.empty() ? nullptr : file.c_str());
  return m_job != nullptr;
}

DWORD HostedJobChannel::jobId() const { return m_job ? m_job->jobId() : 0; }

bool HostedJobChannel::startPage() { return m_job && m_job->startPage(); }

bool HostedJobChannel::endPage() { return m_job && m_job->endPage(); }

bool HostedJobChannel::endDoc() {
  const bool ok = m_job && m_job->end();
  if (ok) {
    // The results are copied out before the job is released on either outcome; a failed end leaves
    // the earlier values as they were.
    m_output = m_job->output();
    m_bytes = m_job->bytes();
  }
  m_job.reset();
  return ok;
}

// May be called repeatedly or with no job open; the destructor and EngineSession rely on that.
void HostedJobChannel::abort() {
  if (m_job) {
    m_job->abort();
    m_job.reset();
  }
}

// Yields a channel just for printers that can be opened and have a non-empty
// SPLUserModePrinterDriver value. On success the channel takes over the handle and closes it in
// its destructor.
std::shared_ptr<HostedJobChannel> HostedJobChannel::open(std::u16string_view printer) {
  const std::u16string name(printer);
  HANDLE handle = nullptr;
  if (!OpenPrinterW(name.c_str(), &handle, nullptr)) {
    return nullptr;
  }
  DWORD type = 0, needed = 0;
  const DWORD rc = GetPrinterDataW(handle, u"SPLUserModePrinterDriver", &type, nullptr, 0, &needed);
  // The size is in bytes of UTF-16 text, so 2 or less is at most the terminating null: an empty
  // name. The handle has no owner yet and must be closed on this way out.
  if ((rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS) || needed <= 2) {
    ClosePrinter(handle);
    return nullptr;
  }
  return std::shared_ptr<HostedJobChannel>(new HostedJobChannel(name, handle));
}

std::shared_ptr<JobChannel> hostedJobChannel(std::u16string_view printer) { return HostedJobChannel::open(printer); }

// Affects sessions opened afterwards; those already open hold their own channel. An empty function
// removes the provider.
void setJobChannelProvider(JobChannelProvider p) {
  std::lock_guard g(providerLock());
  provider() = std::move(p);
}

} // namespace vel::engine

using namespace vel::engine;

// Picks the channel in order: the installed provider, then the printer's own hosted channel, then
// a RecordingChannel, so there is one even without a printer name. Returns null if the device
// cannot be opened; otherwise the caller owns the session.
VEL_EXPORT vel::platform::print::Session* velOpenPrintSession(const char16_t* printer, const DEVMODEW* devmode) {
  std::shared_ptr<JobChannel> channel;
  {
    std::lock_guard g(providerLock());
    if (provider()) {
      // The provider runs with the lock held. The mutex is not recursive, so a provider must not
      // install another one or open a session itself.
      channel = provider()(printer ? printer : u"");
    }
  }
  if (!channel && printer && *printer) {
    channel = hostedJobChannel(printer);
  }
  if (!channel) {
    channel = std::make_shared<RecordingChannel>();
  }
  PrinterDevice::Options o;
  o.deviceName = printer ? printer : u"";
  o.devmode = devmode;
  auto device = PrinterDevice::open(nullptr, channel.get(), o);
  if (!device) {
    return nullptr;
  }
  // The session takes both objects, which keeps the channel alive for the device that was given a
  // raw pointer to it.
  return new EngineSession(std::move(device), std::move(channel));
}
