// The named mutex and shared block, in one process and across processes.
#include "base/named_objects.h"

#include "platform/kernel_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kMagic[] = "initialised";

int32_t InitMagic(CSSharedMemBlock* /*block*/, BYTE* data) {
  // The first byte counts the initialisations, then the magic text.
  data[0] = static_cast<BYTE>(data[0] + 1);
  std::memcpy(data + 1, kMagic, sizeof kMagic);
  usleep(20000); // a slow initialiser widens the window for a racing opener
  return 0;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Is the mutex free right now for another process? The child tries it with
// a 0 ms wait and reports through its exit code.
bool MutexIsFreeForAChild(const WCHAR* name) {
  pid_t child = fork();
  if (child == 0) {
    HANDLE handle = OpenMutexW(SYNCHRONIZE, FALSE, (std::u16string(u"SHRMUT_") + name).c_str());
    DWORD wait = handle == nullptr ? WAIT_FAILED : WaitForSingleObject(handle, 0);
    _exit(wait == WAIT_OBJECT_0 ? 0 : 1);
  }
  return child > 0 && ExitStatus(child) == 0;
}

// Is the mutex free right now (for another thread of this process)?
bool MutexIsFree(const WCHAR* name) {
  bool freeNow = false;
  std::thread([&] {
    CSMutex probe(name);
    DWORD wait = WaitForSingleObject(probe.Handle(), 0);
    freeNow = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    if (freeNow) {
      ReleaseMutex(probe.Handle());
    }
  }).join();
  return freeNow;
}

} // namespace

TEST(CSMutex, CountsItsOwnAcquisitions) {
  CSMutex mutex(u"counts");
  ASSERT_NE(mutex.Handle(), nullptr);
  EXPECT_EQ(mutex.Release(), CSMutexErrFailed); // holds nothing
  EXPECT_EQ(mutex.Aquire(), 0);
  EXPECT_EQ(mutex.Aquire(), 0);
  EXPECT_EQ(mutex.Release(), CSMutexStillHeld);
  EXPECT_FALSE(MutexIsFree(u"counts"));
  EXPECT_FALSE(MutexIsFreeForAChild(u"counts"));
  EXPECT_EQ(mutex.Release(), 0);
  EXPECT_TRUE(MutexIsFree(u"counts"));
  EXPECT_TRUE(MutexIsFreeForAChild(u"counts"));
}

TEST(CSMutex, LongNamesAreCut) {
  std::u16string longName(200, u'n');
  CSMutex a(longName.c_str());
  std::u16string cut(CSMutex::kCallerNameChars, u'n');
  ASSERT_NE(a.Handle(), nullptr);
  ASSERT_EQ(a.Aquire(), 0);
  // "SHRMUT_" + 120 characters + terminator fit the 128 characters.
  HANDLE same = OpenMutexW(SYNCHRONIZE, FALSE, (u"SHRMUT_" + cut).c_str());
  EXPECT_NE(same, nullptr);
  if (same != nullptr) {
    CloseHandle(same);
  }
  EXPECT_EQ(a.Release(), 0);
}

// Fixed fault: an object destroyed while holding the mutex kept it held.
TEST(CSMutex, DestructorReleasesWhatItHolds) {
  auto* mutex = new CSMutex(u"dropped");
  ASSERT_EQ(mutex->Aquire(), 0);
  ASSERT_EQ(mutex->Aquire(), 0);
  delete mutex;
  EXPECT_TRUE(MutexIsFree(u"dropped"));
}

// Fixed fault: an abandoned mutex counted as a failure but stayed owned by the
// waiter, so nobody could take it again.
TEST(CSMutex, ChildDyingWhileHoldingDoesNotBlockTheParent) {
  CSMutex mutex(u"abandoned"); // keeps the object alive when the child dies
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CSMutex own(u"abandoned");
    int code = own.Aquire() == 0 ? 0 : 1;
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    _exit(code); // dies holding it
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ExitStatus(child), 0);

  EXPECT_EQ(mutex.Aquire(), CSMutexErrFailed); // abandoned: reported, handed back
  EXPECT_EQ(mutex.Count(), 0);
  EXPECT_EQ(mutex.Aquire(), 0);
  EXPECT_EQ(mutex.Release(), 0);
}

TEST(CSSharedMemBlock, CreatorInitialisesOnceAndOthersSeeIt) {
  DWORD created = 7;
  CSSharedMemBlock first(u"once", 100, InitMagic, 0, &created);
  ASSERT_EQ(first.ConstructionResult(), 0);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(first.Valid(), 1);
  EXPECT_EQ(first.GetSize(), 100u);
  EXPECT_EQ(first.GetCollectionPtr(), nullptr);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DWORD childCreated = 7;
    CSSharedMemBlock second(u"once", 100, InitMagic, 0, &childCreated);
    BYTE* data = second.Lock();
    int code = 0;
    if (second.ConstructionResult() != 0 || childCreated != 0 || data == nullptr) {
      code = 1;
    } else if (data[0] != 1 || std::memcmp(data + 1, kMagic, sizeof kMagic) != 0) {
      code = 2;
    } else {
      data[99] = 0x5A;
    }
    second.Unlock();
    _exit(code);
  }
  EXPECT_EQ(ExitStatus(child), 0);
  BYTE* data = first.Lock();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[99], 0x5A);
  EXPECT_EQ(first.Unlock(), 1);
}

// Fixed fault: the creator initialised the content only after the mapping was
// visible, so a racing process could lock and read it first.
TEST(CSSharedMemBlock, RacingOpenersNeverSeeUninitialisedContent) {
  constexpr int kChildren = 6;
  int go[2];
  int report[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(go[1]);
      char byte = 0;
      (void)!read(go[0], &byte, 1); // start together
      DWORD created = 0;
      CSSharedMemBlock block(u"race", 64, InitMagic, 0, &created);
      BYTE* data = block.Lock();
      char result = 'x';
      if (data != nullptr && std::memcmp(data + 1, kMagic, sizeof kMagic) == 0 && data[0] == 1) {
        result = created ? 'C' : 'o';
      }
      block.Unlock();
      (void)!write(report[1], &result, 1);
      // Keep the mapping alive until every child has looked.
      (void)!read(go[0], &byte, 1);
      _exit(0);
    }
    children.push_back(child);
  }
  close(go[0]);
  close(report[1]);
  char start[kChildren] = {};
  ASSERT_EQ(write(go[1], start, kChildren), kChildren);
  std::string results;
  for (int i = 0; i < kChildren; ++i) {
    char r = 0;
    ASSERT_EQ(read(report[0], &r, 1), 1);
    results += r;
  }
  close(go[1]); // lets every child exit
  close(report[0]);
  for (pid_t child : children) {
    EXPECT_EQ(ExitStatus(child), 0);
  }
  EXPECT_EQ(std::count(results.begin(), results.end(), 'C'), 1) << results;
  EXPECT_EQ(std::count(results.begin(), results.end(), 'o'), kChildren - 1) << results;
}

TEST(CSSharedMemBlock, CreatingWithoutCallbackIsNotValid) {
  DWORD created = 0;
  CSSharedMemBlock block(u"nocallback", 16, nullptr, 0, &created);
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(block.ConstructionResult(), CSSharedErrNoInit);
  EXPECT_EQ(block.Valid(), 0);

  CSSharedMemBlock later;
  EXPECT_EQ(later.Allocate(u"nocallback", 16, nullptr, 0, &created), 0);
  EXPECT_EQ(created, 0u);
  EXPECT_EQ(later.Valid(), 1);
  later.Set(0x11);
  BYTE* data = later.Lock();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[15], 0x11);
  EXPECT_EQ(later.Lock(), data); // recursive
  EXPECT_EQ(later.Unlock(), 0);  // still held
  EXPECT_EQ(later.Unlock(), 1);
  EXPECT_EQ(later.Free(), 0);
  EXPECT_EQ(later.Lock(), nullptr);
  EXPECT_EQ(later.Valid(), 0);
}

// Fixed fault: a second opener asking for more bytes than the creator mapped
// was accepted with its own size, and Lock and Set wrote past the view.
TEST(CSSharedMemBlock, AnOpenerAskingMoreThanTheMappingHoldsIsRefused) {
  CSSharedMemBlock first(u"small", 16, [](CSSharedMemBlock*, BYTE* data) -> int32_t {
    std::memset(data, 0x22, 16);
    return 0;
  }, 0, nullptr);
  ASSERT_EQ(first.ConstructionResult(), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    {
      DWORD created = 7;
      CSSharedMemBlock large(u"small", 1u << 20, nullptr, 0, &created);
      if (large.ConstructionResult() != CSBlockErrShared || created != 0 || large.Valid() != 0 ||
          large.GetSize() != 0 || large.Lock() != nullptr) {
        code = 1;
      }
      large.Set(0x33);  // nothing to fill
      CSSharedMemBlock later;
      if (later.Allocate(u"small", 17, nullptr, 0, nullptr) != CSBlockErrAlloc) {
        code = 2;
      }
      CSSharedMemBlock smaller(u"small", 8, nullptr, 0, nullptr);
      BYTE* data = smaller.Lock();
      if (smaller.ConstructionResult() != 0 || data == nullptr || data[7] != 0x22) {
        code = 3;
      }
      smaller.Unlock();
    }
    _exit(code);
  }
  EXPECT_EQ(ExitStatus(child), 0);
}

// Fixed fault: Valid probed the shared bytes by reading and writing each one
// back, without the block's mutex, and so undid writes made in between.
TEST(CSSharedMemBlock, ValidNeverUndoesAWriteOfAnotherThread) {
  CSSharedMemBlock block(u"counted", 64, [](CSSharedMemBlock*, BYTE* data) -> int32_t {
    std::memset(data, 0, 64);
    return 0;
  }, 0, nullptr);
  ASSERT_EQ(block.ConstructionResult(), 0);
  constexpr uint32_t kIncrements = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    CSSharedMemBlock mine(u"counted", 64, nullptr, 0, nullptr);
    for (uint32_t i = 0; i < kIncrements; ++i) {
      BYTE* data = mine.Lock();
      uint32_t v = 0;
      std::memcpy(&v, data, 4);
      ++v;
      std::memcpy(data, &v, 4);
      mine.Unlock();
    }
    done = true;
  });
  int valid = 1;
  while (!done) {
    valid &= block.Valid();
  }
  writer.join();
  EXPECT_EQ(valid, 1);
  BYTE* data = block.Lock();
  uint32_t v = 0;
  std::memcpy(&v, data, 4);
  block.Unlock();
  EXPECT_EQ(v, kIncrements);
}
