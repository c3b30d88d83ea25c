// Pointer probes through a per-thread pipe, and the memory status (see
// process_memory.h).
#include "platform/process_memory.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define VEL_ASAN 1
#endif
#endif

namespace {

constexpr uintptr_t kProbePage = 4096;

// One pipe per thread. A child made by fork inherits the parent's pipe
// descriptors, and a shared pipe could carry one process's probe byte into
// the other: the owner pid tells the child to make its own.
class ProbePipe {
public:
  ~ProbePipe() { closeBoth(); }

  bool ready() {
    if (m_fds[0] >= 0 && m_owner == getpid()) {
      return true;
    }
    closeBoth();
    if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      m_fds[0] = m_fds[1] = -1;
      return false;
    }
    m_owner = getpid();
    return true;
  }

  // Reads one byte at p through the kernel; false when that faults.
  bool readable(const void* p) {
    ssize_t n;
    do {
      n = write(m_fds[1], p, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      return false;
    }
    char sink;
    ssize_t back;
    do {
      back = read(m_fds[0], &sink, 1);
    } while (back < 0 && errno == EINTR);
    return true;
  }

  // Reads one byte at p and writes it back to p through the kernel.
  bool writable(void* p) {
    ssize_t n;
    do {
      n = write(m_fds[1], p, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      return false;
    }
    ssize_t back;
    do {
      back = read(m_fds[0], p, 1);
    } while (back < 0 && errno == EINTR);
    if (back == 1) {
      return true;
    }
    // Not writable: drain the byte so the pipe stays empty.
    char sink;
    while (read(m_fds[0], &sink, 1) < 0 && errno == EINTR) {
    }
    return false;
  }

private:
  void closeBoth() {
    if (m_fds[0] >= 0) {
      close(m_fds[0]);
      close(m_fds[1]);
    }
    m_fds[0] = m_fds[1] = -1;
  }

  int m_fds[2] = {-1, -1};
  pid_t m_owner = 0;
};

thread_local ProbePipe t_probe;

enum class Access { Read, Write };

bool rangeOk(const void* p, UINT_PTR size, Access access) {
  if (size == 0) {
    return true;
  }
  if (p == nullptr) {
    return false;
  }
  auto start = reinterpret_cast<uintptr_t>(p);
  if (start + (size - 1) < start) {
    return false; // wraps the address space
  }
#ifdef VEL_ASAN
  // Under AddressSanitizer, memory it has poisoned (red zones, freed blocks)
  // is as unusable as an unmapped page, and probing it would be reported.
  if (__asan_region_is_poisoned(const_cast<void*>(p), size) != nullptr) {
    return false;
  }
#endif
  if (!t_probe.ready()) {
    return false;
  }
  uintptr_t last = start + (size - 1);
  // First byte, then the first byte of every further page, then the last byte.
  for (uintptr_t at = start;;) {
    bool ok = access == Access::Read ? t_probe.readable(reinterpret_cast<const void*>(at))
                                     : t_probe.writable(reinterpret_cast<void*>(at));
    if (!ok) {
      return false;
    }
    if (at == last) {
      return true;
    }
    uintptr_t next = (at | (kProbePage - 1)) + 1;
    at = next > last || next == 0 ? last : next;
  }
}

template <class Char>
bool stringOk(const Char* s, UINT_PTR max) {
  if (s == nullptr) {
    return false;
  }
  for (UINT_PTR i = 0; i < max; ++i) {
    auto at = reinterpret_cast<uintptr_t>(s + i);
    // Probe at the start of the string and whenever a character begins a page.
    if ((i == 0 || (at & (kProbePage - 1)) < sizeof(Char)) && !rangeOk(s + i, sizeof(Char), Access::Read)) {
      return false;
    }
    if (s[i] == 0) {
      return true;
    }
  }
  return true;
}

} // namespace

BOOL IsBadReadPtr(const void* p, UINT_PTR size) {
  return rangeOk(p, size, Access::Read) ? FALSE : TRUE;
}

BOOL IsBadWritePtr(void* p, UINT_PTR size) {
  return rangeOk(p, size, Access::Write) ? FALSE : TRUE;
}

BOOL IsBadStringPtrA(LPCSTR s, UINT_PTR max) {
  return stringOk(s, max) ? FALSE : TRUE;
}

BOOL IsBadStringPtrW(LPCWSTR s, UINT_PTR max) {
  return stringOk(s, max) ? FALSE : TRUE;
}

namespace {

DWORD saturate32(uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v);
}

uint64_t residentBytes() {
  // Pages of the process in use: the second figure of /proc/self/statm.
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char text[128] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) {
    return 0;
  }
  unsigned long long sizePages = 0;
  unsigned long long residentPages = 0;
  if (sscanf(text, "%llu %llu", &sizePages, &residentPages) != 2) {
    return 0;
  }
  return residentPages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace

void GlobalMemoryStatus(LPMEMORYSTATUS status) {
  if (status == nullptr) {
    return;
  }
  struct sysinfo info {};
  sysinfo(&info);
  uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  uint64_t totalPhys = info.totalram * unit;
  uint64_t freePhys = (info.freeram + info.bufferram) * unit;
  uint64_t totalSwap = info.totalswap * unit;
  uint64_t freeSwap = info.freeswap * unit;

  uint64_t addressSpace = 0x80000000ull; // the original's 2 GiB user space
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    addressSpace = std::min<uint64_t>(addressSpace, limit.rlim_cur);
  }
  uint64_t used = std::min(residentBytes(), addressSpace);
  uint64_t availVirtual = std::min(addressSpace - used, freePhys + freeSwap);

  status->dwLength = sizeof(MEMORYSTATUS);
  status->dwMemoryLoad =
      totalPhys == 0 ? 0 : static_cast<DWORD>((totalPhys - std::min(freePhys, totalPhys)) * 100 / totalPhys);
  status->dwTotalPhys = saturate32(totalPhys);
  status->dwAvailPhys = saturate32(freePhys);
  status->dwTotalPageFile = saturate32(totalPhys + totalSwap);
  status->dwAvailPageFile = saturate32(freePhys + freeSwap);
  status->dwTotalVirtual = saturate32(addressSpace);
  status->dwAvailVirtual = saturate32(availVirtual);
}
