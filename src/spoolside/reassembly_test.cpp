// Reassembly of writes into calls: storage, surface bits, kernel error and
// abort blocks, and hostile streams that must end as clear job errors.
#include "stream_builder_test_util.h"

#include "platform/debug_output.h"
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vel::spool::testing {
namespace {

// Feeds blocks write by write into a Job, then looks at the calls its target captured, the number
// of writes still stored and the job error. Writes are kept until one marked with last() completes
// the call; if a surface header ends the call, its announced chunks of bits must arrive first. A
// completed, aborted or failed call leaves no stored writes where the count is checked. An abort
// lets the job go on, while an error makes later writes fail.
TEST(Reassembly, CallInOneWriteIsCarriedOutAndLeavesNothingStored) {
  Job job;
  DWORD written = 0;
  ASSERT_TRUE(job.write(last(lineTo(1, 2, 30, 40)), &written));
  EXPECT_EQ(written, sizeof(LineToBlock));
  EXPECT_EQ(job.state()->storedCount, 0);
  ASSERT_EQ(job.target.calls.size(), 1u);
  const CapturedCall& c = job.target.calls[0];
  EXPECT_EQ(c.style, kOutputPolyline);
  ASSERT_EQ(c.points.size(), 2u);
  EXPECT_EQ(c.points[1].x, 30);
  EXPECT_EQ(c.points[1].y, 40);
  ASSERT_TRUE(c.hasPen);
  // The unary plus hands EXPECT_EQ a value instead of a reference to the member itself.
  EXPECT_EQ(+c.pen.colour, 0x00102030u);
  EXPECT_TRUE(+c.pen.chromatic);
  EXPECT_EQ(c.drawMode.Rop2, 13);
  EXPECT_EQ(c.drawMode.bkMode, kBkOpaque);
}

TEST(Reassembly, CallInThreeWritesIsDispatchedOnceOnTheLast) {
  Job job;
  // Neither this write nor the next carries the end mark, so both are only stored and the count
  // reaches 2.
  ASSERT_TRUE(job.write(lineTo(0, 0, 5, 5, true)));
  ASSERT_TRUE(job.write(clipBlock({{0, 0, 10, 10}})));
  EXPECT_TRUE(job.target.calls.empty());
  EXPECT_EQ(job.state()->storedCount, 2);
  ASSERT_TRUE(job.write(last(clipBlock({{20, 20, 30, 30}}))));
  ASSERT_EQ(job.target.calls.size(), 2u) << "one Output per clip rectangle";
  // The second output has the rectangle of the second clip block, so the clips are used in the
  // order they arrived.
  EXPECT_EQ(job.target.calls[1].clip.left, 20);
  EXPECT_EQ(job.state()->storedCount, 0);
}

TEST(Reassembly, SurfaceThatEndsACallWaitsForItsLastChunk) {
  Job job;
  CopyBitsBlock cb{};
  cb.id = kCopyBits;
  cb.hasDestination = 1;
  cb.destination = {0, 0, 4, 2};
  cb.hasSourcePoint = 1;
  ASSERT_TRUE(job.write(bytesOf(cb)));
  // 4 x 2 at 24 bits: stride 12, 24 bytes in two chunks.
  ASSERT_TRUE(job.write(last(surfaceHeader(5, 4, 2, 12, 24, 2))));
  Bytes bits(24);
  for (size_t i = 0; i < bits.size(); ++i) {
    // Each byte holds its own index, so a lost, repeated or misplaced chunk changes the comparison
    // below.
    bits[i] = static_cast<BYTE>(i);
  }
  // The chunks are raw bytes without a block id. The cut at 10 falls inside the first row of 12
  // bytes, so a chunk need not end with a row; the other 14 bytes complete the surface.
  ASSERT_TRUE(job.write(Bytes(bits.begin(), bits.begin() + 10)));
  EXPECT_TRUE(job.target.calls.empty());
  ASSERT_TRUE(job.write(Bytes(bits.begin() + 10, bits.end())));
  ASSERT_EQ(job.target.calls.size(), 1u);
  EXPECT_EQ(job.target.calls[0].kind, "dib");
  EXPECT_EQ(job.target.calls[0].bits, bits);
  EXPECT_EQ(job.state()->storedCount, 0);
}

TEST(Reassembly, KernelErrorBlockAmongChunksIsReportedNotTakenAsBits) {
  Job job;
  CopyBitsBlock cb{};
  cb.id = kCopyBits;
  cb.hasDestination = cb.hasSourcePoint = 1;
  cb.destination = {0, 0, 4, 1};
  ASSERT_TRUE(job.write(bytesOf(cb)));
  ASSERT_TRUE(job.write(last(surfaceHeader(5, 4, 1, 12, 12, 1))));
  // This arrives where the single chunk of 12 bytes is due. The write itself succeeds, and the
  // code inside the block, -3, becomes the job error.
  ASSERT_TRUE(job.write(bytesOf(KernelErrorBlock{kKernelError | kLastBlockBit, -3, kKernelErrorMarker})));
  EXPECT_EQ(job.error(), -3);
  EXPECT_TRUE(job.target.calls.empty());
  EXPECT_FALSE(job.write(Bytes(12, 0))) << "a failed job takes no further writes";
}

TEST(Reassembly, AbortWriteDropsTheCall) {
  Job job;
  ASSERT_TRUE(job.write(lineTo(0, 0, 5, 5, true)));
  ASSERT_TRUE(job.write(clipBlock({{0, 0, 10, 10}})));
  ASSERT_TRUE(job.write(bytesOf(SimpleBlock{kAbortCall})));
  EXPECT_TRUE(job.target.calls.empty());
  EXPECT_EQ(job.state()->storedCount, 0);
  EXPECT_EQ(job.error(), 0);
  // An abort is not a failure, so the same job carries out its next call.
  ASSERT_TRUE(job.write(last(lineTo(1, 1, 2, 2))));
  EXPECT_EQ(job.target.calls.size(), 1u);
}

TEST(Reassembly, UnknownIdentifierIsAJobError) {
  std::vector<std::string> debug;
  auto previous = vel::platform::setDebugOutputObserver([&](std::string_view s) { debug.emplace_back(s); });
  Job job;
  EXPECT_FALSE(job.write(last(bytesOf(SimpleBlock{0x00800000}))));
  // The observer refers to the local vector and must be gone before the test returns. The check
  // before it is an EXPECT, which does not leave the test early, so this line is reached even when
  // that check fails.
  vel::platform::setDebugOutputObserver(previous);
  EXPECT_EQ(job.error(), kErrBadStream);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "UNKNOWN PACKET BLOCK ID\n"), debug.end());
}

TEST(Reassembly, FailedDrawingMakesTheWriteShortAndStopsTheJob) {
  Job job;
  job.target.failOutputAt = 0;
  // Starts at 1 so that the 0 expected below must have been set by the failed write.
  DWORD written = 1;
  EXPECT_FALSE(job.write(last(lineTo(0, 0, 1, 1)), &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(job.write(last(lineTo(0, 0, 1, 1))));
  // The failed output is captured too and is the one call counted; the second write never reached
  // the target.
  EXPECT_EQ(job.target.calls.size(), 1u);
}

TEST(Reassembly, CopyThatCannotBeAllocatedLeavesNothingStored) {
  Job job;
  {
    // The job is built before this guard and checked after its scope, so the failure covers the
    // write alone.
    vel::platform::ScopedAllocationFailure fail(1);
    EXPECT_FALSE(job.write(lineTo(0, 0, 5, 5, true)));
  }
  EXPECT_EQ(job.error(), kErrNoMemory);
  EXPECT_EQ(job.state()->storedCount, 0);
}

// Each hostile stream ends in a failed write and a job error, and nothing is
// drawn; under the sanitizers nothing is read out of bounds.
TEST(Reassembly, HostileStreamsAreJobErrors) {
  // The two flags announce a clip block and a source surface. The cases vary what follows, so that
  // it is missing, damaged or does not fit the announcement.
  auto bitblt = [](DWORD hasClip, DWORD hasSource) {
    BitBltBlock b{};
    b.id = kBitBlt;
    b.hasClip = hasClip;
    b.hasSource = hasSource;
    b.hasTarget = 1;
    b.target = {0, 0, 8, 8};
    b.hasSourcePoint = 1;
    b.rop4 = 0xCCCC;
    return bytesOf(b);
  };
  const Bytes truncated = bitblt(0, 0);
  Bytes hugeClip = clipBlock({{0, 0, 1, 1}});
  // Little-endian 0x0FFFFFFF goes into the rectangle count, while the block holds one rectangle.
  // The field lies at the odd offset 13, hence the byte copy.
  std::memcpy(hugeClip.data() + 13, "\xFF\xFF\xFF\x0F", 4);
  Bytes wrongClipLength = clipBlock({{0, 0, 1, 1}});
  wrongClipLength[9] = 40;
  // The second field is 0x10000000, yet only 32 bytes follow this header in its write.
  PathHeader badPath{kPath, 0x10000000, 44};
  struct Case {
    const char* name;
    std::vector<Bytes> writes;
  } cases[] = {
      {"write shorter than a block id", {{0x01, 0x10}}},
      {"truncated api block", {last(Bytes(truncated.begin(), truncated.begin() + 40))}},
      {"clip flag without a clip", {last(bitblt(1, 0))}},
      {"clip count beyond the write", {bitblt(1, 0), last(hugeClip)}},
      {"clip length not its rectangles", {bitblt(1, 0), last(wrongClipLength)}},
      {"path records beyond the block",
       {[&] {
          FillPathBlock f{};
          f.id = kFillPath;
          f.hasPath = 1;
          return bytesOf(f);
        }(),
        last(cat({bytesOf(badPath), Bytes(32, 0)}))}},
      {"surface header not alone", {bitblt(0, 1), last(cat({surfaceHeader(5, 1, 1, 4, 4, 1), Bytes(4, 0)}))}},
      {"surface with huge byte count, few chunks arrive",
       {bitblt(0, 1), last(surfaceHeader(5, 1, 1, 4, 0xFFFFFFF0u, 3)), Bytes(64, 0), Bytes(64, 0), Bytes(64, 0)}},
      {"more bits than announced", {bitblt(0, 1), last(surfaceHeader(5, 1, 1, 4, 4, 1)), Bytes(8, 0)}},
      {"chunks without bits", {bitblt(0, 1), last(surfaceHeader(5, 1, 1, 4, 0, 1))}},
      {"stride too small for the rows", {bitblt(0, 1), last(surfaceHeader(5, 100, 1, 4, 4, 1)), Bytes(4, 0)}},
      {"surface as the first block of a call", {last(surfaceHeader(5, 1, 1, 4, 4, 1)), Bytes(4, 0)}},
      {"source surface of unknown format", {bitblt(0, 1), last(surfaceHeader(99, 1, 1, 4, 4, 1)), Bytes(4, 0)}},
      {"realized brush that was never realized",
       {[] {
          PaintBlock p{};
          p.id = kPaint | kLastBlockBit;
          p.brushKind = kBrushRealized;
          // Nothing was realized in this job, so no value can name a brush.
          p.brushValue = 3;
          return bytesOf(p);
        }()}},
      {"realized brush id one past the last one realized",
       {[] {
          RealizeBrushBlock r{};
          r.id = kRealizeBrush | kLastBlockBit;
          r.hatch = 2;
          r.foreground = 0xFF;
          r.background = 0xFFFFFF;
          return bytesOf(r);
        }(),
        [] {
          PaintBlock p{};
          p.id = kPaint | kLastBlockBit;
          p.brushKind = kBrushRealized;
          // The single brush realized before has id 0, which makes 1 the first id past the end.
          p.brushValue = 1;
          return bytesOf(p);
        }()}},
      {"realized brush id beyond 16 bits (never the brush its low word names)",
       {[] {
          RealizeBrushBlock r{};
          r.id = kRealizeBrush | kLastBlockBit;
          r.hatch = 2;
          return bytesOf(r);
        }(),
        [] {
          PaintBlock p{};
          p.id = kPaint | kLastBlockBit;
          p.brushKind = kBrushRealized;
          // The low 16 bits of 0x10000 are 0, the id of the brush just realized. Cutting the value
          // to a WORD would paint with that brush instead of failing.
          p.brushValue = 0x10000;
          return bytesOf(p);
        }()}},
      {"text packet longer than its write",
       {[] {
          TextOutHeader t{};
          t.id = kTextOut | kLastBlockBit;
          t.totalSize = 100000;
          return bytesOf(t);
        }()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed job refuses further writes, so each case needs a new one.
    Job job;
    EXPECT_FALSE(job.writeAll(c.writes));
    EXPECT_LT(job.error(), 0);
    EXPECT_TRUE(job.target.calls.empty());
  }
}

TEST(Reassembly, MoreWritesThanOneCallMayTakeFailTheCall) {
  Job job;
  ASSERT_TRUE(job.write(lineTo(0, 0, 5, 5, true)));
  bool ok = true;
  // Counting from 1 includes the line block above, so kMaxStoredWrites writes are stored after the
  // loop. The next one fails although it carries the end mark, and the whole call is dropped with
  // it.
  for (size_t i = 1; i < kMaxStoredWrites && ok; ++i) {
    ok = job.write(clipBlock({{0, 0, 1, 1}}));
  }
  ASSERT_TRUE(ok);
  EXPECT_FALSE(job.write(last(clipBlock({{0, 0, 1, 1}}))));
  EXPECT_EQ(job.error(), kErrBadStream);
  EXPECT_EQ(job.state()->storedCount, 0);
}

// A real call cut into two writes at every byte: the blocks straddle the
// writes, which fails the call without reading past either write (or, where
// the bytes at the cut happen to carry the abort bit, drops it).
TEST(Reassembly, CallSplitAtEveryByteIsAJobErrorOrDropped) {
  const Bytes whole = cat({lineTo(0, 0, 50, 50, true), clipBlock({{0, 0, 10, 10}, {5, 5, 20, 20}})});
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    Job job;
    Bytes a(whole.begin(), whole.begin() + cut), b(whole.begin() + cut, whole.end());
    const bool ok = job.write(a) && job.write(last(b));
    DWORD second = 0;
    // In the last three cuts fewer than 4 bytes remain, so only those are copied and the rest of
    // the word stays 0.
    std::memcpy(&second, b.data(), std::min<size_t>(4, b.size()));
    // The one cut that falls between the blocks draws normally, with one output for each of the
    // two rectangles.
    if (cut == sizeof(LineToBlock)) {
      EXPECT_TRUE(ok) << "a cut between blocks is a write boundary like any other";
      EXPECT_EQ(job.target.calls.size(), 2u);
    } else if (ok) {
      EXPECT_TRUE(second & kAbortBit);
      EXPECT_TRUE(job.target.calls.empty());
    } else {
      EXPECT_LT(job.error(), 0);
    }
  }
}

// Two jobs writing at once on two threads: the named mutex serialises the
// writes and each job's calls stay its own.
TEST(Reassembly, TwoJobsOnTwoThreads) {
  Job a, b;
  auto run = [](Job* job, LONG base) {
    for (LONG i = 0; i < 300; ++i) {
      // Each call takes two writes, so the other job may write between them. The clip starts at
      // base and is 1000 wide, which covers the x values base to base + 299.
      job->write(lineTo(base + i, 0, base + i, 10, true));
      job->write(last(clipBlock({{base, 0, base + 1000, 10}})));
    }
  };
  std::thread ta(run, &a, 0), tb(run, &b, 5000);
  // The captured calls are read only after both threads have ended. A call that went to the wrong
  // job or out of order would show in x, as the two ranges, 0 to 299 and 5000 to 5299, do not
  // overlap.
  ta.join();
  tb.join();
  ASSERT_EQ(a.target.calls.size(), 300u);
  ASSERT_EQ(b.target.calls.size(), 300u);
  for (LONG i = 0; i < 300; ++i) {
    EXPECT_EQ(a.target.calls[i].points[0].x, i);
    EXPECT_EQ(b.target.calls[i].points[0].x, 5000 + i);
  }
  EXPECT_EQ(a.error(), 0);
  EXPECT_EQ(b.error(), 0);
}

} // namespace
} // namespace vel::spool::testing
