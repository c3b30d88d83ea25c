// Several processes writing one INI file at once: nothing is lost and no
// reader ever sees a half-written file.
#include "child_process_test_util.h"
#include "platform/folders.h"
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using vel::platform::testing::Child;
using vel::platform::testing::Pipe;

namespace {

constexpr int kWriters = 8;
constexpr int kKeysEach = 500;

std::string keyName(int writer, int key) {
  return "p" + std::to_string(writer) + "k" + std::to_string(key);
}
std::string valueOf(int writer, int key) {
  return "v" + std::to_string(writer) + "_" + std::to_string(key);
}

// Checks one snapshot of the file while the writers run: whole lines only
// (it ends with a line end) and one '=' for every line but the header.
// Returns the number of entries, or -1.
int checkSnapshot(const std::string& text) {
  if (text.empty()) {
    return 0;
  }
  if (text.back() != '\n' || text.compare(0, 9, "[Stress]\n") != 0) {
    return -1;
  }
  const auto lines = std::count(text.begin(), text.end(), '\n');
  const auto entries = std::count(text.begin(), text.end(), '=');
  return entries == lines - 1 ? static_cast<int>(entries) : -1;
}

} // namespace

TEST(SettingsStress, ProcessesWritingOneIniFileLoseNothing) {
  const std::string path = (vel::platform::windowsFolder() / "stress.ini").string();
  Pipe stop;
  Pipe verdict;
  Child reader([&] {
    int last = 0;
    int snapshots = 0;
    for (;;) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      int entries = checkSnapshot(s.str());
      if (entries < last) {
        verdict.send('x');  // half-written, or something lost
        return 1;
      }
      last = entries;
      ++snapshots;
      if (stop.receive(0) == 's') {
        verdict.send(snapshots > 1 ? 'k' : 'f');
        return 0;
      }
    }
  });
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<Child>([w] {
      for (int k = 0; k < kKeysEach; ++k) {
        if (!WritePrivateProfileStringA("Stress", keyName(w, k).c_str(), valueOf(w, k).c_str(),
                                        "stress.ini")) {
          return 1;
        }
      }
      return 0;
    }));
  }
  for (auto& w : writers) {
    EXPECT_EQ(w->wait(), 0);
  }
  stop.send('s');
  EXPECT_EQ(verdict.receive(), 'k');
  EXPECT_EQ(reader.wait(), 0);

  std::vector<char> keys(kWriters * kKeysEach * 12 + 2);
  DWORD n = GetPrivateProfileStringA("stress", nullptr, "", keys.data(), static_cast<DWORD>(keys.size()),
                                     "stress.ini");
  int count = 0;
  for (DWORD i = 0; i < n; i += static_cast<DWORD>(std::strlen(keys.data() + i)) + 1) {
    ++count;
  }
  EXPECT_EQ(count, kWriters * kKeysEach);
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeysEach; k += 97) {
      char value[32];
      GetPrivateProfileStringA("Stress", keyName(w, k).c_str(), "", value, sizeof value, "stress.ini");
      EXPECT_EQ(std::string(value), valueOf(w, k));
    }
  }
}
