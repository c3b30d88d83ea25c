// The drawing hooks: each turns one engine call into one call of the packet
// block stream (an API block and its sub-blocks) and reports to the engine.
#include "pdev.h"

#include <cstring>

using namespace vel::kernel;
using namespace vel::packet;

namespace {

// Engine answers of the path hooks.
constexpr BOOL kPathError = static_cast<BOOL>(DDI_ERROR);

// A null pointer becomes all zeros. The reader tells that from a real zero rectangle by the
// separate has field in the block.
WireRect wire(const RECTL* r) { return r ? WireRect{r->left, r->top, r->right, r->bottom} : WireRect{}; }
WirePoint wire(const POINTL* p) { return p ? WirePoint{p->x, p->y} : WirePoint{}; }
// Exactly 0 or 1, because the callers add these values up to get the number of sub-blocks.
DWORD flag(const void* p) { return p ? 1 : 0; }

// Sends the API block and then the sub-blocks in order, each with one less
// remaining than the block before; stops at the first failure.
class CallSender {
public:
  // The count must equal the number of then() calls whose condition holds. If it is too high, the
  // last block still announces another one and the call has no end; if too low, the counter wraps
  // below zero.
  CallSender(PDEV* pdev, DWORD subBlocks) : m_pdev(pdev), m_remaining(subBlocks) {}
  template <typename Block>
  LONG api(Block& block) {
    // Must come before any then(). With no sub-blocks the remaining count is 0 and this block ends
    // the call by itself.
    return m_code = SendPacketToUserMode(m_pdev, &block, sizeof block, m_remaining, TRUE);
  }
  template <typename F>
  CallSender& then(bool present, F&& send) {
    // With two sub-blocks the API block goes out with 2 remaining, the first sub-block with 1 and
    // the last with 0. An absent sub-block must not lower the count, and after a failure the rest
    // of the chain does nothing.
    if (m_code == 0 && present) {
      --m_remaining;
      m_code = send(m_remaining);
    }
    return *this;
  }
  LONG code() const { return m_code; }

private:
  PDEV* m_pdev;
  DWORD m_remaining;
  LONG m_code = 0;
};

// The engine's answer for a result code of a non-path hook.
BOOL finish(PDEV* pdev, LONG code) {
  if (code == 0) {
    return TRUE;
  }
  // The bit stays for the rest of the job: later drawing hooks send nothing, and DrvStartPage
  // fails.
  pdev->jobFlags |= kJobError;
  return FALSE;
}

// ... and of a path hook: a disconnected or aborted path (1) is refused
// without failing the job, so the engine simplifies it and calls again.
BOOL finishPath(PDEV* pdev, LONG code) {
  // Three answers are possible: TRUE for 0, FALSE for 1, and DDI_ERROR with the job marked as
  // failed for anything else. FALSE and DDI_ERROR must stay distinct, since the engine retries
  // with simpler calls after the first but not after the second.
  if (code == 0) {
    return TRUE;
  }
  if (code == 1) {
    return FALSE;
  }
  pdev->jobFlags |= kJobError;
  return kPathError;
}

// The device record of a hook's target; null after setting last error 87.
PDEV* recordOf(SURFOBJ* target) {
  PDEV* pdev = pdevOf(target);
  if (!ValidPDEV(pdev)) {
    EngSetLastError(kLastErrorInvalidParameter);
    return nullptr;
  }
  return pdev;
}

// The common course of a drawing hook: a missing target gives `missing`,
// a target without a valid record FALSE (last error 87), a failed job TRUE
// with nothing sent, an exception `failure`; else `body` runs with the
// record.
template <typename F>
BOOL drawingHook(SURFOBJ* target, BOOL missing, BOOL failure, F&& body) {
  // Tested outside the guarded part and without setting a last error, unlike an invalid record.
  if (!target) {
    return missing;
  }
  return guarded<BOOL>(failure, [&]() -> BOOL {
    PDEV* pdev = recordOf(target);
    if (!pdev) {
      return FALSE;
    }
    // TRUE tells the engine that the call is done, so it does not try to draw the object in
    // another way for a job that has already failed.
    if (pdev->jobFlags & kJobError) {
      return TRUE;
    }
    return body(pdev);
  });
}

// The stroking calls: the API block's presence flags, then line
// attributes, path and clip.
template <typename Block>
BOOL sendStroke(PDEV* pdev, Block& b, SURFOBJ* surface, PATHOBJ* path, CLIPOBJ* clip, LINEATTRS* la,
                POINTL* brushOrigin) {
  // The caller has already set the identifier, the brush fields and the mix; this adds the fields
  // that both stroke blocks share by name.
  b.hasPath = flag(path);
  b.hasClip = clipSent(clip) ? 1 : 0;
  b.hasLineAttributes = flag(la);
  b.hasBrushOrigin = flag(brushOrigin);
  b.brushOrigin = wire(brushOrigin);
  // The three addends mirror the three conditions below and must be changed together with them.
  CallSender call(pdev, b.hasLineAttributes + b.hasPath + b.hasClip);
  call.api(b);
  // With all parts present the remaining counts run 3 for the API block, then 2, 1 and 0. The path
  // sender gets the clip and line attributes as well, although both also travel as sub-blocks of
  // their own.
  call.then(la != nullptr, [&](DWORD rem) { return SendLineAttr(pdev, la, rem); })
      .then(path != nullptr, [&](DWORD rem) { return SendPathObj(pdev, path, clip, surface, la, rem); })
      .then(b.hasClip, [&](DWORD rem) { return SendClipObj(pdev, clip, rem); });
  return finishPath(pdev, call.code());
}

} // namespace

BOOL DrvBitBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
               RECTL* targetRect, POINTL* sourcePoint, POINTL* maskPoint, BRUSHOBJ* brush,
               POINTL* brushOrigin, ROP4 rop4) {
  // A missing target counts as success here, whereas the other drawing hooks answer FALSE.
  return drawingHook(target, TRUE, FALSE, [&](PDEV* pdev) -> BOOL {
    BitBltBlock b{};
    if (SetBrushParms(brush, &b.brushKind, &b.brushValue) != 0) {
      return FALSE; // a brush without a realization: the call is not carried out
    }
    // Kernel-drawn text: the touched part of the scratch surface, copied.
    SURFOBJ copy{};
    POINTL copyPoint{};
    // All four conditions are needed, because the copy is cut out by the target rectangle and
    // source point. Otherwise the source goes out as it is and the block's text field is 0.
    const bool text = pdev->textMode != 0 && source != nullptr && targetRect && sourcePoint;
    if (text) {
      // A failure ends the hook before any block is sent, but it marks the job as failed.
      if (ModifySurfObj(pdev, source, &copy, targetRect, sourcePoint, &copyPoint) != 0) {
        return finish(pdev, kErrorNoMemory);
      }
      // From here on the source and its point refer to the local copy, so the flags, the point in
      // the block and the surface sent all agree.
      source = &copy;
      sourcePoint = &copyPoint;
    }
    // Frees the copied bits when the hook body ends, whether by return or by exception, and so
    // after the last send has read them. For an ordinary source the pointer is null and the
    // engine's own bits are left alone.
    struct Free {
      SURFOBJ* s;
      ~Free() {
        if (s) {
          EngFreeMem(s->pvBits);
        }
      }
    } freeCopy{text ? &copy : nullptr};
    b.id = kBitBlt;
    b.hasSource = flag(source);
    b.hasMask = flag(mask);
    // A clip object may be present and still not be sent, so the count and the chain below use
    // this field and not the pointer.
    b.hasClip = clipSent(clip) ? 1 : 0;
    b.hasTarget = flag(targetRect);
    b.target = wire(targetRect);
    b.hasSourcePoint = flag(sourcePoint);
    b.sourcePoint = wire(sourcePoint);
    b.hasMaskPoint = flag(maskPoint);
    b.maskPoint = wire(maskPoint);
    b.hasBrushOrigin = flag(brushOrigin);
    b.brushOrigin = wire(brushOrigin);
    b.rop4 = rop4;
    b.text = text ? 1 : 0;
    // A clipped call with a source but no mask counts 2: the clip goes out with 1 remaining and
    // the source with 0.
    CallSender call(pdev, b.hasClip + b.hasMask + b.hasSource);
    call.api(b);
    // Both surfaces keep the swap flag their translation gives: the same
    // colours arrive the same way from BitBlt, StretchBlt and CopyBits.
    call.then(b.hasClip, [&](DWORD rem) { return SendClipObj(pdev, clip, rem); })
        .then(mask != nullptr, [&](DWORD rem) { return SendSurfObj(pdev, mask, nullptr, rem, FALSE); })
        .then(source != nullptr, [&](DWORD rem) { return SendSurfObj(pdev, source, xlate, rem, FALSE); });
    return finish(pdev, call.code());
  });
}

BOOL DrvStretchBlt(SURFOBJ* target, SURFOBJ* source, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                   COLORADJUSTMENT* adjustment, POINTL* halftoneOrigin, RECTL* destination,
                   RECTL* sourceRect, POINTL* maskPoint, ULONG mode) {
  return drawingHook(target, FALSE, FALSE, [&](PDEV* pdev) -> BOOL {
    StretchBltBlock b{};
    b.id = kStretchBlt;
    b.hasSource = flag(source);
    b.hasMask = flag(mask);
    b.hasClip = clipSent(clip) ? 1 : 0;
    b.hasColorAdjustment = flag(adjustment);
    if (adjustment) {
      // Copies as many bytes as the wire field holds, which is 24. Without an adjustment the field
      // stays zero.
      std::memcpy(&b.colorAdjustment, adjustment, sizeof b.colorAdjustment);
    }
    b.hasHalftoneOrigin = flag(halftoneOrigin);
    b.halftoneOrigin = wire(halftoneOrigin);
    b.hasDestination = flag(destination);
    b.destination = wire(destination);
    b.hasSourceRect = flag(sourceRect);
    b.source = wire(sourceRect);
    b.hasMaskPoint = flag(maskPoint);
    b.maskPoint = wire(maskPoint);
    b.mode = mode;
    // The sub-blocks follow in the same order as for DrvBitBlt: clip, mask, source.
    CallSender call(pdev, b.hasClip + b.hasMask + b.hasSource);
    call.api(b);
    call.then(b.hasClip, [&](DWORD rem) { return SendClipObj(pdev, clip, rem); })
        .then(mask != nullptr, [&](DWORD rem) { return SendSurfObj(pdev, mask, nullptr, rem, FALSE); })
        .then(source != nullptr, [&](DWORD rem) { return SendSurfObj(pdev, source, xlate, rem, FALSE); });
    return finish(pdev, call.code());
  });
}

BOOL DrvCopyBits(SURFOBJ* target, SURFOBJ* source, CLIPOBJ* clip, XLATEOBJ* xlate, RECTL* destination,
                 POINTL* sourcePoint) {
  // Written out instead of using drawingHook, because the missing source has to be dealt with
  // before the test for a failed job.
  if (!target) {
    return FALSE;
  }
  return guarded<BOOL>(FALSE, [&]() -> BOOL {
    PDEV* pdev = recordOf(target);
    if (!pdev) {
      return FALSE;
    }
    if (!source) {
      // The error is reported to the other side first and then recorded in the job flags. This
      // happens even if the job had failed before.
      SendKernelError(pdev, kErrorBadArgument);
      return finish(pdev, kErrorBadArgument);
    }
    if (pdev->jobFlags & kJobError) {
      return TRUE;
    }
    CopyBitsBlock b{};
    b.id = kCopyBits;
    b.hasClip = clipSent(clip) ? 1 : 0;
    b.hasDestination = flag(destination);
    b.destination = wire(destination);
    b.hasSourcePoint = flag(sourcePoint);
    b.sourcePoint = wire(sourcePoint);
    // The source is known to exist here, so it is always counted: without a clip it goes out with
    // 0 remaining, with one the clip has 1 and the source 0.
    CallSender call(pdev, b.hasClip + 1);
    call.api(b);
    call.then(b.hasClip, [&](DWORD rem) { return SendClipObj(pdev, clip, rem); })
        .then(true, [&](DWORD rem) { return SendSurfObj(pdev, source, xlate, rem, FALSE); });
    return finish(pdev, call.code());
  });
}

BOOL DrvFillPath(SURFOBJ* surface, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* brushOrigin,
                 MIX mix, FLONG options) {
  return drawingHook(surface, FALSE, kPathError, [&](PDEV* pdev) -> BOOL {
    // Tested before anything is sent, so that FALSE lets the engine come back with a simpler path
    // and no partial call is left on the stream. Filling has no line attributes, hence the null.
    if (IsPathDisconnected(path, clip, surface, nullptr)) {
      return FALSE;
    }
    FillPathBlock b{};
    if (SetBrushParms(brush, &b.brushKind, &b.brushValue) != 0) {
      return FALSE;
    }
    b.id = kFillPath;
    b.hasPath = flag(path);
    b.hasClip = clipSent(clip) ? 1 : 0;
    b.hasBrushOrigin = flag(brushOrigin);
    b.brushOrigin = wire(brushOrigin);
    b.mix = mix;
    b.options = options;
    CallSender call(pdev, b.hasPath + b.hasClip);
    call.api(b);
    // The path comes before the clip, the same relative order as in sendStroke.
    call.then(path != nullptr, [&](DWORD rem) { return SendPathObj(pdev, path, clip, surface, nullptr, rem); })
        .then(b.hasClip, [&](DWORD rem) { return SendClipObj(pdev, clip, rem); });
    return finishPath(pdev, call.code());
  });
}

BOOL DrvStrokePath(SURFOBJ* surface, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ*, BRUSHOBJ* brush,
                   POINTL* brushOrigin, LINEATTRS* la, MIX mix) {
  // No test for a disconnected path is made up front. If a sender returns 1, finishPath inside
  // sendStroke turns it into FALSE.
  return drawingHook(surface, FALSE, kPathError, [&](PDEV* pdev) -> BOOL {
    StrokePathBlock b{};
    if (SetBrushParms(brush, &b.brushKind, &b.brushValue) != 0) {
      return FALSE;
    }
    b.id = kStrokePath;
    b.mix = mix;
    return sendStroke(pdev, b, surface, path, clip, la, brushOrigin);
  });
}

BOOL DrvStrokeAndFillPath(SURFOBJ* surface, PATHOBJ* path, CLIPOBJ* clip, XFORMOBJ*, BRUSHOBJ* stroke,
                          LINEATTRS* la, BRUSHOBJ* fill, POINTL* brushOrigin, MIX mix, FLONG options) {
  return drawingHook(surface, FALSE, kPathError, [&](PDEV* pdev) -> BOOL {
    if (IsPathDisconnected(path, clip, surface, la)) {
      return FALSE;
    }
    StrokeAndFillPathBlock b{};
    // Both brushes must be usable before the first block goes out; if the stroke brush fails, the
    // fill brush is not looked at.
    if (SetBrushParms(stroke, &b.strokeBrushKind, &b.strokeBrushValue) != 0 ||
        SetBrushParms(fill, &b.fillBrushKind, &b.fillBrushValue) != 0) {
      return FALSE;
    }
    b.id = kStrokeAndFillPath;
    // The single mix of the call is stored with the fill fields, as this block has no separate one
    // for the stroke.
    b.fillMix = mix;
    b.fillOptions = options;
    return sendStroke(pdev, b, surface, path, clip, la, brushOrigin);
  });
}

BOOL DrvRealizeBrush(BRUSHOBJ* brush, SURFOBJ* target, SURFOBJ* pattern, SURFOBJ* mask, XLATEOBJ* xlate,
                     ULONG hatch) {
  return drawingHook(target, FALSE, FALSE, [&](PDEV* pdev) -> BOOL {
    // An iSolidColor other than 0xFFFFFFFF means a plain colour that needs no realization, and a
    // set pvRbrush means the work is already done. Both cases succeed without using up a brush
    // number.
    if (!brush || brush->iSolidColor != 0xFFFFFFFFu || brush->pvRbrush) {
      return TRUE;
    }
    // Four bytes are enough, since the realization is just the brush number. The memory belongs to
    // the brush object, so it is not freed here.
    auto* id = static_cast<BYTE*>(BRUSHOBJ_pvAllocRbrush(brush, 4));
    if (!id) {
      SendKernelError(pdev, kErrorBadArgument);
      return finish(pdev, kErrorBadArgument);
    }
    // The block sent below has no field for this number. The counter moves on even if a later step
    // fails, and DrvResetPDEV hands it to the new record.
    const DWORD brushId = pdev->brushIdCounter++;
    std::memcpy(id, &brushId, 4);
    RealizeBrushBlock b{};
    b.id = kRealizeBrush;
    b.hatch = hatch;
    const bool isPattern = hatch >= kFirstPatternHatch;
    if (!isPattern) {
      // Black on white stays in force when there is no translation with exactly two entries, or
      // when its palette cannot be read in full.
      b.foreground = 0x000000;
      b.background = 0xFFFFFF;
      if (xlate && xlate->cEntries == 2) {
        if (xlate->iSrcType & PAL_INDEXED) {
          ULONG entries[2];
          if (XLATEOBJ_cGetPalette(xlate, XO_SRCPALETTE, 2, entries) == 2) {
            b.foreground = entries[0];
            b.background = entries[1];
          }
        } else if (xlate->pulXlate) {
          b.foreground = xlate->pulXlate[1];
          b.background = xlate->pulXlate[0];
        }
      }
    } else if (!pattern) {
      SendKernelError(pdev, kErrorBadArgument);
      return finish(pdev, kErrorBadArgument);
    }
    // A mask without bits or with a zero length is treated as absent. The flag, the count and the
    // chain share this one test so that they cannot disagree.
    const bool sendMask = mask && mask->pvBits && mask->cjBits;
    b.hasMask = sendMask ? 1 : 0;
    // A pattern brush with a mask counts 2, with the pattern sent first. A standard hatch without
    // a mask counts 0, and the API block is the whole call.
    CallSender call(pdev, (isPattern ? 1 : 0) + b.hasMask);
    call.api(b);
    call.then(isPattern, [&](DWORD rem) { return SendSurfObj(pdev, pattern, xlate, rem, FALSE); })
        .then(sendMask, [&](DWORD rem) { return SendSurfObj(pdev, mask, nullptr, rem, FALSE); });
    return finish(pdev, call.code());
  });
}

BOOL DrvLineTo(SURFOBJ* surface, CLIPOBJ* clip, BRUSHOBJ* brush, LONG x1, LONG y1, LONG x2, LONG y2,
               RECTL* bounds, MIX mix) {
  return drawingHook(surface, FALSE, FALSE, [&](PDEV* pdev) -> BOOL {
    LineToBlock b{};
    // A brush that cannot be used ends the call with FALSE, but unlike a failed send it does not
    // mark the job as failed.
    if (SetBrushParms(brush, &b.brushKind, &b.brushValue) != 0) {
      return FALSE;
    }
    b.id = kLineTo;
    b.hasClip = clipSent(clip) ? 1 : 0;
    b.x1 = x1;
    b.y1 = y1;
    b.x2 = x2;
    b.y2 = y2;
    b.hasBounds = flag(bounds);
    b.bounds = wire(bounds);
    b.mix = mix;
    // The clip is the one possible sub-block, so the count is 0 or 1.
    CallSender call(pdev, b.hasClip);
    call.api(b);
    call.then(b.hasClip, [&](DWORD rem) { return SendClipObj(pdev, clip, rem); });
    return finish(pdev, call.code());
  });
}

// Carries no rectangle or path of its own; the area to be painted is given by the clip sub-block,
// when one is sent.
BOOL DrvPaint(SURFOBJ* surface, CLIPOBJ* clip, BRUSHOBJ* brush, POINTL* brushOrigin, MIX mix) {
  return drawingHook(surface, FALSE, FALSE, [&](PDEV* pdev) -> BOOL {
    PaintBlock b{};
    if (SetBrushParms(brush, &b.brushKind, &b.brushValue) != 0) {
      return FALSE;
    }
    b.id = kPaint;
    b.hasClip = clipSent(clip) ? 1 : 0;
    b.hasBrushOrigin = flag(brushOrigin);
    b.brushOrigin = wire(brushOrigin);
    b.mix = mix;
    CallSender call(pdev, b.hasClip);
    call.api(b);
    call.then(b.hasClip, [&](DWORD rem) { return SendClipObj(pdev, clip, rem); });
    return finish(pdev, call.code());
  });
}
