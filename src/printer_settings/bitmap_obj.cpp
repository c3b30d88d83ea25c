// The scanline bitmap object.
#include "printer_settings/bitmap_obj.h"

#include "core/device_context.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// Builds the bit-reversal table during compilation, so mirroring a byte costs one lookup: 0x01
// maps to 0x80 and 0xC0 to 0x03.
constexpr std::array<BYTE, 256> makeMirror() {
  std::array<BYTE, 256> t{};
  for (int v = 0; v < 256; ++v) {
    int r = 0;
    for (int b = 0; b < 8; ++b) {
      if (v & (1 << b)) {
        r |= 0x80 >> b;
      }
    }
    t[static_cast<size_t>(v)] = static_cast<BYTE>(r);
  }
  return t;
}
constexpr std::array<BYTE, 256> kMirror = makeMirror();

// Reverses the pixel order of one 1-bit row of `width` pixels (bytes bytes)
// into out; pixels stay left-aligned, the pad bits after the last pixel are 1.
void mirrorBits(const BYTE* in, BYTE* out, size_t bytes, unsigned width) {
  // Expects bytes to be width rounded up to whole bytes; in and out must not overlap, because out
  // fills from the front while in is read from the end.
  const unsigned pad = static_cast<unsigned>(bytes * 8 - width); // 0..7
  for (size_t i = 0; i < bytes; ++i) {
    // Output byte i takes the mirrored bits of input bytes from the end,
    // shifted left by the pad so the first pixel is the old last one.
    const size_t j = bytes - 1 - i;
    unsigned v = static_cast<unsigned>(kMirror[in[j]]) << pad;
    // Width 10 has pad 6. Input 80 00 gives out[0] = 0, then out[1] = 0x01 << 6 = 0x40, which the
    // pad bits below raise to 0x7F. With pad 0 the right shift by 8 yields 0, so the neighbour
    // adds nothing.
    if (j > 0) {
      v |= static_cast<unsigned>(kMirror[in[j - 1]]) >> (8 - pad);
    }
    // The cast drops the bits pushed above bit 7: the old pad bits for the first output byte, and
    // for later ones bits the previous output byte already holds.
    out[i] = static_cast<BYTE>(v);
  }
  if (pad) {
    out[bytes - 1] |= static_cast<BYTE>((1u << pad) - 1);
  }
}

} // namespace

// 33 pixels at 1 bit need 5 bytes and get 8. The result is cut to 16 bits, so a caller must rule
// out larger strides first, as BuildBitmap does.
WORD BITMAP_OBJ::WidthBytes(WORD width, WORD bitsPerPixel) {
  const DWORD bytes = (static_cast<DWORD>(width) * bitsPerPixel + 7) / 8;
  return static_cast<WORD>((bytes + 3) & ~3u);
}

// Changes the caller's header but leaves m_owner 0, so the destructor frees nothing. The result of
// GotoScan is not passed on: a header with height 0 or null bits still reports 0, with a null
// cursor.
BITMAP_OBJ::BITMAP_OBJ(_tagQMBITMAP* bitmap, long* result) : m_bitmap(bitmap) {
  long rc = 0;
  if (!bitmap) {
    rc = kBitmapNone;
  } else {
    bitmap->bmSegmentIndex = 0;
    bitmap->bmFillBytes = 0;
    if (bitmap->bmScanSegment != 0) {
      bitmap->bmScanSegment = bitmap->bmHeight;
    }
    GotoScan(0);
  }
  if (result) {
    *result = rc;
  }
}

BITMAP_OBJ::BITMAP_OBJ(CSMemCollection* pool, WORD width, WORD height, WORD planes,
                       WORD bitsPerPixel, int reserved, long* result, BYTE fill, int owner) {
  const long rc =
      BuildBitmap(nullptr, pool, width, height, planes, bitsPerPixel, reserved, fill, owner);
  if (result) {
    *result = rc;
  }
}

BITMAP_OBJ::BITMAP_OBJ(DeviceContext* context, WORD width, WORD height, WORD planes,
                       WORD bitsPerPixel, int reserved, long* result, BYTE fill, int owner) {
  // A null context becomes a null pool, which BuildBitmap answers with kBitmapNone once the size
  // checks pass.
  const long rc = BuildBitmap(context, context ? context->Pool4 : nullptr, width, height, planes,
                              bitsPerPixel, reserved, fill, owner);
  if (result) {
    *result = rc;
  }
}

// An owning object must be destroyed before its pool, since the header goes back there. With owner
// 0, neither the header nor the bits are released here.
BITMAP_OBJ::~BITMAP_OBJ() {
  if (!m_owner) {
    return;
  }
  if (m_bitsMemory) {
    GlobalUnlock(m_bitsMemory);
    GlobalFree(m_bitsMemory);
  }
  if (m_bitmap && m_pool) {
    m_pool->DeleteBlockPtr(m_bitmap);
  }
}

// Sets m_bitmap only after both allocations succeed, so after a failure the cursor calls answer
// kBitmapNone or null and the destructor finds nothing to free.
long BITMAP_OBJ::BuildBitmap(DeviceContext* context, CSMemCollection* pool, WORD width, WORD height,
                             WORD planes, WORD bitsPerPixel, int reserved, BYTE fill, int owner) {
  if (reserved != 0) {
    return kBitmapBadArgument;
  }
  // The header keeps the stride in 16 bits and planes and depth in 8: a
  // size they cannot hold would wrap (a stride of 0 makes every scanline
  // the same bytes).
  const DWORD stride = ((static_cast<DWORD>(width) * bitsPerPixel + 7) / 8 + 3) & ~3u;
  // 65532 pixels at 8 bits give a stride of 65532 and pass; 65533 round up to 65536 and are
  // refused.
  if (stride > 0xFFFF || planes > 0xFF || bitsPerPixel > 0xFF) {
    return kBitmapBadArgument;
  }
  if (!pool) {
    return kBitmapNone;
  }
  m_owner = owner ? 1 : 0;
  m_pool = pool;
  void* header = nullptr;
  const int32_t rc = pool->NewBlockPtrA(sizeof(_tagQMBITMAP), 0, &header, __FILE__, __LINE__);
  if (rc != 0 || !header) {
    return rc != 0 ? rc : kBitmapNoMemory;
  }
  auto* bm = new (header) _tagQMBITMAP{};
  bm->bmWidth = width;
  bm->bmHeight = height;
  bm->bmWidthBytes = WidthBytes(width, bitsPerPixel);
  bm->bmPlanes = static_cast<BYTE>(planes);
  bm->bmBitsPixel = static_cast<BYTE>(bitsPerPixel);
  bm->bmPlaneSize = static_cast<DWORD>(height) * bm->bmWidthBytes;
  bm->bmDC = context;
  const size_t total = static_cast<size_t>(planes) * bm->bmPlaneSize;
  // A zero-size movable block comes back discarded and cannot be locked, so an empty bitmap asks
  // for one byte instead of failing as out of memory.
  m_bitsMemory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, std::max<size_t>(total, 1));
  // The lock is held until the destructor, which keeps bmBits valid for the object's life.
  BYTE* bits = m_bitsMemory ? static_cast<BYTE*>(GlobalLock(m_bitsMemory)) : nullptr;
  if (!bits) {
    if (m_bitsMemory) {
      GlobalFree(m_bitsMemory);
      m_bitsMemory = nullptr;
    }
    // Released here whatever the owner flag says: m_bitmap is still null, so the destructor could
    // not reach this header.
    pool->DeleteBlockPtr(header);
    return kBitmapNoMemory;
  }
  bm->bmBits = bits;
  // Must precede the next two calls, which both work through m_bitmap.
  m_bitmap = bm;
  FillBitmap(fill);
  GotoScan(0);
  return 0;
}

size_t BITMAP_OBJ::RowStride() const {
  return static_cast<size_t>(m_bitmap->bmPlanes) * m_bitmap->bmWidthBytes;
}

// Past the end it clears all three pointers but still records n as the index, whereas NextScan
// resets the index to 0.
long BITMAP_OBJ::GotoScan(WORD n) {
  if (!m_bitmap) {
    return kBitmapNone;
  }
  if (n >= m_bitmap->bmHeight || !m_bitmap->bmBits) {
    m_previous = m_current = m_next = nullptr;
    m_index = n;
    return kBitmapPastEnd;
  }
  const size_t stride = RowStride();
  m_current = m_bitmap->bmBits + n * stride;
  m_previous = n > 0 ? m_current - stride : nullptr;
  m_next = n + 1 < m_bitmap->bmHeight ? m_current + stride : nullptr;
  m_index = n;
  return 0;
}

// Slides the three pointers down one scanline. Once past the end, m_current is null and further
// calls keep answering kBitmapPastEnd until GotoScan sets a valid row.
long BITMAP_OBJ::NextScan() {
  if (!m_bitmap) {
    return kBitmapNone;
  }
  const unsigned index = m_index + 1u;
  if (index >= m_bitmap->bmHeight || !m_current) {
    m_previous = m_current = m_next = nullptr;
    m_index = 0;
    return kBitmapPastEnd;
  }
  m_index = static_cast<WORD>(index);
  m_previous = m_current;
  m_current = m_next;
  m_next = index + 1 < m_bitmap->bmHeight ? m_current + RowStride() : nullptr;
  return 0;
}

// A null scan passes through as null, so the getters need no checks of their own at the first and
// last scanline.
BYTE* BITMAP_OBJ::PlaneOf(BYTE* scan, WORD plane) const {
  if (!m_bitmap || !m_bitmap->bmBits || !scan || plane >= m_bitmap->bmPlanes) {
    return nullptr;
  }
  return scan + static_cast<size_t>(plane) * m_bitmap->bmWidthBytes;
}

BYTE* BITMAP_OBJ::GetScanlinePtr(WORD plane) const {
  return PlaneOf(m_current, plane);
}
BYTE* BITMAP_OBJ::GetPrevScanlinePtr(WORD plane) const {
  return PlaneOf(m_previous, plane);
}
BYTE* BITMAP_OBJ::GetNextScanlinePtr(WORD plane) const {
  return PlaneOf(m_next, plane);
}

long BITMAP_OBJ::FillBitmap(BYTE value) {
  if (!m_bitmap || !m_bitmap->bmBits) {
    return kBitmapNone;
  }
  std::memset(m_bitmap->bmBits, value,
              static_cast<size_t>(m_bitmap->bmPlanes) * m_bitmap->bmPlaneSize);
  return 0;
}

// Swaps rows from the outside inwards and mirrors each one, plane by plane; the cursor does not
// move. An n of 0 changes nothing, and an n above the height turns the whole bitmap.
long BITMAP_OBJ::Rotate180(WORD n) {
  if (!m_bitmap || !m_bitmap->bmBits) {
    return kBitmapNone;
  }
  _tagQMBITMAP& bm = *m_bitmap;
  n = std::min<WORD>(n, bm.bmHeight);
  const bool bytesPixels = bm.bmBitsPixel == 8;
  // Leaves out the bytes that only round the stride up to 4, so they keep their values: 3 pixels
  // at 8 bits move 3 of 4 bytes.
  const size_t rowBytes =
      std::min<size_t>(bytesPixels ? bm.bmWidth : (bm.bmWidth + 7u) / 8u, bm.bmWidthBytes);
  const size_t stride = RowStride();
  std::vector<BYTE> a(rowBytes), b(rowBytes);
  auto turn = [&](const BYTE* in, BYTE* out) {
    if (bytesPixels) {
      std::reverse_copy(in, in + rowBytes, out);
    } else {
      mirrorBits(in, out, rowBytes, bm.bmWidth);
    }
  };
  for (WORD plane = 0; plane < bm.bmPlanes; ++plane) {
    BYTE* base = bm.bmBits + static_cast<size_t>(plane) * bm.bmWidthBytes;
    // Rounding up includes the middle row of an odd count: for n = 3, i = 0 swaps rows 0 and 2,
    // and i = 1 meets row 1 as both top and bottom.
    for (unsigned i = 0; i < (n + 1u) / 2u; ++i) {
      BYTE* top = base + i * stride;
      BYTE* bottom = base + (n - 1u - i) * stride;
      turn(top, a.data());
      if (top == bottom) {
        std::memcpy(top, a.data(), rowBytes);
      } else {
        // Both rows are mirrored into scratch buffers before either is overwritten.
        turn(bottom, b.data());
        std::memcpy(top, b.data(), rowBytes);
        std::memcpy(bottom, a.data(), rowBytes);
      }
    }
  }
  return 0;
}
