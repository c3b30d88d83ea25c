// The debug-output sink and the debug log.
#include "platform/debug_output.h"

#include "platform/folders.h"
#include "platform/strings.h"

#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace vel::platform {
namespace {

// The lock guards the other fields. The observer is copied out under it and called after it is
// released.
struct Sink {
  std::mutex lock;
  std::deque<std::string> lines;
  int logState = -1;  // -1: not decided yet, 0 off, 1 on
  DebugOutputObserver observer;
};

Sink& sink() {
  static Sink* s = new Sink;  // never destroyed: output may come during exit
  return *s;
}

// With the sink lock held.
bool logOn(Sink& s) {
  // The environment is read at the first need and the answer kept. If setDebugLogEnabled ran
  // earlier, logState is already 0 or 1 and the variable is not consulted.
  if (s.logState < 0) {
    const char* env = std::getenv("VEL_DEBUG_LOG");
    s.logState = env != nullptr && env[0] == '1' ? 1 : 0;
  }
  return s.logState == 1;
}

void appendToLog(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  // O_APPEND and the single write of text plus newline keep the lines of several threads apart.
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link.
  int fd = ::open(debugLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;  // the log is a help, never a reason to fail the caller
  }
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void capture(std::string text) {
  Sink& s = sink();
  DebugOutputObserver observer;
  bool log = false;
  {
    // The log decision and the observer are copied under the lock and used after it. The mutex is
    // not recursive, so an observer that calls back into the sink would deadlock if it ran inside
    // this block.
    std::lock_guard<std::mutex> guard(s.lock);
    s.lines.push_back(text);
    while (s.lines.size() > kDebugSinkCapacity) {
      s.lines.pop_front();
    }
    log = logOn(s);
    observer = s.observer;
  }
  if (log) {
    appendToLog(text);
  }
  if (observer) {
    observer(text);
  }
}

} // namespace

std::vector<std::string> debugOutput() {
  Sink& s = sink();
  std::lock_guard<std::mutex> guard(s.lock);
  return {s.lines.begin(), s.lines.end()};
}

void clearDebugOutput() {
  Sink& s = sink();
  std::lock_guard<std::mutex> guard(s.lock);
  s.lines.clear();
}

void setDebugLogEnabled(bool enabled) {
  Sink& s = sink();
  std::lock_guard<std::mutex> guard(s.lock);
  s.logState = enabled ? 1 : 0;
}

bool debugLogEnabled() {
  Sink& s = sink();
  std::lock_guard<std::mutex> guard(s.lock);
  return logOn(s);
}

std::filesystem::path debugLogPath() { return stateFolder() / "debug.log"; }

// Returns the previous observer so the caller can put it back. A capture that already copied the
// old one may still call it after this returns.
DebugOutputObserver setDebugOutputObserver(DebugOutputObserver observer) {
  Sink& s = sink();
  std::lock_guard<std::mutex> guard(s.lock);
  DebugOutputObserver previous = std::move(s.observer);
  s.observer = std::move(observer);
  return previous;
}

} // namespace vel::platform

// Null is recorded as an empty line rather than dropped.
void OutputDebugStringA(LPCSTR text) {
  vel::platform::capture(text != nullptr ? std::string(text) : std::string());
}

void OutputDebugStringW(LPCWSTR text) {
  vel::platform::capture(
      vel::platform::narrowUtf8(std::u16string_view(text != nullptr ? text : u"", vel::platform::wideLength(text))));
}
