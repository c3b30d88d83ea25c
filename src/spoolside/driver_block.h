// The spooler side's per-job block behind the device context: band state,
// the current page, velraster's bound entry points with the host callback
// table, and the page spool file's running offsets.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"
#include "platform/private_folder.h"
#include "raster/host_callbacks.h"

#include <memory>

struct RLPageContext;
struct PSObject;

namespace vel::spool {

class GOCACHE;
class DIBCACHE;

// What the host keeps of the page being recorded or played back: the spool
// file's running offset, the offsets of the two lists' last index blocks,
// the page's two playback contexts while they are open, and the job's
// private folder that holds the page spool file (removed with the block).
struct PageSpool {
  std::unique_ptr<vel::platform::PrivateFolder> folder;
  DWORD runningOffset = 0;
  DWORD lastColourOffset = 0;
  DWORD lastBlackOffset = 0;
  RLPageContext* colourPlayback = nullptr;
  RLPageContext* blackPlayback = nullptr;
};

// velraster's entry points, in binding order.
inline constexpr const char* kRasterEntryNames[11] = {
    "RBOpenPage", "RBColorInfo", "RBClosePage", "RBStretchDIBits", "RBOutput", "RBNTTextOut",
    "RBRealizeObject", "RLOpenPage", "RLRenderRPL", "RLClosePage", "RLCompact"};

struct DriverBlock {
  BYTE bandState = 0;
  void* currentPage = nullptr;
  DWORD scanPass = 0;
  DWORD blackImagingMode = 0;
  DWORD colourImagingMode = 0;
  DWORD fullColour = 0;
  DWORD paletteCollection = 0;
  WORD sortedIndex[256] = {};
  WORD highestLowerIndex = 0;
  WORD colourPairs = 0;
  DWORD recentColours[3] = {};
  BYTE colourTable8[1024] = {};
  DWORD tableBlackOrWhite = 0, tableGrey = 0, tableColour = 0;
  DWORD realizing = 0;
  RBPACallbackTable callbacks{};
  DWORD rasterModule = 0;
  void* entries[11] = {};
  GOCACHE* objectCache = nullptr;
  DIBCACHE* bitmapCache = nullptr;
  PSObject* presetScan = nullptr;
  PageSpool spool;
  // The page made at the end of a record pass, current once the finished
  // page has gone to the document.
  void* nextPage = nullptr;
};

inline DriverBlock* driverOf(DeviceContext* dc) {
  return dc ? static_cast<DriverBlock*>(dc->DriverBlock) : nullptr;
}

// Positions of velraster's entry points in DriverBlock::entries.
enum RasterEntry : int {
  kEntryRBOpenPage, kEntryRBColorInfo, kEntryRBClosePage, kEntryRBStretchDIBits, kEntryRBOutput,
  kEntryRBNTTextOut, kEntryRBRealizeObject, kEntryRLOpenPage, kEntryRLRenderRPL, kEntryRLClosePage,
  kEntryRLCompact,
};
// The bound entry point as its function type (null when the job has none).
template <typename Fn> Fn rasterEntry(DeviceContext* dc, RasterEntry e) {
  DriverBlock* d = driverOf(dc);
  return d ? reinterpret_cast<Fn>(d->entries[e]) : nullptr;
}

// The page pool: the context's unbudgeted page memory (recording handles,
// playback contexts, renderer objects, scaled points).
inline CSMemCollection* pagePool(DeviceContext* dc) { return dc ? dc->Pool4 : nullptr; }

// Binds velraster ("velraster.DLL") and fills the callback table. The load
// error, or -2802 when one of the page entry points (open, close, render,
// compact) is missing, which would leave the job unable to record or print.
LONG LoadAndSetupRBPA(DeviceContext* dc);
// The prefix of the jobs' private spool folders in the temporary folder.
inline constexpr const char* kSpoolFolderPrefix = "qmjob";
// Creates the page spool file afresh for the record pass of a page, in the
// job's private folder (made on the job's first page, after the folders of
// killed jobs were swept away): 0, or -1604 when it cannot be created.
// Nothing for jobs without one.
LONG OpenPageSpoolFile(DeviceContext* dc);
// Closes and deletes the page spool file.
void ClosePageSpoolFile(DeviceContext* dc);
// Closes the page spool file and removes the job's folder with it (job end;
// freeing the DriverBlock does the same).
void CloseJobSpoolFolder(DeviceContext* dc);

// The eight host callbacks (host = the job's device context).
RBPAHandle RBPAGlobalAlloc(void* host, void* owner, WORD flags, DWORD bytes);
void* RBPAGlobalLock(void* host, RBPAHandle handle);
DWORD RBPAGlobalFree(void* host, RBPAHandle handle, void* owner);
RBPAHandle RBPAGlobalReAlloc(void* host, void* owner, RBPAHandle handle, DWORD bytes, WORD flags);
BOOL RBPAGlobalUnLock(void* host, RBPAHandle handle);
WORD RBPAWriteSpool(ULONG_PTR selector, void* host, const BYTE* bytes, WORD count, DWORD* offsetOut);
void RBPAYieldCallback(void* host);
DWORD RBPARLCompactAll(void* host, void* owner, DWORD bytes);

} // namespace vel::spool
