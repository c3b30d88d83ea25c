// The printer device: enables a graphics driver through its hook table and
// plays a page's calls through the hooks, once per band pass, with the
// engine's fallbacks when a hook refuses a call.
#include "engine_internal.h"

#include "platform/module.h"
#include "platform/win_error.h"

#include <cstring>

namespace vel::engine {

namespace {

// The fill's stroke-free half of a StrokeAndFill, and the like.
template <typename T>
T* opt(std::optional<T>& v) {
  // An empty optional turns into a null pointer, the way these hooks are told that an optional
  // argument is absent.
  return v ? &*v : nullptr;
}
template <typename T>
T* opt(const std::optional<T>& v) {
  // The hooks take non-const pointers, so the const is cast away. The driver gets the address of
  // the value inside the optional itself, not a copy, so the optional must outlive the call.
  return v ? const_cast<T*>(&*v) : nullptr;
}
template <typename T>
auto objOf(const std::shared_ptr<T>& p) -> decltype(p->obj()) {
  return p ? p->obj() : nullptr;
}

} // namespace

// Returns null for an index the driver did not supply. Callers test the pointer before they call
// through it, and that is how optional hooks are skipped.
PFN PrinterDevice::hook(ULONG index) const {
  auto it = m_table.find(index);
  return it == m_table.end() ? nullptr : it->second;
}

// A pass of 0 marks an event outside band passes; banded playback counts from 1.
void PrinterDevice::log(ULONG index, ULONG result, int pass, std::string note) {
  m_events.push_back(HookEvent{index, result, pass, std::move(note)});
}

// Each early return destroys the half-built device, and the destructor then disables whatever was
// enabled and frees a library loaded here. A caller that passes its own enable function skips the
// loading, and m_library is not set.
std::unique_ptr<PrinterDevice> PrinterDevice::open(PFN_DrvEnableDriver enable, JobChannel* channel,
                                                   const Options& options) {
  std::unique_ptr<PrinterDevice> d(new PrinterDevice);
  d->m_channel = channel;
  d->m_options = options;
  if (enable == nullptr) {
    HMODULE lib = LoadLibraryW(options.driverName.c_str());
    if (!lib) {
      EngSetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    d->m_library = lib;
    enable = reinterpret_cast<PFN_DrvEnableDriver>(GetProcAddress(lib, "DrvEnableDriver"));
    if (!enable) {
      EngSetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  DRVENABLEDATA data{};
  if (!enable(DDI_DRIVER_VERSION_NT4, sizeof data, &data)) {
    return nullptr;
  }
  // The driver lists its hooks in any order as index and pointer pairs. If an index appears twice,
  // the later entry replaces the earlier one.
  for (ULONG i = 0; i < data.c; ++i) {
    d->m_table[data.pdrvfn[i].iFunc] = data.pdrvfn[i].pfn;
  }
  // The record must exist before enable() runs, because its address is the HDEV given to the
  // driver and enable() writes the new PDEV handle into it.
  d->m_record = std::make_unique<Record>();
  d->m_record->device = d.get();
  d->m_record->driverName = options.driverName;
  if (!d->enable(options.devmode)) {
    return nullptr;
  }
  return d;
}

// Overwrites m_pdev, m_hsurf and m_surface without releasing what they held, so a caller with a
// live device must save the old handles first, as reset() does. DrvEnablePDEV and DrvEnableSurface
// are required; DrvCompletePDEV is optional.
bool PrinterDevice::enable(const DEVMODEW* devmode) {
  auto enablePdev = fn<PFN_DrvEnablePDEV>(INDEX_DrvEnablePDEV);
  auto complete = fn<PFN_DrvCompletePDEV>(INDEX_DrvCompletePDEV);
  auto enableSurface = fn<PFN_DrvEnableSurface>(INDEX_DrvEnableSurface);
  if (!enablePdev || !enableSurface) {
    EngSetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  HSURF patterns[HS_DDI_MAX] = {};
  // The driver takes writable string pointers, so it gets two local copies and cannot alter the
  // stored options.
  std::u16string logical = m_options.deviceName;
  std::u16string device = m_options.deviceName;
  m_pdev = enablePdev(const_cast<DEVMODEW*>(devmode), logical.data(), HS_DDI_MAX, patterns,
                      sizeof m_gdiInfo, &m_gdiInfo, sizeof m_devInfo, &m_devInfo,
                      reinterpret_cast<HDEV>(m_record.get()), device.data(), m_channel);
  if (!m_pdev) {
    return false;
  }
  // The handle goes into the record before DrvCompletePDEV and DrvEnableSurface, so an engine
  // service reached from either of them already finds it there.
  m_record->pdev = m_pdev;
  if (complete) {
    complete(m_pdev, reinterpret_cast<HDEV>(m_record.get()));
  }
  m_hsurf = enableSurface(m_pdev);
  if (!m_hsurf) {
    disable();
    return false;
  }
  EngSurfaceRecord* s = surfaceRecord(m_hsurf);
  m_surface = EngLockSurface(m_hsurf);
  // These flags say which drawing hooks the surface wants called. With no record they are 0, and
  // play() then treats every drawing hook it checks against them as absent, even if the table has
  // it.
  m_hooks = s ? s->hooks : 0;
  return m_surface != nullptr;
}

// The surface goes before the PDEV that owns it. Clearing m_pdev makes a second call do nothing,
// which matters because the destructor calls this again after a failed enable().
void PrinterDevice::disable() {
  if (m_pdev) {
    if (auto f = fn<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)) {
      f(m_pdev);
    }
    if (auto f = fn<PFN_DrvDisablePDEV>(INDEX_DrvDisablePDEV)) {
      f(m_pdev);
    }
  }
  m_pdev = nullptr;
  m_hsurf = nullptr;
  m_surface = nullptr;
}

PrinterDevice::~PrinterDevice() {
  // The disable hooks live in the driver library, so they must run before FreeLibrary unmaps their
  // code.
  disable();
  if (m_library) {
    FreeLibrary(static_cast<HMODULE>(m_library));
  }
}

// Enables a second PDEV while the first is still alive, because DrvResetPDEV needs both handles to
// carry state from the old one to the new. Only after that are the old surface and PDEV disabled,
// through the saved handle, since m_pdev already names the new one.
BOOL PrinterDevice::reset(const DEVMODEW* devmode) {
  auto resetPdev = fn<PFN_DrvResetPDEV>(INDEX_DrvResetPDEV);
  const DHPDEV old = m_pdev;
  const HSURF oldSurface = m_hsurf;
  GDIINFO oldInfo = m_gdiInfo;
  m_pdev = nullptr;
  if (!enable(devmode)) {
    m_pdev = old;
    m_hsurf = oldSurface;
    m_gdiInfo = oldInfo;
    // enable() stores the new handle in the record before it asks for a surface, so a failure at
    // that later step would leave the record naming the wrong PDEV.
    m_record->pdev = old;
    m_surface = EngLockSurface(oldSurface);
    return FALSE;
  }
  const BOOL ok = resetPdev ? resetPdev(old, m_pdev) : TRUE;
  log(INDEX_DrvResetPDEV, ok, 0);
  if (auto f = fn<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)) {
    f(old);
  }
  if (auto f = fn<PFN_DrvDisablePDEV>(INDEX_DrvDisablePDEV)) {
    f(old);
  }
  return ok;
}

BOOL PrinterDevice::startDoc(std::u16string name, DWORD jobId) {
  auto f = fn<PFN_DrvStartDoc>(INDEX_DrvStartDoc);
  // A missing hook counts as success and is still logged. An empty name is passed as null, not as
  // a pointer to an empty string.
  const BOOL ok = f ? f(m_surface, name.empty() ? nullptr : name.data(), jobId) : TRUE;
  log(INDEX_DrvStartDoc, ok, 0);
  return ok;
}

BOOL PrinterDevice::endDoc(FLONG flags) {
  auto f = fn<PFN_DrvEndDoc>(INDEX_DrvEndDoc);
  const BOOL ok = f ? f(m_surface, flags) : TRUE;
  log(INDEX_DrvEndDoc, ok, 0);
  return ok;
}

// Plays the page once, as pass 0, unless the driver has both banding hooks; with both, the whole
// page is replayed for each band. Playback stops on DDI_ERROR from a call, while a plain FALSE
// from a call lets the page go on.
BOOL PrinterDevice::playPage(const Page& page) {
  auto startPage = fn<PFN_DrvStartPage>(INDEX_DrvStartPage);
  auto sendPage = fn<PFN_DrvSendPage>(INDEX_DrvSendPage);
  auto startBanding = fn<PFN_DrvStartBanding>(INDEX_DrvStartBanding);
  auto nextBand = fn<PFN_DrvNextBand>(INDEX_DrvNextBand);
  if (startPage) {
    const BOOL ok = startPage(m_surface);
    log(INDEX_DrvStartPage, ok, 0);
    if (!ok) {
      return FALSE;
    }
  }
  if (!startBanding || !nextBand) {
    // A driver without banding sees each call once.
    for (const Call& c : page) {
      if (play(c, 0) == DDI_ERROR) {
        return FALSE;
      }
    }
    const BOOL ok = sendPage ? sendPage(m_surface) : TRUE;
    log(INDEX_DrvSendPage, ok, 0);
    return ok;
  }
  POINTL origin{0, 0};
  // From here the driver reports through origin. The calls are not shifted or filtered by it; each
  // pass sends the same page coordinates, and origin is read only to detect the end.
  const BOOL banding = startBanding(m_surface, &origin);
  log(INDEX_DrvStartBanding, banding, 0);
  if (!banding) {
    return FALSE;
  }
  // At most a few passes: a driver that never ends its bands is stopped.
  constexpr int kMaxPasses = 64;
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    for (const Call& c : page) {
      if (play(c, pass) == DDI_ERROR) {
        return FALSE; // the page is abandoned
      }
    }
    // The driver ends the page by setting origin to (-1, -1). With three bands, passes 1 and 2
    // return other origins and pass 3 returns (-1, -1), so the page has been played three times
    // when TRUE is returned.
    const BOOL ok = nextBand(m_surface, &origin);
    log(INDEX_DrvNextBand, ok, pass);
    if (!ok) {
      return FALSE;
    }
    if (origin.x == -1 && origin.y == -1) {
      return TRUE;
    }
  }
  // Reached only when the pass limit runs out without the end mark, so the page counts as failed.
  return FALSE;
}

// Sends one recorded call to its hook. A hook is used only if it is in the table and its flag is
// set in m_hooks. Results have three meanings: TRUE is done, FALSE is a refusal, which for paths
// starts a fallback, and DDI_ERROR makes playPage() abandon the page.
ULONG PrinterDevice::play(const Call& call, int pass) {
  // Brushes of the call realize through this device's DrvRealizeBrush.
  auto realizer = [this, pass](Brush::Record& b) -> BOOL {
    auto f = fn<PFN_DrvRealizeBrush>(INDEX_DrvRealizeBrush);
    if (!f) {
      return FALSE;
    }
    BOOL ok;
    // A pattern brush supplies its own bitmap and colour translation; other kinds reaching this
    // point use hatchBits, which must be set by then.
    if (b.kind == Brush::Record::Kind::Pattern) {
      ok = f(&b, m_surface, b.pattern->obj(), nullptr, objOf(b.xlate), b.hatch);
    } else {
      ok = f(&b, m_surface, b.hatchBits->obj(), nullptr, objOf(b.hatchXlate), b.hatch);
    }
    log(INDEX_DrvRealizeBrush, ok, pass);
    return ok;
  };
  // Must run before the hook, since the driver may ask for the brush's realization while it draws.
  // The brush keeps a copy of the realizer, which is why that lambda captures this and pass by
  // value and not by reference to this frame.
  auto bind = [&](const std::shared_ptr<Brush>& b) {
    if (b) {
      auto* r = static_cast<Brush::Record*>(b->obj());
      r->realize = realizer;
      r->boundTo = m_record.get();
    }
  };
  auto has = [this](FLONG flag) { return (m_hooks & flag) != 0; };

  if (auto* c = std::get_if<BitBltCall>(&call)) {
    bind(c->brush);
    auto f = fn<PFN_DrvBitBlt>(INDEX_DrvBitBlt);
    if (!f || !has(HOOK_BITBLT)) {
      return TRUE;
    }
    // The hook takes a writable rectangle. A local copy keeps the recorded call unchanged for the
    // next band pass.
    RECTL target = c->target;
    const ULONG r = f(m_surface, objOf(c->source), objOf(c->mask), objOf(c->clip), objOf(c->xlate),
                      &target, opt(c->sourcePoint), opt(c->maskPoint), objOf(c->brush),
                      opt(c->brushOrigin), c->rop4);
    log(INDEX_DrvBitBlt, r, pass);
    return r;
  }
  if (auto* c = std::get_if<StretchBltCall>(&call)) {
    auto f = fn<PFN_DrvStretchBlt>(INDEX_DrvStretchBlt);
    if (!f || !has(HOOK_STRETCHBLT)) {
      return TRUE;
    }
    RECTL d = c->destination, s = c->sourceRect;
    const ULONG r = f(m_surface, objOf(c->source), objOf(c->mask), objOf(c->clip), objOf(c->xlate),
                      opt(c->colorAdjustment), opt(c->halftoneOrigin), &d, &s, opt(c->maskPoint),
                      c->mode);
    log(INDEX_DrvStretchBlt, r, pass);
    return r;
  }
  if (auto* c = std::get_if<CopyBitsCall>(&call)) {
    auto f = fn<PFN_DrvCopyBits>(INDEX_DrvCopyBits);
    if (!f || !has(HOOK_COPYBITS)) {
      return TRUE;
    }
    RECTL d = c->destination;
    POINTL p = c->sourcePoint;
    const ULONG r = f(m_surface, objOf(c->source), objOf(c->clip), objOf(c->xlate), &d, &p);
    log(INDEX_DrvCopyBits, r, pass);
    return r;
  }
  if (auto* c = std::get_if<LineToCall>(&call)) {
    bind(c->brush);
    auto f = fn<PFN_DrvLineTo>(INDEX_DrvLineTo);
    if (!f || !has(HOOK_LINETO)) {
      return TRUE;
    }
    RECTL b = c->bounds;
    const ULONG r = f(m_surface, objOf(c->clip), objOf(c->brush), c->x1, c->y1, c->x2, c->y2, &b, c->mix);
    log(INDEX_DrvLineTo, r, pass);
    return r;
  }
  if (auto* c = std::get_if<PaintCall>(&call)) {
    bind(c->brush);
    auto f = fn<PFN_DrvPaint>(INDEX_DrvPaint);
    if (!f || !has(HOOK_PAINT)) {
      return TRUE;
    }
    const ULONG r = f(m_surface, objOf(c->clip), objOf(c->brush), opt(c->brushOrigin), c->mix);
    log(INDEX_DrvPaint, r, pass);
    return r;
  }

  // Paths: a refusal (FALSE) gets the path flattened and sent again; a
  // second refusal gets the engine's own rendering through simpler hooks.
  auto fillAsRegion = [&](const Path& path, const std::shared_ptr<Clip>& clip,
                          const std::shared_ptr<Brush>& brush, const std::optional<POINTL>& origin,
                          MIX mix, FLONG options) -> ULONG {
    // The region never reaches past the clip, or the page without one.
    const std::vector<RECTL> page{RECTL{0, 0, m_surface->sizlBitmap.cx, m_surface->sizlBitmap.cy}};
    // A missing or trivial clip does not limit anything, so the surface rectangle takes its place.
    // The pointer refers either to that local vector or to the clip's own list; both last until
    // the region is built.
    const std::vector<RECTL>* within =
        clip && clip->obj()->iDComplexity != DC_TRIVIAL ? &clip->rects() : &page;
    auto region = Clip::region(fillRegion(path, options, within));
    // Nothing of the path is inside the clip, so the call counts as drawn and no hook is troubled
    // with an empty region.
    if (region->rects().empty()) {
      return TRUE;
    }
    auto paint = fn<PFN_DrvPaint>(INDEX_DrvPaint);
    ULONG r;
    if (paint && has(HOOK_PAINT)) {
      r = paint(m_surface, region->obj(), objOf(brush), opt(origin), mix);
      log(INDEX_DrvPaint, r, pass, "as region");
    } else if (auto blt = fn<PFN_DrvBitBlt>(INDEX_DrvBitBlt); blt && has(HOOK_BITBLT)) {
      // The region, passed as the clip, gives the shape; the target is only its bounding
      // rectangle. DrvPaint is tried first because it needs no rectangle at all.
      RECTL bounds = region->obj()->rclBounds;
      r = blt(m_surface, nullptr, nullptr, region->obj(), nullptr, &bounds, nullptr, nullptr,
              objOf(brush), opt(origin), 0xF0F0);
      log(INDEX_DrvBitBlt, r, pass, "as region");
    } else {
      r = TRUE;
    }
    return r;
  };
  // Last resort for strokes: each polyline becomes a series of DrvLineTo calls between
  // neighbouring points. A polyline with fewer than two points draws nothing, and DDI_ERROR stops
  // the series at once.
  auto strokeAsLines = [&](const Path& path, const std::shared_ptr<Clip>& clip,
                           const std::shared_ptr<Brush>& brush, MIX mix) -> ULONG {
    auto lineTo = fn<PFN_DrvLineTo>(INDEX_DrvLineTo);
    if (!lineTo || !has(HOOK_LINETO)) {
      return TRUE;
    }
    for (const auto& line : path.polylines()) {
      for (size_t i = 1; i < line.size(); ++i) {
        // Path points are 28.4 fixed point, 16 units to a pixel, so adding 8 before the shift
        // rounds to the nearest pixel: 23 gives 31 >> 4 = 1, and 24 gives 32 >> 4 = 2.
        const LONG x1 = (line[i - 1].x + 8) >> 4, y1 = (line[i - 1].y + 8) >> 4;
        const LONG x2 = (line[i].x + 8) >> 4, y2 = (line[i].y + 8) >> 4;
        // The right and bottom edges of a RECTL are exclusive, hence the + 1. A horizontal line
        // from (2, 5) to (9, 5) gets the bounds (2, 5, 10, 6); without it the height would be 0.
        RECTL b{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1, std::max(y1, y2) + 1};
        const ULONG r = lineTo(m_surface, objOf(clip), objOf(brush), x1, y1, x2, y2, &b, mix);
        log(INDEX_DrvLineTo, r, pass, "as lines");
        if (r == DDI_ERROR) {
          return r;
        }
      }
    }
    return TRUE;
  };
  // A wide geometric line reaches a driver that does not draw such lines
  // itself as the outline of its stroke, to fill.
  auto widens = [&](const LineStyle& line) {
    return (line.attrs.fl & LA_GEOMETRIC) != 0 && (m_devInfo.flGraphicsCaps & GCAPS_GEOMETRICWIDE) == 0;
  };
  // Tries the path as recorded, then flattened, then as a region. stroke() also comes through here
  // with widened outlines, so this lambda has to be defined before it.
  auto fill = [&](const std::shared_ptr<Path>& path, const std::shared_ptr<Clip>& clip,
                  const std::shared_ptr<Brush>& brush, const std::optional<POINTL>& origin, MIX mix,
                  FLONG options) -> ULONG {
    auto f = fn<PFN_DrvFillPath>(INDEX_DrvFillPath);
    if (!f || !has(HOOK_FILLPATH)) {
      return fillAsRegion(*path, clip, brush, origin, mix, options);
    }
    ULONG r = f(m_surface, path->obj(), objOf(clip), objOf(brush), opt(origin), mix, options);
    log(INDEX_DrvFillPath, r, pass);
    // DDI_ERROR is not FALSE, so it leaves here together with success; only a refusal goes on to
    // the flattened path.
    if (r != FALSE) {
      return r;
    }
    auto flat = path->flattened();
    r = f(m_surface, flat->obj(), objOf(clip), objOf(brush), opt(origin), mix, options);
    log(INDEX_DrvFillPath, r, pass, "flattened");
    if (r != FALSE) {
      return r;
    }
    return fillAsRegion(*flat, clip, brush, origin, mix, options);
  };
  auto stroke = [&](const std::shared_ptr<Path>& path, const std::shared_ptr<Clip>& clip,
                    const std::shared_ptr<Brush>& brush, const std::optional<POINTL>& origin,
                    const LineStyle& line, MIX mix) -> ULONG {
    if (widens(line)) {
      // Winding mode keeps the stroke solid where its outline overlaps itself: a spot circled
      // twice in the same direction counts 2 and is filled, while the alternate rule would leave a
      // hole there.
      return fill(widenedPath(*path, line.attrs, line.style), clip, brush, origin, mix, FP_WINDINGMODE);
    }
    auto f = fn<PFN_DrvStrokePath>(INDEX_DrvStrokePath);
    if (!f || !has(HOOK_STROKEPATH)) {
      return strokeAsLines(*path, clip, brush, mix);
    }
    LINEATTRS la = line.attrs;
    std::vector<FLOAT_LONG> style = line.style;
    // The style pointer is set afresh to the local copy, which has to stay alive through both hook
    // calls below. An empty style gives a count of 0 and a null pointer, meaning a solid line.
    la.cstyle = static_cast<ULONG>(style.size());
    la.pstyle = style.empty() ? nullptr : style.data();
    ULONG r = f(m_surface, path->obj(), objOf(clip), nullptr, objOf(brush), opt(origin), &la, mix);
    log(INDEX_DrvStrokePath, r, pass);
    if (r != FALSE) {
      return r;
    }
    auto flat = path->flattened();
    r = f(m_surface, flat->obj(), objOf(clip), nullptr, objOf(brush), opt(origin), &la, mix);
    log(INDEX_DrvStrokePath, r, pass, "flattened");
    if (r != FALSE) {
      return r;
    }
    return strokeAsLines(*flat, clip, brush, mix);
  };

  if (auto* c = std::get_if<FillPathCall>(&call)) {
    bind(c->brush);
    return fill(c->path, c->clip, c->brush, c->brushOrigin, c->mix, c->options);
  }
  if (auto* c = std::get_if<StrokePathCall>(&call)) {
    bind(c->brush);
    return stroke(c->path, c->clip, c->brush, c->brushOrigin, c->line, c->mix);
  }
  if (auto* c = std::get_if<StrokeAndFillPathCall>(&call)) {
    bind(c->stroke);
    bind(c->fill);
    auto f = fn<PFN_DrvStrokeAndFillPath>(INDEX_DrvStrokeAndFillPath);
    ULONG r = FALSE;
    std::shared_ptr<Path> path = c->path;
    // A driver that cannot draw wide geometric lines is not offered the combined call. r stays
    // FALSE, and the work is split into a fill and a stroke, where stroke() can widen the path.
    if (f && has(HOOK_STROKEANDFILLPATH) && !widens(c->line)) {
      LINEATTRS la = c->line.attrs;
      std::vector<FLOAT_LONG> style = c->line.style;
      la.cstyle = static_cast<ULONG>(style.size());
      la.pstyle = style.empty() ? nullptr : style.data();
      r = f(m_surface, path->obj(), objOf(c->clip), nullptr, objOf(c->stroke), &la, objOf(c->fill),
            opt(c->brushOrigin), c->mix, c->options);
      log(INDEX_DrvStrokeAndFillPath, r, pass);
      if (r == FALSE) {
        // The flattened path replaces the local one, so if this try is refused too, the separate
        // fill and stroke start from it and not from the curves.
        path = path->flattened();
        r = f(m_surface, path->obj(), objOf(c->clip), nullptr, objOf(c->stroke), &la, objOf(c->fill),
              opt(c->brushOrigin), c->mix, c->options);
        log(INDEX_DrvStrokeAndFillPath, r, pass, "flattened");
      }
    }
    if (r != FALSE) {
      return r;
    }
    log(INDEX_DrvStrokeAndFillPath, r, pass, "fill then stroke");
    // The fill goes first so that the stroke lies on top of it. Only DDI_ERROR from the fill
    // cancels the stroke.
    r = fill(path, c->clip, c->fill, c->brushOrigin, c->mix, c->options);
    if (r == DDI_ERROR) {
      return r;
    }
    return stroke(path, c->clip, c->stroke, c->brushOrigin, c->line, c->mix);
  }
  if (auto* c = std::get_if<TextOutCall>(&call)) {
    bind(c->foreground);
    bind(c->opaqueBrush);
    auto f = fn<PFN_DrvTextOut>(INDEX_DrvTextOut);
    // Gives the optional rectangle a writable local home. When the call has none, null is passed
    // below, not this zero rectangle.
    RECTL opaque = c->opaque.value_or(RECTL{});
    POINTL org{0, 0};
    if (!f || !has(HOOK_TEXTOUT)) {
      // Unlike the bitmap calls, text without a hook is not skipped: EngTextOut draws it with the
      // same arguments, and its result is returned without a log entry here.
      return EngTextOut(m_surface, c->text->obj(), c->font->obj(), objOf(c->clip), nullptr,
                        c->opaque ? &opaque : nullptr, objOf(c->foreground), objOf(c->opaqueBrush),
                        &org, c->mix);
    }
    const ULONG r = f(m_surface, c->text->obj(), c->font->obj(), objOf(c->clip), nullptr,
                      c->opaque ? &opaque : nullptr, objOf(c->foreground), objOf(c->opaqueBrush), &org,
                      c->mix);
    log(INDEX_DrvTextOut, r, pass);
    return r;
  }
  return TRUE;
}

} // namespace vel::engine
