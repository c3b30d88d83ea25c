// NTDEVMODE: the driver's devmode, the public DEVMODEW (220 bytes)
// followed by the driver's private part (1092 bytes). It crosses processes
// and is stored by the spooler, so its layout is a fixed little-endian
// format: every offset below is part of it.
//
// A devmode from outside (an application's, the spooler's) is read only
// inside its own dmSize + dmDriverExtra bytes.
#pragma once

#include "platform/devmode.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

class PerPrinter;

inline constexpr DWORD kNtDevModeSignature = 0x02123859;
inline constexpr WORD kNtSpecVersion = 0x0401;
inline constexpr WORD kNtDriverVersion = 0x4002;
inline constexpr WORD kNtPublicSize = 220;
inline constexpr WORD kNtPrivateSize = 1092;
inline constexpr size_t kNtDevModeSize = 1312;

// Paper codes of the driver beyond the Windows numbers.
inline constexpr SHORT kPaperCustom = 274;

struct NTDEVMODE {
  DEVMODEW dmPublic;
  DWORD Signature;        // 220
  WCHAR PrinterName[257]; // 224
  WORD Units;             // 738: 0 millimetres, 1 inches
  WORD Quality;           // 740: 0, 1, 2
  WORD MediaType;         // 742
  WORD ColorMode;         // 744: 0 automatic, 1 manual
  WORD ColorControl;      // 746
  WORD GrayScale;         // 748
  WORD Intensity;         // 750: slider 0..4
  DWORD Halftoning;       // 752
  DWORD ReverseOrder;     // 756
  DWORD Mirrored;         // 760
  WORD Banner;            // 764
  WORD PhotoPen;          // 766
  WORD XResolution;       // 768
  WORD YResolution;       // 770
  WORD PrintableWidthMM;  // 772
  WORD PrintableHeightMM; // 774
  WORD PrintableWidth;    // 776 pixels
  WORD PrintableHeight;   // 778
  WORD CustomWidth;       // 780 (1/300 inch)
  WORD CustomLength;      // 782
  WORD MarginLeft;        // 784 pixels
  WORD MarginTop;         // 786
  WORD PaperWidth;        // 788 pixels
  WORD PaperLength;       // 790
  WORD UserModeText;      // 792
  WORD Reserved1;         // 794
  WCHAR DocumentName[64]; // 796
  BYTE Reserved2[384];    // 924
  DWORD EndSignature;     // 1308
};
static_assert(sizeof(NTDEVMODE) == kNtDevModeSize);
static_assert(offsetof(NTDEVMODE, Signature) == 220 && offsetof(NTDEVMODE, Units) == 738);
static_assert(offsetof(NTDEVMODE, Halftoning) == 752 && offsetof(NTDEVMODE, ReverseOrder) == 756);
static_assert(offsetof(NTDEVMODE, Banner) == 764 && offsetof(NTDEVMODE, XResolution) == 768);
static_assert(offsetof(NTDEVMODE, UserModeText) == 792 && offsetof(NTDEVMODE, DocumentName) == 796);
static_assert(offsetof(NTDEVMODE, EndSignature) == 1308);

// Which builder writes the default: the user-mode one reads the locale
// (and sets UserModeText), the kernel-mode one takes the metric flag given.
enum class DevModeBuilder { UserMode, KernelMode };

// Version record of CommonDrvConvertDevmode.
struct DriverVersionRecord {
  WORD currentVersion;
  WORD currentPrivateSize;
  WORD version351;
  WORD privateSize351;
};

// The printer's default devmode. A null devmode does nothing.
void SetDefaultDevMode(NTDEVMODE* dm, const WCHAR* printerName, int metric,
                       DevModeBuilder builder = DevModeBuilder::UserMode);
// 0x0320 for dmSize 188, 0x0400 for 212, 0x0401 for 220, else dmSpecVersion; 0 for null.
WORD DevModeVersion(const DEVMODEW* dm);
// The source's contents into the destination, which keeps its shape.
BOOL ConvertDevMode(NTDEVMODE* destination, const DEVMODEW* source);
BOOL ValidPublicDevMode(const NTDEVMODE* dm);
BOOL ValidPrivateDevMode(const NTDEVMODE* dm);
BOOL ValidDevMode(const NTDEVMODE* dm);
// Merges an application's public fields into the stored devmode, checked
// against the printer's capabilities. 1 success, 0 failure.
BOOL MergeDevMode(NTDEVMODE* stored, const DEVMODEW* incoming, PerPrinter* printer);
// dmPrintQuality/dmYResolution and X/YResolution from media and quality.
// 0, or -1 when the settings store or the capabilities could not be opened.
long SetResolution(NTDEVMODE* dm, const WCHAR* port);
BOOL IsMetricCountry();
// Country code rule of IsMetricCountry: FALSE for 1, 2, 50..59, 500..599.
BOOL IsMetricCountryCode(long code);
// 0 failure, 1 converted, 2 not handled here.
int CommonDrvConvertDevmode(const WCHAR* printerName, const DEVMODEW* in, DEVMODEW* out, LONG* size,
                            DWORD mode, const DriverVersionRecord* version);
