// Pixel-replication analysis: the smallest run and its period, the column and
// row run arrays, down-sampling and the two-pixel border.
#include "ressyn/replication.h"

#include <algorithm>
#include <cstring>

namespace {

// Recognises a bottom-up 24-bit image that was enlarged by repeating pixels and reduces it to one
// pixel per repeated block. CheckPixelCounts samples five rows and leaves the smallest run and its
// period in the ReplicationInfo; SetReplicationArrays reads them there, so it comes second, and
// fills the column and row run arrays that DownSampleDIB then walks. The bands of one image must
// share the same ReplicationInfo, because it carries the unfinished row run and the last band's
// position from call to call. AddPixelBorder is independent of this and repeats edge pixels.
constexpr int kPixelBytes = 3;
constexpr int kMaxStoredRun = 0x7FFF; // the outputs are signed 16-bit

// Lower image rows lie at lower addresses, so the offset is subtracted; ptrdiff_t keeps row times
// stride from overflowing an int.
const BYTE* rowAt(const BYTE* top, int32_t stride, int row) {
  return top - static_cast<ptrdiff_t>(row) * stride;
}

bool samePixel(const BYTE* a, const BYTE* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Entries of a run array with its capacity; entries past it are refused and
// remembered, so a caller's array is never overrun.
class RunArray {
public:
  RunArray(WORD* entries, int capacity) : m_entries(entries), m_capacity(capacity) {}
  void put(int value) {
    if (m_count >= m_capacity) {
      m_overrun = true;
      return;
    }
    m_entries[m_count++] = static_cast<WORD>(value);
  }
  // Removes the last entry and answers it (0 when there is none).
  int takeBack() {
    if (m_count == 0) {
      return 0;
    }
    const int value = m_entries[--m_count];
    m_entries[m_count] = 0;
    return value;
  }
  int count() const { return m_count; }
  bool overrun() const { return m_overrun; }

private:
  WORD* m_entries;
  int m_capacity;
  int m_count = 0;
  bool m_overrun = false;
};

// Enters a run of g as base runs b and alternative runs a, placing an
// alternative run after every `period` base runs; `consecutive` counts the
// base runs since the last alternative one.
void enterRun(RunArray& runs, int g, int b, int a, int period, int& consecutive) {
  if (g == b) {
    runs.put(g);
    ++consecutive;
    return;
  }
  if (g == a) {
    runs.put(g);
    consecutive = 0;
    return;
  }
  // With b 3, a 4, period 1 and one base run already counted, a run of 11 is entered as 4, 3, 4.
  // The overrun test also ends the loop if b is 0 and a base step takes nothing off g.
  while (g > 0 && !runs.overrun()) {
    // Asking for a + b leaves at least one base run after the alternative one. With g equal to a
    // alone, g would drop to 0 here and an entry of 0 would follow.
    if (consecutive >= period && g >= a + b) {
      runs.put(a);
      g -= a;
      consecutive = 0;
    }
    if (g == a) {
      runs.put(g);
      g = 0;
      consecutive = 0;
    } else {
      ++consecutive;
      if (g < b) {
        runs.put(g);
        g = 0;
      } else {
        runs.put(b);
        g -= b;
      }
    }
  }
}

// The period of the alternative runs in the sample row (see CheckPixelCounts).
void analysePeriod(ReplicationInfo* info, const BYTE* row, int width, int n) {
  info->irregular = 0;
  // sum gathers the pixels in runs of n since the last run of n + 1, and total does the reverse. A
  // stretch is measured only between two runs of the other kind, which the markers record. Runs 3,
  // 3, 4 repeated give minimumN 6 and period 6 / 3 = 2.
  int sum = 0, total = 0;
  int minimumN = width, minimumN1 = width;
  bool markerN = false, markerN1 = false;
  int x = 0;
  while (x < width) {
    int run = 1;
    while (x + run < width && samePixel(row + kPixelBytes * (x + run), row + kPixelBytes * x)) {
      ++run;
    }
    x += run;
    if (run == n) {
      sum += n;
      if (markerN) {
        minimumN1 = std::min(minimumN1, total);
      }
      markerN = true;
      total = 0;
    } else if (run == n + 1) {
      total += n + 1;
      if (markerN1) {
        minimumN = std::min(minimumN, sum);
      }
      markerN1 = true;
      sum = 0;
    } else {
      markerN = markerN1 = false;
      sum = total = 0;
    }
  }
  int p = minimumN / n;
  // Two neighbouring runs of n + 1 have a sum of 0 between them, so n + 1 is the common run. Runs
  // 4, 4, 3 repeated give minimumN1 8 and period 8 / 4 = 2, marked irregular.
  if (p == 0) {
    p = minimumN1 / (n + 1);
    if (p != 0) {
      info->irregular = 1;
    } else {
      p = 1;
    }
  }
  // minimumN is still width when no stretch was measured. A period from an earlier call then
  // stays, and only a record without one takes width / n.
  if (minimumN != width || info->period == 0) {
    info->period = static_cast<WORD>(std::min(p, 0xFFFF));
  }
}

} // namespace

int32_t CheckPixelCounts(ReplicationInfo* info, int16_t* columnRun, int16_t* period, BYTE* topRow, int32_t stride,
                         WORD width, WORD height) {
  if (info == nullptr || columnRun == nullptr || period == nullptr || topRow == nullptr) {
    return kReplicationErrArgument;
  }
  if (width == 0 || height == 0) {
    // Nothing to sample (and nothing to divide by): not replicated.
    info->columnRun = 1 + kNotReplicatedOffset;
    *columnRun = static_cast<int16_t>(info->columnRun);
    *period = static_cast<int16_t>(info->period);
    return kReplicationErrArgument;
  }
  const int samples[5] = {0, height / 4, height / 2, (3 * height) / 4, height - 1};
  info->sampleRow = topRow;
  info->sampleRowIndex = 0;
  int smallest = width, mostChanges = 0;
  for (int sample : samples) {
    const BYTE* row = rowAt(topRow, stride, sample);
    int changes = 0, run = 1;
    for (int x = 1; x < width; ++x) {
      if (samePixel(row + kPixelBytes * x, row + kPixelBytes * (x - 1))) {
        ++run;
      } else {
        ++changes;
        // A run counts only when a change ends it, so the last run of a row, which the right edge
        // may have clipped, cannot lower the factor.
        smallest = std::min(smallest, run);
        run = 1;
      }
    }
    if (changes > mostChanges) {
      mostChanges = changes;
      info->sampleRow = row;
      info->sampleRowIndex = static_cast<WORD>(sample);
    }
  }
  const int n = smallest;
  // Too few changes for the run length mark the image as not replicated. A 4x row of 64 pixels
  // with 15 changes keeps its 4, since 64 / 4 / 4 = 4 is below 15; 40 pixels without equal
  // neighbours give n 1, and 40 >= 39 adds the offset.
  const int stored = width / n / n >= mostChanges ? std::min(n + kNotReplicatedOffset, kMaxStoredRun) : n;
  info->columnRun = static_cast<WORD>(stored);
  if (stored >= 3 && stored <= 8) {
    analysePeriod(info, rowAt(topRow, stride, info->sampleRowIndex), width, n);
  }
  *columnRun = static_cast<int16_t>(stored);
  *period = static_cast<int16_t>(std::min<int>(info->period, kMaxStoredRun));
  return 0;
}

uint64_t SetReplicationArrays(ReplicationInfo* info, int16_t* columnRunCount, int16_t* rowRunCount, int16_t* rowRun,
                              WORD* columnRuns, WORD* rowRuns, BYTE* topRow, int32_t stride, WORD bandTop,
                              WORD bandHeight, WORD width, WORD height) {
  // Cleared before the argument check, so a refused call leaves no old counts behind.
  if (columnRunCount != nullptr) *columnRunCount = 0;
  if (rowRunCount != nullptr) *rowRunCount = 0;
  if (rowRun != nullptr) *rowRun = 1;
  if (info == nullptr || columnRunCount == nullptr || rowRunCount == nullptr || rowRun == nullptr ||
      columnRuns == nullptr || rowRuns == nullptr || topRow == nullptr || width == 0 || height == 0) {
    return 0;
  }
  info->columnRunCount = info->rowRunCount = 0;
  info->arrayWidth = width;
  info->arrayHeight = height;

  const int n = info->columnRun;
  const int base = info->irregular != 0 ? n + 1 : n;
  const int alternative = info->irregular != 0 ? n : n + 1;
  const int period = info->period;

  // Column runs from the sample row (an index into this image, never the
  // pointer kept from another call).
  const int sampleIndex = info->sampleRowIndex < height ? info->sampleRowIndex : 0;
  const BYTE* sample = rowAt(topRow, stride, sampleIndex);
  RunArray columns(columnRuns, width);
  int consecutive = 0;
  for (int x = 0; x < width;) {
    int g = 1;
    while (x + g < width && samePixel(sample + kPixelBytes * (x + g), sample + kPixelBytes * x)) {
      ++g;
    }
    enterRun(columns, g, base, alternative, period, consecutive);
    x += g;
  }

  // Row runs of the band, continuing the previous band's unfinished run.
  int r = std::min(n, static_cast<int>(height));
  rowRuns[0] = height;
  RunArray rows(rowRuns, height);
  int carried = info->carriedRows;
  bool upwards = false;
  // The band lies directly below the previous one, directly above it, or apart from it. For a band
  // above, carried is set to 1 merely as a nonzero marker until the rows are scanned.
  const int previousEnd = info->previousBandTop + info->previousBandHeight;
  if (previousEnd == bandTop) {
    // carried rows stay
  } else if (bandTop + bandHeight == info->previousBandTop) {
    carried = 1;
    upwards = true;
  } else {
    carried = 0;
  }
  const int previousFirstRun = info->firstRunRows;
  const size_t rowBytes = static_cast<size_t>(width) * kPixelBytes;
  int j = 1, firstRun = 0, rowConsecutive = 0;
  bool firstChange = true;
  // The start of the band: either the completion of the carried run, or a
  // first entry of 0 (the first output row is the band's first row).
  auto startBand = [&] {
    firstChange = false;
    firstRun = j;
    if (upwards && j >= r) {
      carried = 0;
    }
    // Both parts belong to one run if together they fit in r + 1 rows. With r 4, 2 rows carried
    // and j 2, entry 0 becomes 2, so sampling starts at row 2 and the run is not sampled twice.
    if (carried != 0 && r + 1 >= carried + j) {
      rows.put(j);
      return;
    }
    rows.put(0);
    // A run this short that completes nothing pulls the factor below 3, which also ends the scan
    // loop.
    if (j < 3) {
      r = j;
    }
    enterRun(rows, j, r, r + 1, period, rowConsecutive);
  };
  for (int y = 1; y < height && r >= 3; ++y) {
    if (std::memcmp(rowAt(topRow, stride, y), rowAt(topRow, stride, y - 1), rowBytes) == 0) {
      ++j;
      continue;
    }
    if (firstChange) {
      startBand();
    } else {
      // Runs after the first lower the factor. For blocks 8 wide and 4 high, r starts at 8,
      // survives the first run of 4 and becomes 4 at the second.
      if (j < r) {
        r = j;
      }
      enterRun(rows, j, r, r + 1, period, rowConsecutive);
    }
    j = 1;
  }
  if (firstChange) {
    // One run fills the band. It completes the carried run (nothing to
    // sample), or it starts at the band's first row like any other band.
    firstChange = false;
    firstRun = j;
    if (upwards && j >= r) {
      carried = 0;
    }
    if (carried != 0 && r + 1 >= carried + j) {
      carried += j;
      j = 0;
    } else {
      rows.put(0);
    }
  }
  // The last run has no row after it in this band, so its length is carried instead of entered.
  // Twelve equal rows with r 4 enter 0, 4, 4, 4; the last 4 is taken back, leaving three output
  // rows and 4 carried.
  if (j > r + 1) {
    enterRun(rows, j, r, r + 1, period, rowConsecutive);
    carried = rows.takeBack();
  } else if (j > 0) {
    carried = j;
  }
  // The band below began with a full run and this one ends in a single row, which counts as that
  // run's extra row. The last entry is the step to this row, so removing it drops the sample.
  if (upwards && previousFirstRun == r && carried == 1) {
    rows.takeBack();
  }
  int count = rows.count();
  // A count of 0 makes DownSampleDIB refuse the band.
  if (count == 0 || rows.overrun() || columns.overrun()) {
    r = 1;
    carried = 0;
    count = 0;
  }
  info->previousBandTop = bandTop;
  info->previousBandHeight = bandHeight;
  info->firstRunRows = static_cast<int16_t>(std::min(firstRun, kMaxStoredRun));
  info->carriedRows = static_cast<WORD>(carried);
  info->rowRun = static_cast<WORD>(r);
  info->columnRunCount = static_cast<int16_t>(columns.overrun() ? 0 : columns.count());
  info->rowRunCount = static_cast<int16_t>(count);
  *columnRunCount = info->columnRunCount;
  *rowRunCount = info->rowRunCount;
  *rowRun = static_cast<int16_t>(r);
  // The uint16_t casts keep a sign from spreading into the other count.
  return (static_cast<uint64_t>(static_cast<uint16_t>(info->rowRunCount)) << 32) |
         static_cast<uint16_t>(info->columnRunCount);
}

int32_t DownSampleDIB(ReplicationInfo* info, WORD* columnRuns, WORD* rowRuns, BYTE* topRow, BYTE* destination,
                      int32_t sourceStride, int32_t destinationStride) {
  if (info == nullptr || columnRuns == nullptr || rowRuns == nullptr || topRow == nullptr || destination == nullptr) {
    return kReplicationErrArgument;
  }
  const int columns = info->columnRunCount, rows = info->rowRunCount;
  if (columns <= 0 || rows <= 0) {
    return kReplicationErrArgument;
  }
  // The last sampled column and row must lie inside the analysed image.
  int64_t lastColumn = 0, lastRow = info->rowRun == 1 ? 0 : rowRuns[0];
  // The last run is left out because the last output column is read where that run begins.
  for (int k = 0; k + 1 < columns; ++k) lastColumn += columnRuns[k];
  for (int k = 1; k < rows; ++k) lastRow += rowRuns[k];
  if (lastColumn >= info->arrayWidth || lastRow >= info->arrayHeight) {
    return kReplicationErrArgument;
  }
  // Row entries are shifted by one against column entries: rowRuns[0] is the offset of the first
  // sampled row and rowRuns[k] the step to output row k, while columnRuns[c - 1] is the step to
  // output column c.
  int64_t sourceRow = info->rowRun == 1 ? 0 : rowRuns[0];
  for (int k = 0; k < rows; ++k) {
    if (k > 0) sourceRow += rowRuns[k];
    const BYTE* from = rowAt(topRow, sourceStride, static_cast<int>(sourceRow));
    // Unlike topRow, destination is the start of the block in memory, which is the bottom output
    // row.
    BYTE* to = destination + static_cast<ptrdiff_t>(rows - 1 - k) * destinationStride;
    int64_t column = 0;
    for (int c = 0; c < columns; ++c) {
      if (c > 0) column += columnRuns[c - 1];
      std::memcpy(to + kPixelBytes * c, from + kPixelBytes * column, kPixelBytes);
    }
  }
  return 0;
}

void AddPixelBorder(ReplicationInfo*, WORD rows, WORD width, BYTE* source, BYTE* destination, int32_t sourceStride,
                    int32_t destinationStride) {
  if (source == nullptr || destination == nullptr || rows == 0 || width == 0) {
    return;
  }
  const size_t rowBytes = static_cast<size_t>(width) * kPixelBytes;
  // The destination needs rows + 4 rows of this many bytes; stride padding beyond them is not
  // written.
  const size_t outBytes = rowBytes + 4 * kPixelBytes;
  auto outRow = [&](int i) { return destination + static_cast<ptrdiff_t>(i) * destinationStride; };
  for (int i = 0; i < rows; ++i) {
    const BYTE* from = source + static_cast<ptrdiff_t>(i) * sourceStride;
    BYTE* to = outRow(i + 2);
    std::memcpy(to, from, kPixelBytes);
    std::memcpy(to + kPixelBytes, from, kPixelBytes);
    std::memcpy(to + 2 * kPixelBytes, from, rowBytes);
    const BYTE* last = from + rowBytes - kPixelBytes;
    std::memcpy(to + 2 * kPixelBytes + rowBytes, last, kPixelBytes);
    std::memcpy(to + 3 * kPixelBytes + rowBytes, last, kPixelBytes);
  }
  // These copies must follow the loop: they take rows already widened at both sides, which also
  // fills the corners.
  std::memcpy(outRow(0), outRow(2), outBytes);
  std::memcpy(outRow(1), outRow(2), outBytes);
  std::memcpy(outRow(rows + 2), outRow(rows + 1), outBytes);
  std::memcpy(outRow(rows + 3), outRow(rows + 1), outBytes);
}
