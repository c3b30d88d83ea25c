// The realization rules of pens and brushes without a job, for drawing
// targets that replace a job's drawing.
#include "spoolside/drawing_target.h"

#include "object_cache.h"

#include <cstring>

namespace vel::spool {

DWORD RealizeDefault(SHORT style, const void* in, void* out) {
  if (style == kObjPen) {
    if (!out) {
      return sizeof(GOPPEN);
    }
    LogPen32 lp;
    std::memcpy(&lp, in, sizeof lp);
    GOPPEN pen{};
    HCreatePen(nullptr, &lp, &pen);
    std::memcpy(out, &pen, sizeof pen);
    return sizeof pen;
  }
  if (style == kObjBrush) {
    if (!out) {
      return sizeof(GOPBRUSH);
    }
    _tagLogBrush16 lb;
    std::memcpy(&lb, in, sizeof lb);
    GOPBRUSH brush{};
    brush.logBrush = NormalizeLogBrush(lb);
    std::memcpy(out, &brush, sizeof brush);
    return sizeof brush;
  }
  return 0; // freeing: nothing held
}

} // namespace vel::spool
