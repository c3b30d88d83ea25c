// The profiling kit: CSWatch, a stopwatch over an exchangeable timer;
// CSQMAWatch, the process-wide watch with averaged timings for 50 numbered
// events; CSProfLog, which appends profiling lines to the log file.
//
// Profiling is switched on by the word 1 under "CSQMATest" in section
// "Common" of the status program's settings (object id 10, so the key reads
// aCSQMATest = 0100 in velpanel.INI). While it is off the accessors hand out
// nothing. The log "c:\csproflg.txt" lives in the state folder; it is only
// appended to when it already exists (the kit never creates it) and never
// through a symbolic link. Nothing here is thread-safe.
#pragma once

#include "platform/win_types.h"

// 0 high-resolution timer, 2 null timer; 1 and every other value give a
// watch without timer.
enum CSWatchMode : int32_t {
  CSWatchHighResolution = 0,
  CSWatchNoTimer = 1,
  CSWatchNullTimer = 2,
};

class CSTimer {
public:
  virtual ~CSTimer();
  virtual void Release() = 0;
  // Counter ticks (low 32 bits) and ticks per second.
  virtual DWORD Counter() = 0;
  virtual DWORD Frequency() = 0;
};

class CSWatch {
public:
  enum State : int32_t { Reset_ = 0, Running = 1, Stopped = 2, NoTimer = 3 };

  explicit CSWatch(CSWatchMode mode);
  ~CSWatch();
  CSWatch(const CSWatch&) = delete;
  CSWatch& operator=(const CSWatch&) = delete;

  void Reset();
  void Start();
  void Stop();
  // Counter ticks of the finished runs, plus the current one while running.
  DWORD Elapsed();
  // Ticks per second; 0 without timer.
  DWORD ResolutionFreq();
  int32_t WatchMode() const { return 0; }
  // 0 for mode 0, else -5; changes nothing.
  int32_t WatchModeSet(CSWatchMode mode);
  int32_t GetState() const { return m_state; }

protected:
  DWORD Counter();

private:
  DWORD m_start = 0;
  DWORD m_stop = 0;
  DWORD m_total = 0;
  int32_t m_state = Reset_;
  CSTimer* m_timer = nullptr;
};

class CSQMAWatch : public CSWatch {
public:
  static constexpr int kEvents = 50;

  CSQMAWatch();

  // Event numbers outside 0-49 are ignored (the getters answer 0).
  void AverageReset(int32_t event);
  void AverageEventStart(int32_t event);
  void AverageEventStop(int32_t event);
  DWORD GetAvgN(int32_t event);
  DWORD GetAvgShortest(int32_t event);
  DWORD GetAvgLongest(int32_t event);
  DWORD GetAvgTotalTime(int32_t event);

private:
  DWORD NowMs();

  DWORD m_count[kEvents] = {};
  DWORD m_startMs[kEvents] = {};
  DWORD m_totalMs[kEvents] = {};
  DWORD m_shortestMs[kEvents];
  DWORD m_longestMs[kEvents] = {};
};

class CSProfLog {
public:
  // Longest line written, with CR LF; the caller's text is cut to fit.
  static constexpr int kLineChars = 1024;

  int32_t OpenLog(const char* name, int32_t flag);
  int32_t CloseLog();
  // "QM<a>E<b>S<c>, <d>, <text>" and CR LF. 0 when written, -1 when the log
  // does not exist or cannot be written.
  int32_t WriteEvent(int32_t a, int32_t b, int32_t c, DWORD d, const char* text);
  // "QMAVG<a>E<b>S<c>, <shortest>, <longest>, <total>, <count>,  (shortest
  // longest total NEvents), <text>" and CR LF.
  int32_t WriteAvgEvent(int32_t a, int32_t b, int32_t c, const char* text, DWORD count, DWORD total,
                        DWORD shortest, DWORD longest);

private:
  int32_t Append(const char* line, int32_t length);
};

VEL_EXPORT BOOL CSQMAPerfEnabled();
// The process's watch and log when profiling is enabled, else NULL.
VEL_EXPORT CSQMAWatch* CSQMAGetWatch();
VEL_EXPORT CSProfLog* CSQMAGetLog();
