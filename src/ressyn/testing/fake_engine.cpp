// A synthesis engine double for the layout tests: checks the planes it is
// given against the pattern the tests send and fills its output with a
// pattern of its own.
//   input  plane p, row y, column x: (p x 40 + x x 7 + y x 13) mod 256
//   output plane p, row y, column x: (p x 80 + x x 5 + y x 3 + 1) mod 256
// Answers 0; 7 for a layout fault (tags, sizes, one zero-filled sample block
// plane after plane and row after row, the path); 8 for an input pixel off
// the pattern; 9 when the first red sample is 0xEE (a failing engine).
#include "ressyn/res_syn_image.h"

#include <cstring>

namespace {

bool oneBlock(const ResSynImage* image) {
  BYTE* start = image->planes[0][0];
  for (int p = 0; p < kResSynPlanes; ++p) {
    for (int y = 0; y < image->rows; ++y) {
      if (image->planes[p][y] != start + (static_cast<size_t>(p) * image->rows + y) * image->columns) return false;
    }
  }
  return true;
}

} // namespace

VEL_EXPORT int32_t DoResSyn(const ResSynImage* in, ResSynImage* out, const char* path) {
  if (in == nullptr || out == nullptr || path == nullptr || std::strcmp(path, "c:\\2XSHARP") != 0) return 7;
  if (in->tagC != 'c' || in->tagU != 'u' || out->tagC != 'c' || out->tagU != 'u') return 7;
  if (out->rows != 2 * in->rows - 8 || out->columns != 2 * in->columns - 8) return 7;
  if (!oneBlock(in) || !oneBlock(out)) return 7;
  if (in->planes[0][0][0] == 0xEE) return 9;
  for (int p = 0; p < kResSynPlanes; ++p)
    for (int y = 0; y < in->rows; ++y)
      for (int x = 0; x < in->columns; ++x)
        if (in->planes[p][y][x] != static_cast<BYTE>(p * 40 + x * 7 + y * 13)) return 8;
  for (int p = 0; p < kResSynPlanes; ++p)
    for (int y = 0; y < out->rows; ++y)
      for (int x = 0; x < out->columns; ++x) {
        if (out->planes[p][y][x] != 0) return 7;
        out->planes[p][y][x] = static_cast<BYTE>(p * 80 + x * 5 + y * 3 + 1);
      }
  return 0;
}
