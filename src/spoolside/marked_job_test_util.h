// A job set up far enough for marking and object realization: a device
// context with its page pool, page data and DriverBlock, a stand-in for
// velraster's RBRealizeObject that counts the renderer objects it makes and
// deletes, and a page that records the marking calls it receives.
#pragma once

#include "base/mem_block.h"
#include "driver_block.h"
#include "marking.h"
#include "object_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vel::spool::testing {

// Lets a test run realization and marking without a real renderer or page, then inspect what was
// asked of them. MarkedJob wires the pieces together: its constructor publishes the FakeRenderer
// through currentRenderer, stores the fake realize function in the DriverBlock and makes
// RecordingPage the current page. The code under test reaches both through the DeviceContext, and
// the test then reads the counters and the recorded MarkCalls. The renderer is reached through one
// shared static pointer, so one MarkedJob has to be gone before the next is built.
struct FakeRenderer {
  int created = 0;
  int deleted = 0;
  std::vector<std::array<BYTE, 16>> descriptions; // of every object made
  std::vector<std::vector<BYTE>> patterns;        // its pattern bits (empty: none)
  static constexpr DWORD kObjectSize = 40;
};

inline FakeRenderer*& currentRenderer() {
  static FakeRenderer* r = nullptr;
  return r;
}

// The sign of the style selects the action: above zero makes an object, anything else counts a
// deletion. Making or deleting dereferences currentRenderer(), so a MarkedJob must exist by then.
inline DWORD fakeRBRealizeObject(RBPageHandle*, void*, SHORT style, const void* in, void* out, const void* extra) {
  FakeRenderer* r = currentRenderer();
  if (style > 0) {
    // A null output is a size query. It returns 40 and leaves the counters alone, so `created`
    // counts objects and not calls.
    if (!out) {
      return FakeRenderer::kObjectSize;
    }
    ++r->created;
    std::array<BYTE, 16> d;
    std::memcpy(d.data(), in, 16);
    r->descriptions.push_back(d);
    std::vector<BYTE> bits;
    // The pattern is copied plane by plane as stored: 8 bytes a row, 3 planes and 8 rows give 192
    // bytes. Without a pattern an empty vector is still pushed, which keeps `patterns` and
    // `descriptions` at matching indexes.
    if (const auto* p = static_cast<const QMBITMAP*>(extra)) {
      bits.assign(p->bmBits, p->bmBits + size_t{p->bmWidthBytes} * p->bmPlanes * p->bmHeight);
    }
    r->patterns.push_back(bits);
    std::memset(out, 0x5A, FakeRenderer::kObjectSize);
    return FakeRenderer::kObjectSize;
  }
  ++r->deleted;
  return FakeRenderer::kObjectSize;
}

struct MarkCall {
  std::string kind; // "ps-output", "output", "ps-dib", "dib"
  WORD style = 0;
  bool pen = false, brush = false;
  GOPPEN penRecord{};
  GOPBRUSH brushRecord{};
  DRAWMODE drawMode{};
  SHORT rect[8] = {}; // dx, dy, dw, dh, sx, sy, sw, sh
  DWORD rop3 = 0;
  LONG height = 0; // of the header
  std::vector<BYTE> bits;
  bool clip = false;
};

// The page: every call it receives, answered with `answer` (0 fails).
class RecordingPage : public Page, public MarkingPage {
public:
  std::vector<MarkCall> calls;
  SHORT answer = 1;
  int destroyed = 0;

  int32_t InitPage(DeviceContext*, WORD, void*) override { return 0; }
  int32_t Render(DeviceContext*, WORD, int32_t) override { return 0; }
  int32_t DestroyPage(DeviceContext*, int32_t) override {
    ++destroyed;
    return 0;
  }
  WORD PSOutput(DeviceContext*, WORD style, WORD, const QMPOINT*, const GOPPEN* pen, const GOPBRUSH* brush,
                const DRAWMODE* dm, const QMRECT*, const _tagQMPENSTYLE*, const void*, PSObject*) override {
    calls.push_back(output("ps-output", style, pen, brush, dm));
    // Scan-pass calls succeed whatever `answer` holds; only the two DDI calls can be made to fail.
    return 1;
  }
  SHORT DDIOutput(DeviceContext*, WORD style, WORD, const QMPOINT*, GOPPEN* pen, GOPBRUSH* brush, DRAWMODE* dm,
                  const QMRECT*, const _tagQMPENSTYLE*, const void*) override {
    calls.push_back(output("output", style, pen, brush, dm));
    return answer;
  }
  WORD PSStretchDIBits(DeviceContext*, WORD, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx, SHORT sy, SHORT sw,
                       SHORT sh, const void* bits, const BITMAPINFOHEADER* h, const void*, DWORD rop3,
                       const GOPBRUSH* brush, const DRAWMODE* dm, const QMRECT* clip, int, PSObject*) override {
    calls.push_back(dib("ps-dib", dx, dy, dw, dh, sx, sy, sw, sh, bits, h, rop3, brush, dm, clip));
    return static_cast<WORD>(sh);
  }
  SHORT DDIStretchDIBits(DeviceContext*, WORD, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx, SHORT sy, SHORT sw,
                         SHORT sh, const void* bits, const BITMAPINFOHEADER* h, const void*, DWORD rop3,
                         GOPBRUSH* brush, DRAWMODE* dm, const QMRECT* clip, int) override {
    calls.push_back(dib("dib", dx, dy, dw, dh, sx, sy, sw, sh, bits, h, rop3, brush, dm, clip));
    // Success is reported as the destination height, so a call with dh 0 returns 0 even when
    // `answer` is set.
    return answer ? dh : 0;
  }

private:
  // Pen, brush and draw mode are copied by value because the caller's records may be gone when the
  // test looks: recordSplit, for one, passes a brush that lives on its stack.
  static MarkCall output(const char* kind, WORD style, const GOPPEN* pen, const GOPBRUSH* brush, const DRAWMODE* dm) {
    MarkCall c;
    c.kind = kind;
    c.style = style;
    if (pen) {
      c.pen = true;
      c.penRecord = *pen;
    }
    if (brush) {
      c.brush = true;
      c.brushRecord = *brush;
    }
    if (dm) {
      c.drawMode = *dm;
    }
    return c;
  }
  static MarkCall dib(const char* kind, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx, SHORT sy, SHORT sw,
                      SHORT sh, const void* bits, const BITMAPINFOHEADER* h, DWORD rop3, const GOPBRUSH* brush,
                      const DRAWMODE* dm, const QMRECT* clip) {
    MarkCall c;
    c.kind = kind;
    const SHORT r[8] = {dx, dy, dw, dh, sx, sy, sw, sh};
    std::copy(r, r + 8, c.rect);
    c.rop3 = rop3;
    c.height = h->biHeight;
    const auto* b = static_cast<const BYTE*>(bits);
    // The length comes from the header's biSizeImage alone, so a header that leaves it 0 records
    // no bits. Header and draw mode must not be null here; the brush and the clip may be.
    c.bits.assign(b, b + h->biSizeImage);
    if (brush) {
      c.brush = true;
      c.brushRecord = *brush;
    }
    c.drawMode = *dm;
    c.clip = clip != nullptr;
    return c;
  }
};

class MarkedJob {
public:
  explicit MarkedJob(BYTE bandState = 2) {
    currentRenderer() = &renderer;
    dc = std::make_unique<DeviceContext>();
    std::memset(dc.get(), 0, sizeof(DeviceContext));
    dc->Pool4 = pool.get();
    dc->CurrentPageData = &pageData;
    // Starting at 1 makes a zeroed pen or brush record, whose pageStamp is 0, count as belonging
    // to another page.
    dc->PageCounter = 1;
    block = new DriverBlock;
    block->bandState = bandState;
    block->entries[6] = reinterpret_cast<void*>(&fakeRBRealizeObject);
    dc->DriverBlock = block;
    dc->CurrentPage = &page;
  }
  ~MarkedJob() {
    // Skipped when the context has already lost its driver block. Otherwise the bitmap cache goes
    // first, because its destructor flushes held strips to `page` through the context, and the
    // block goes last because the cached objects hang from it.
    if (dc->DriverBlock) {
      delete block->bitmapCache;
      DeleteObjectCache(dc.get());
      delete block;
    }
    currentRenderer() = nullptr;
  }
  MarkedJob(const MarkedJob&) = delete;
  MarkedJob& operator=(const MarkedJob&) = delete;

  DeviceContext* context() { return dc.get(); }
  GOCACHE* cache() { return block->objectCache; }
  DWORD poolBytes() { return pool->GetAmountAllocated(); }
  // Sends later Output and StretchDIBitsWin16 calls to the page's PS methods instead of its DDI
  // ones.
  void scanPass() {
    block->bandState = 1;
    block->scanPass = 1;
  }

  FakeRenderer renderer;
  RecordingPage page;
  PUBLICPAGEDATA pageData{};
  std::unique_ptr<CSMemCollection> pool = std::make_unique<CSMemCollection>();
  std::unique_ptr<DeviceContext> dc;
  DriverBlock* block = nullptr;
};

inline _tagLogBrush16 logBrush(SHORT style, DWORD colour, WORD hatch = 0, DWORD back = 0) {
  return _tagLogBrush16{style, colour, hatch, back};
}

// A realized record in aligned storage, deleted through RealizeObject when
// it goes.
template <class Record> class RealizedRecord {
public:
  RealizedRecord(DeviceContext* dc, SHORT style, const void* logical, const PatternBitmap8x8* pattern = nullptr)
      : m_dc(dc), m_style(style) {
    // Zero-filled so that bytes beyond a shorter logical record have a fixed value.
    BYTE in[16] = {};
    std::memcpy(in, logical, style == kObjPen ? sizeof(LogPen32) : sizeof(_tagLogBrush16));
    result = RealizeObject(dc, style, in, &record, pattern);
  }
  ~RealizedRecord() { release(); }
  RealizedRecord(const RealizedRecord&) = delete;
  RealizedRecord& operator=(const RealizedRecord&) = delete;
  void release() {
    // Clearing `result` makes a second release, or the destructor after an explicit one, do
    // nothing. A failed realization has result 0 and is not deleted either. The context must
    // outlive this object.
    if (result != 0) {
      RealizeObject(m_dc, static_cast<SHORT>(-m_style), nullptr, &record);
      result = 0;
    }
  }
  Record record{};
  DWORD result = 0;

private:
  DeviceContext* m_dc;
  SHORT m_style;
};

} // namespace vel::spool::testing
