// Band devices: the operations the drawing calls break into, per band, and
// RplBandDevice, which encodes them as display-list byte code into three
// operand streams and writes each full set as a chunk record of the page.
#pragma once

#include <cstdint>

#include "platform/win_types.h"
#include "raster/host_callbacks.h"
#include "raster/line_record.h"
#include "raster/qm_geometry.h"
#include "raster/spool_format.h"

class RBPage;

class BandDevice {
 public:
  BandDevice(WORD firstLine, WORD lastLine, RBPage* page) : m_firstLine(firstLine), m_lastLine(lastLine), m_page(page) {}
  virtual ~BandDevice() = default;
  BandDevice(const BandDevice&) = delete;
  BandDevice& operator=(const BandDevice&) = delete;

  // ref 0 keeps the current brush.
  virtual void SetRopBrush(BYTE /*rop3*/, DWORD /*ref*/) {}
  // mode 1 transparent, 2 opaque.
  virtual void SetColors(BYTE /*mode*/, COLORREF /*foreground*/, COLORREF /*background*/) {}
  // dash: a packed dash record (WORD, WORD count n, n DWORDs) or null.
  virtual void SetPen(BYTE /*style*/, const BYTE* /*dash*/) {}
  virtual void SetY(WORD /*y*/) {}
  virtual void SetX(WORD /*x*/) {}
  virtual void SetX2(WORD /*x2*/) {}
  // x2 excluded.
  virtual void Span(WORD /*y*/, WORD /*x1*/, WORD /*x2*/) {}
  // bottom and right excluded.
  virtual void FillRect(WORD /*top*/, WORD /*left*/, WORD /*bottom*/, WORD /*right*/) {}
  // The end point is not drawn.
  virtual void Line(WORD /*x0*/, WORD /*y0*/, WORD /*x1*/, WORD /*y1*/) {}
  virtual void BltBitmap(WORD /*x*/, WORD /*y*/, DWORD /*ref*/) {}
  virtual void StretchBitmap(WORD /*x*/, WORD /*y*/, DWORD /*ref*/) {}
  virtual void LineDDA(const LineDDARecord* /*record*/) {}
  virtual void SetLineStyle(WORD /*position*/) {}
  virtual void ResetCache() {}

  WORD firstLine() const { return m_firstLine; }
  WORD lastLine() const { return m_lastLine; }
  void setLastLine(WORD line) { m_lastLine = line; }
  RBPage* page() const { return m_page; }

 private:
  WORD m_firstLine;
  WORD m_lastLine;
  RBPage* m_page;
};

// A growable array of one operand width in host memory of the page. Appends
// give the byte offset of the stored value, or -1 when the stream could not
// grow (the page's status then says why).
class OperandStream {
 public:
  static constexpr WORD kMaxBytes = 65024;

  OperandStream(RBPage* page, WORD elementSize, WORD step) : m_step(step), m_elementSize(elementSize), m_page(page) {}
  ~OperandStream() { Resize(0); }
  OperandStream(const OperandStream&) = delete;
  OperandStream& operator=(const OperandStream&) = delete;

  // Grows (or, with 0, frees) the storage to elements; false when it could not.
  bool Resize(WORD elements);
  int32_t append(DWORD value);
  void patch8(WORD offset, BYTE value);
  void patch16(WORD offset, WORD value);
  WORD count() const { return m_count; }
  WORD length() const { return m_length; }
  const BYTE* data() const { return m_data; }
  void reset() { m_count = m_length = 0; }

 private:
  WORD m_count = 0;
  WORD m_step;
  WORD m_elementSize;
  WORD m_capacity = 0;
  WORD m_length = 0;
  RBPAHandle m_memory = 0;
  RBPage* m_page;
  BYTE* m_data = nullptr;
};

class RplBandDevice final : public BandDevice {
 public:
  RplBandDevice(WORD band, RBPage* page);
  // Ends the band's list (opcode 0x14) and writes its last chunk when the page
  // has no failure.
  ~RplBandDevice() override;

  void SetRopBrush(BYTE rop3, DWORD ref) override;
  void SetColors(BYTE mode, COLORREF foreground, COLORREF background) override;
  void SetPen(BYTE style, const BYTE* dash) override;
  void SetY(WORD y) override { setPosition(m_y, y, 0x00); }
  void SetX(WORD x) override { setPosition(m_x, x, 0x02); }
  void SetX2(WORD x2) override { setPosition(m_x2, x2, 0x04); }
  void Span(WORD y, WORD x1, WORD x2) override;
  void FillRect(WORD top, WORD left, WORD bottom, WORD right) override;
  void Line(WORD x0, WORD y0, WORD x1, WORD y1) override;
  void BltBitmap(WORD x, WORD y, DWORD ref) override { bitmap(x, y, ref, 0x51); }
  void StretchBitmap(WORD x, WORD y, DWORD ref) override { bitmap(x, y, ref, 0x54); }
  void LineDDA(const LineDDARecord* record) override;
  void SetLineStyle(WORD position) override;
  // Forgets the open span list or glyph run only: the cached state stays, as
  // the interpreter keeps it.
  void ResetCache() override { m_marker = 0; }

  // Glyph numbers are 1-based; the byte code carries them 0-based.
  void Glyph(WORD glyph, DWORD glyphSet, const QMPOINT* position);
  void GlyphRun(WORD glyph, DWORD glyphSet, const QMPOINT* position);

  DWORD chunkId() const { return m_chunkId; }

 private:
  enum class Run { None, Spans, Glyphs };
  static constexpr DWORD kFlagRestartRun = 1;
  static constexpr DWORD kFlagContinuing = 2;

  // Charges n bytes; when the budget is reached, ends this chunk with a
  // reference to a continuation and starts it (false).
  bool Reserve(DWORD n);
  void Reference(DWORD id, bool charge);
  void WriteChunk();
  void ReleaseStreams();
  void setPosition(WORD& cached, WORD value, BYTE absoluteOp);
  void bitmap(WORD x, WORD y, DWORD ref, BYTE op);
  void selectGlyphSet(DWORD glyphSet);
  void op(BYTE code) { m_bytes.append(code); }
  void byte(BYTE v) { m_bytes.append(v); }
  void word(WORD v) { m_words.append(v); }
  void dword(DWORD v) { m_dwords.append(v); }

  DWORD m_selectedObject = 0;
  DWORD m_brushCache = 0;
  DWORD m_chunkId;
  WORD m_marker = 0;
  DWORD m_flags = kFlagRestartRun;
  WORD m_runOffset = 0;
  Run m_run = Run::None;
  WORD m_runCount = 0;
  WORD m_x = 0;
  WORD m_y = 0;
  WORD m_x2 = 100;
  BYTE m_rop3 = 0xCC;
  BYTE m_penStyle = 0;
  DWORD m_dashActive = 0;
  COLORREF m_foreground = 0;
  COLORREF m_background = 0xFFFFFF;
  DWORD m_backgroundMode = 1;
  OperandStream m_dwords;
  OperandStream m_words;
  OperandStream m_bytes;
  // Bytes charged to the open chunk, its header included.
  DWORD m_size = raster::kChunkHeaderSize;
  WORD m_budget;
};
