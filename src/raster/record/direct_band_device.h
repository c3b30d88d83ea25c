// DirectBandDevice: the band device of a memory-bitmap page. It carries out
// every band operation at once through a render context drawing into the
// bitmap, with the renderer's own slots, so that a memory bitmap gets the
// pixels a recorded and played-back page would get.
#pragma once

#include "record/band_device.h"

struct RenderContext;
struct _tagQMBITMAP;

class DirectBandDevice final : public BandDevice {
 public:
  // The context's creation result becomes the handle's status; the page
  // then destroys the device again.
  DirectBandDevice(WORD band, RBPage* page);
  ~DirectBandDevice() override;

  void SetRopBrush(BYTE rop3, DWORD ref) override;
  void SetColors(BYTE mode, COLORREF foreground, COLORREF background) override;
  void SetPen(BYTE style, const BYTE* dash) override;
  void SetY(WORD y) override;
  void SetX(WORD x) override;
  void SetX2(WORD x2) override;
  void Span(WORD y, WORD x1, WORD x2) override;
  void FillRect(WORD top, WORD left, WORD bottom, WORD right) override;
  void Line(WORD x0, WORD y0, WORD x1, WORD y1) override;
  void BltBitmap(WORD x, WORD y, DWORD ref) override { drawObject(x, y, ref, kRplBitmap); }
  void StretchBitmap(WORD x, WORD y, DWORD ref) override { drawObject(x, y, ref, kRplStretchBitmap); }
  void LineDDA(const LineDDARecord* record) override;
  void SetLineStyle(WORD position) override;
  void ResetCache() override {}

  // A later bitmap of the same render type: the context draws into it.
  void SetBitmap(_tagQMBITMAP* bitmap);
  RenderContext* context() const { return m_context; }

 private:
  void releaseCurrent();
  void drawObject(WORD x, WORD y, DWORD ref, WORD type);
  RenderContext* m_context = nullptr;
};
