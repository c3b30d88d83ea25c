// The spooler side's per-job state behind the device context: the writes of
// the call being assembled, the read position of its handlers, the surface
// bits still expected, and the job's realized brushes. Touched only by the
// entry points of its own job, under the "WritePrinter" mutex.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"
#include "spoolside/drawing_target.h"

#include <cstddef>
#include <memory>

class CSMutex;
class List;

namespace vel::spool {

// Job flags.
inline constexpr DWORD kJobStarted = 1;
inline constexpr DWORD kJobDocumentEnded = 2;
inline constexpr DWORD kJobAborted = 4;
inline constexpr DWORD kJobPageOpen = 8;

// The writes one call may take. A call that needs more fails cleanly.
inline constexpr size_t kMaxStoredWrites = 500;

// IncBufPtr results.
inline constexpr LONG kReadInside = 0;
inline constexpr LONG kReadEndOfCall = 2;
inline constexpr LONG kReadStraddles = -3;

// Job error codes of the reassembly (reported with TvnHandleError).
inline constexpr LONG kErrNoMemory = -3;
inline constexpr LONG kErrBadStream = -16;

struct StoredWrite {
  BYTE* data = nullptr;
  DWORD length = 0;
  DWORD capacity = 0; // bytes allocated for a job copy (bits blocks grow)
  bool owned = false; // a job copy (LocalAlloc), else the spooler's buffer
};

// The core reads the spooler's printer handle as the first field (UMJobStateHead).
struct UMJobState {
  UMJobState();
  ~UMJobState();
  HANDLE printer = nullptr;
  DWORD jobId = 0;
  DWORD flags = 0;
  StoredWrite stored[kMaxStoredWrites];
  WORD storedCount = 0;
  WORD readCursor = 0;
  const BYTE* readPointer = nullptr;
  DWORD chunkCountdown = 0;
  DWORD deferredLast = 0;
  DWORD expectedBits = 0; // byte count announced by the pending surface header
  List* brushes = nullptr;
  void* installedFonts = nullptr;
  DWORD bidiSaved = 0;
  WORD savedBidi = 0;
  WORD pooled = 0;
  // velcore as the job loaded it (freed after the device context is gone).
  DWORD coreModule = 0;
  // The page data of a job that has no page object to keep it in.
  PUBLICPAGEDATA pageData{};
  // The first error of the job: once set, every further write fails, so a
  // stream that went wrong can never be half carried out.
  LONG jobError = 0;
  // The "WritePrinter" mutex, opened once for the job.
  std::unique_ptr<CSMutex> mutex;
  // A drawing target that takes the drawing calls in place of marking (tests);
  // nullptr: the calls mark the job's pages.
  DrawingTarget* target = nullptr;
  // Handlers replaced for tests and the fuzz target (indexed by the
  // dispatch table's order; nullptr: the built-in one).
  const struct HandlerOverrides* overrides = nullptr;
};

using Handler = BOOL (*)(DeviceContext* dc);

// Replacements for the handlers that reach the core (job, page and band
// blocks), for tests and the fuzz target. A null entry keeps the built-in.
struct HandlerOverrides {
  Handler startDoc = nullptr;
  Handler startPage = nullptr;
  Handler banding = nullptr; // StartBanding and NextBand
  Handler fontQuery = nullptr;
  Handler textOut = nullptr;
  // In place of TvnHandleError (the fuzz target's jobs report nothing).
  void (*report)(LONG code, const WCHAR* port) = nullptr;
};

inline UMJobState* jobOf(DeviceContext* dc) {
  return dc ? static_cast<UMJobState*>(dc->JobState) : nullptr;
}

// The drawing target that replaces the job's own drawing (tests), or null.
inline DrawingTarget* testTargetOf(DeviceContext* dc) {
  UMJobState* job = jobOf(dc);
  return job ? job->target : nullptr;
}

// Advances the read pointer by n bytes within the stored writes (see the
// result constants).
LONG IncBufPtr(DeviceContext* dc, DWORD n);
// Bytes left in the stored write the read pointer lies in.
DWORD bytesLeftInWrite(const UMJobState* job);
// Copies n bytes at the read pointer into out without advancing; false when
// the current stored write does not hold them.
bool peekBlock(const UMJobState* job, void* out, DWORD n);
// The read pointer when n bytes follow it inside the current write, else null.
const BYTE* readPtr(const UMJobState* job, DWORD n);

// Reports a job error once and keeps the first one.
void jobFailure(DeviceContext* dc, LONG code);
// Reports an error of the job to the user (TvnHandleError with the port
// name), as the job's reporter does it.
void reportJobError(DeviceContext* dc, LONG code);

} // namespace vel::spool
