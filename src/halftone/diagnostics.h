// The engine's diagnostics: timing report, configuration dump and input
// capture, switched by the engine's tables 995 (flags) and 996 (base path).
// As delivered every switch is off. The files live in the diagnostic folder
// of the state folder (diagnosticFolder()), created 0600, never through links.
#pragma once

#include "halftone/ht_types.h"

#include <filesystem>

struct THTStopwatch {
  uint32_t start; // low 32 bits of the performance counter
  uint32_t stop;
  uint32_t total; // tenths of a millisecond
  uint32_t state; // 1 running, 2 stopped, 0 reset
};

struct THTDiagnostics {
  uint32_t timingOn;
  uint32_t captureOn;
  uint32_t dumpOn;
  THTStopwatch* pixelStopwatch;
  THTStopwatch* halftoneStopwatch;
  HGLOBAL resourceHandle;
  CSMemObject* ownMemory;
  CSMemObject* stopwatchMemory[2];
  uint16_t rowsCaptured;
  uint16_t captureRowLimit;
  uint16_t bytesPerPixel;
  uint32_t capturePalette[256];
  uint32_t headerWritten;
  char path[256];
  HGLOBAL pathResource;
  const char* pathPointer;
  HFILE timingFile;
  HFILE captureFile;
  HFILE dumpFile;
  uint16_t pathLength;
};

namespace vel::halftone {

inline constexpr uint32_t kDiagnosticFlagsTable = 995;
inline constexpr uint32_t kDiagnosticPathTable = 996;
inline constexpr uint32_t kDiagnosticTiming = 1;
inline constexpr uint32_t kDiagnosticDump = 2;
inline constexpr uint32_t kDiagnosticCapture = 4;
// Base paths are cut so that a four-character suffix and the NUL always fit.
inline constexpr size_t kMaxBasePath = 251;
// Rows captured per job (the capture stops after this many).
inline constexpr uint16_t kCaptureRowLimit = 65535;

// The folder that holds the diagnostic files: "halftone-diagnostics" in the
// state folder, created 0700.
std::filesystem::path diagnosticFolder();

void diagnosticsInit(THTDiagnostics* d);
void diagnosticsDump(THTDiagnostics* d, const THTConfiguration& configuration, uint32_t architecture);
void diagnosticsEnd(THTDiagnostics* d);

void stopwatchStart(THTStopwatch* s);
void stopwatchStop(THTStopwatch* s);
void stopwatchReset(THTStopwatch* s);
uint32_t stopwatchElapsed(const THTStopwatch* s);

void captureHeader(THTDiagnostics* d, const THTConfiguration& configuration);
// `rows` holds one row (RGB 32, Index 8) or the red, green and blue rows.
void captureRow(THTDiagnostics* d, const THTConfiguration& configuration, uint16_t pixelCount,
                bool blank, const BYTE* const rows[3]);
void capturePaletteEntry(THTDiagnostics* d, uint32_t colour, uint32_t index);

} // namespace vel::halftone
