// Several processes writing one INI file, and one registry key, at once:
// nothing is lost and no reader ever sees a half-written file.
#include "child_process_test_util.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using vel::platform::testing::Child;
using vel::platform::testing::Pipe;

namespace {

// Stress tests for settings updates made by several processes at once. runWriters starts the
// writers and one reader that keeps checking snapshots of the file with checkSnapshot; two pipes
// carry the stop signal to the reader and its verdict back. Once all writers have ended, each test
// reads the result through the public API, counting the entries and sampling their values. Each
// writer uses its own key names, so a correct file can only gain entries.
constexpr int kWriters = 8;
constexpr int kKeysEach = 500;

// The letter between the numbers keeps pairs distinct: "p1k23" is not "p12k3". Names and values
// must not contain '=' or a line end, since checkSnapshot counts both.
std::string keyName(int writer, int key) {
  return "p" + std::to_string(writer) + "k" + std::to_string(key);
}
std::string valueOf(int writer, int key) {
  return "v" + std::to_string(writer) + "_" + std::to_string(key);
}

// Checks one snapshot of a file while the writers run: whole lines only (it
// ends with a line end), the header first, and one '=' on every other line.
// Returns the number of entries, or -1.
int checkSnapshot(const std::string& text, const std::string& header) {
  // The file may not exist yet or still be empty while the writers start.
  if (text.empty()) {
    return 0;
  }
  if (text.back() != '\n') {
    return -1;
  }
  const size_t at = text.find(header);
  if (at == std::string::npos) {
    // Text without the header is accepted only as long as it has no entries.
    return text.find('=') == std::string::npos ? 0 : -1;
  }
  const auto lines = std::count(text.begin() + static_cast<ptrdiff_t>(at), text.end(), '\n');
  const auto entries = std::count(text.begin() + static_cast<ptrdiff_t>(at), text.end(), '=');
  // The header adds a line but no '=', so three entries must come with four line ends.
  return entries == lines - 1 ? static_cast<int>(entries) : -1;
}

// Runs kWriters processes, each calling write(writer, key) for its keys,
// while another process keeps reading `path` and checking every snapshot.
void runWriters(const std::string& path, const std::string& header,
                const std::function<bool(int, int)>& write) {
  Pipe stop;
  Pipe verdict;
  Child reader([&] {
    int last = 0;
    int snapshots = 0;
    for (;;) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      int entries = checkSnapshot(s.str(), header);
      // The count may stay the same or rise. A bad snapshot gives -1, which is below every value
      // last can hold.
      if (entries < last) {
        verdict.send('x');  // half-written, or something lost
        return 1;
      }
      last = entries;
      ++snapshots;
      // The stop signal is looked at only after a snapshot was checked, so the reader finishes at
      // least one.
      if (stop.receive(0) == 's') {
        // A single snapshot is reported as 'f' and fails the test, because it would say little
        // about reading during the writes.
        verdict.send(snapshots > 1 ? 'k' : 'f');
        return 0;
      }
    }
  });
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value since the loop changes it.
    writers.push_back(std::make_unique<Child>([w, &write] {
      for (int k = 0; k < kKeysEach; ++k) {
        if (!write(w, k)) {
          return 1;
        }
      }
      return 0;
    }));
  }
  // The reader is stopped only after every writer has ended, so its checks span the whole time of
  // writing.
  for (auto& w : writers) {
    EXPECT_EQ(w->wait(), 0);
  }
  stop.send('s');
  EXPECT_EQ(verdict.receive(), 'k');
  EXPECT_EQ(reader.wait(), 0);
}

} // namespace

TEST(SettingsStress, ProcessesWritingOneIniFileLoseNothing) {
  const std::string path = (vel::platform::windowsFolder() / "stress.ini").string();
  runWriters(path, "[Stress]\n", [](int w, int k) {
    return WritePrivateProfileStringA("Stress", keyName(w, k).c_str(), valueOf(w, k).c_str(),
                                      "stress.ini") != FALSE;
  });

  // A null key name asks for all key names, each with its own terminator. The longest, such as
  // "p7k499", takes 7 bytes with it, so 12 per key leaves room.
  std::vector<char> keys(kWriters * kKeysEach * 12 + 2);
  DWORD n = GetPrivateProfileStringA("stress", nullptr, "", keys.data(), static_cast<DWORD>(keys.size()),
                                     "stress.ini");
  int count = 0;
  // n leaves out the extra terminator that closes the list, so stepping by length plus one ends
  // exactly at n.
  for (DWORD i = 0; i < n; i += static_cast<DWORD>(std::strlen(keys.data() + i)) + 1) {
    ++count;
  }
  EXPECT_EQ(count, kWriters * kKeysEach);
  for (int w = 0; w < kWriters; ++w) {
    // A step of 97 samples keys 0, 97, 194, 291, 388 and 485 of each writer.
    for (int k = 0; k < kKeysEach; k += 97) {
      char value[32];
      GetPrivateProfileStringA("Stress", keyName(w, k).c_str(), "", value, sizeof value, "stress.ini");
      EXPECT_EQ(std::string(value), valueOf(w, k));
    }
  }
}

TEST(SettingsStress, ProcessesWritingOneRegistryKeyLoseNothing) {
  const std::string path = (vel::platform::stateFolder() / "registry" / "HKEY_CURRENT_USER.reg").string();
  runWriters(path, "[Software\\Stress]\n", [](int w, int k) {
    static HKEY key = nullptr;  // one per writer process
    if (key == nullptr && RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Stress", 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    // Keys stay below 1000, so each pair has its own value: writer 3, key 42 stores 3042.
    const DWORD value = static_cast<DWORD>(w * 1000 + k);
    return RegSetValueExA(key, keyName(w, k).c_str(), 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
  });

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Stress", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD count = 0;
  char name[16];
  for (;; ++count) {
    // The call replaces size with the length of the name, so it has to be reset for each value.
    DWORD size = sizeof name;
    // Any failure ends the loop, so a name too long for the buffer would show up as a count that
    // is too low.
    if (RegEnumValueA(key, count, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
  }
  EXPECT_EQ(count, static_cast<DWORD>(kWriters * kKeysEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeysEach; k += 97) {
      DWORD value = 0;
      DWORD size = sizeof value;
      ASSERT_EQ(RegQueryValueExA(key, keyName(w, k).c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(w * 1000 + k));
    }
  }
  RegCloseKey(key);
}
