// Processes on posix_spawn, waited for through pidfds.
#include "platform/process.h"

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"
#include "platform/win_error.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

// Starts programs of the package from Windows-style calls and lets the caller wait for, query and
// kill them through handles. CreateProcessA and CreateProcessW meet in one template, which checks
// the directory and passes wide text to spawn; that builds argv and the environment, calls
// posix_spawn and wraps the pid in a Child shared by a process and a thread handle. The exact
// command line and show value travel in two environment variables, which the started process reads
// back in commandLine and GetStartupInfoW. The rest answers questions about the calling process
// itself, with its ids and command line cached.
extern char** environ;

namespace fs = std::filesystem;

namespace vel::platform {
namespace {

// Written by spawn into the child's environment and read back there by commandLine(); the variable
// below does the same for GetStartupInfoW.
constexpr const char* kCommandLineVar = "VEL_CMDLINE";
constexpr const char* kShowWindowVar = "VEL_SHOW_WINDOW";

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The state of one child, shared by its process and thread handles.
class Child {
public:
  Child(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs when the last handle object lets go of the child. One last attempt without blocking
  // collects a child that has already ended; otherwise a detached thread waits for it, holding
  // only a copy of the pid because this object is about to vanish.
  ~Child() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      tryReapLocked(WNOHANG);
    }
    if (m_pidfd >= 0) {
      ::close(m_pidfd);
    }
    if (!m_reaped) {
      // Nobody waits any more; still, no zombie is left behind.
      pid_t pid = m_pid;
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }

  pid_t pid() const { return m_pid; }

  // Tries to reap first and looks at the clock second, so a timeout of 0 is a plain query and a
  // child that ends during the last slice still counts as finished. The lock is released before
  // sleeping, which lets other threads ask for the exit code or terminate the child meanwhile.
  DWORD wait(DWORD timeoutMs) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_reaped || tryReapLocked(WNOHANG)) {
          return WAIT_OBJECT_0;
        }
      }
      int64_t left = -1;
      if (timeoutMs != INFINITE) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        left = static_cast<int64_t>(timeoutMs) - spent.count();
        if (left <= 0) {
          return WAIT_TIMEOUT;
        }
      }
      if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        // Slices of at most a second keep the value within poll's int, which a large DWORD timeout
        // would overflow. A timeout of 2500 ms is waited as about 1000, 1000 and 500; a poll that
        // returns early does no harm, as the time left is computed afresh.
        int slice = left < 0 || left > 1000 ? 1000 : static_cast<int>(left);
        ::poll(&p, 1, slice);
      } else {
        // Without a pidfd there is nothing to poll, so the child's state is checked every 5 ms at
        // most.
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 5 ? 5 : left));
      }
    }
  }

  bool exitCode(DWORD* code) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_reaped && !tryReapLocked(WNOHANG)) {
      *code = STILL_ACTIVE;
      return true;
    }
    *code = m_exitCode;
    return true;
  }

  // Reaping takes the same lock, so no other call on this object can release the pid for reuse
  // between the check and the kill. The signal is only sent here; the end is noticed by a later
  // wait or exitCode.
  bool terminate(UINT code) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_reaped) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    m_terminateCode = code;
    m_terminated = true;
    ::kill(m_pid, SIGKILL);
    return true;
  }

private:
  // With m_lock held.
  bool tryReapLocked(int options) {
    if (m_reaped) {
      return true;
    }
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(m_pid, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
      m_reaped = true;
      // The caller's code wins over the signal status: a child ended by terminate(5) reports 5,
      // while one killed by SIGKILL from elsewhere reports 128 + 9 = 137.
      if (m_terminated) {
        m_exitCode = m_terminateCode;
      } else if (WIFEXITED(status)) {
        m_exitCode = static_cast<DWORD>(WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        m_exitCode = 128u + static_cast<DWORD>(WTERMSIG(status));
      }
      return true;
    }
    if (r < 0 && errno == ECHILD) {
      // Reaped by someone else: its code is lost.
      m_reaped = true;
      m_exitCode = m_terminated ? m_terminateCode : 0;
      return true;
    }
    return false;
  }

  std::mutex m_lock;
  pid_t m_pid;
  int m_pidfd;
  bool m_reaped = false;
  bool m_terminated = false;
  DWORD m_exitCode = STILL_ACTIVE;
  DWORD m_terminateCode = 0;
};

// What a handle refers to. The process and thread handles of one child are separate objects of
// different kinds with the same Child behind them, so closing one leaves the other working.
class ProcessObject final : public KernelObject {
public:
  ProcessObject(HandleKind kind, std::shared_ptr<Child> child) : KernelObject(kind), m_child(std::move(child)) {}
  DWORD wait(DWORD timeoutMs) override { return m_child->wait(timeoutMs); }
  Child& child() { return *m_child; }

private:
  std::shared_ptr<Child> m_child;
};

std::shared_ptr<ProcessObject> processOf(HANDLE h) {
  auto p = findHandleOf<ProcessObject>(h, HandleKind::Process);
  if (p == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return p;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters and the current locale
// play no part.
std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// The package program a name stands for, or empty.
fs::path programFor(std::u16string_view name) {
  std::string n = narrowUtf8(name);
  size_t cut = n.find_last_of("/\\:");
  if (cut != std::string::npos) {
    n.erase(0, cut + 1);
  }
  n = lowerAscii(n);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) {
    n.erase(n.size() - 4);
  }
  // Refuses an empty name, "." and "..", and also a bare ".exe", which the length test above left
  // uncut.
  if (n.empty() || n.front() == '.') {
    return {};
  }
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.')) {
      return {};
    }
  }
  fs::path p = packageBinFolder() / n;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0) {
    return {};
  }
  return p;
}

// A null block means a copy of this process's environment. Otherwise the block is a run of
// terminated strings closed by an empty one, so "A=1", "B=2", "" gives two entries.
std::vector<std::string> environmentFrom(LPVOID block, bool wide) {
  std::vector<std::string> env;
  if (block == nullptr) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      env.emplace_back(*e);
    }
  } else if (wide) {
    for (auto* p = static_cast<const WCHAR*>(block); *p != 0;) {
      size_t n = wideLength(p);
      env.push_back(narrowUtf8(std::u16string_view(p, n)));
      p += n + 1;
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p != 0;) {
      size_t n = std::strlen(p);
      env.emplace_back(p, n);
      p += n + 1;
    }
  }
  // Both variables describe one particular process. An inherited copy would tell the child about
  // its parent's start, and spawn appends fresh values afterwards.
  std::erase_if(env, [](const std::string& e) {
    return e.rfind(std::string(kCommandLineVar) + "=", 0) == 0 || e.rfind(std::string(kShowWindowVar) + "=", 0) == 0;
  });
  return env;
}

// A result of -1, from a failed call or a build without the call number, is accepted: Child::wait
// then falls back to short sleeps.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

BOOL spawn(std::u16string_view application, std::u16string_view commandLine, DWORD flags, LPVOID environment,
           std::optional<fs::path> directory, bool useShow, WORD show, LPPROCESS_INFORMATION info) {
  std::vector<std::u16string> args = splitCommandLine(commandLine);
  if (args.empty() && application.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The application name decides when there is one; otherwise the first word of the command line
  // does. The arguments passed on still come from the command line in both cases.
  fs::path program = programFor(application.empty() ? std::u16string_view(args[0]) : application);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if ((flags & CREATE_SUSPENDED) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (args.empty()) {
    args.emplace_back(application);
  }
  std::vector<std::string> argStrings;
  for (const auto& a : args) {
    argStrings.push_back(narrowUtf8(a));
  }
  std::vector<std::string> env = environmentFrom(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0);
  // The child gets the text as the caller wrote it, since its quotes and spacing cannot be rebuilt
  // from argv.
  std::u16string line(commandLine.empty() ? quoteArgument(application) : std::u16string(commandLine));
  env.push_back(std::string(kCommandLineVar) + "=" + narrowUtf8(line));
  if (useShow) {
    env.push_back(std::string(kShowWindowVar) + "=" + std::to_string(show));
  }
  // The pointers are taken only now that both string vectors are complete; a later push_back could
  // move the strings and leave them dangling.
  std::vector<char*> argv;
  for (auto& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (directory) {
    posix_spawn_file_actions_addchdir_np(&actions, directory->c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal mask and ignored signals survive exec. The child therefore starts with
  // nothing blocked and with SIGPIPE at its default action, whatever this process has set for
  // itself.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is translated and not errno.
  if (rc != 0) {
    SetLastError(errorFromErrno(rc));
    return FALSE;
  }
  auto child = std::make_shared<Child>(pid, openPidfd(pid));
  HANDLE process = addHandle(std::make_shared<ProcessObject>(HandleKind::Process, child));
  HANDLE thread = addHandle(std::make_shared<ProcessObject>(HandleKind::Thread, child));
  if (info != nullptr) {
    info->hProcess = process;
    info->hThread = thread;
    info->dwProcessId = static_cast<DWORD>(pid);
    // On Linux the first thread's id equals the process id.
    info->dwThreadId = static_cast<DWORD>(pid);
  } else {
    // Nobody receives the handles, so they are closed at once and the child runs on; Child's
    // destructor sees to reaping it.
    CloseHandle(process);
    CloseHandle(thread);
  }
  return TRUE;
}

// Null becomes an empty string in both overloads, which spawn and directoryOf read as "not given".
std::u16string wideOf(LPCSTR s) { return s != nullptr ? widenUtf8(s) : std::u16string(); }
std::u16string wideOf(LPCWSTR s) { return s != nullptr ? std::u16string(s, wideLength(s)) : std::u16string(); }

// An empty result has two meanings that only bad tells apart: no directory was asked for, so the
// child keeps the parent's, or the one asked for is not an existing directory.
std::optional<fs::path> directoryOf(const std::u16string& dir, bool* bad) {
  *bad = false;
  if (dir.empty()) {
    return std::nullopt;
  }
  auto p = hostPath(narrowUtf8(dir));
  std::error_code ec;
  if (!p || !fs::is_directory(*p, ec)) {
    *bad = true;
    return std::nullopt;
  }
  return p;
}

// The arguments this process was started with.
std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a NUL, so two in a row stand for an empty argument, which is kept. The
  // last one may lack its NUL and then runs to the end of the data.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Worked out once, on first use, and kept in a static, so pointers into it stay valid for
// GetCommandLineW.
const std::u16string& commandLine() {
  static const std::u16string line = [] {
    std::vector<std::string> own = ownArguments();
    if (const char* given = std::getenv(kCommandLineVar); given != nullptr) {
      // Only when it describes this very process (the variable is inherited by
      // whatever the child starts in other ways).
      std::vector<std::u16string> split = splitCommandLine(widenUtf8(given));
      bool same = split.size() == own.size();
      // Starts at 1: the count and the arguments after the program name decide, and a differing
      // program name does not matter.
      for (size_t i = 1; same && i < own.size(); ++i) {
        same = narrowUtf8(split[i]) == own[i];
      }
      if (same) {
        return widenUtf8(given);
      }
    }
    // Without a matching variable the line is rebuilt from argv, quoted so that splitting it gives
    // the same arguments again.
    std::u16string joined;
    for (size_t i = 0; i < own.size(); ++i) {
      if (i > 0) {
        joined += u' ';
      }
      joined += quoteArgument(widenUtf8(own[i]));
    }
    return joined;
  }();
  return line;
}

} // namespace

// Splits by the Windows rules, with the program name read more simply than the arguments after it.
// A blank line gives no entries, while a pair of quotes alone gives an empty one. A quote left
// open runs to the end of the line.
std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  size_t i = 0;
  size_t n = line.size();
  while (i < n && isBlank(line[i])) {
    ++i;
  }
  if (i >= n) {
    return args;
  }
  // The program name: quotes group, backslashes are plain.
  std::u16string program;
  bool inQuotes = false;
  for (; i < n; ++i) {
    if (line[i] == u'"') {
      inQuotes = !inQuotes;
    } else if (isBlank(line[i]) && !inQuotes) {
      break;
    } else {
      program += line[i];
    }
  }
  args.push_back(program);
  for (;;) {
    while (i < n && isBlank(line[i])) {
      ++i;
    }
    if (i >= n) {
      break;
    }
    std::u16string arg;
    inQuotes = false;
    while (i < n) {
      size_t slashes = 0;
      while (i < n && line[i] == u'\\') {
        ++slashes;
        ++i;
      }
      if (i < n && line[i] == u'"') {
        // Backslashes are special only before a quote, where each pair yields one. Two and a quote
        // give one backslash and open or close quoting; three and a quote give one backslash and a
        // literal quote.
        arg.append(slashes / 2, u'\\');
        if (slashes % 2 == 1) {
          arg += u'"';
          ++i;
          continue;
        }
        // Inside quotes a doubled quote is one literal quote and quoting goes on, so "a""b" is
        // read as a"b.
        if (inQuotes && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      arg.append(slashes, u'\\');
      if (i >= n || (isBlank(line[i]) && !inQuotes)) {
        break;
      }
      arg += line[i++];
    }
    args.push_back(arg);
  }
  return args;
}

// The counterpart of splitCommandLine for arguments after the program name. Text without blanks or
// quotes passes unchanged; an empty argument must become a pair of quotes, or it would disappear
// from the line.
std::u16string quoteArgument(std::u16string_view arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string_view::npos) {
    return std::u16string(arg);
  }
  std::u16string out = u"\"";
  size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    if (c == u'"') {
      // The waiting backslashes are doubled and one more escapes the quote: one backslash before a
      // quote becomes three. Before other characters they stay as they are.
      out.append(slashes * 2 + 1, u'\\');
    } else {
      out.append(slashes, u'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, u'\\');
  out += u'"';
  return out;
}

} // namespace vel::platform

namespace vp = vel::platform;

namespace vel::platform {
namespace {

template <class Ch, class StartupInfo>
BOOL createProcess(const Ch* applicationName, const Ch* commandLine, DWORD creationFlags, LPVOID environment,
                   const Ch* currentDirectory, const StartupInfo* startupInfo, LPPROCESS_INFORMATION info) {
  bool bad = false;
  auto dir = directoryOf(wideOf(currentDirectory), &bad);
  if (bad) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  if constexpr (!std::is_same_v<Ch, WCHAR>) {
    creationFlags &= ~CREATE_UNICODE_ENVIRONMENT;  // the block is narrow
  }
  bool useShow = startupInfo != nullptr && (startupInfo->dwFlags & STARTF_USESHOWWINDOW) != 0;
  // spawn takes views of the wideOf results; these temporaries live until the whole call has
  // returned.
  return spawn(wideOf(applicationName), wideOf(commandLine), creationFlags, environment, dir, useShow,
               useShow ? startupInfo->wShowWindow : WORD{0}, info);
}

} // namespace
} // namespace vel::platform

// The unnamed security and handle-inheritance arguments have no effect here.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
  return vp::createProcess(applicationName, static_cast<LPCWSTR>(commandLine), creationFlags, environment,
                           currentDirectory, startupInfo, processInformation);
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
  return vp::createProcess(applicationName, static_cast<LPCSTR>(commandLine), creationFlags, environment,
                           currentDirectory, startupInfo, processInformation);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The pseudo-handle is no entry made by addHandle, so it is compared before the lookup. A
  // process that can ask is still running.
  if (process == GetCurrentProcess()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto p = vp::processOf(process);
  return p != nullptr && p->child().exitCode(exitCode) ? TRUE : FALSE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto p = vp::processOf(process);
  return p != nullptr && p->child().terminate(exitCode) ? TRUE : FALSE;
}

namespace {
// The ids are asked for on every lock and transfer of the I/O stack: they
// are kept, and a forked child forgets the parent's (fork's child handler).
std::atomic<DWORD> g_processId{0};
thread_local DWORD t_threadId = 0;
// The process in which t_threadId was read. After a fork the child's copy names the parent, the
// comparison in GetCurrentThreadId fails and the id is read again.
thread_local DWORD t_threadIdProcess = 0;
void forgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }
} // namespace

DWORD GetCurrentProcessId() {
  DWORD pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    // Registered once, before the id is first stored, so a later fork finds the handler in place
    // to clear it in the child.
    static const bool registered = pthread_atfork(nullptr, nullptr, forgetProcessId) == 0;
    (void)registered;
    pid = static_cast<DWORD>(::getpid());
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

DWORD GetCurrentThreadId() {
  const DWORD pid = GetCurrentProcessId();
  if (t_threadIdProcess != pid) {
    t_threadId = static_cast<DWORD>(::gettid());
    t_threadIdProcess = pid;
  }
  return t_threadId;
}
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

LPWSTR GetCommandLineW() { return const_cast<LPWSTR>(vp::commandLine().c_str()); }

LPSTR GetCommandLineA() {
  // Static, so the returned pointer stays valid after the call.
  static std::string narrow = vp::narrowLatin1(vp::commandLine());
  return narrow.data();
}

void GetStartupInfoW(LPSTARTUPINFOW info) {
  if (info == nullptr) {
    return;
  }
  std::memset(info, 0, sizeof *info);
  info->cb = sizeof *info;
  if (const char* show = std::getenv(vp::kShowWindowVar); show != nullptr && *show != 0) {
    char* end = nullptr;
    unsigned long v = std::strtoul(show, &end, 10);
    // The whole text must be a number that fits a WORD: "5" is taken, while "5x" and "70000" leave
    // the flag clear and the show value 0.
    if (*end == 0 && v <= 0xffff) {
      info->dwFlags |= STARTF_USESHOWWINDOW;
      info->wShowWindow = static_cast<WORD>(v);
    }
  }
}

void GetStartupInfoA(LPSTARTUPINFOA info) {
  if (info == nullptr) {
    return;
  }
  // The wide version does the parsing; only the flags and the show value are carried over, and the
  // other fields stay zero.
  STARTUPINFOW w{};
  GetStartupInfoW(&w);
  std::memset(info, 0, sizeof *info);
  info->cb = sizeof *info;
  info->dwFlags = w.dwFlags;
  info->wShowWindow = w.wShowWindow;
}

// Exit handlers and static destructors run first. A waiting parent sees only the low eight bits of
// the code.
void ExitProcess(UINT exitCode) { std::exit(static_cast<int>(exitCode)); }

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) {
    return GetCurrentProcessId();
  }
  auto p = vel::platform::processOf(process);
  // The pid is kept in Child, so it can still be asked for after the process has ended; 0 reports
  // a bad handle.
  return p == nullptr ? 0 : static_cast<DWORD>(p->child().pid());
}
