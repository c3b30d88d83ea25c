// Marking under the fuzzer: the input is a program of realizations,
// deletions, Output and StretchDIBitsWin16 calls (strips into the bitmap
// cache among them), renderer objects, page and pass changes and flushes.
// The page reads everything a call hands it (points, bits as the header
// sizes them) and makes renderer objects for the pens and brushes it gets,
// as the page object does. At the end, once every object and cache is gone,
// the page pool must be empty and every renderer object deleted.
#include "base/mem_block.h"
#include "driver_block.h"
#include "marking.h"
#include "object_cache.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace vel::spool;

// Turns fuzzer bytes into calls on the marking code and checks that nothing is leaked. Each step
// takes an operation byte and its arguments from Reader, and the steps share three pen and three
// brush slots. Drawing calls end in ReadingPage, which touches the data it is handed and, on its
// DDI methods, makes renderer objects through countingRealize, bound as entry 6 of the driver
// block. Slots and caches have to be released before the final balance of pool and counters means
// anything. Sums go to a volatile so that the reads cannot be optimized away.
volatile DWORD g_sink;
// Both counters outlive a single input, so each run resets them; they must be equal once
// everything is released.
int g_created = 0;
int g_deleted = 0;

// Stands in for the renderer's realize entry. A positive style with a null out only asks for the
// size and is not counted; with a buffer it counts a creation, and any other style counts a
// deletion.
DWORD countingRealize(RBPageHandle*, void*, SHORT style, const void* in, void* out, const void* extra) {
  if (style > 0) {
    if (!out) {
      return 24;
    }
    // Reads the sixteenth byte, so callers must pass a logical object of at least 16 readable
    // bytes.
    DWORD sum = static_cast<const BYTE*>(in)[15];
    if (const auto* p = static_cast<const QMBITMAP*>(extra)) {
      // The first factor is widened to size_t so the product is not formed in a narrower type; 2
      // bytes a row, 1 plane and 8 rows give 16.
      const size_t bytes = size_t{p->bmWidthBytes} * p->bmPlanes * p->bmHeight;
      for (size_t i = 0; i < bytes; ++i) {
        sum += p->bmBits[i];
      }
    }
    g_sink = sum;
    ++g_created;
    return 24;
  }
  ++g_deleted;
  return 24;
}

// The PS methods get const pens and brushes and only read their input, while the DDI methods also
// attach renderer objects to them. The dc member must be set before the first drawing call,
// because objects() passes it on.
class ReadingPage final : public Page, public MarkingPage {
public:
  DeviceContext* dc = nullptr;
  int32_t InitPage(DeviceContext*, WORD, void*) override { return 0; }
  int32_t Render(DeviceContext*, WORD, int32_t) override { return 0; }
  int32_t DestroyPage(DeviceContext*, int32_t) override { return 0; }
  WORD PSOutput(DeviceContext*, WORD, WORD count, const QMPOINT* points, const GOPPEN*, const GOPBRUSH*,
                const DRAWMODE*, const QMRECT*, const _tagQMPENSTYLE*, const void*, PSObject*) override {
    readPoints(count, points);
    return 1;
  }
  SHORT DDIOutput(DeviceContext*, WORD, WORD count, const QMPOINT* points, GOPPEN* pen, GOPBRUSH* brush, DRAWMODE*,
                  const QMRECT*, const _tagQMPENSTYLE*, const void*) override {
    readPoints(count, points);
    objects(pen, brush);
    return 1;
  }
  WORD PSStretchDIBits(DeviceContext*, WORD, SHORT, SHORT, SHORT, SHORT, SHORT, SHORT, SHORT, SHORT sh,
                       const void* bits, const BITMAPINFOHEADER* header, const void*, DWORD, const GOPBRUSH*,
                       const DRAWMODE*, const QMRECT*, int, PSObject*) override {
    readBits(bits, header);
    return static_cast<WORD>(sh);
  }
  SHORT DDIStretchDIBits(DeviceContext*, WORD, SHORT, SHORT, SHORT, SHORT dh, SHORT, SHORT, SHORT, SHORT,
                         const void* bits, const BITMAPINFOHEADER* header, const void*, DWORD, GOPBRUSH* brush,
                         DRAWMODE*, const QMRECT*, int) override {
    readBits(bits, header);
    objects(nullptr, brush);
    // A zero height is answered with 1, so the result is never zero.
    return dh != 0 ? dh : 1;
  }

private:
  void readPoints(WORD count, const QMPOINT* points) {
    DWORD sum = 0;
    for (WORD i = 0; points && i < count; ++i) {
      sum += static_cast<WORD>(points[i].x) + static_cast<WORD>(points[i].y);
    }
    g_sink = sum;
  }
  // Sizes the image from the header alone, with rows rounded up to four bytes: 3 pixels of 24 bits
  // are 72 bits, so 12 bytes. Width and height must be positive, since they are cast to unsigned.
  static void readBits(const void* bits, const BITMAPINFOHEADER* h) {
    const size_t stride = (size_t{h->biBitCount} * static_cast<uint32_t>(h->biWidth) + 31) / 32 * 4;
    const size_t bytes = stride * h->biPlanes * static_cast<uint32_t>(h->biHeight);
    const auto* b = static_cast<const BYTE*>(bits);
    DWORD sum = 0;
    for (size_t i = 0; i < bytes; i += 61) {
      sum += b[i];
    }
    // Steps of 61 can miss the end, so the last byte is read as well; that exposes a buffer even
    // one byte short.
    if (bytes) {
      sum += b[bytes - 1];
    }
    g_sink = sum;
  }
  void objects(GOPPEN* pen, GOPBRUSH* brush) {
    // The page's address serves as the recording handle; countingRealize ignores that argument.
    auto* recording = reinterpret_cast<RBPageHandle*>(this);
    // The creation count walks through all 16 pairs: 6 gives kind 2 and treatment 1. Pen and brush
    // of one call share the pair, as it is taken before either is made.
    const SHORT kind = static_cast<SHORT>(g_created % 4), treatment = static_cast<SHORT>((g_created / 4) % 4);
    if (pen) {
      CreateRBPen(recording, dc, kind, treatment, pen);
    }
    if (brush) {
      CreateRBBrush(recording, dc, kind, treatment, brush);
    }
  }
};

// Past the end of the input every read yields 0, so a step that began with its last byte still
// completes with defined values.
class Reader {
public:
  Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool more() const { return m_at < m_size; }
  BYTE byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  SHORT small() { return static_cast<SHORT>(static_cast<int8_t>(byte())); }
  DWORD colour() {
    // Separate declarators are evaluated left to right, so bytes 1, 2, 3 always give 0x030201.
    const DWORD r = byte(), g = byte(), b = byte();
    return r | g << 8 | b << 16;
  }

private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

// Raw storage for one realized record, aligned so that record() may cast it. The bytes mean
// something only while used is true, and a used slot must be released before it is filled again.
template <class Record> struct Slot {
  alignas(Record) BYTE bytes[sizeof(Record)] = {};
  bool used = false;
  Record* record() { return reinterpret_cast<Record*>(bytes); }
};

// The steps index these three tables with remainders of 8, 6 and 4, which must follow any change
// in their lengths.
constexpr WORD kStyles[] = {4, 6, 18, 20, 22, 80, 81, 999};
constexpr DWORD kRops[] = {0x00CC0020, 0x00EE0086, 0x00B8074A, 0x00F00021, 0x005A0049, 0x00AA0029};
constexpr WORD kBitCounts[] = {1, 4, 8, 24};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  auto dc = std::make_unique<DeviceContext>();
  std::memset(dc.get(), 0, sizeof(DeviceContext));
  CSMemCollection pool;
  PUBLICPAGEDATA pageData{};
  pageData.Format3.width = 600;
  pageData.Format3.length = 800;
  auto* block = new DriverBlock;
  block->bandState = 2;
  block->entries[6] = reinterpret_cast<void*>(&countingRealize);
  // The page pool is this local collection, which is what lets the end of the run check that all
  // its memory came back.
  dc->Pool4 = &pool;
  dc->CurrentPageData = &pageData;
  dc->PageCounter = 1;
  dc->DriverBlock = block;
  ReadingPage page;
  page.dc = dc.get();
  dc->CurrentPage = &page;
  g_created = g_deleted = 0;
  CreateBitmapCache(dc.get());

  Slot<GOPPEN> pens[3];
  Slot<GOPBRUSH> brushes[3];
  // Frees through RealizeObject with the freeing style and clears the flag, so a second release of
  // the same slot does nothing.
  auto release = [&](auto& slot, SHORT style) {
    if (slot.used) {
      RealizeObject(dc.get(), style, nullptr, slot.bytes);
      slot.used = false;
    }
  };
  int steps = 0;
  // Stops after 399 steps, which bounds the time one input can take.
  while (in.more() && ++steps < 400) {
    dc->JobError = 0; // keep going after a refused call
    const BYTE op = in.byte();
    switch (op % 8) {
    case 0: {
      auto& slot = pens[in.byte() % 3];
      // Overwriting a live record would lose the renderer objects attached to it and trip the
      // check at the end.
      release(slot, kObjFreePen);
      const LogPen32 lp{static_cast<DWORD>(in.byte() % 8), in.small(), in.colour()};
      slot.used = RealizeObject(dc.get(), kObjPen, &lp, slot.bytes) != 0;
      break;
    }
    case 1: {
      auto& slot = brushes[in.byte() % 3];
      release(slot, kObjFreeBrush);
      // Zeroed and 16 bytes long, whatever the size of the structure copied in, which must not
      // exceed that.
      BYTE logical[16] = {};
      const _tagLogBrush16 lb{static_cast<SHORT>(in.byte() % 5), in.colour(), static_cast<WORD>(in.byte() % 8),
                              in.colour()};
      std::memcpy(logical, &lb, sizeof lb);
      PatternBitmap8x8 pattern;
      // Bit 0 picks 3 planes, bit 1 picks 8 bits per pixel, bit 2 overrides the planes with 2, and
      // bit 3 withholds the pattern. The pattern bytes are consumed even then.
      const BYTE form = in.byte();
      pattern.planes = (form & 1) ? 3 : 1;
      pattern.bitsPerPixel = (form & 2) ? 8 : 1;
      if (form & 4) {
        pattern.planes = 2; // a form no pattern has
      }
      for (auto& plane : pattern.bits) {
        for (BYTE& b : plane) {
          b = in.byte();
        }
      }
      slot.used = RealizeObject(dc.get(), kObjBrush, logical, slot.bytes, (form & 8) ? nullptr : &pattern) != 0;
      break;
    }
    case 2: {
      const BYTE which = in.byte();
      // Bit 0 chooses pen or brush and the rest the slot: 5 releases pen slot 2.
      if (which & 1) {
        release(pens[(which >> 1) % 3], kObjFreePen);
      } else {
        release(brushes[(which >> 1) % 3], kObjFreeBrush);
      }
      break;
    }
    case 3: {
      const WORD style = kStyles[in.byte() % 8];
      const WORD count = static_cast<WORD>(1 + in.byte() % 8);
      std::vector<QMPOINT> points(count);
      for (QMPOINT& p : points) {
        // Coordinates run from -1024 to 1016 in steps of 8, so points fall both on and off the 600
        // by 800 page.
        p = QMPOINT{static_cast<SHORT>(in.small() * 8), static_cast<SHORT>(in.small() * 8)};
      }
      // One byte picks all the optional arguments. 28, for example, passes pen slot 1 and brush
      // slot 1 if they are in use, no draw mode and no clip.
      const BYTE objects = in.byte();
      GOPPEN* pen = (objects & 4) && pens[objects % 3].used ? pens[objects % 3].record() : nullptr;
      GOPBRUSH* brush = (objects & 8) && brushes[(objects >> 4) % 3].used ? brushes[(objects >> 4) % 3].record()
                                                                          : nullptr;
      DRAWMODE dm{};
      dm.Rop2 = static_cast<WORD>(1 + in.byte() % 16);
      dm.bkMode = static_cast<WORD>(1 + in.byte() % 2);
      dm.TextColor = dm.LTextColor = in.colour();
      dm.bkColor = dm.LbkColor = in.colour();
      // The left edge can reach 127 and the right edge drop to 72, so inverted rectangles occur
      // too.
      const QMRECT clip{in.small(), in.small(), static_cast<SHORT>(in.small() + 200), static_cast<SHORT>(in.small() + 200)};
      Output(dc.get(), style, count, points.data(), pen, brush, (objects & 16) ? nullptr : &dm,
             (objects & 32) ? &clip : nullptr, nullptr);
      break;
    }
    case 4: {
      BITMAPINFOHEADER h{};
      h.biSize = sizeof h;
      h.biWidth = 1 + in.byte() % 64;
      h.biHeight = 1 + in.byte() % 32;
      h.biPlanes = 1;
      h.biBitCount = kBitCounts[in.byte() % 4];
      h.biClrUsed = in.byte() % 3 == 0 ? in.byte() : 0;
      const size_t stride = (size_t{h.biBitCount} * h.biWidth + 31) / 32 * 4;
      size_t bytes = stride * h.biHeight;
      // The buffer is allocated at exactly this size, while readBits trusts the header's
      // dimensions; a short image that reached the page would be read one byte past its end.
      h.biSizeImage = static_cast<DWORD>(in.byte() % 7 == 0 ? bytes - 1 : bytes); // sometimes short
      // The header with room for the entries the bit count can index, as
      // the handlers build it.
      std::vector<BYTE> info(sizeof h + 4 * 256);
      std::memcpy(info.data(), &h, sizeof h);
      std::vector<BYTE> bits(h.biSizeImage);
      // Only every 37th byte comes from the input and the rest stay zero, so the largest image,
      // 6144 bytes, uses up 167 input bytes.
      for (size_t i = 0; i < bits.size(); i += 37) {
        bits[i] = in.byte();
      }
      const SHORT dy = in.small();
      // Odd choice bytes take the full source extent or an unscaled destination; even ones take a
      // signed byte, which may be zero or negative.
      const SHORT sh = static_cast<SHORT>(in.byte() & 1 ? h.biHeight : in.small());
      const SHORT dh = static_cast<SHORT>(in.byte() & 1 ? sh : in.small());
      const SHORT sw = static_cast<SHORT>(in.byte() & 1 ? h.biWidth : in.small());
      const SHORT dw = static_cast<SHORT>(in.byte() & 1 ? sw : in.small());
      const DWORD rop = kRops[in.byte() % 6];
      const BYTE objects = in.byte();
      GOPBRUSH* brush = (objects & 1) && brushes[objects % 3].used ? brushes[objects % 3].record() : nullptr;
      DRAWMODE dm{};
      dm.Rop2 = 13;
      dm.bkMode = 2;
      const QMRECT clip{in.small(), in.small(), static_cast<SHORT>(in.small() + 100), static_cast<SHORT>(in.small() + 100)};
      // Read before the call because the evaluation order of arguments is unspecified, and the
      // same input must always replay the same way.
      const SHORT dx = in.small(), sx = in.small(), sy = in.small();
      StretchDIBitsWin16(dc.get(), static_cast<WORD>(objects & 2 ? 1 : 0), dx, static_cast<SHORT>(dy * 4), dw, dh, sx,
                         sy, sw, sh, bits.data(),
                         reinterpret_cast<const BITMAPINFOHEADER*>(info.data()), nullptr, rop, brush, &dm,
                         (objects & 4) ? &clip : nullptr, static_cast<WORD>(objects & 8 ? 1 : 0));
      break;
    }
    case 5: {
      const BYTE which = in.byte();
      // The remainder keeps its sign, so kind and treatment run from -4 to 4, beyond the 0 to 3
      // that the page itself uses.
      const SHORT kind = static_cast<SHORT>(static_cast<int8_t>(in.byte()) % 5);
      const SHORT treatment = static_cast<SHORT>(static_cast<int8_t>(in.byte()) % 5);
      // A pen choice whose slot is empty falls through to the brush slot of the same number.
      if ((which & 1) && pens[(which >> 1) % 3].used) {
        CreateRBPen(nullptr, dc.get(), kind, treatment, pens[(which >> 1) % 3].record());
      } else if (brushes[(which >> 1) % 3].used) {
        CreateRBBrush(nullptr, dc.get(), kind, treatment, brushes[(which >> 1) % 3].record());
      }
      break;
    }
    case 6: {
      const BYTE change = in.byte();
      if (change & 1) {
        ++dc->PageCounter;
        DeleteObjectCache(dc.get());
      }
      block->scanPass = (change & 2) ? 1 : 0;
      // Bits 2 and up select band state 0, 1 or 2. They overlap the palette bit: 16 sets state 1
      // and turns palette collection on.
      block->bandState = static_cast<BYTE>((change >> 2) % 3);
      block->paletteCollection = (change & 16) ? 1 : 0;
      break;
    }
    default:
      FlushBitmapCache(dc.get());
      break;
    }
  }
  // Slots go first, while the context and caches that RealizeObject may need still exist.
  for (auto& slot : pens) {
    release(slot, kObjFreePen);
  }
  for (auto& slot : brushes) {
    release(slot, kObjFreeBrush);
  }
  delete block->bitmapCache;
  // Cleared so that the calls after this cannot reach the deleted cache.
  block->bitmapCache = nullptr;
  DeleteObjectCache(dc.get());
  // Aborting makes the fuzzer keep the input as a crash. The test is valid only here, after slots
  // and both caches have given up what they held.
  if (pool.GetAmountAllocated() != 0 || g_created != g_deleted) {
    std::abort(); // a block or a renderer object was lost
  }
  delete block;
  return 0;
}
