// The profiling kit on the replaceable clock.
#include "base/profiling.h"

#include "base/settings_store.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Tests the stopwatch, the event statistics, the settings switch and the log. The timing tests
// advance a virtual clock by hand, which makes the expected ticks and milliseconds exact. The log
// tests share one file in the state folder, so each removes it before it starts and creates what
// it needs.
std::filesystem::path LogPath() {
  return vel::platform::stateFolder() / "csproflg.txt";
}

std::string ReadLog() {
  std::ifstream in(LogPath(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The store arguments must match those in CSQMAPerfEnabled, or the value would be written where
// the switch does not look.
void EnableProfiling(WORD value) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"Common", 10, CISTypePanel, u"");
  ASSERT_EQ(store.StoreWord(u"CSQMATest", value), 0);
}

} // namespace

TEST(CSWatch, WithoutTimerNothingMoves) {
  for (CSWatchMode mode : {CSWatchNoTimer, static_cast<CSWatchMode>(7)}) {
    CSWatch watch(mode);
    EXPECT_EQ(watch.GetState(), CSWatch::NoTimer);
    watch.Start();
    watch.Stop();
    watch.Reset();
    EXPECT_EQ(watch.GetState(), CSWatch::NoTimer);
    EXPECT_EQ(watch.Elapsed(), 0u);
    EXPECT_EQ(watch.ResolutionFreq(), 0u);
  }
  // The null timer counts as a timer: its frequency is 1, where a watch without one answers 0.
  CSWatch null(CSWatchNullTimer);
  EXPECT_EQ(null.ResolutionFreq(), 1u);
  EXPECT_EQ(null.WatchModeSet(CSWatchNullTimer), -5);
  EXPECT_EQ(null.WatchModeSet(CSWatchHighResolution), 0);
}

TEST(CSWatch, AccumulatesEveryRun) {
  vel::platform::ScopedVirtualClock clock;
  CSWatch watch(CSWatchHighResolution);
  // Expectations are written in ticks per millisecond, so they do not depend on the clock's
  // frequency. A value of 0 would make them hold without proof.
  DWORD perMs = watch.ResolutionFreq() / 1000;
  ASSERT_GT(perMs, 0u);
  watch.Start();
  clock->advanceMs(5);
  watch.Stop();
  clock->advanceMs(100); // stopped: not counted
  watch.Start();
  clock->advanceMs(3);
  EXPECT_EQ(watch.Elapsed(), 8 * perMs); // running: counts the current run
  watch.Stop();
  EXPECT_EQ(watch.GetState(), CSWatch::Stopped);
  EXPECT_EQ(watch.Elapsed(), 8 * perMs);
  watch.Reset();
  EXPECT_EQ(watch.Elapsed(), 0u);
}

TEST(CSQMAWatch, AveragesEvents) {
  vel::platform::ScopedVirtualClock clock;
  CSQMAWatch watch;
  watch.AverageReset(3);
  EXPECT_EQ(watch.GetAvgShortest(3), 0xFFFFFFFFu);
  EXPECT_EQ(watch.GetAvgN(3), 0u);
  // The last duration is neither the shortest nor the longest, so a statistic that merely kept the
  // latest value would fail.
  for (DWORD ms : {10u, 30u, 20u}) {
    watch.AverageEventStart(3);
    clock->advanceMs(ms);
    watch.AverageEventStop(3);
  }
  EXPECT_EQ(watch.GetAvgN(3), 3u);
  EXPECT_EQ(watch.GetAvgShortest(3), 10u);
  EXPECT_EQ(watch.GetAvgLongest(3), 30u);
  EXPECT_EQ(watch.GetAvgTotalTime(3), 60u);
  watch.AverageEventStart(50); // out of range: ignored
  watch.AverageEventStop(-1);
  EXPECT_EQ(watch.GetAvgN(50), 0u);
}

TEST(CSQMA, SwitchedByTheSettingsStore) {
  std::filesystem::remove(LogPath());
  // Needs a store in which the word is not already 1.
  EXPECT_FALSE(CSQMAPerfEnabled());
  EXPECT_EQ(CSQMAGetWatch(), nullptr);
  EXPECT_EQ(CSQMAGetLog(), nullptr);
  EnableProfiling(2);
  EXPECT_FALSE(CSQMAPerfEnabled());
  EnableProfiling(1);
  EXPECT_TRUE(CSQMAPerfEnabled());
  ASSERT_NE(CSQMAGetWatch(), nullptr);
  ASSERT_NE(CSQMAGetLog(), nullptr);
  // The same object each time, so that measurements from different callers add up.
  EXPECT_EQ(CSQMAGetWatch(), CSQMAGetWatch());
}

TEST(CSProfLog, AppendsOnlyToAnExistingLog) {
  std::filesystem::remove(LogPath());
  CSProfLog log;
  EXPECT_EQ(log.WriteEvent(1, 2, 3, 4, "text"), -1);
  EXPECT_FALSE(std::filesystem::exists(LogPath())); // never created

  // Creates the empty file that the log itself refuses to create.
  std::ofstream(LogPath()).close();
  // The -2 needs signed formatting, and 4000000000 needs unsigned, being above the signed 32-bit
  // range.
  EXPECT_EQ(log.WriteEvent(1, -2, 3, 4000000000u, "first"), 0);
  EXPECT_EQ(log.WriteAvgEvent(5, 6, 7, "avg", 3, 60, 10, 30), 0);
  EXPECT_EQ(ReadLog(), "QM1E-2S3, 4000000000, first\r\n"
                       "QMAVG5E6S7, 10, 30, 60, 3,  (shortest longest total NEvents), avg\r\n");

  std::string longText(5000, 'x');
  std::filesystem::remove(LogPath());
  std::ofstream(LogPath()).close();
  EXPECT_EQ(log.WriteEvent(1, 2, 3, 4, longText.c_str()), 0);
  std::string line = ReadLog();
  // The text is cut so that head, text and CR LF fill the buffer up to its terminator, which is
  // not written to the file.
  EXPECT_EQ(line.size(), static_cast<size_t>(CSProfLog::kLineChars - 1));
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

// The log is never written through a symbolic link.
TEST(CSProfLog, RefusesASymbolicLink) {
  std::filesystem::remove(LogPath());
  auto target = vel::platform::stateFolder() / "elsewhere.txt";
  std::ofstream(target).close();
  // The target exists, so following the link would succeed and leave a size above 0.
  std::filesystem::create_symlink(target, LogPath());
  CSProfLog log;
  EXPECT_EQ(log.WriteEvent(1, 2, 3, 4, "text"), -1);
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  // Removes the link, not its target.
  std::filesystem::remove(LogPath());
}
