// Pointer probes from the kernel's view of the mappings, and the memory
// status (see process_memory.h).
#include "platform/process_memory.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define VEL_ASAN 1
#endif
#endif

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr uintptr_t kProbePage = 4096;  // where a string probe looks again

enum class Access { Read, Write };
enum class Answer { Yes, No, Unknown };

uintptr_t pageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// The kernel answers for the whole range in one call, without reading or
// writing a byte: populating the page tables for reading (writing) fails
// wherever a read (write) would fault. The pages are faulted in, as an
// access would. It refuses the advice (EINVAL) on a mapping that forbids the
// access, on device mappings and, on older kernels, everywhere: those
// answers are Unknown and left to the mapping list.
Answer askKernel(uintptr_t first, uintptr_t bytes, Access access) {
  enum Support { Untried, Offered, Absent };
  static std::atomic<int> support{Untried};
  if (support.load(std::memory_order_relaxed) == Absent) {
    return Answer::Unknown;
  }
  const int advice = access == Access::Read ? MADV_POPULATE_READ : MADV_POPULATE_WRITE;
  int rc;
  do {
    rc = madvise(reinterpret_cast<void*>(first), bytes, advice);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    support.store(Offered, std::memory_order_relaxed);
    return Answer::Yes;
  }
  if (errno == EFAULT || errno == ENOMEM || errno == EHWPOISON) {
    return Answer::No;  // a page that would fault, or no mapping at all
  }
  if (errno == EINVAL && support.load(std::memory_order_relaxed) == Untried) {
    static char own[1];
    const uintptr_t page = reinterpret_cast<uintptr_t>(own) & ~(pageSize() - 1);
    const bool offered = madvise(reinterpret_cast<void*>(page), pageSize(), MADV_POPULATE_READ) == 0;
    support.store(offered ? Offered : Absent, std::memory_order_relaxed);
  }
  return Answer::Unknown;
}

// The same question answered from /proc/self/maps: every page of
// [first, end) lies in a mapping that allows the access.
bool mappingsAllow(uintptr_t first, uintptr_t end, Access access) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  uintptr_t covered = first;  // lines come in ascending address order
  size_t at = 0;
  while (at < text.size() && covered < end) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) {
      eol = text.size();
    }
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    char* rest = nullptr;
    const uintptr_t lo = std::strtoull(line.c_str(), &rest, 16);
    if (rest == nullptr || *rest != '-') {
      continue;
    }
    const uintptr_t hi = std::strtoull(rest + 1, &rest, 16);
    if (rest == nullptr || rest[0] != ' ' || rest[1] == 0 || rest[2] == 0) {
      continue;
    }
    const bool allowed = rest[1] == 'r' && (access == Access::Read || rest[2] == 'w');
    if (hi <= covered) {
      continue;
    }
    if (lo > covered || !allowed) {
      return false;  // a gap, or a mapping that forbids the access
    }
    covered = hi;
  }
  return covered >= end;
}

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
  const uintptr_t mask = pageSize() - 1;
  const uintptr_t first = start & ~mask;
  const uintptr_t end = ((start + (size - 1)) | mask) + 1;
  if (end == 0) {
    return false; // the last page of the address space is never the process's
  }
  switch (askKernel(first, end - first, access)) {
  case Answer::Yes:
    return true;
  case Answer::No:
    return false;
  case Answer::Unknown:
    break;
  }
  return mappingsAllow(first, end, access);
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

BOOL vel::platform::MappingsAllow(const void* p, UINT_PTR size, BOOL write) {
  if (size == 0) {
    return TRUE;
  }
  auto start = reinterpret_cast<uintptr_t>(p);
  if (p == nullptr || start + (size - 1) < start) {
    return FALSE;
  }
  const uintptr_t mask = pageSize() - 1;
  const uintptr_t end = ((start + (size - 1)) | mask) + 1;
  return end != 0 && mappingsAllow(start & ~mask, end, write ? Access::Write : Access::Read)
             ? TRUE
             : FALSE;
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
