// Private parts of the engine's platform layer: the table store behind
// QMLoadResource and the hooks the engine's own tests use to replace tables
// and to make allocations fail.
#pragma once

#include "halftone/ht_types.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vel::halftone {

inline constexpr uint32_t kTableResourceType = 300;

// The engine's own module, recorded by DllMain (or found from one of the
// engine's addresses when it was linked into a program).
HINSTANCE engineModule();

// Locks a loaded resource and answers its bytes, or an empty span when the
// handle is none. The span stays valid while the handle is loaded.
std::span<const BYTE> resourceBytes(HGLOBAL handle);

// Loads and locks table `id` into `out` (a span into the resource) and keeps
// the handle in `handle`; answers QMLoadResource's or QMLockResource's code.
int32_t loadTable(uint32_t id, HGLOBAL* handle, std::span<const BYTE>* out);
void releaseTable(HGLOBAL* handle);

namespace testing {

// Replaces table `id` for the rest of the process (or until restored);
// std::nullopt makes it absent.
void overrideTable(uint32_t id, std::optional<std::vector<BYTE>> bytes);
void restoreTables();

// The allocation after `allocationsToPass` more successful ones fails with
// `code` (a common-services code such as -2907); -1 passes every allocation.
void failAllocation(int32_t allocationsToPass, int32_t code);
// Memory objects currently allocated through QMAllocMemory.
int32_t liveMemoryObjects();

} // namespace testing

} // namespace vel::halftone
