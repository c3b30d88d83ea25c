// vel printer add, list and remove, run as a program against the test's
// own state folder.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct ToolRun {
  int status;
  std::string out;
};

ToolRun vel(const std::string& args) {
  std::string cmd = std::string(VEL_TOOL_PATH) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ToolRun r{-1, {}};
  if (p == nullptr) {
    return r;
  }
  std::array<char, 512> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
    r.out.append(buf.data(), n);
  }
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

} // namespace

TEST(VelPrinter, AddListRemove) {
  EXPECT_EQ(vel("printer list").out, "no printers\n");
  ToolRun added = vel("printer add Office --port FILE: --model RV320");
  ASSERT_EQ(added.status, 0) << added.out;
  ToolRun listed = vel("printer list");
  EXPECT_NE(listed.out.find("Office\tFILE:\tv11.1-RV320 Series"), std::string::npos) << listed.out;
  EXPECT_EQ(vel("printer remove Office").status, 0);
  EXPECT_EQ(vel("printer list").out, "no printers\n");
}

TEST(VelPrinter, ClearErrors) {
  struct Row {
    const char* args;
    const char* says;
  } rows[] = {
      {"printer add A --port FILE: --model RV999", "unknown model"},
      {"printer add A --port COM7:", "unknown port"},
      {"printer add 'A\\B' --port FILE:", "invalid or unknown printer name"},
      {"printer remove Nobody", "invalid or unknown printer name"},
      {"printer add A", "usage"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    ToolRun t = vel(r.args);
    EXPECT_NE(t.status, 0);
    EXPECT_NE(t.out.find(r.says), std::string::npos) << t.out;
  }
  ASSERT_EQ(vel("printer add Dup --port NUL:").status, 0);
  ToolRun dup = vel("printer add dup --port NUL:");
  EXPECT_NE(dup.out.find("exists already"), std::string::npos) << dup.out;
}
