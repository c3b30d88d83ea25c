// velraster's binding and the host services it draws on: memory blocks
// from the job's record and render-list pools, the page spool file and
// compaction of the playback pages under memory pressure.
#include "driver_block.h"

#include "base/mem_block.h"
#include "base/os_services.h"
#include "platform/files.h"
#include "printer_settings/internal_error.h"
#include "raster/render_api.h"

#include <cstring>
#include <string>

namespace vel::spool {

namespace {

// Index in the driver block's entries of the call that RBPARLCompactAll casts and makes.
// LoadAndSetupRBPA refuses a velraster that lacks it.
constexpr int kRLCompactEntry = 10;
constexpr LONG kErrSpoolFile = -1604;
constexpr LONG kErrSpoolWrite = -10;
// The page spool file's name in the job's folder.
constexpr const char* kSpoolFileName = "qm.TMP";

DeviceContext* dcOf(void* host) { return static_cast<DeviceContext*>(host); }

// The record pool (recording side) and the render-list pool (playback).
CSMemCollection* recordPool(DeviceContext* dc) { return dc->Pool1; }
CSMemCollection* renderListPool(DeviceContext* dc) { return dc->Pool2; }

// Both fields must be zero. OpenPageSpoolFile and RBPAWriteSpool ask this and report success
// without touching a file when it is false.
bool hasSpoolFile(const DeviceContext* dc) { return dc->SpoolerPath == 0 && dc->PrivateCollate == 0; }

// Undoes the widening cast with which OpenPageSpoolFile stores the HFILE in a HANDLE field.
HFILE spoolHandle(const DeviceContext* dc) {
  return static_cast<HFILE>(reinterpret_cast<intptr_t>(dc->SpoolFile));
}

} // namespace

// Needs the driver block to exist already. A missing required entry gives -2802 but leaves the
// module loaded and recorded, so that Disable frees it at teardown.
LONG LoadAndSetupRBPA(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  if (!d) {
    return -1;
  }
  d->callbacks = RBPACallbackTable{RBPAGlobalAlloc, RBPAGlobalLock,    RBPAGlobalFree,    RBPAGlobalReAlloc,
                                   RBPAGlobalUnLock, RBPAWriteSpool, RBPAYieldCallback, RBPARLCompactAll};
  const int32_t r = CSLoadLibrary(u"velraster.DLL", &d->rasterModule);
  if (r < 0) {
    // Zero keeps Disable from freeing a module that was never loaded.
    d->rasterModule = 0;
    return r;
  }
  for (int i = 0; i < 11; ++i) {
    // Starts null on each turn, so a name that is not found cannot inherit the address found
    // before it.
    void* fn = nullptr;
    CSGetProcAddress(d->rasterModule, kRasterEntryNames[i], &fn);
    d->entries[i] = fn;
  }
  // The page entry points: without them no page could be recorded or
  // printed, so such a velraster is refused at once.
  for (int i : {0, 2, 7, 8, 9, 10}) {
    if (!d->entries[i]) {
      return -2802;
    }
  }
  return r;
}

// Starts a new, empty spool file for a page. A result of 0 does not prove that a file is open: it
// is also the answer when there is no driver block or the job uses no spool file.
LONG OpenPageSpoolFile(DeviceContext* dc) {
  DriverBlock* d = driverOf(dc);
  if (!d || !hasSpoolFile(dc)) {
    return 0;
  }
  // Offsets count from the start of the file, so they must restart with each new one.
  d->spool.runningOffset = 0;
  d->spool.lastBlackOffset = d->spool.lastColourOffset = 0;
  if (dc->SpoolFile) {
    _lclose(spoolHandle(dc));
    dc->SpoolFile = nullptr;
  }
  // The file lives in a private folder of the job (never the current
  // folder): made once a job, after what killed jobs left was swept away.
  if (!d->spool.folder) {
    vel::platform::sweepAbandonedFolders(kSpoolFolderPrefix);
    d->spool.folder = vel::platform::PrivateFolder::create(kSpoolFolderPrefix, nullptr);
  }
  HFILE h = HFILE_ERROR;
  if (d->spool.folder) {
    const std::string name = (d->spool.folder->path() / kSpoolFileName).string();
    // Strictly less, because the terminating null needs a byte too. A longer name leaves h at
    // HFILE_ERROR and takes the same failure path as a file that cannot be made.
    if (name.size() < sizeof dc->SpoolFileName) {
      std::memcpy(dc->SpoolFileName, name.c_str(), name.size() + 1);
      h = d->spool.folder->createFile(kSpoolFileName);
    }
  }
  if (h == HFILE_ERROR) {
    dc->SpoolFile = nullptr;
    // An empty name tells ClosePageSpoolFile that there is nothing to delete.
    dc->SpoolFileName[0] = 0;
    TvnLogInternalError(kErrSpoolFile, u"r:\\platf\\src\\ddipers\\nextband", 1200);
    return kErrSpoolFile;
  }
  dc->SpoolFile = reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
  return 0;
}

// Handle and name are tested apart, so the file is deleted even when its handle is already gone.
// The name stays set afterwards.
void ClosePageSpoolFile(DeviceContext* dc) {
  if (dc->SpoolFile) {
    _lclose(spoolHandle(dc));
    dc->SpoolFile = nullptr;
  }
  if (dc->SpoolFileName[0]) {
    OFSTRUCT of{};
    OpenFile(dc->SpoolFileName, &of, OF_DELETE);
  }
}

// The file is closed and deleted first, since the folder object is let go right after it.
void CloseJobSpoolFolder(DeviceContext* dc) {
  ClosePageSpoolFile(dc);
  dc->SpoolFileName[0] = 0;
  if (DriverBlock* d = driverOf(dc)) {
    d->spool.folder.reset();
  }
}

// A non-null owner selects the render-list pool, null the record pool. Only the playback side
// compacts and retries; both then fall back to a block outside the pools. Returns 0 for a request
// of 0 bytes or when the fallback fails too.
RBPAHandle RBPAGlobalAlloc(void* host, void* owner, WORD, DWORD bytes) {
  DeviceContext* dc = dcOf(host);
  CSMemCollection* pool = owner ? renderListPool(dc) : recordPool(dc);
  CSMemBlock* block = nullptr;
  if (pool && bytes > 0) {
    if (pool->NewBlockA(bytes, 0, &block, __FILE__, __LINE__) != 0) {
      block = nullptr;
      if (owner) {
        const DWORD free = pool->GetAmountFree();
        // Asks only for the shortfall: 800 bytes wanted with 500 free asks for 300. The test keeps
        // the unsigned subtraction from wrapping when enough is free in total.
        RBPARLCompactAll(host, owner, bytes > free ? bytes - free : 0);
        if (dc->JobError >= 0 && pool->NewBlockA(bytes, 0, &block, __FILE__, __LINE__) != 0) {
          block = nullptr;
        }
      }
    }
  }
  if (!block && bytes > 0) {
    block = new CSMemBlock(bytes, 0);
    // The constructor returns no code, so the size shows whether the memory was obtained.
    if (!block || block->GetSize() < bytes) {
      delete block;
      return 0;
    }
  }
  if (!block) {
    return 0;
  }
  block->Set(0);
  return reinterpret_cast<RBPAHandle>(block);
}

void* RBPAGlobalLock(void*, RBPAHandle handle) {
  return handle ? reinterpret_cast<CSMemBlock*>(handle)->Lock() : nullptr;
}

// The block's own collection decides how it is released, so callers need not know whether the
// allocation came from a pool or from the fallback.
DWORD RBPAGlobalFree(void*, RBPAHandle handle, void*) {
  if (handle) {
    CSMemBlock* block = reinterpret_cast<CSMemBlock*>(handle);
    if (CSMemCollection* pool = block->GetCollectionPtr()) {
      pool->DeleteBlock(block);
    } else {
      delete block;
    }
  }
  return 0;
}

// The handle is the address of the CSMemBlock, so it stays the same on success. On 0 the old
// handle still has to be freed by its holder.
RBPAHandle RBPAGlobalReAlloc(void*, void*, RBPAHandle handle, DWORD bytes, WORD) {
  if (!handle) {
    return 0;
  }
  return reinterpret_cast<CSMemBlock*>(handle)->ReAllocate(bytes, 0) == 0 ? handle : 0;
}

BOOL RBPAGlobalUnLock(void*, RBPAHandle handle) {
  return handle ? reinterpret_cast<CSMemBlock*>(handle)->Unlock() : FALSE;
}

// Appends bytes to the page spool file and reports where they begin. Returns 1 for success and 0
// for a failed job.
WORD RBPAWriteSpool(ULONG_PTR selector, void* host, const BYTE* bytes, WORD count, DWORD* offsetOut) {
  DeviceContext* dc = dcOf(host);
  DriverBlock* d = driverOf(dc);
  if (dc->JobError < 0 || !d) {
    return 0;
  }
  if (!hasSpoolFile(dc)) {
    return 1;
  }
  // An empty write skips _lwrite and counts as done, which lets a caller ask for the running
  // offset.
  const UINT done = count ? _lwrite(spoolHandle(dc), reinterpret_cast<LPCSTR>(bytes), count) : 0;
  if (done == count) {
    if (offsetOut) {
      *offsetOut = d->spool.runningOffset;
    }
    if (selector == kRBPASelectorBlack) {
      d->spool.lastBlackOffset = d->spool.runningOffset;
    } else if (selector == kRBPASelectorColour) {
      d->spool.lastColourOffset = d->spool.runningOffset;
    }
    // Advanced last, so the offsets above name the start of this write: writes of 100 and 50 bytes
    // report 0 and 100 and leave 150 here.
    d->spool.runningOffset += count;
    return 1;
  }
  ClosePageSpoolFile(dc);
  // The negative job error makes each later call return 0 before it reaches the closed handle.
  dc->JobError = kErrSpoolWrite;
  return 0;
}

void RBPAYieldCallback(void*) {}

// Returns the bytes gained in the render-list pool, measured by its free amount and not by what
// the compaction call answers.
DWORD RBPARLCompactAll(void* host, void*, DWORD bytes) {
  DeviceContext* dc = dcOf(host);
  DriverBlock* d = driverOf(dc);
  CSMemCollection* pool = renderListPool(dc);
  if (!d || !pool) {
    return 0;
  }
  auto compact = reinterpret_cast<DWORD (*)(RLPageContext*, DWORD)>(d->entries[kRLCompactEntry]);
  DWORD freed = 0;
  for (RLPageContext* page : {d->spool.colourPlayback, d->spool.blackPlayback}) {
    // Tested again for each page, so a job error raised while the colour page is compacted leaves
    // the black page alone.
    if (page && compact && dc->JobError >= 0) {
      const DWORD before = pool->GetAmountFree();
      compact(page, bytes);
      const DWORD after = pool->GetAmountFree();
      // A pool with less free than before counts as 0, since the unsigned difference would wrap.
      freed += after > before ? after - before : 0;
    }
  }
  return freed;
}

} // namespace vel::spool
