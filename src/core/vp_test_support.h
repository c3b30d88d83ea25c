// Test support of the virtual-printer tests: a recording spooler for the
// data paths, and a fixture that points the core at the model capability
// file and at the neighbours' test doubles.
#pragma once

#include "core/data_path.h"
#include "core/document.h"
#include "core/virtual_printer.h"
#include "core/vp_capabilities.h"
#include "platform/module.h"
#include "platform/win_error.h"
#include "testing/fake_neighbours.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vptest {

// A spooler that records what each write delivered and can fail writes.
struct FakeSpooler {
  static inline std::vector<std::string> writes;
  static inline DWORD failWith = 0;   // last error of a failing write
  static inline DWORD shortBy = 0;    // bytes a successful write leaves over
  static inline int opened = 0;
  static inline int documents = 0;
  static inline int ended = 0;
  static inline bool openFails = false;

  static void reset() {
    writes.clear();
    failWith = 0;
    shortBy = 0;
    opened = documents = ended = 0;
    openFails = false;
  }

  static const DataPathSpooler* table() {
    static const DataPathSpooler t = {
        [](LPCWSTR, HANDLE* printer, const void*) -> BOOL {
          if (openFails) {
            return 0;
          }
          ++opened;
          *printer = reinterpret_cast<HANDLE>(uintptr_t(0x77));
          return 1;
        },
        [](HANDLE, DWORD level, BYTE* info) -> DWORD {
          auto* doc = reinterpret_cast<LPWSTR*>(info);
          EXPECT_EQ(level, 1u);
          EXPECT_EQ(std::u16string(doc[0]), u"Pen Services");
          EXPECT_EQ(std::u16string(doc[2]), u"RAW");
          ++documents;
          return 5;
        },
        [](HANDLE, const void* data, DWORD length, DWORD* written) -> BOOL {
          if (failWith != 0) {
            SetLastError(failWith);
            *written = 0;
            return 0;
          }
          DWORD n = length > shortBy ? length - shortBy : 0;
          writes.emplace_back(static_cast<const char*>(data), n);
          *written = n;
          return 1;
        },
        [](HANDLE) -> BOOL {
          ++ended;
          return 1;
        },
        [](HANDLE) -> BOOL { return 1; },
    };
    return &t;
  }
};


inline int32_t modelCapabilities(const WCHAR* port, const WCHAR* printer, VPCapabilities** out) {
  int32_t rc = 0;
  *out = new VPCapabilities(port, printer, u"velrv310.qmc", &rc);
  if (rc != 0) {
    delete *out;
    *out = nullptr;
  }
  return rc;
}

// A creation record for a Letter page at 300 dpi with the standard pens.
inline DCCreateInfo letterCreateInfo(WORD copies = 1) {
  DCCreateInfo info{};
  info.paperSize = 1;
  info.orientation = 1;
  info.resolution[0] = 300;
  info.resolution[1] = 300;
  info.copies = copies;
  info.duplex = 1;
  info.pens = 20;
  return info;
}

// The fake encapsulator's (or harness's) log and settings.
struct FakeLibrary {
  HMODULE module = nullptr;
  FakeLogFunction log = nullptr;
  FakeResetFunction reset = nullptr;
  FakeSetFunction set = nullptr;
  explicit FakeLibrary(const WCHAR* name) {
    module = LoadLibraryW(name);
    EXPECT_NE(module, nullptr);
    log = reinterpret_cast<FakeLogFunction>(GetProcAddress(module, "FakeLog"));
    reset = reinterpret_cast<FakeResetFunction>(GetProcAddress(module, "FakeReset"));
    set = reinterpret_cast<FakeSetFunction>(GetProcAddress(module, "FakeSet"));
    reset();
  }
  ~FakeLibrary() { FreeLibrary(module); }
  std::string text() const { return log(); }
};

class CoreFixture : public ::testing::Test {
protected:
  void SetUp() override {
    FakeSpooler::reset();
    vel::core::setDataPathSpooler(FakeSpooler::table());
    vel::core::setCapabilitiesFactory(modelCapabilities);
    vel::core::setNeighbourName(vel::core::Neighbour::Encapsulator, kFakeEncapName);
    vel::core::setNeighbourName(vel::core::Neighbour::TestHooks, kFakeHarnessName);
    vel::core::setNeighbourName(vel::core::Neighbour::StatusProgram, kFakePanelName);
    state.printer = reinterpret_cast<HANDLE>(uintptr_t(0x42));
  }
  void TearDown() override {
    vel::core::setDataPathSpooler(nullptr);
    vel::core::setCapabilitiesFactory(nullptr);
    for (auto n : {vel::core::Neighbour::Encapsulator, vel::core::Neighbour::TestHooks,
                   vel::core::Neighbour::StatusProgram}) {
      vel::core::setNeighbourName(n, nullptr);
    }
  }

  // A context bound to the printer of (port, "RV") through DCCreate.
  void createContext(DeviceContext* dc, const WCHAR* port = u"LPT1:") {
    *dc = DeviceContext{};
    DCCreateInfo info{};
    info.copies = 1;
    info.orientation = 1;
    ASSERT_EQ(DCCreate(1, 1, dc, u"RV", port, nullptr, &info, nullptr, 1, 0), 0);
    dc->JobState = &state;
  }

  FakeLibrary encap{kFakeEncapName};
  UMJobStateHead state{};
};

} // namespace vptest
