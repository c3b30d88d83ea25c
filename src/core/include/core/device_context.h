// The records one print job shares between the spooler side, the core, the
// encapsulator and the status program: the device context, the public page
// data of each page, the creation record of DCCreate and the device-state
// record that FindState fills.
//
// They stay inside one process and hold pointers, so they keep their field
// order but not the 32-bit sizes: the device context's size word (its
// validity tag) is sizeof(DeviceContext), and page data is checked over
// sizeof(PUBLICPAGEDATA). The spooler side's own areas carry the names its
// fields have; what nobody reads stays a reserved array.
#pragma once

#include "core/capability_records.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

class VirtualPrinter;
class VPCapabilities;
class CSMemCollection;
class Document;
class PageScanInfo;
struct BITMAP_OBJ;
struct DeviceContext;

// The spooler side's page, used by the document through four slots in this
// order: InitPage, the deleting destructor, Render, DestroyPage.
class Page {
public:
  virtual int32_t InitPage(DeviceContext* dc, WORD pageNumber, void* sourcePage) = 0;
  virtual ~Page() = default;
  virtual int32_t Render(DeviceContext* dc, WORD pageNumber, int32_t flag) = 0;
  virtual int32_t DestroyPage(DeviceContext* dc, int32_t deleting) = 0;
};

struct PUBLICPAGEDATA {
  WORD PrintQuality;
  WORD Huewise;
  WORD GrayScale;
  WORD PaperType;
  WORD ColorControl;
  WORD Intensity;
  DWORD Halftoning;
  DWORD PhotoPen;
  WORD Pens;
  WORD reserved10;
  WORD PensCopy;
  WORD reserved12;  // 0
  WORD PaperSize;
  DWORD PaperBits[2];
  BYTE reserved15[24];
  WORD Orientation;
  DWORD DriverConfig;  // set 1
  PAPERFORMAT Format3;
  PAPERFORMAT Format2;
  PAPERFORMAT Format1;
  BYTE PrintMode[124];
  WORD PrintModeWord;
  WORD Resolution1[2];
  WORD Resolution2[2];
  WORD Resolution3[2];
  DWORD reserved26;  // 0
  DWORD Palette[256];
  WORD reserved28;
  PageScanInfo* ScanInfo;
  DWORD SimplePage;  // set 1; cleared by the scan pass for filled areas and images
  BYTE reserved31[8];
  WORD CustomWidth;
  WORD CustomLength;
};

// Printable width and height of a page at its devmode resolution (Format3).
inline int32_t printableWidth(const PUBLICPAGEDATA& p) {
  return int32_t(p.Format3.width) - p.Format3.left - p.Format3.right;
}
inline int32_t printableHeight(const PUBLICPAGEDATA& p) {
  return int32_t(p.Format3.length) - p.Format3.top - p.Format3.bottom;
}

// DCCreate's creation record, built by the spooler side.
struct DCCreateInfo {
  WORD quality;
  WORD huewise;
  WORD grayScale;
  BYTE deviceOptions[14];
  WORD paperSize;
  WORD orientation;
  WORD customWidth;
  WORD customLength;
  WORD paperType;
  WORD pens;
  WORD reverseOrder;
  WORD duplex;
  DWORD collate;
  WORD copies;
  WORD resolution[2];
  DWORD halftoning;
  WORD intensity;
  WORD colorControl;
  DWORD photoPen;
  DWORD mirrored;
};

struct DeviceContext {
  WORD Creator;
  DWORD ContextVersion;  // 258
  DWORD CoreModule;
  DWORD CancelState;  // spooler: 2 cancelled, other nonzero aborted
  void* DriverBlock;  // spooler
  DWORD spooler6;
  WORD Size;  // sizeof(DeviceContext) = valid
  WCHAR PrinterName[257];
  WCHAR Port[128];
  WCHAR SettingsPort[128];
  WCHAR OutputName[128];
  WCHAR DocumentName[64];  // spooler
  DWORD reserved13;
  int32_t JobError;
  DWORD SpoolerPath;
  DWORD CreateValue;  // page-scan suppression flag
  DWORD OpenJobValue1;
  BYTE DeviceOptions[14];
  DWORD RecorderHost;  // spooler
  DWORD spooler19;
  void* JobHandle;
  char SpoolFileName[144];  // spooler
  HANDLE SpoolFile;         // spooler
  WORD PrivateCollate;      // spooler
  WORD PageCounter;         // spooler: pages started in the job
  BYTE spooler21[144];
  WORD ReverseOrder;
  WORD Copies;
  WORD Duplex;
  DWORD Mirrored;
  DWORD reserved26;  // 1
  DWORD reserved27;  // 0
  BYTE OSMajor;      // spooler
  BYTE OSMinor;      // spooler
  DWORD ResolutionSynthesis;  // spooler
  BYTE spooler28[4];
  VirtualPrinter* Printer;
  class Document* Document;  // the job's document (spooler)
  DWORD RegistryTag;
  VPCapabilities* Capabilities;
  CSMemCollection* Pool1;
  CSMemCollection* Pool2;
  CSMemCollection* Pool3;
  CSMemCollection* Pool4;
  CSMemCollection* KeptPool;
  void* Replication;  // spooler: ReplicationInfo handed to the recorder
  DWORD OpenJobValue2;
  BITMAP_OBJ* BandBitmap1;
  BITMAP_OBJ* BandBitmap2;
  BYTE spooler42[12];
  Page* CurrentPage;
  PUBLICPAGEDATA* CurrentPageData;
  DWORD PrinterClass;
  DWORD ResetDone;
  DWORD reserved47;
  DWORD SystemVersion;
  WORD OSWord;
  void* JobState;  // spooler; its first DWORD-sized word is the printer handle
  BYTE spooler51[8];
};

inline constexpr WORD kDeviceContextSize = static_cast<WORD>(sizeof(DeviceContext));
static_assert(sizeof(DeviceContext) < 0x10000);

inline bool isValidContext(const DeviceContext* dc) {
  return dc != nullptr && dc->Size == kDeviceContextSize;
}

// The spooler-side job state starts with the spooler's printer handle.
struct UMJobStateHead {
  HANDLE printer;
};

// The device-state record FindState fills: a packed 247-byte record read
// by the status program at fixed byte positions, and beside it the pointer
// to the core's 128-byte device-state area (byte 8 of the record stays 0).
struct _devstate {
  static constexpr size_t kRecordSize = 247;
  static constexpr size_t kJobOpen = 4;
  static constexpr size_t kStatus1 = 12;
  static constexpr size_t kStatus2 = 18;
  static constexpr size_t kStatusCode = 22;
  static constexpr size_t kProgress = 26;
  static constexpr size_t kValue28 = 28;
  static constexpr size_t kText1 = 32;
  static constexpr size_t kText2 = 96;
  static constexpr size_t kValue160 = 160;
  static constexpr size_t kAlignB = 164;
  static constexpr size_t kAlignA = 168;
  static constexpr size_t kLastEvent = 172;
  static constexpr size_t kNetwork = 176;
  static constexpr size_t kVersions = 187;
  static constexpr size_t kVersion6 = 227;
  static constexpr size_t kStatusLevel = 243;

  BYTE record[kRecordSize];
  BYTE* deviceState;
};
