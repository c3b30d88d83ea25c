// The job's replication state, the binding of the synthesis engine (velsynth1
// or the bridge velsynth2) and the 2x synthesis of one 24-bit piece.
#include "ressyn/synthesis.h"

#include "base/os_services.h"
#include "platform/memory.h"

#include <atomic>
#include <cstdint>
#include <cstring>

// The pixel loops are built for AVX2 and for any x86-64; the loader picks.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VEL_PIXEL_CLONES __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define VEL_PIXEL_CLONES
#endif

namespace {

// Doubles a 24-bit piece with an engine library loaded at run time, and manages the records this
// needs. ResSynInit only tries whether the engine can be bound and hands out the job's replication
// record; ResSynInitRE makes the binding that lasts, DoResSynRE uses it and ResSynDeInitRE
// releases it. Under CSOSWinNT the engine is called directly, under CSOSWin95 through the bridge,
// which has its own init and exit calls. DoResSynRE splits the piece into colour planes, passes
// them to the engine and interleaves the answer. The overrides are shared by the whole process.
std::atomic<DWORD> g_osCodeOverride{0};
// Null selects the built-in library name. Only the pointer is stored, so the string must outlive
// its use.
std::atomic<const WCHAR*> g_engineOverride{nullptr};
std::atomic<const WCHAR*> g_bridgeOverride{nullptr};

// The engine's working path: a constant of ours, only ever read.
constexpr char kEnginePath[] = "c:\\2XSHARP";
constexpr int kBlocksPerPlaneSet = 3;
constexpr int kMaxBlocks = 2 * kBlocksPerPlaneSet;

const WCHAR* engineLibrary() {
  const WCHAR* forced = g_engineOverride.load();
  return forced != nullptr ? forced : u"velsynth1.DLL";
}

const WCHAR* bridgeLibrary() {
  const WCHAR* forced = g_bridgeOverride.load();
  return forced != nullptr ? forced : u"velsynth2.DLL";
}

DWORD currentOSCode() {
  const DWORD forced = g_osCodeOverride.load();
  return forced != 0 ? forced : static_cast<DWORD>(CSGetOSVersion());
}

// A record in a locked memory object of the common services, zero-filled,
// whose first field names the object.
template <class Record> int32_t newRecord(Record** out) {
  *out = nullptr;
  CSMemObject* object = nullptr;
  int32_t result = CSAllocMemory(sizeof(Record), CSAlign8, &object, nullptr);
  BYTE* data = nullptr;
  if (result == 0) {
    result = CSLockMemory(object, &data);
  }
  if (result != 0) {
    if (object != nullptr) {
      CSDisposeMemory(object);
    }
    return result;
  }
  // Must come before the first field is set. It also gives the module handles the value 0, which
  // the release code takes as nothing loaded.
  std::memset(data, 0, sizeof(Record));
  auto* record = reinterpret_cast<Record*>(data);
  record->memoryObject = object;
  *out = record;
  return 0;
}

// Takes the object rather than the record, because the record lies in that memory and is gone
// afterwards. Disposal is tried even when unlocking fails, and the first error is answered.
int32_t disposeRecord(CSMemObject* object) {
  int32_t result = CSUnlockMemory(object);
  const int32_t disposed = CSDisposeMemory(object);
  return result != 0 ? result : disposed;
}

// Loads the engine library and finds its "DoResSyn"; frees it on failure.
int32_t bindEngine(DWORD* module, ResSynDoFunction* entry) {
  int32_t result = CSLoadLibrary(engineLibrary(), module);
  if (result != 0) {
    return result;
  }
  void* found = nullptr;
  result = CSGetProcAddress(*module, "DoResSyn", &found);
  if (result != 0) {
    CSFreeLibrary(*module);
    *module = 0;
    return result;
  }
  *entry = reinterpret_cast<ResSynDoFunction>(found);
  return 0;
}

// The caller's list of global blocks, freed by FreeMem3.
struct BlockList {
  HGLOBAL blocks[kMaxBlocks] = {};
  WORD count = 0;
};

// Three zero-filled global blocks (plane table, row pointers, samples) linked
// as the engine's planes; their handles go to the list. NULL on failure, with
// this call's blocks freed again.
BYTE*** allocatePlanes(BlockList& list, int rows, int columns) {
  const size_t sizes[kBlocksPerPlaneSet] = {
      kResSynPlanes * sizeof(BYTE**),
      static_cast<size_t>(kResSynPlanes) * rows * sizeof(BYTE*),
      static_cast<size_t>(kResSynPlanes) * rows * columns,
  };
  void* data[kBlocksPerPlaneSet] = {};
  // Blocks before this index come from an earlier call, such as the input planes while the output
  // planes are made, and must survive a failure here.
  const WORD first = list.count;
  for (int i = 0; i < kBlocksPerPlaneSet; ++i) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizes[i]);
    data[i] = block != nullptr ? GlobalLock(block) : nullptr;
    if (data[i] == nullptr) {
      // This block is not in the list yet, so FreeMem3 below would miss it.
      if (block != nullptr) {
        GlobalFree(block);
      }
      WORD mine = static_cast<WORD>(list.count - first);
      FreeMem3(list.blocks + first, &mine);
      list.count = first;
      return nullptr;
    }
    list.blocks[list.count++] = block;
  }
  auto** planes = static_cast<BYTE***>(data[0]);
  auto** rowTable = static_cast<BYTE**>(data[1]);
  auto* samples = static_cast<BYTE*>(data[2]);
  for (int p = 0; p < kResSynPlanes; ++p) {
    planes[p] = rowTable + static_cast<size_t>(p) * rows;
    for (int y = 0; y < rows; ++y) {
      // Samples lie plane after plane and row after row without padding: with 20 rows of 30
      // columns, row 2 of plane 1 starts at (20 + 2) * 30 = 660.
      planes[p][y] = samples + (static_cast<size_t>(p) * rows + y) * columns;
    }
  }
  return planes;
}

// Source row 0 (the top) is the last row in memory; bytes blue, green, red.
VEL_PIXEL_CLONES void splitPlanes(const BYTE* bits, BYTE*** planes, int rows, int columns) {
  // Rows are taken as exactly 3 bytes a pixel, with no padding to a multiple of four, so the
  // caller has to pass them packed.
  const size_t rowBytes = static_cast<size_t>(3) * columns;
  for (int y = 0; y < rows; ++y) {
    const BYTE* from = bits + static_cast<size_t>(rows - 1 - y) * rowBytes;
    BYTE* red = planes[0][y];
    BYTE* green = planes[1][y];
    BYTE* blue = planes[2][y];
    for (int x = 0; x < columns; ++x) {
      blue[x] = from[3 * x];
      green[x] = from[3 * x + 1];
      red[x] = from[3 * x + 2];
    }
  }
}

// Output row 0 goes to the last row of the block, pixels blue, green, red.
VEL_PIXEL_CLONES void interleavePlanes(BYTE*** planes, BYTE* block, int rows, int columns) {
  // The block must hold rows * columns * 3 bytes, packed like the input.
  const size_t rowBytes = static_cast<size_t>(3) * columns;
  for (int y = 0; y < rows; ++y) {
    BYTE* to = block + static_cast<size_t>(rows - 1 - y) * rowBytes;
    const BYTE* red = planes[0][y];
    const BYTE* green = planes[1][y];
    const BYTE* blue = planes[2][y];
    for (int x = 0; x < columns; ++x) {
      to[3 * x] = blue[x];
      to[3 * x + 1] = green[x];
      to[3 * x + 2] = red[x];
    }
  }
}

// The image only borrows the plane table and is of no use once FreeMem3 has released the blocks.
ResSynImage describe(int rows, int columns, BYTE*** planes) {
  ResSynImage image{};
  image.rows = static_cast<WORD>(rows);
  image.columns = static_cast<WORD>(columns);
  image.tagC = kResSynTagC;
  image.tagU = kResSynTagU;
  image.planes = planes;
  return image;
}

} // namespace

namespace vel::ressyn {
void setOSCodeForTesting(DWORD osCode) { g_osCodeOverride.store(osCode); }
void setEngineLibrariesForTesting(const WCHAR* velsynth1, const WCHAR* velsynth2) {
  g_engineOverride.store(velsynth1);
  g_bridgeOverride.store(velsynth2);
}
} // namespace vel::ressyn

// Answers 1 with a record, or 0 with the cause of the failure dropped. An OS code that is neither
// of the two is not tried out and still yields a record, while ResSynInitRE refuses such a code.
int32_t ResSynInit(ReplicationInfo** out, int32_t osCode) {
  if (out == nullptr) {
    return 0;
  }
  *out = nullptr;
  ReplicationInfo* info = nullptr;
  if (newRecord(&info) != 0) {
    return 0;
  }
  info->columnRun = 1;
  bool usable = true;
  if (osCode == CSOSWin95) {
    DWORD module = 0, first = 0, second = 0;
    void* found = nullptr;
    usable = ResSynThunkInit(&module, &first, &second) == 0;
    if (usable) {
      usable = CSGetProcAddress(module, "DoResSyn", &found) == 0;
      // The release stands left of the && so that it runs even when DoResSyn was not found.
      usable = ResSynThunkDeInit(module, first) == 0 && usable;
    }
  } else if (osCode == CSOSWinNT) {
    DWORD module = 0;
    ResSynDoFunction entry = nullptr;
    usable = bindEngine(&module, &entry) == 0;
    if (usable) {
      // The load was only a trial; ResSynInitRE loads the library again for the real work.
      CSFreeLibrary(module);
    }
  }
  if (!usable) {
    // The caller keeps no record of a job without synthesis, so none stays.
    ResSynDeInit(info);
    return 0;
  }
  *out = info;
  return 1;
}

int32_t ResSynDeInit(ReplicationInfo* info) {
  return info == nullptr ? 0 : disposeRecord(info->memoryObject);
}

int32_t ResSynThunkInit(DWORD* module, DWORD* firstValue, DWORD* secondValue) {
  if (module == nullptr || firstValue == nullptr || secondValue == nullptr) {
    return kResSynErrArgument;
  }
  int32_t result = CSLoadLibrary(bridgeLibrary(), module);
  if (result != 0) {
    return result;
  }
  void* found = nullptr;
  result = CSGetProcAddress(*module, "InitResSyn", &found);
  // The entry is called only if it was found, and whatever nonzero value it answers becomes
  // kResSynErrBridge.
  if (result == 0 && reinterpret_cast<ResSynInitFunction>(found)(firstValue, secondValue) != 0) {
    result = kResSynErrBridge;
  }
  if (result != 0) {
    CSFreeLibrary(*module);
    *module = 0;
  }
  return result;
}

int32_t ResSynThunkDeInit(DWORD module, DWORD firstValue) {
  if (module == 0) {
    return 0;
  }
  void* found = nullptr;
  int32_t result = CSGetProcAddress(module, "ExitResSyn", &found);
  if (result != 0) {
    return result;
  }
  // The library is unloaded only after its exit entry has answered 0; otherwise it stays loaded
  // and the caller gets the error.
  if (reinterpret_cast<ResSynExitFunction>(found)(firstValue) != 0) {
    return kResSynErrBridge;
  }
  return CSFreeLibrary(module);
}

int32_t ResSynInitRE(ResSynEngine** out) {
  if (out == nullptr) {
    return kResSynErrArgument;
  }
  *out = nullptr;
  const DWORD osCode = currentOSCode();
  if (osCode != CSOSWin95 && osCode != CSOSWinNT) {
    return kResSynErrNoEngine;
  }
  ResSynEngine* engine = nullptr;
  int32_t result = newRecord(&engine);
  if (result != 0) {
    return result;
  }
  // Kept in the record so that synthesis and release follow the path of this binding even if the
  // override changes later.
  engine->osCode = osCode;
  if (osCode == CSOSWin95) {
    // engineOrFirstValue has two roles: here it is the bridge's first value, which the exit call
    // needs back, and in the other branch the engine's module handle.
    result = ResSynThunkInit(&engine->bridgeModule, &engine->engineOrFirstValue, &engine->secondValue);
    void* found = nullptr;
    if (result == 0) {
      result = CSGetProcAddress(engine->bridgeModule, "DoResSyn", &found);
      if (result != 0) {
        // The bridge has been initialised by now, so it needs its exit call and not just an
        // unload.
        ResSynThunkDeInit(engine->bridgeModule, engine->engineOrFirstValue);
      }
    }
    engine->doResSyn = reinterpret_cast<ResSynDoFunction>(found);
  } else {
    result = bindEngine(&engine->engineOrFirstValue, &engine->doResSyn);
  }
  if (result != 0) {
    disposeRecord(engine->memoryObject);
    return result;
  }
  *out = engine;
  return 0;
}

int32_t ResSynDeInitRE(ResSynEngine* engine) {
  if (engine == nullptr) {
    return 0;
  }
  int32_t result = 0;
  if (engine->osCode == CSOSWin95) {
    result = ResSynThunkDeInit(engine->bridgeModule, engine->engineOrFirstValue);
  } else if (engine->osCode == CSOSWinNT && engine->engineOrFirstValue != 0) {
    result = CSFreeLibrary(engine->engineOrFirstValue);
  }
  // The record goes last because the module handles are read from it.
  const int32_t disposed = disposeRecord(engine->memoryObject);
  return result != 0 ? result : disposed;
}

int32_t DoResSynRE(ResSynEngine* engine, const RECT* in, const BYTE* bits, RECT* out, BYTE** destination) {
  if (engine == nullptr || in == nullptr || bits == nullptr || out == nullptr || destination == nullptr ||
      *destination == nullptr) {
    return kResSynErrArgument;
  }
  // Both engines are called: a bound bridge that answered nothing would
  // leave black planes behind a success.
  if (engine->doResSyn == nullptr || (engine->osCode != CSOSWin95 && engine->osCode != CSOSWinNT)) {
    return kResSynErrNoEngine;
  }
  // Taken in 64 bits, since right minus left of an extreme rectangle does not fit in 32.
  const int64_t columns = static_cast<int64_t>(in->right) - in->left;
  const int64_t rows = static_cast<int64_t>(in->bottom) - in->top;
  if (columns < kResSynMinSide || rows < kResSynMinSide || columns > kResSynMaxSide || rows > kResSynMaxSide) {
    return kResSynErrArgument;
  }
  const int inColumns = static_cast<int>(columns), inRows = static_cast<int>(rows);
  // This is twice the side after taking off 4 pixels, as many as AddPixelBorder adds: 10 pixels
  // bordered to 14 give 2 * 14 - 8 = 20.
  const int outColumns = 2 * inColumns - 8, outRows = 2 * inRows - 8;
  // The right and bottom edges of the out rectangle are these sums and must fit in 32 bits.
  if (static_cast<int64_t>(in->left) + outColumns > INT32_MAX || static_cast<int64_t>(in->top) + outRows > INT32_MAX) {
    return kResSynErrArgument;
  }

  BlockList list;
  BYTE*** inPlanes = allocatePlanes(list, inRows, inColumns);
  BYTE*** outPlanes = inPlanes != nullptr ? allocatePlanes(list, outRows, outColumns) : nullptr;
  // One check covers both allocations, since the second is not tried after the first fails.
  // FreeMem3 then releases the input set if it was made.
  if (outPlanes == nullptr) {
    FreeMem3(list.blocks, &list.count);
    return kResSynErrNoMemory;
  }

  splitPlanes(bits, inPlanes, inRows, inColumns);
  const ResSynImage input = describe(inRows, inColumns, inPlanes);
  ResSynImage output = describe(outRows, outColumns, outPlanes);
  const int32_t result = engine->doResSyn(&input, &output, kEnginePath);
  // After an engine error the out rectangle and the destination are left as they were. On success
  // the top left corner is kept and only the size changes.
  if (result == 0) {
    interleavePlanes(outPlanes, *destination, outRows, outColumns);
    out->left = in->left;
    out->top = in->top;
    out->right = in->left + outColumns;
    out->bottom = in->top + outRows;
  }
  // Has to wait until interleavePlanes has read the output planes, which live in these blocks.
  FreeMem3(list.blocks, &list.count);
  return result;
}

void FreeMem3(HGLOBAL* blocks, WORD* count) {
  if (blocks == nullptr || count == nullptr) {
    return;
  }
  // Frees the newest block first and brings the caller's count down to 0, so a second call with
  // the same list does nothing. Each listed block is expected to hold one lock, as allocatePlanes
  // leaves it.
  while (*count > 0) {
    HGLOBAL block = blocks[--*count];
    GlobalUnlock(block);
    GlobalFree(block);
    blocks[*count] = nullptr;
  }
}
