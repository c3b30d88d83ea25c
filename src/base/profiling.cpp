// The profiling kit.
#include "base/profiling.h"

#include "base/cs_strings.h"
#include "base/settings_store.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/strings.h"

#include <new>

namespace {

// Measures time with a stopwatch, keeps statistics per event on top of it and appends formatted
// lines to a log file. CSWatch owns the timer picked at construction and moves between NoTimer,
// Reset_, Running and Stopped. CSQMAWatch does not use those states for its events: it reads the
// counter directly and works in milliseconds. CSProfLog formats a line on the stack, then opens
// and closes the file for each append. The shared watch and log are handed out only while a word
// in the settings store is 1.
class HighResolutionTimer final : public CSTimer {
public:
  void Release() override {}
  DWORD Counter() override {
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    return count.u.LowPart;
  }
  DWORD Frequency() override {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return frequency.u.LowPart;
  }
};

// The constant counter makes each span 0, while the frequency of 1 can still be divided by.
class NullTimer final : public CSTimer {
public:
  void Release() override {}
  DWORD Counter() override { return 0; }
  DWORD Frequency() override { return 1; }
};

constexpr WCHAR kLogFile[] = u"c:\\csproflg.txt";

} // namespace

CSTimer::~CSTimer() = default;

// --- CSWatch ----------------------------------------------------------------------

CSWatch::CSWatch(CSWatchMode mode) {
  if (mode == CSWatchHighResolution) {
    m_timer = new (std::nothrow) HighResolutionTimer;
  } else if (mode == CSWatchNullTimer) {
    m_timer = new (std::nothrow) NullTimer;
  }
  // A mode without a timer and a failed allocation both end in NoTimer, where Start, Stop and
  // Reset do nothing.
  m_state = m_timer != nullptr ? Reset_ : NoTimer;
}

CSWatch::~CSWatch() {
  if (m_timer != nullptr) {
    m_timer->Release();
    delete m_timer;
    m_timer = nullptr;
  }
}

DWORD CSWatch::Counter() {
  return m_timer != nullptr ? m_timer->Counter() : 0;
}

void CSWatch::Reset() {
  if (m_timer == nullptr) {
    return;
  }
  m_state = Reset_;
  m_start = m_stop = m_total = 0;
}

void CSWatch::Start() {
  // Starting a running watch is ignored, so the first start time stands.
  if (m_timer == nullptr || m_state == Running) {
    return;
  }
  m_start = m_timer->Counter();
  m_state = Running;
}

void CSWatch::Stop() {
  // Without a timer the state is not Running, so this test also protects the use of m_timer below.
  if (m_state != Running) {
    return;
  }
  m_stop = m_timer->Counter();
  // Unsigned subtraction survives one wrap of the 32-bit counter: from 0xFFFFFFF0 to 0x10 gives
  // 0x20 ticks.
  m_total += m_stop - m_start;
  m_state = Stopped;
}

DWORD CSWatch::Elapsed() {
  if (m_state == Running) {
    // Adds the unfinished run to the earlier ones without stopping the watch.
    return m_total + m_timer->Counter() - m_start;
  }
  return m_total;
}

DWORD CSWatch::ResolutionFreq() {
  return m_timer != nullptr ? m_timer->Frequency() : 0;
}

int32_t CSWatch::WatchModeSet(CSWatchMode mode) {
  return mode == CSWatchHighResolution ? 0 : -5;
}

// --- CSQMAWatch ----------------------------------------------------------------------

CSQMAWatch::CSQMAWatch() : CSWatch(CSWatchHighResolution) {
  // The largest DWORD, so that the first shorter duration replaces it.
  for (DWORD& shortest : m_shortestMs) {
    shortest = 0xFFFFFFFFu;
  }
}

DWORD CSQMAWatch::NowMs() {
  DWORD frequency = ResolutionFreq();
  if (frequency == 0) {
    return 0;
  }
  // The product is formed as a double because it can exceed 32 bits: 5,000,000 ticks times 1000 at
  // 1,000,000 per second gives 5000 ms. The step through uint64_t keeps the conversion from double
  // in range before the value is cut to a DWORD.
  return static_cast<DWORD>(static_cast<uint64_t>(static_cast<double>(Counter()) * 1000.0 / frequency));
}

void CSQMAWatch::AverageReset(int32_t event) {
  if (event < 0 || event >= kEvents) {
    return;
  }
  m_count[event] = 0;
  m_startMs[event] = 0;
  m_totalMs[event] = 0;
  m_shortestMs[event] = 0xFFFFFFFFu;
  m_longestMs[event] = 0;
}

void CSQMAWatch::AverageEventStart(int32_t event) {
  if (event >= 0 && event < kEvents) {
    m_startMs[event] = NowMs();
  }
}

void CSQMAWatch::AverageEventStop(int32_t event) {
  if (event < 0 || event >= kEvents) {
    return;
  }
  DWORD d = NowMs() - m_startMs[event];
  ++m_count[event];
  m_totalMs[event] += d;
  if (d < m_shortestMs[event]) {
    m_shortestMs[event] = d;
  }
  // Not an else branch: a first duration of 10 ms must become both the shortest and the longest.
  if (d > m_longestMs[event]) {
    m_longestMs[event] = d;
  }
}

DWORD CSQMAWatch::GetAvgN(int32_t event) {
  return event >= 0 && event < kEvents ? m_count[event] : 0;
}
// An event that was reset but not yet measured reports 0xFFFFFFFF, an index out of range 0.
DWORD CSQMAWatch::GetAvgShortest(int32_t event) {
  return event >= 0 && event < kEvents ? m_shortestMs[event] : 0;
}
DWORD CSQMAWatch::GetAvgLongest(int32_t event) {
  return event >= 0 && event < kEvents ? m_longestMs[event] : 0;
}
DWORD CSQMAWatch::GetAvgTotalTime(int32_t event) {
  return event >= 0 && event < kEvents ? m_totalMs[event] : 0;
}

// --- CSProfLog -------------------------------------------------------------------------

int32_t CSProfLog::OpenLog(const char* /*name*/, int32_t /*flag*/) {
  return 0;
}

int32_t CSProfLog::CloseLog() {
  return 0;
}

int32_t CSProfLog::Append(const char* line, int32_t length) {
  // Only an existing file; the stand-in refuses to write through a symbolic
  // link and keeps the path inside the state folder.
  HANDLE file = CreateFileW(kLogFile, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) {
    return -1;
  }
  int32_t result = -1;
  if (SetFilePointer(file, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER) {
    DWORD written = 0;
    // A partial write counts as a failure too.
    if (WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr) && written == static_cast<DWORD>(length)) {
      result = 0;
    }
  }
  CloseHandle(file);
  return result;
}

namespace {

// head + the text cut to what fits + CR LF.
int32_t FinishLine(char* line, int32_t headLength, const char* text) {
  int32_t room = CSProfLog::kLineChars - 3 - headLength; // CR, LF, terminator
  // The size passed includes the terminator, which the CR then overwrites; the space kept back
  // holds CR, LF and a new terminator.
  CSStrcpyS(line + headLength, room + 1, text == nullptr ? "" : text);
  // Measured again, because the text may have been cut.
  int32_t length = headLength + CSStrlen(line + headLength);
  line[length++] = '\r';
  line[length++] = '\n';
  line[length] = 0;
  return length;
}

} // namespace

int32_t CSProfLog::WriteEvent(int32_t a, int32_t b, int32_t c, DWORD d, const char* text) {
  char line[kLineChars];
  // The returned length is where the text begins: "QM1E-2S3, 4000000000, " gives 22.
  int32_t head = wnsprintfA(line, kLineChars - 2, "QM%ldE%ldS%ld, %lu, ", a, b, c, d);
  return Append(line, FinishLine(line, head, text));
}

int32_t CSProfLog::WriteAvgEvent(int32_t a, int32_t b, int32_t c, const char* text, DWORD count, DWORD total,
                                 DWORD shortest, DWORD longest) {
  char line[kLineChars];
  // The line puts shortest, longest and total before the count, unlike the parameter order.
  int32_t head = wnsprintfA(line, kLineChars - 2,
                            "QMAVG%ldE%ldS%ld, %lu, %lu, %lu, %lu,  (shortest longest total NEvents), ", a, b, c,
                            shortest, longest, total, count);
  return Append(line, FinishLine(line, head, text));
}

// --- The process's instances -------------------------------------------------------------

namespace {

CSQMAWatch g_watch;
CSProfLog g_log;

} // namespace

BOOL CSQMAPerfEnabled() {
  CISErr err = CISOk;
  // The store is opened on each call, so a changed setting counts from the next call on.
  CrossInstanceStore store(&err, u"Common", 10, CISTypePanel, u"");
  if (err != CISOk) {
    return FALSE;
  }
  return store.RetrieveWord(u"CSQMATest") == 1 ? TRUE : FALSE;
}

// Callers must expect null. The object is shared and static, so they must not delete it.
CSQMAWatch* CSQMAGetWatch() {
  return CSQMAPerfEnabled() ? &g_watch : nullptr;
}

CSProfLog* CSQMAGetLog() {
  return CSQMAPerfEnabled() ? &g_log : nullptr;
}
