// The planar image description that velupscale hands to a synthesis engine
// ("DoResSyn") and that the engines fill. In-process only, passed by address.
//
// Layout (packed): rows at 0, columns at 2, the tags 'c' 'u' at 4 and 5, four
// bytes the caller leaves unset at 6, the plane table at 10. The plane table
// holds three plane pointers (red, green, blue); each leads to an array of
// row pointers, top row first, each row to one byte per column.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

#pragma pack(push, 1)
struct ResSynImage {
  WORD rows;
  WORD columns;
  BYTE tagC; // 'c'
  BYTE tagU; // 'u'
  BYTE unset[4];
  BYTE*** planes; // planes[plane][row][column]
};
#pragma pack(pop)
static_assert(offsetof(ResSynImage, columns) == 2);
static_assert(offsetof(ResSynImage, tagC) == 4);
static_assert(offsetof(ResSynImage, tagU) == 5);
static_assert(offsetof(ResSynImage, planes) == 10);
static_assert(sizeof(ResSynImage) == 10 + sizeof(void*));

inline constexpr BYTE kResSynTagC = 'c';
inline constexpr BYTE kResSynTagU = 'u';
inline constexpr int kResSynPlanes = 3; // red, green, blue

// The engine's entry: fills out's planes (2 x in rows - 8 rows, 2 x in
// columns - 8 columns, already allocated) from in's planes. `path` is the
// engine's working-path text; engines only read it. 0 on success.
using ResSynDoFunction = int32_t (*)(const ResSynImage* in, ResSynImage* out, const char* path);
// The bridge's set-up and end (velsynth2). 0 on success.
using ResSynInitFunction = int32_t (*)(DWORD* firstValue, DWORD* secondValue);
using ResSynExitFunction = int32_t (*)(DWORD firstValue);
