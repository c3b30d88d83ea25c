// Private job folders: made 0700, files created exclusively without
// following links, removed with their object, and swept by the next job
// once the process that made them was killed (two processes).
#include "child_process_test_util.h"
#include "platform/files.h"
#include "platform/private_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using vel::platform::PrivateFolder;
using vel::platform::sweepAbandonedFolders;
using vel::platform::testing::Child;
using vel::platform::testing::Pipe;
namespace fs = std::filesystem;

namespace {

// Runs PrivateFolder against the real file system, first within one process, then with children
// that get killed. The first test checks the folder's mode and location, how createFile treats a
// planted link and path-like names, and that everything goes with the object. The second starts
// two children that make a folder, report its path through pipes and pause, so the parent decides
// when each one dies and what a sweep may then remove.
TEST(PrivateFolder, IsPrivateAndHoldsFilesCreatedExclusively) {
  DWORD error = 1;
  auto folder = PrivateFolder::create("pftest", &error);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(error, 0u);
  struct stat st{};
  ASSERT_EQ(::lstat(folder->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(folder->path().parent_path(), vel::platform::tempFolder());

  // A link planted under the file's name is replaced, never written through.
  const fs::path outside = vel::platform::tempFolder() / "pftest-target";
  { std::ofstream(outside) << "keep"; }
  fs::create_symlink(outside, folder->path() / "qm.TMP");
  const HFILE h = folder->createFile("qm.TMP");
  ASSERT_NE(h, HFILE_ERROR);
  EXPECT_EQ(_lwrite(h, "page", 4), 4u);
  _lclose(h);
  EXPECT_FALSE(fs::is_symlink(folder->path() / "qm.TMP"));
  std::string kept;
  std::ifstream(outside) >> kept;
  EXPECT_EQ(kept, "keep");
  fs::remove(outside);

  // Each of these would lead out of the folder, into a subfolder or to no file at all, so a plain
  // file name is required. The prefix given to create is held to the same rule below.
  for (const char* bad : {"../qm.TMP", "a/b", "", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(folder->createFile(bad), HFILE_ERROR);
  }
  EXPECT_EQ(PrivateFolder::create("no/slash", &error), nullptr);

  // Copied first, since the path cannot be asked of the folder once reset() has destroyed it.
  const fs::path path = folder->path();
  folder.reset();
  EXPECT_FALSE(fs::exists(path)) << "the folder goes with its object, files and all";
}

TEST(PrivateFolder, TheNextJobSweepsTheFolderOfAKilledProcessOnly) {
  Pipe ready;
  Pipe names;
  auto child = [&](const char* prefix) {
    // The prefix is captured by value because the returned lambda runs after the outer call, and
    // its parameter, are gone.
    return [&, prefix] {
      auto folder = PrivateFolder::create(prefix, nullptr);
      if (!folder) {
        return 1;
      }
      const HFILE h = folder->createFile("qm.TMP");
      _lwrite(h, "half a page", 11);
      // The path goes out before the 'r', so a parent that has seen 'r' finds the whole name
      // waiting in the other pipe.
      for (char c : folder->path().string()) {
        names.send(c);
      }
      names.send('\n');
      ready.send('r');
      ::pause(); // killed here, mid-page
      return 0;
    };
  };
  auto readName = [&] {
    std::string s;
    for (char c = names.receive(); c != 0 && c != '\n'; c = names.receive()) {
      s.push_back(c);
    }
    return fs::path(s);
  };
  Child living(child("pfsweep"));
  ASSERT_EQ(ready.receive(), 'r');
  const fs::path livingFolder = readName();
  Child killed(child("pfsweep"));
  ASSERT_EQ(ready.receive(), 'r');
  const fs::path killedFolder = readName();
  ASSERT_TRUE(fs::exists(livingFolder));
  ASSERT_TRUE(fs::exists(killedFolder));

  EXPECT_EQ(sweepAbandonedFolders("pfsweep"), 0) << "both jobs still run";
  killed.kill();
  // kill() only asks for the death; the sweep is tried after wait(), when the process has really
  // ended.
  killed.wait();
  EXPECT_EQ(sweepAbandonedFolders("pfsweep"), 1);
  EXPECT_FALSE(fs::exists(killedFolder));
  EXPECT_TRUE(fs::exists(livingFolder)) << "a running job's folder stays";
  living.kill();
  living.wait();
  EXPECT_EQ(sweepAbandonedFolders("pfsweep"), 1);
  EXPECT_FALSE(fs::exists(livingFolder));
}

} // namespace
