/*
 * Drives the Windows-style file calls against real files, then checks the outcome with
 * std::filesystem and stat, so both the return values and the disk contents are covered. Windows
 * paths and bare names are expected to land in the folder from stateFolder(), and temporary files
 * in tempFolder(). The tests share those folders, and some leave files behind, so names created as
 * new, such as link.txt and data.bin, must not exist beforehand.
 */
#include "platform/files.h"

#include "platform/folders.h"
#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace vp = vel::platform;

namespace {

// Reads in binary so bytes compare exactly. A file that cannot be opened gives an empty string, so
// comparing with non-empty text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(Files, SixteenBitFunctionsRoundTrip) {
  OFSTRUCT of{};
  HFILE f = OpenFile("C:\\QMPrint.log", &of, OF_CREATE | OF_WRITE);
  ASSERT_NE(f, HFILE_ERROR);
  fs::path expected = vp::stateFolder() / "QMPrint.log";
  EXPECT_EQ(std::string(of.szPathName), expected.string());  // Windows path lands in the state folder
  EXPECT_EQ(_lwrite(f, "hello world", 11), 11u);
  // Seeks return the new absolute position. Five bytes written at 6 cover 6 to 10, so the end must
  // still be 11.
  EXPECT_EQ(_llseek(f, 6, FILE_BEGIN), 6);
  EXPECT_EQ(_lwrite(f, "WORLD", 5), 5u);
  EXPECT_EQ(_llseek(f, 0, FILE_END), 11);
  EXPECT_EQ(_lclose(f), 0);
  EXPECT_EQ(slurp(expected), "hello WORLD");
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  HFILE r = _lopen(expected.c_str(), OF_READ);
  ASSERT_NE(r, HFILE_ERROR);
  char buf[32] = {};
  EXPECT_EQ(_lread(r, buf, sizeof buf), 11u);  // short read at the end
  EXPECT_EQ(_lread(r, buf, sizeof buf), 0u);
  EXPECT_EQ(_llseek(r, -1, FILE_BEGIN), HFILE_ERROR);
  // The result is unsigned, so the failure value -1 has to be cast before comparing.
  EXPECT_EQ(_lwrite(r, "x", 1), static_cast<UINT>(HFILE_ERROR));  // read-only descriptor
  _lclose(r);

  // Both modes are expected to give 1 instead of an open file, so nothing is closed after them.
  EXPECT_EQ(OpenFile("C:\\QMPrint.log", &of, OF_EXIST), 1);
  EXPECT_EQ(OpenFile("C:\\QMPrint.log", &of, OF_DELETE), 1);
  EXPECT_EQ(OpenFile("C:\\QMPrint.log", &of, OF_READ), HFILE_ERROR);
  EXPECT_EQ(of.nErrCode, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenFile("..\\..\\etc\\passwd", &of, OF_READ), HFILE_ERROR);  // may not leave the folder
  EXPECT_EQ(_lclose(HFILE_ERROR), HFILE_ERROR);
}

TEST(Files, WritingNeverFollowsASymlink) {
  // The stream below is a temporary, so the text is flushed and closed before the link is made.
  fs::path victim = vp::stateFolder() / "victim.txt";
  { std::ofstream(victim) << "keep"; }
  fs::path link = vp::stateFolder() / "link.txt";
  fs::create_symlink(victim, link);
  SetLastError(0);
  EXPECT_EQ(_lcreat(link.c_str(), 0), HFILE_ERROR);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  OFSTRUCT of{};
  EXPECT_EQ(OpenFile(link.c_str(), &of, OF_CREATE | OF_WRITE), HFILE_ERROR);
  // CREATE_ALWAYS empties an existing file, so following the link would lose "keep" even without a
  // write.
  EXPECT_EQ(CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(slurp(victim), "keep");
  HFILE r = _lopen(link.c_str(), OF_READ);  // reading through it is fine
  EXPECT_NE(r, HFILE_ERROR);
  _lclose(r);
}

TEST(Files, TempFilesAreCreatedExclusivelyInAPrivateFolder) {
  char a[MAX_PATH];
  char b[MAX_PATH];
  // A unique number of 0 asks for a name to be chosen and the file created, so the second call
  // must find another name.
  UINT na = GetTempFileNameA(".", "qm", 0, a);
  UINT nb = GetTempFileNameA(".", "qm", 0, b);
  ASSERT_NE(na, 0u);
  ASSERT_NE(nb, 0u);
  EXPECT_STRNE(a, b);
  fs::path pa(a);
  EXPECT_EQ(pa.parent_path(), vp::tempFolder());
  EXPECT_EQ(pa.filename().string().substr(0, 2), "qm");
  EXPECT_EQ(pa.extension(), ".TMP");
  EXPECT_TRUE(fs::exists(pa));
  EXPECT_EQ(fs::file_size(pa), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(vp::tempFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  char c[MAX_PATH];
  // The folder part of the prefix goes, three letters of "evil" stay, and the number follows in
  // hex.
  EXPECT_EQ(GetTempFileNameA(".", "../evil", 0x1234, c), 0x1234u);  // name only, not created
  EXPECT_EQ(fs::path(c).filename(), "evi1234.TMP");
  EXPECT_FALSE(fs::exists(c));
}

TEST(Files, HandleFunctionsOnPlainFiles) {
  fs::path p = vp::stateFolder() / "data.bin";
  SetLastError(0);
  // The bare name must resolve to the same file as p, which is used to reopen and delete it later.
  HANDLE h = CreateFileW(u"data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(h, "abcdef", 6, &done, nullptr));
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(GetFileSize(h, nullptr), 6u);
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  char buf[8] = {};
  // Asking for 8 bytes from position 2 of 6 succeeds with the 4 that remain, and done holds that
  // count.
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(std::string(buf, done), "cdef");
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(ReadFile(h, buf, 1, &done, nullptr));  // closed
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  EXPECT_EQ(CreateFileW(u"data.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // This call succeeds and still sets an error code, which tells the caller that an old file was
  // replaced.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);  // truncated
  CloseHandle(h);
  EXPECT_EQ(CreateFileA("missing.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // The file must stay visible while the handle is open and vanish when it closes.
  h = CreateFileA("gone.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  EXPECT_TRUE(fs::exists(vp::stateFolder() / "gone.tmp"));
  CloseHandle(h);
  EXPECT_FALSE(fs::exists(vp::stateFolder() / "gone.tmp"));
  EXPECT_TRUE(DeleteFileA(p.c_str()));
  EXPECT_EQ(GetFileAttributesA(p.c_str()), INVALID_FILE_ATTRIBUTES);
}
