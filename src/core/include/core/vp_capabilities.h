// VPCapabilities: what one printer model can do, answered from its
// capability file: papers and printable areas, print modes, encapsulator
// and data-path data, events, and any further record of the file.
//
// The object keeps the file's record 2 (the 1562-byte capability block) in
// a block of its own collection, and the open file reader for its life.
// One thread at a time. Results (int32): 0 ok; -3 no memory; -4 allocation
// of the object failed; -800 unknown query; -801 unknown paper bit or code;
// -803 event type outside 0..53; -804 no capability-file name; -805 block
// guards wrong or inconsistent paper margins; the capability file's own
// errors pass through.
#pragma once

#include "base/mem_block.h"
#include "core/capability_file.h"
#include "core/capability_records.h"
#include "core/event_list.h"
#include "platform/win_types.h"

#include <cstdint>
#include <memory>
#include <vector>

inline constexpr int32_t kCapErrUnknownQuery = -800;
inline constexpr int32_t kCapErrUnknownPaper = -801;
inline constexpr int32_t kCapErrUnknownEvent = -803;
inline constexpr int32_t kCapErrNoFileName = -804;
inline constexpr int32_t kCapErrNoObject = -4;

inline constexpr size_t kCapabilityBlockSize = 1562;
inline constexpr uint32_t kCapBlockGuardHead = 0x87654321;
inline constexpr uint32_t kCapBlockGuardTail = 0x12345678;
inline constexpr size_t kPaperCount = 19;
inline constexpr int32_t kMediaClassCount = 5;  // media classes of the print-mode and GDI tables
inline constexpr int32_t kQualityCount = 3;     // TQMQualityType 0..2

// Capability-file record keys.
inline constexpr uint32_t kCapRecordEscapes = 1;
inline constexpr uint32_t kCapRecordBlock = 2;
inline constexpr uint32_t kCapRecordPrintModes = 3;
inline constexpr uint32_t kCapRecordMedia = 4;
inline constexpr uint32_t kCapRecordGdiRes = 5;
inline constexpr uint32_t kCapRecordDevice = 6;

// The paper table: paper bit (low word of a paper set) and paper code, in
// the order of the formats in the capability block.
struct PaperTableEntry {
  DWORD bit;
  SHORT code;
};
extern const PaperTableEntry kPaperTable[kPaperCount];

class PerPrinter;

// Inputs of the queries of VPGetCapabilities that take one.
struct PaperQuery {   // 3
  DWORD low;
  DWORD high;
  WORD xres;
  WORD yres;
  WORD orientation;
  WORD customWidth;
  WORD customLength;
};
struct ResQuery {     // 11
  WORD xres;
  WORD yres;
};
struct OverrideQuery { // 13
  DWORD media;
  WORD* quality;
};

class VPCapabilities : public CSMemCollection {
public:
  // For one printer: port, model, printer and capability-file names from
  // the accessor; -804 when it has no capability-file name.
  VPCapabilities(PerPrinter* printer, int32_t* rc);
  // From a port and printer name; the capability-file name from the
  // printer's accessor.
  VPCapabilities(const WCHAR* port, const WCHAR* printer, int32_t* rc);
  // Built straight from a capability-file name (tools, tests, and callers
  // that already know the file).
  VPCapabilities(const WCHAR* port, const WCHAR* printer, const WCHAR* capabilityFile,
                 int32_t* rc);
  // From the bytes of a capability file already in memory (tests, fuzzing,
  // tools); nothing is read from disk.
  VPCapabilities(const WCHAR* port, const WCHAR* printer, std::vector<uint8_t> fileBytes,
                 int32_t* rc);
  ~VPCapabilities() override;

  int32_t GetVersion(Version* out);
  int32_t GetModelName(WCHAR* out);        // 64 characters
  int32_t GetHelpFileName(WCHAR* out);     // 20 characters
  int32_t GetPortName(WCHAR* out);         // 128 characters
  int32_t GetPrinterName(WCHAR* out);      // 64 characters
  int32_t GetQMCFileName(WCHAR* out);      // 260 characters
  int32_t GetPrinterIndex(DWORD* out);
  int32_t GetPapersSupported(PapersSupported* out);
  int32_t GetDefaultPaperInfo(PapersSupported* out);
  int32_t GetDefaults(DEFAULTS* out);
  int32_t GetEncapsulatorData(EncapsulatorData* out);
  int32_t GetDataCommPathData(DataCommPathData* out);
  int32_t GetBasicInfo(BASICINFO* out);
  int32_t GetResolutionGCF(Res_2d* out);
  int32_t GetEventInfo(EVENT_TYPE type, EventInfo* out);
  int32_t FillEscapeTable(EscStruct* out);
  int32_t GetSupportedMedia(SupportedMedia* out);
  int32_t GetPrinterDataStats(GPDPARAMS* params);
  int32_t GetPrinterDataW(GPDPARAMS* params, void* out);
  int32_t GetPaperFormat(PAPERFORMAT* pf, DWORD low, DWORD high, WORD xres, WORD yres,
                         WORD orientation, WORD customWidth, WORD customLength);
  int32_t GetCustomPaperRange(PAPERRANGE* range, WORD xres, WORD yres);
  int32_t GetPrintMode(PrintMode* mode, const GetPrintModeParams& params);
  // -805 when the model's table has no cell for the request.
  int32_t GetGDIRes(Res_2d* res, const GDIRESPARAMS* params);
  int32_t OverridePQ(WORD* quality, WORD driverMedia);

  WORD SubSampling() const { return m_subSampling; }
  int32_t InitResult() const { return m_initResult; }

private:
  void CopyNames(const WCHAR* port, const WCHAR* printer);
  // -804 without a capability-file name, else VPCapInit; the result to *rc.
  void StartFromFileName(int32_t* rc);
  void VPCapInit(int32_t* rc);
  // Whether the GDI-resolution table has a cell for every media class and
  // quality with this SubSampling value.
  bool HasGdiResolutions(WORD subSampling);
  void ReportUnusableSubSampling(WORD subSampling);
  void AdjustPF(PAPERFORMAT* pf, WORD from, WORD xres, WORD yres, WORD orientation);
  int32_t LookUpTable(uint32_t record, const int32_t* key, size_t keyLength, void* out,
                      uint32_t count, bool* found);
  const BYTE* Block() const { return m_block; }

  BYTE* m_block = nullptr;  // kCapabilityBlockSize bytes in this collection
  WCHAR m_portName[128] = {};
  WCHAR m_printerName[64] = {};
  WCHAR m_qmcFileName[260] = {};
  std::unique_ptr<CapabilityFile> m_file;
  WCHAR m_printerName2[64] = {};
  WORD m_subSampling = 0;
  int32_t m_initResult = 0;
};

// Consistency of two paper formats at their resolutions (1 consistent).
int32_t IsPFInvariant(WORD orientation, const PAPERFORMAT* a, const Res_2d* resA,
                      const PAPERFORMAT* b, const Res_2d* resB);

// C exports of the capabilities.
// Allocate and construct; *out is set only when the result is >= 0; -4 when
// the object cannot be allocated.
VEL_EXPORT int32_t VPCapGetPtr2(VPCapabilities** out, PerPrinter* printer);
VEL_EXPORT int32_t VPCapGetPtr(VPCapabilities** out, const WCHAR* port, const WCHAR* printer);
VEL_EXPORT int32_t VPCapFreePtr(VPCapabilities* capabilities);
VEL_EXPORT int32_t VPGetCapabilities(VPCapabilities* capabilities, int32_t query, const void* in,
                                     void* out);
VEL_EXPORT int32_t PaperSizeIndextoBitfield(SHORT code, DWORD bits[2]);
VEL_EXPORT int32_t PaperSizeBitfieldtoIndex(SHORT* code, PapersSupported set);
VEL_EXPORT int32_t ConvertQualityTypeToQMRVType(int32_t quality);
VEL_EXPORT int32_t ConvertMediaTypeToQMRVType(int32_t media);
