/*
 * These tests pin down the private-profile (INI) calls from outside, through their 8-bit and wide
 * forms. A fixture writes the same sample.ini into the Windows folder before each of its tests,
 * and the calls then name that file without a folder. Read tests run tables of cases and compare
 * text, returned count and closing NULs; write tests compare the whole file byte for byte, so line
 * order and untouched lines count too. The last test does without the fixture and checks where
 * files land for bare names, drive paths and native paths.
 */
#include "platform/profile.h"

#include "platform/folders.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the CR LF pairs as given, which the byte-for-byte comparisons rely on. The
// temporary stream closes at the end of the statement, so the text is on disk before the next call
// reads it.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The second section differs from the first only in case: reads must stop at the first one, while
// deleting the section must take both.
constexpr char kSample[] =
    "; a comment line\r\n"
    "[Common]\r\n"
    "0ErrorLineNumber=12\r\n"
    "  Spaced Key  =   padded value   \r\n"
    "Quoted=\"  keep inner blanks  \"\r\n"
    "Single='x'\r\n"
    "Mismatched=\"x'\r\n"
    "Empty=\r\n"
    "Negative=-42\r\n"
    "Digits=12abc\r\n"
    "NoNumber=abc\r\n"
    "\r\n"
    "[ports]\r\n"
    "LPT1:=\r\n"
    "COM2:=9600,n,8,1\r\n"
    "[COMMON]\r\n"
    "Shadowed=never seen\r\n";

class ProfileTest : public ::testing::Test {
protected:
  // Rewriting the file here keeps one test's changes from reaching the next.
  void SetUp() override {
    m_path = vel::platform::windowsFolder() / "sample.ini";
    writeFile(m_path, kSample);
  }
  fs::path m_path;
};

} // namespace

TEST_F(ProfileTest, ReadsValuesWithTheOriginalsTrimmingAndDefaults) {
  struct Case {
    const char* section;
    const char* key;
    const char* def;
    // The size told to the call may be smaller than the real buffer but must not exceed its 64
    // bytes.
    DWORD size;
    std::string expected;
    DWORD result;
  } cases[] = {
      {"Common", "0ErrorLineNumber", "", 64, "12", 2},
      {"common", "0ERRORLINENUMBER", "", 64, "12", 2},  // names ignore case
      {"Common", "Spaced Key", "", 64, "padded value", 12},
      {"  Common ", "  spaced key", "", 64, "padded value", 12},
      {"Common", "Quoted", "", 64, "  keep inner blanks  ", 21},
      {"Common", "Single", "", 64, "x", 1},
      {"Common", "Mismatched", "", 64, "\"x'", 3},
      {"Common", "Empty", "dflt", 64, "", 0},  // present but empty: not the default
      {"Common", "Missing", "dflt  ", 64, "dflt", 4},  // default loses trailing blanks
      {"Common", "Missing", nullptr, 64, "", 0},
      {"Nowhere", "Missing", "d", 64, "d", 1},
      {"Common", "Spaced Key", "", 7, "padded", 6},  // cut to size - 1
      {"Common", "Spaced Key", "", 1, "", 0},
      {"Common", "Missing", "default", 4, "def", 3},
      {"Common", "Shadowed", "first section wins", 64, "first section wins", 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + " size " + std::to_string(c.size));
    char buffer[64];
    // The filler is not NUL, so the check of buffer[n] passes only if the call wrote the
    // terminator itself.
    std::memset(buffer, '#', sizeof buffer);
    DWORD n = GetPrivateProfileStringA(c.section, c.key, c.def, buffer, c.size, "sample.ini");
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(std::string(buffer, n), c.expected);
    EXPECT_EQ(buffer[n], '\0');
  }
  EXPECT_EQ(GetPrivateProfileStringA("Common", "x", "d", nullptr, 0, "sample.ini"), 0u);
}

TEST_F(ProfileTest, ListsSectionsAndKeysAndCutsLists) {
  struct Case {
    const char* what;
    const char* section;  // nullptr: the section names
    DWORD size;
    // The lengths are given explicitly because a plain literal would end at its first NUL.
    std::string expected;  // including the final NULs
    // The count takes in the NUL after each name but not the one closing the list: "Common" and
    // "ports" give 7 + 6 = 13. A cut list answers size - 2, so size 8 gives 6.
    DWORD result;
  } cases[] = {
      {"section names, once each", nullptr, 64, std::string("Common\0ports\0\0", 14), 13},
      {"keys", "PORTS", 64, std::string("LPT1:\0COM2:\0\0", 13), 12},
      {"keys cut: two NULs, size - 2", "ports", 8, std::string("LPT1:\0\0\0", 8), 6},
      {"names cut inside the first", nullptr, 5, std::string("Com\0\0", 5), 3},
      {"exactly fits", "ports", 13, std::string("LPT1:\0COM2:\0\0", 13), 12},
      {"one short of fitting", "ports", 12, std::string("LPT1:\0COM2\0\0", 12), 10},
      {"no such section", "none", 8, std::string("\0\0", 2), 0},
      {"size 2", "ports", 2, std::string("\0\0", 2), 0},
      {"size 1", "ports", 1, std::string("\0", 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    DWORD n = c.section == nullptr ? GetPrivateProfileSectionNamesA(buffer, c.size, "sample.ini")
                                   : GetPrivateProfileStringA(c.section, nullptr, "", buffer, c.size,
                                                              "sample.ini");
    EXPECT_EQ(n, c.result);
    // Comparing the expected length rather than n characters also checks the NULs that lie beyond
    // the returned count.
    EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected);
  }
  char16_t wide[64];
  DWORD n = GetPrivateProfileSectionW(u"ports", wide, 64, u"sample.ini");
  // 24 is 7 for "LPT1:=" with its NUL plus 17 for the COM2 line with its own; the list's closing
  // NUL is not counted.
  EXPECT_EQ(std::u16string(wide, n), std::u16string(u"LPT1:=\0COM2:=9600,n,8,1\0", 24));
}

TEST_F(ProfileTest, IntegersAreDecimal) {
  // The default applies to a missing key or an empty value, but text without leading digits gives
  // 0. A default of -1 comes back as 0xffffffff because the result is unsigned.
  struct Case {
    const char* key;
    INT def;
    UINT expected;
  } cases[] = {
      {"0ErrorLineNumber", 5, 12}, {"Negative", 5, static_cast<UINT>(-42)}, {"Digits", 5, 12},
      {"NoNumber", 5, 0},          {"Empty", 5, 5},                         {"Missing", -1, 0xffffffffu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetPrivateProfileIntA("Common", c.key, c.def, "sample.ini"), c.expected);
  }
  // Section, key and file name are all spelt in another case here.
  EXPECT_EQ(GetPrivateProfileIntW(u"COMMON", u"digits", 0, u"SAMPLE.INI"), 12u);
}

TEST_F(ProfileTest, WritesReplaceAddAndDeleteInPlace) {
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    const char* value;
  } steps[] = {
      {"replace keeps the file's spelling of the key", "COMMON", "spaced key", "new"},
      {"add at the end of the section, before the blank line", "Common", "Added", "1"},
      {"new section at the end", "Fresh", "k", "v"},
      {"NULL value deletes the key", "ports", "LPT1:", nullptr},
      {"NULL key deletes every section of the name", "common", nullptr, nullptr},
  };
  // The steps build on one another in the same file, so their order matters. The expected text is
  // the net result: both sections named common are gone with the lines put into them, and the
  // comment above the first header stays.
  for (const Case& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(WritePrivateProfileStringA(s.section, s.key, s.value, "sample.ini"));
  }
  EXPECT_EQ(readFile(m_path),
            "; a comment line\r\n"
            "[ports]\r\n"
            "COM2:=9600,n,8,1\r\n"
            "[Fresh]\r\n"
            "k=v\r\n");
  // Deleting what is not there changes nothing and succeeds.
  EXPECT_TRUE(WritePrivateProfileStringA("none", "none", nullptr, "sample.ini"));
  EXPECT_TRUE(WritePrivateProfileStringA("none", nullptr, nullptr, "sample.ini"));
  // Checked beforehand too, so the later check shows that the delete did not create the file.
  EXPECT_FALSE(fs::exists(vel::platform::windowsFolder() / "never.ini"));
  EXPECT_TRUE(WritePrivateProfileStringA("none", "none", nullptr, "never.ini"));
  EXPECT_FALSE(fs::exists(vel::platform::windowsFolder() / "never.ini"));
}

TEST_F(ProfileTest, RefusesNamesAndValuesThatWouldAddLines) {
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
  } cases[] = {
      {u"Printer]\r\n[Injected", u"k", u"v"}, {u"a\nb", u"k", u"v"},      {u"a]b", nullptr, nullptr},
      {u"s", u"k=v", u"v"},                    {u"s", u"k\rx", u"v"},      {u"s", u"[other]", u"v"},
      {u"s", u";hidden", u"v"},                {u"s", u"k", u"v\r\nx=y"},
  };
  const std::string before = readFile(m_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section, c.section + std::char_traits<char16_t>::length(c.section)));
    // Clearing the code makes sure that the error seen below comes from this call.
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringW(c.section, c.key, c.value, u"sample.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // One entry holds a line feed; the whole call is refused, so even the valid a=1 is not written.
  EXPECT_FALSE(WritePrivateProfileSectionW(u"s", u"a=1\0b=2\nc=3\0", u"sample.ini"));
  EXPECT_EQ(readFile(m_path), before);
}

TEST_F(ProfileTest, SectionWritesAndWideTextRoundTrip) {
  // A section write replaces all old lines of the section, so COM2 no longer shows up. The
  // literal's own terminator supplies the second NUL that ends the list.
  EXPECT_TRUE(WritePrivateProfileSectionA("ports", "LPT2:=\0FILE:=x\0", "sample.ini"));
  char buffer[64];
  DWORD n = GetPrivateProfileStringA("ports", nullptr, "", buffer, sizeof buffer, "sample.ini");
  EXPECT_EQ(std::string(buffer, n), std::string("LPT2:\0FILE:\0", 12));

  // Characters beyond the 8-bit code page survive in the wide forms; the
  // 8-bit forms see Latin-1 characters as their bytes.
  EXPECT_TRUE(WritePrivateProfileStringW(u"Wide", u"Name", u"\u00e9t\u00e9 \u4e2d", u"sample.ini"));
  char16_t wide[16];
  n = GetPrivateProfileStringW(u"wide", u"name", u"", wide, 16, u"sample.ini");
  EXPECT_EQ(std::u16string(wide, n), u"\u00e9t\u00e9 \u4e2d");
  n = GetPrivateProfileStringA("wide", "name", "", buffer, sizeof buffer, "sample.ini");
  // The one character above U+00FF comes back as '?'.
  EXPECT_EQ(std::string(buffer, n), "\xe9t\xe9 ?");
}

TEST(Profile, FilesLiveInTheWindowsFolderOrInsideTheStateFolder) {
  EXPECT_TRUE(WriteProfileStringA("windows", "TransmissionRetryTimeout", "45"));
  EXPECT_EQ(GetProfileIntW(u"Windows", u"transmissionretrytimeout", 0), 45u);
  EXPECT_TRUE(fs::exists(vel::platform::windowsFolder() / "WIN.INI"));
  // WIN.INI is found again under a lower-case name.
  EXPECT_EQ(GetPrivateProfileIntA("WINDOWS", "TransmissionRetryTimeout", 0, "win.ini"), 45u);

  fs::create_directories(vel::platform::stateFolder() / "sub");
  // The drive root stands for the state folder, so the file is expected in its "sub" folder, which
  // was made beforehand.
  EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "v", "C:\\sub\\x.ini"));
  EXPECT_TRUE(fs::exists(vel::platform::stateFolder() / "sub" / "x.ini"));
  const std::string inside = (vel::platform::windowsFolder() / "y.ini").string();
  EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "v", inside.c_str()));
  EXPECT_TRUE(fs::exists(inside));

  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", "..\\..\\escape.ini"));
  // A missing folder is an error and is not created; the code checked next is the one this call
  // leaves.
  EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", "C:\\missing\\x.ini"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // An empty key writes nothing but proves the file writable; all NULL is a flush.
  EXPECT_TRUE(WritePrivateProfileStringW(u"Common", u"", u"", u"velprofile.INI"));
  EXPECT_TRUE(fs::exists(vel::platform::windowsFolder() / "velprofile.INI"));
  EXPECT_EQ(fs::file_size(vel::platform::windowsFolder() / "velprofile.INI"), 0u);
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, u"velprofile.INI"));
}
