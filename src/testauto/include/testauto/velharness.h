// velharness: the test hooks of the package.
//
// An outside test tool forces the settings of the next job through
// SetUISettings (section [TestAutomation] of backdoor.ini, in the state
// folder); the spooler side hands them to the job with
// TransferAutotestEnvironment. For print testing every page can carry a
// one-line header stating the job's settings (THDRImageHeader, called by the
// core for a page's first band) and a binary test log keeps one record per
// page and per-page dot counts (THDRPrintDotCountMetrics, called by the
// encapsulator).
#pragma once

#include "platform/win_types.h"

#include <cstdint>
#include <string>
#include <vector>

struct DeviceContext;
struct PUBLICPAGEDATA;
struct BITMAP_OBJ;

// ---- test settings (backdoor.ini) ----

inline constexpr const WCHAR* kTestAutomationFile = u"backdoor.ini";
inline constexpr const WCHAR* kTestAutomationSection = u"TestAutomation";
inline constexpr BYTE kTestAutomationObjectId = 9;

// The stored form of the settings: the section's keys. A 4-byte value is
// stored as 8 lowercase hexadecimal digits, its bytes in memory order.
struct TestAutomationSettings {
  static constexpr const WCHAR* kPort = u"TestAutoPort";
  static constexpr const WCHAR* kActive = u"TestAutoActive";
  static constexpr const WCHAR* kNoPort = u"NOPORT";
};

// Results of the hooks.
inline constexpr int32_t kHarnessBadArgument = -16;
inline constexpr int32_t kHeaderBadArgument = -14;
inline constexpr int32_t kHeaderBandTooShort = -2400;

extern "C" {

// Stores the wanted settings for the next job on `port` and arms the
// trigger. Answers 1. The caller's text is not changed.
VEL_EXPORT int32_t SetUISettings(const WCHAR* port, DWORD flags, DWORD flags2, DWORD paperWidth,
                                 DWORD paperHeight, DWORD copies, DWORD flags3);

// Copies the stored settings into the job's device context and page data
// when the stored port is the job's `port`; 0, or -16 when an argument is
// not readable as a whole record.
VEL_EXPORT int32_t TransferAutotestEnvironment(DeviceContext* dc, const WCHAR* port,
                                               PUBLICPAGEDATA* page);

// Opens the test log for appending (created when missing, its start header
// written into an empty file): the handle (HFILE, 0 when none), its size,
// the size limit and the ASCII flag. The caller writes and closes it.
VEL_EXPORT void THDROpenLoggingFile(int32_t* file, DWORD* size, DWORD* limit, int32_t* ascii);

// Draws the header into the band (XOR, first plane) from `firstRow` and/or
// logs its record. 0, -14, -2400, or a capability query's error.
VEL_EXPORT int32_t THDRImageHeader(DeviceContext* dc, BITMAP_OBJ* band, WORD xres, WORD yres,
                                   WORD firstRow, int32_t draw, int32_t log, int32_t marker);

// Logs one page's dot counts (18 planes; the overlap of a pair at its odd
// plane). The two lengths are not read.
VEL_EXPORT void THDRPrintDotCountMetrics(int32_t* dotCounts, int32_t dotEntries,
                                         int32_t* overlapCounts, int32_t overlapEntries,
                                         int32_t firstFlag, int32_t secondFlag, int32_t thirdFlag,
                                         uint32_t components);
}

namespace vel::testauto {

// The test log's size limit from the "LogFileSize" setting: 0 means
// 1363148, values below 1024 are raised to 1024.
DWORD logSizeLimit(DWORD setting);

// Appends `record` to the test log when it fits below the limit. False when
// nothing was written (no log, limit 0, no room, or a write error).
bool appendLogRecord(const std::vector<BYTE>& record);

// A header record and its line, built from the job's state.
struct TestHeader {
  std::string line;
  std::vector<BYTE> record;
};
// 0 and the header, or the error of a capability query (-14 for a missing
// context, page data or capability object).
int32_t buildTestHeader(DeviceContext* dc, bool marker, TestHeader* out);

// The dot-count record of one page (the element table of the flags).
std::vector<BYTE> dotCountRecord(const int32_t* dotCounts, const int32_t* overlapCounts,
                                 bool firstFlag, bool secondFlag, bool thirdFlag,
                                 uint32_t components);

// The 8 x 12 header font: 12 bytes a glyph, row 0 first.
const BYTE* headerGlyph(char16_t c);
// A 4-bit value with each bit doubled (0x5 -> 0x33).
BYTE doubleBits(BYTE nibble);

} // namespace vel::testauto
