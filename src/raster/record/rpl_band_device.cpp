// RplBandDevice: the display-list encoder of one band, with its state cache,
// span lists, glyph runs and continuation chunks, and the operand streams.
#include "record/band_device.h"

#include <cstring>

#include "platform/byte_order.h"
#include "raster/spool_format.h"
#include "record/recording_page.h"

// Encodes the drawing of one band as opcodes with operands in three streams (dwords, words, bytes)
// that grow in memory from the host's callbacks. Methods charge the size of an operation through
// Reserve before writing it; at the budget, Reserve appends a reference to a new chunk id, writes
// the chunk out and goes on with empty streams. Position, ROP, brush, colours and pen style are
// cached to leave out repeats, and these caches carry over into the continuation. m_marker ties an
// open span list or glyph run to its batch. Failures set the page status, after which WriteChunk
// writes nothing.
bool OperandStream::Resize(WORD elements) {
  const RBPACallbackTable& cb = m_page->callbacks();
  void* host = m_page->HostContext();
  if (elements == 0) {
    if (m_memory != 0) {
      cb.RBPAGlobalUnLock(host, m_memory);
      cb.RBPAGlobalFree(host, m_memory, nullptr);
    }
    m_memory = 0;
    m_data = nullptr;
    m_capacity = 0;
    m_count = m_length = 0;
    return true;
  }
  const DWORD bytes = static_cast<DWORD>(elements) * m_elementSize;
  RBPAHandle grown;
  if (m_memory == 0) {
    grown = cb.RBPAGlobalAlloc(host, nullptr, kRBAllocFlags, bytes);
  } else {
    // The block is unlocked before it is reallocated because it may move, so m_data is invalid
    // until the lock below succeeds.
    cb.RBPAGlobalUnLock(host, m_memory);
    m_data = nullptr;
    grown = cb.RBPAGlobalReAlloc(host, nullptr, m_memory, bytes, kRBAllocFlags);
    if (grown == 0) {
      // The old block is still there; keep what it holds reachable.
      m_data = static_cast<BYTE*>(cb.RBPAGlobalLock(host, m_memory));
    }
  }
  if (grown == 0) {
    // A failure, not the positive status the host would take for success.
    m_page->setStatus(kRBStatusNoMemory);
    return false;
  }
  m_memory = grown;
  m_data = static_cast<BYTE*>(cb.RBPAGlobalLock(host, m_memory));
  if (m_data == nullptr) {
    cb.RBPAGlobalUnLock(host, m_memory);
    cb.RBPAGlobalFree(host, m_memory, nullptr);
    m_memory = 0;
    m_capacity = 0;
    m_count = m_length = 0;
    m_page->setStatus(kRBStatusLock);
    return false;
  }
  // Measured with the old capacity, so m_capacity may only be updated afterwards. Only the added
  // tail is cleared; the operands already written stay.
  const DWORD old = static_cast<DWORD>(m_capacity) * m_elementSize;
  if (bytes > old) std::memset(m_data + old, 0, bytes - old);
  m_capacity = elements;
  return true;
}

// Returns the byte offset of the new element, which patch8 and patch16 take later, or -1 once the
// page status is set. The result is wider than WORD so that -1 cannot be mistaken for an offset.
int32_t OperandStream::append(DWORD value) {
  if (m_count >= m_capacity) {
    const DWORD most = kMaxBytes / m_elementSize;
    // Rounds up to the next multiple of the step: with a step of 256, a full stream of 256
    // elements grows to 512.
    DWORD wanted = (static_cast<DWORD>(m_count) / m_step + 1) * m_step;
    if (wanted > most) wanted = most;
    if (wanted <= m_count) {
      // Full: the chunk limit keeps every stream below this, so only an
      // operation larger than any chunk gets here; the page fails.
      m_page->setStatus(kRBStatusNoMemory);
      return -1;
    }
    if (!Resize(static_cast<WORD>(wanted))) return -1;
  }
  const WORD at = m_length;
  switch (m_elementSize) {
    case 1: m_data[at] = static_cast<BYTE>(value); break;
    case 2: vel::storeLE16(m_data + at, static_cast<WORD>(value)); break;
    default: vel::storeLE32(m_data + at, value); break;
  }
  ++m_count;
  m_length = static_cast<WORD>(m_length + m_elementSize);
  return at;
}

void OperandStream::patch8(WORD offset, BYTE value) {
  if (m_data != nullptr && offset < m_length) m_data[offset] = value;
}

// Offsets count bytes, not elements. A patch that does not lie wholly within the appended data is
// ignored, which also covers a stream that was released or never allocated.
void OperandStream::patch16(WORD offset, WORD value) {
  if (m_data != nullptr && offset + 2u <= m_length) vel::storeLE16(m_data + offset, value);
}

RplBandDevice::RplBandDevice(WORD band, RBPage* page)
    : BandDevice(static_cast<WORD>(band * page->BandHeight()),
                 static_cast<WORD>(band * page->BandHeight() + page->BandHeight() - 1), page),
      m_chunkId(static_cast<DWORD>(band) + 1),
      m_dwords(page, 4, 256),
      m_words(page, 2, 512),
      m_bytes(page, 1, 1024),
      m_budget(static_cast<WORD>(page->ChunkLimit() - 3)) {}

// Closes the list with its end code and writes the last chunk, so the page must still exist here.
// On a failed page only the memory is released; after WriteChunk the second release finds empty
// streams and does nothing.
RplBandDevice::~RplBandDevice() {
  if (page() != nullptr && page()->status() == 0) {
    op(0x14);
    WriteChunk();
  }
  ReleaseStreams();
}

void RplBandDevice::ReleaseStreams() {
  m_dwords.Resize(0);
  m_words.Resize(0);
  m_bytes.Resize(0);
}

void RplBandDevice::WriteChunk() {
  // A failed page writes nothing more: a chunk whose streams could not grow
  // would play back as a different drawing.
  if (page()->status() == 0) {
    BYTE header[raster::kChunkHeaderSize];
    const DWORD size = raster::kChunkHeaderSize + m_dwords.length() + m_words.length() + m_bytes.length();
    vel::storeLE32(header + raster::kObjIdOffset, m_chunkId);
    vel::storeLE16(header + raster::kObjTypeOffset, (m_flags & kFlagContinuing) ? kRplContinuation : kRplChunk);
    vel::storeLE16(header + raster::kObjBandOffset, static_cast<WORD>(firstLine() / page()->BandHeight()));
    vel::storeLE32(header + raster::kObjSizeOffset, size);
    vel::storeLE16(header + raster::kChunkFirstLineOffset, firstLine());
    vel::storeLE16(header + raster::kChunkLastLineOffset, lastLine());
    vel::storeLE16(header + raster::kChunkDwordCountOffset, m_dwords.count());
    vel::storeLE16(header + raster::kChunkWordCountOffset, m_words.count());
    vel::storeLE16(header + raster::kChunkByteCountOffset, m_bytes.count());
    // The streams follow the header in the order dwords, words, bytes, matching the counts stored
    // in it. The first failed write skips the rest.
    if (page()->WriteObject(true, header, sizeof header) != 0 &&
        page()->WriteObject(false, m_dwords.data(), m_dwords.length()) != 0 &&
        page()->WriteObject(false, m_words.data(), m_words.length()) != 0) {
      page()->WriteObject(false, m_bytes.data(), m_bytes.length());
    }
  }
  ReleaseStreams();
}

// Returns false when the operation was moved to a new chunk. Callers that extend an open list must
// then write a new opcode and count, because the old count has already been written out with its
// chunk.
bool RplBandDevice::Reserve(DWORD n) {
  m_size += n;
  if (m_size < m_budget) return true;
  const DWORD next = page()->NextObjectId();
  // The link is written without a charge: charging it would call Reserve again from within
  // Reserve.
  Reference(next, false);
  WriteChunk();
  m_flags |= kFlagContinuing;
  m_chunkId = next;
  // No list or run is open in the new chunk, so the next span must not patch a count through an
  // offset into the old streams.
  m_marker = 0;
  // The operation that asked goes into the new chunk: charge it there.
  m_size = raster::kChunkHeaderSize + n;
  return false;
}

// Picks the shortest form: id 255 takes 2 bytes, 256 takes 3 and 65536 takes 5. Callers that have
// already reserved the space pass charge as false.
void RplBandDevice::Reference(DWORD id, bool charge) {
  if (id < 256) {
    if (charge) Reserve(2);
    op(0x12);
    byte(static_cast<BYTE>(id));
  } else if (id < 65536) {
    if (charge) Reserve(3);
    op(0x11);
    word(static_cast<WORD>(id));
  } else {
    if (charge) Reserve(5);
    op(0x10);
    dword(id);
  }
}

void RplBandDevice::setPosition(WORD& cached, WORD value, BYTE absoluteOp) {
  Reserve(3);
  if (value == cached) return;
  // The difference is taken modulo 65536 and read as signed: from 100 to 90 gives -10, stored as
  // the byte 0xF6 under the relative opcode.
  const auto d = static_cast<int16_t>(static_cast<WORD>(value - cached));
  if (d >= -128 && d <= 127) {
    op(static_cast<BYTE>(absoluteOp + 1));
    byte(static_cast<BYTE>(d));
  } else {
    op(absoluteOp);
    word(value);
  }
  cached = value;
  m_marker = 0;
}

// A ref of 0 keeps the current brush and changes at most the ROP. The charge of 7 is the longest
// case, a ROP change (2) plus a dword reference (5); with ref 300 and a new ROP the combined
// opcode needs only 4.
void RplBandDevice::SetRopBrush(BYTE rop3, DWORD ref) {
  Reserve(7);
  if (ref == 0 || ref == m_brushCache) {
    if (rop3 != m_rop3) {
      op(0x15);
      byte(rop3);
      m_rop3 = rop3;
      m_marker = 0;
    }
    return;
  }
  if (rop3 == m_rop3 || ref >= 65536) {
    if (rop3 != m_rop3) {
      op(0x15);
      byte(rop3);
    }
    Reference(ref, false);
  } else {
    op(0x19);
    byte(rop3);
    word(static_cast<WORD>(ref));
  }
  m_rop3 = rop3;
  m_brushCache = ref;
  m_marker = 0;
}

void RplBandDevice::SetColors(BYTE mode, COLORREF foreground, COLORREF background) {
  if (mode == m_backgroundMode && foreground == m_foreground && background == m_background) return;
  Reserve(11);
  op(0x1B);
  word(mode);
  dword(foreground);
  dword(background);
  m_backgroundMode = mode;
  m_foreground = foreground;
  m_background = background;
  // Forgetting the brush makes the next nonzero ref be written again after the colour change, even
  // if it is the same one.
  m_brushCache = 0;
  m_marker = 0;
}

void RplBandDevice::SetPen(BYTE style, const BYTE* dash) {
  if (style != m_penStyle) {
    Reserve(2);
    op(0x16);
    byte(style);
    m_penStyle = style;
    m_marker = 0;
  }
  if (dash == nullptr) {
    if (m_dashActive != 0) {
      Reserve(1);
      op(0x1D);
      m_dashActive = 0;
      m_marker = 0;
    }
    return;
  }
  // The record holds a word, the count n and then n dwords from byte 4. The charge is the opcode,
  // two words and the dwords: n = 3 gives 17.
  const WORD n = vel::loadLE16(dash + 2);
  // A dash record that no chunk of this page can hold fails the page rather
  // than growing a chunk past its limit.
  if (raster::kChunkHeaderSize + 4u * n + 5 >= m_budget) {
    page()->setStatus(kRBStatusNoMemory);
    return;
  }
  Reserve(4u * n + 5);
  op(0x1C);
  word(vel::loadLE16(dash));
  word(n);
  for (WORD i = 0; i < n; ++i) dword(vel::loadLE32(dash + 4 + 4 * i));
  m_dashActive = 1;
  m_marker = 0;
}

void RplBandDevice::SetLineStyle(WORD position) {
  Reserve(3);
  op(0x1A);
  word(position);
  m_marker = 0;
}

void RplBandDevice::Span(WORD y, WORD x1, WORD x2) {
  const WORD batch = page()->SpanBatch();
  // The list grows only within the same batch, with nothing written in between that cleared the
  // marker, and while its count still fits a word.
  if (m_run == Run::Spans && m_marker == batch && m_runCount < 65535) {
    if (Reserve(6)) {
      ++m_runCount;
      m_words.patch16(m_runOffset, m_runCount);
      word(y);
      word(x1);
      word(x2);
      return;
    }
    m_size += 3;  // the list's opcode and count in the new chunk
  } else {
    Reserve(9);
  }
  // Marked after the charge: a continuation on the way clears the marker.
  op(0x32);
  // The count starts at 1 and its offset is kept for patching as spans join. If the append failed,
  // the page status is already set and the substitute offset 0 reaches no written chunk.
  const int32_t at = m_words.append(1);
  m_runOffset = static_cast<WORD>(at < 0 ? 0 : at);
  word(y);
  word(x1);
  word(x2);
  m_run = Run::Spans;
  m_runCount = 1;
  m_marker = batch;
}

void RplBandDevice::FillRect(WORD top, WORD left, WORD bottom, WORD right) {
  SetY(top);
  SetX(left);
  Reserve(5);
  const WORD h = static_cast<WORD>(bottom - top), w = static_cast<WORD>(right - left);
  // Both sizes must fit a byte for the short form: 10 by 16 uses 0x40, while 10 by 300 uses 0x41
  // with two words.
  if (h <= 255 && w <= 255) {
    op(0x40);
    byte(static_cast<BYTE>(h));
    byte(static_cast<BYTE>(w));
  } else {
    op(0x41);
    word(h);
    word(w);
  }
  m_marker = 0;
}

void RplBandDevice::Line(WORD x0, WORD y0, WORD x1, WORD y1) {
  SetY(y0);
  SetX(x0);
  Reserve(5);
  const int dx = static_cast<int16_t>(static_cast<WORD>(x1 - x0));
  const int dy = static_cast<int16_t>(static_cast<WORD>(y1 - y0));
  if (dx >= -128 && dx <= 127 && dy >= -128 && dy <= 127) {
    op(0x22);
    byte(static_cast<BYTE>(dy));
    byte(static_cast<BYTE>(dx));
  } else {
    op(0x20);
    word(y1);
    word(x1);
  }
  // The position moves to the end point, so a following line that starts there writes no
  // coordinates.
  m_y = y1;
  m_x = x1;
  m_marker = 0;
}

void RplBandDevice::LineDDA(const LineDDARecord* r) {
  SetY(static_cast<WORD>(r->y0));
  SetX(static_cast<WORD>(r->x0));
  // One opcode, one step byte and nine words: 1 + 1 + 18.
  Reserve(20);
  op(0x24);
  // The step byte is derived here from the record's steps, never taken from
  // the caller: each step of -1, 0 or 1 is stored plus one in two bits.
  auto step = [](SHORT v) { return static_cast<BYTE>((v + 1) & 3); };
  // Run steps (1, 0) with slice steps (0, -1) become the fields 2, 1, 1, 0, giving 0x94.
  byte(static_cast<BYTE>(step(r->runStepX) << 6 | step(r->runStepY) << 4 | step(r->sliceStepX) << 2 |
                         step(r->sliceStepY)));
  const SHORT words[9] = {r->middleRuns, r->error, r->adjustUp, r->adjustDown, r->firstRun, r->lastRun, r->baseRun,
                          static_cast<SHORT>(r->x1 - r->x0), static_cast<SHORT>(r->y1 - r->y0)};
  for (SHORT w : words) word(static_cast<WORD>(w));
  m_marker = 0;
}

void RplBandDevice::bitmap(WORD x, WORD y, DWORD ref, BYTE code) {
  SetX(x);
  SetY(y);
  // Reference and drawing code are charged together, so no chunk boundary can fall between them.
  Reserve(ref < 256 ? 3 : ref < 65536 ? 4 : 6);
  Reference(ref, false);
  op(code);
  m_marker = 0;
}

void RplBandDevice::selectGlyphSet(DWORD glyphSet) {
  if (glyphSet == m_selectedObject) return;
  Reference(glyphSet, true);
  m_selectedObject = glyphSet;
  m_marker = 0;
}

void RplBandDevice::Glyph(WORD glyph, DWORD glyphSet, const QMPOINT* position) {
  selectGlyphSet(glyphSet);
  SetY(static_cast<WORD>(position->y));
  SetX(static_cast<WORD>(position->x));
  Reserve(2);
  op(0x60);
  // Glyph numbers start at 1 and are stored less one, so 1 to 256 fit a byte.
  byte(static_cast<BYTE>(glyph - 1));
  m_flags |= kFlagRestartRun;
  m_marker = 0;
}

void RplBandDevice::GlyphRun(WORD glyph, DWORD glyphSet, const QMPOINT* position) {
  const WORD batch = page()->SpanBatch();
  if (m_marker != batch || glyphSet != m_selectedObject) {
    m_marker = batch;
    m_flags |= kFlagRestartRun;
  }
  const int dy = static_cast<int16_t>(static_cast<WORD>(position->y - m_y));
  const int dx = static_cast<int16_t>(static_cast<WORD>(position->x - m_x));
  // A glyph joins the run when its offset from the previous one fits two signed bytes and the
  // count still fits its byte.
  if (dx >= -128 && dx <= 127 && dy >= -128 && dy <= 127 && m_run == Run::Glyphs && m_runCount < 255 &&
      (m_flags & kFlagRestartRun) == 0) {
    if (Reserve(3)) {
      ++m_runCount;
      m_bytes.patch8(m_runOffset, static_cast<BYTE>(m_runCount));
    } else {
      // The old run went out with its chunk. A new one opens here, and the offset still counts
      // from the cached position, which the continuation keeps.
      op(0x64);
      const int32_t at = m_bytes.append(1);
      m_runOffset = static_cast<WORD>(at < 0 ? 0 : at);
      m_runCount = 1;
      m_marker = batch;
      m_size += 2;
    }
    byte(static_cast<BYTE>(dy));
    byte(static_cast<BYTE>(dx));
    byte(static_cast<BYTE>(glyph - 1));
    m_y = static_cast<WORD>(position->y);
    m_x = static_cast<WORD>(position->x);
    return;
  }
  selectGlyphSet(glyphSet);
  SetY(static_cast<WORD>(position->y));
  SetX(static_cast<WORD>(position->x));
  Reserve(5);
  op(0x64);
  const int32_t at = m_bytes.append(1);
  m_runOffset = static_cast<WORD>(at < 0 ? 0 : at);
  // The first glyph has zero offsets because SetY and SetX have just placed the position on it.
  byte(0);
  byte(0);
  byte(static_cast<BYTE>(glyph - 1));
  m_run = Run::Glyphs;
  m_runCount = 1;
  m_flags &= ~kFlagRestartRun;
  // Set last, since selecting the glyph set, moving the position or starting a new chunk may have
  // cleared the marker.
  m_marker = batch;
}
