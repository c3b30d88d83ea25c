// Test helper: a spooler for the data paths that keeps every byte written.
#pragma once

#include "core/data_path.h"

#include <cstdint>
#include <string>

namespace vel::pcl {

// The bytes written through recordingSpooler() since the last clear().
inline std::string& recordedPathBytes() {
  static std::string bytes;
  return bytes;
}

inline const DataPathSpooler* recordingSpooler() {
  static const DataPathSpooler table = {
      [](LPCWSTR, HANDLE* printer, const void*) -> BOOL {
        *printer = reinterpret_cast<HANDLE>(uintptr_t(0x51));
        return 1;
      },
      [](HANDLE, DWORD, BYTE*) -> DWORD { return 9; },
      [](HANDLE, const void* data, DWORD length, DWORD* written) -> BOOL {
        recordedPathBytes().append(static_cast<const char*>(data), length);
        *written = length;
        return 1;
      },
      [](HANDLE) -> BOOL { return 1; },
      [](HANDLE) -> BOOL { return 1; },
  };
  return &table;
}

} // namespace vel::pcl
