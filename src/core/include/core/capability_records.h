// Records the capabilities hand out, in the byte layouts of the capability
// file and of the 32-bit system (they cross files, devmodes and page data),
// and the enumerations shared by the core, the engine and the interface.
#pragma once

#include "platform/byte_order.h"
#include "platform/win_types.h"

#include <cstdint>
#include <cstring>

// ---- enumerations ----

enum TQMMediaType : int32_t {
  QM_MEDIA_PLAIN = 0,
  QM_MEDIA_OLD_SPECIAL = 1,
  QM_MEDIA_LOMAR = 2,
  QM_MEDIA_TRANSPARENCY = 3,
  QM_MEDIA_GLOSSY = 4,
  QM_MEDIA_MIRRIT = 5,
  QM_MEDIA_NESSEK = 6,
  QM_MEDIA_OVLIN = 7,
  QM_MEDIA_VAREL = 8,
  QM_MEDIA_UNSET = 10,
};
enum TQMQualityType : int32_t { QM_QUALITY_BEST = 0, QM_QUALITY_NORMAL = 1, QM_QUALITY_DRAFT = 2,
                                QM_QUALITY_UNSET = 3 };
enum TQMPensComboType : int32_t { QM_PENS_0 = 0, QM_PENS_1 = 1, QM_PENS_2 = 2, QM_PENS_3 = 3,
                                  QM_PENS_UNSET = 4 };
enum TQMSourceRasterInputFormat : int32_t { QM_RGB_CHUNKY_ROW = 0, QM_RGB_32 = 1,
                                            QM_RGB_INDEX_8 = 2, QM_INPUT_NOT_DEFINED = 4 };
enum TQMPensInUse : int32_t { QM_PENS_IN_USE_NONE = 0, QM_PENS_IN_USE_3 = 1, QM_PENS_IN_USE_4 = 2,
                              QM_PENS_IN_USE_6 = 3 };

// ---- geometry ----

struct Res_2d {
  WORD x;
  WORD y;
};
static_assert(sizeof(Res_2d) == 4);

// All lengths in 1/2400 inch in the capability block, in device dots once
// handed out; angles 0, 90, 180 or 270.
struct PAPERFORMAT {
  WORD width;
  WORD length;
  WORD minLeft;
  WORD minRight;
  WORD minTop;
  WORD minBottom;
  WORD left;
  WORD right;
  WORD top;
  WORD bottom;
  WORD anglePortrait;   // rotation used for orientation 1
  WORD angleLandscape;  // rotation used for orientation 2
};
static_assert(sizeof(PAPERFORMAT) == 24);

struct PAPERRANGE {
  WORD minWidth;
  WORD maxWidth;
  WORD minLength;
  WORD maxLength;
};
static_assert(sizeof(PAPERRANGE) == 8);

// ---- records handed out ----

struct Version {
  DWORD value;
};

// 32 bytes: paper bits low, high, 20 zero bytes, the third (bins) word.
struct PapersSupported {
  DWORD low;
  DWORD high;
  BYTE reserved[20];
  DWORD third;
};
static_assert(sizeof(PapersSupported) == 32);

struct BASICINFO {
  WORD manualDuplexPrompt;  // 1 = manual duplex is prompted
  WORD word1;
  DWORD penCheck;           // 2 enables the first-page pen check
  DWORD word3;
  DWORD word4;
  BYTE penList1[8];
  BYTE penList2[8];
};
static_assert(sizeof(BASICINFO) == 32);

struct EncapsulatorData {
  DWORD word[10];  // 0..5 flag words, 6 the caller's, 7 encapsulator type, 8 DSQ table, 9 printer index
};
static_assert(sizeof(EncapsulatorData) == 40);

struct DataCommPathData {
  DWORD word[2];
};

struct DEFAULTS {
  DWORD value;
};

struct GDIRESPARAMS {
  DWORD media;    // TQMMediaType
  DWORD quality;  // TQMQualityType
};

struct GPDPARAMS {
  DWORD key;
  DWORD offset;
  DWORD count;
  DWORD found;  // out
};

inline constexpr size_t kEscEntryCount = 79;
inline constexpr size_t kEscEntrySize = 40;
inline constexpr size_t kEscEntryMaxBytes = 38;
// 79 entries of {u16 length, 38 bytes}, then 8 reserved (zero) bytes.
struct EscStruct {
  BYTE bytes[3168];
};
static_assert(sizeof(EscStruct) == 3168 && kEscEntryCount * kEscEntrySize + 8 == 3168);

// Supported media: u16 count, then u16 driver media ids (each below 8).
inline constexpr size_t kSupportedMediaMaxBytes = 130;
struct SupportedMedia {
  BYTE bytes[kSupportedMediaMaxBytes];
};

// ---- print modes ----

inline constexpr size_t kPrintModeSize = 126;
inline constexpr size_t kPrintModeMaxDyes = 6;

// One cell of the print-mode table, kept in its file layout; fields are
// reached through accessors at their documented offsets.
struct PrintMode {
  BYTE bytes[kPrintModeSize];

  WORD u16(size_t off) const { return vel::loadLE16(bytes + off); }
  DWORD u32(size_t off) const { return vel::loadLE32(bytes + off); }
  void setU16(size_t off, WORD v) { vel::storeLE16(bytes + off, v); }
  void setU32(size_t off, DWORD v) { vel::storeLE32(bytes + off, v); }

  Res_2d Resolution1() const { return {u16(4), u16(6)}; }
  Res_2d Resolution2() const { return {u16(10), u16(12)}; }
  void SetResolution1(Res_2d r) {
    setU16(4, r.x);
    setU16(6, r.y);
  }
  void SetResolution2(Res_2d r) {
    setU16(10, r.x);
    setU16(12, r.y);
  }
  WORD SeparateBlackBand() const { return u16(8); }
  void SetSeparateBlackBand(WORD v) { setU16(8, v); }
  WORD ColorBandFormat() const { return u16(14); }
  DWORD BlackFilterMode() const { return u32(22); }
  void SetBlackFilterMode(DWORD v) { setU32(22, v); }
  DWORD ModeSelector() const { return u32(26); }
  WORD CompositeBlack() const { return u16(36); }
  WORD DyeCount() const { return u16(38); }
  void SetDyeCount(WORD v) { setU16(38, v); }
  DWORD DyeType(size_t i) const { return u32(40 + 10 * i); }
  WORD DyeXRes(size_t i) const { return u16(44 + 10 * i); }
  WORD DyeYRes(size_t i) const { return u16(46 + 10 * i); }
  WORD DyeDepth(size_t i) const { return u16(48 + 10 * i); }
  void SetDye(size_t i, DWORD type, WORD x, WORD y, WORD depth) {
    setU32(40 + 10 * i, type);
    setU16(44 + 10 * i, x);
    setU16(46 + 10 * i, y);
    setU16(48 + 10 * i, depth);
  }
  BYTE ModeFlags() const { return bytes[102]; }

  WORD getDyeInfoKBitDepth() const;
  WORD getDyeInfoCMYBitDepth() const;
  WORD getDyeInfoCMYXRes() const;
  WORD getDyeInfoCMYYRes() const;
  TQMPensInUse getPensInUse() const;
};
static_assert(sizeof(PrintMode) == kPrintModeSize);

inline constexpr BYTE kModeFlagKeepDyesUnderGrey = 0x04;
inline constexpr BYTE kModeFlagNoBlackLayer = 0x02;

// The criteria of a print-mode query.
class GetPrintModeParams {
public:
  int32_t media = QM_MEDIA_UNSET;
  int32_t pageColorMetric = 0;  // 1..5, 0 unset
  int32_t pens = QM_PENS_UNSET;
  int32_t quality = QM_QUALITY_UNSET;
  int32_t grey = 0;

  bool isValid() const {
    return media != QM_MEDIA_UNSET && pens != QM_PENS_UNSET && quality != QM_QUALITY_UNSET &&
           pageColorMetric != 0;
  }
  void setMediaType(int32_t v) { media = v; }
  void setPageColorMetric(int32_t v) { pageColorMetric = v; }
  void setAvailablePens(int32_t v) { pens = v; }
  void setOutputQuality(int32_t v) { quality = v; }
  void setGreyScale(int32_t v) { grey = v; }
};
static_assert(sizeof(GetPrintModeParams) == 20);

// Static converters between the driver's values and the engine's types.
struct PrintModeTypeMapper {
  static int32_t inputRasterType(int32_t sourceFormat);
  static int32_t levelsPerPixel(int32_t depthCode);
  static int32_t qualityType(int32_t driverQuality);
  static int32_t mediaType(int32_t driverMedia);
  static int32_t pensType(int32_t value);
  static int32_t pageType(int32_t grey, int32_t colour, int32_t type);
};

// Media class (key of the print-mode and GDI tables) of a TQMMediaType.
int32_t MediaClassOf(int32_t media);
