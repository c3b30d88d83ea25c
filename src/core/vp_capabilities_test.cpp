/*
 * Checks how capability files are loaded and queried, using both the shipped model files and small
 * files built in memory byte by byte. The builders lay out a block or a keyed table, openBuilt
 * writes the result to the state folder, and a VPCapabilities object opens it and answers through
 * its methods or the numbered VPGetCapabilities queries. The load result comes back through an rc
 * argument, so a test looks at rc before it trusts the object. Some answers also depend on words
 * in the shared Common settings, which outlive a test, so tests that store one put back a neutral
 * value or delete it at the end.
 */
#include "core/vp_capabilities.h"

#include "base/settings_store.h"
#include "capability_test_support.h"
#include "core/internal_error.h"
#include "platform/folders.h"
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

using namespace captest;
using namespace vel::core;

namespace {

// The order matters: the first test pairs these by index with model names and model indexes, and
// tests that need just one real model take entry 0.
constexpr const WCHAR* kModelFiles[] = {u"velrv310.qmc", u"velrv320.qmc", u"velrv330.qmc"};

// Returns an object even when loading fails, so the caller must check *rc before using it.
std::unique_ptr<VPCapabilities> openModel(const WCHAR* file, int32_t* rc) {
  return std::make_unique<VPCapabilities>(u"LPT1:", u"RV", file, rc);
}

// A minimal capability block: guards, a grid, one letter-sized paper.
std::vector<uint8_t> minimalBlock() {
  // Whatever is not written below stays zero, and tests lean on that: a zero quality override, for
  // example, means the quality is left as it is.
  std::vector<uint8_t> b(kCapabilityBlockSize, 0);
  // Both guards must hold their values or the file is refused; BadFilesGiveClearCodes clears the
  // tail one to show it.
  vel::storeLE32(b.data(), kCapBlockGuardHead);
  vel::storeLE32(b.data() + 1558, kCapBlockGuardTail);
  // A grid of 2400 dpi keeps the block's lengths exact.
  vel::storeLE16(b.data() + 1554, 2400);
  vel::storeLE16(b.data() + 1556, 2400);
  // Letter: 8.5 x 11 inch, margins 600/600/240/1300, portrait 0, landscape 90.
  const uint16_t letter[12] = {20400, 26400, 600, 600, 240, 1300, 600, 600, 240, 1300, 0, 90};
  for (int i = 0; i < 12; ++i) {
    vel::storeLE16(b.data() + 226 + 2 * i, letter[i]);
  }
  // Custom range 3..8.5 inch wide, 5..14 inch long.
  const uint16_t range[4] = {7200, 20400, 12000, 33600};
  for (int i = 0; i < 4; ++i) {
    vel::storeLE16(b.data() + 682 + 2 * i, range[i]);
  }
  // Quality override: row 0 draft -> 11.
  vel::storeLE16(b.data() + 172 + 4, 11);
  return b;
}

// A print-mode cell with a black filter mode and one K dye.
std::vector<uint8_t> modeCell(uint32_t filterMode, uint16_t dyeCount = 1, uint16_t bandFormat = 64) {
  std::vector<uint8_t> c(kPrintModeSize, 0);
  vel::storeLE32(c.data() + 22, filterMode);
  vel::storeLE16(c.data() + 14, bandFormat);
  vel::storeLE16(c.data() + 38, dyeCount);
  for (uint16_t i = 0; i < dyeCount; ++i) {
    vel::storeLE32(c.data() + 40 + 10 * i, i == 0 ? 0u : 2u + 2u * (i - 1u));
    vel::storeLE16(c.data() + 44 + 10 * i, 300);
    vel::storeLE16(c.data() + 46 + 10 * i, 300);
    vel::storeLE16(c.data() + 48 + 10 * i, 2);
  }
  return c;
}

// A keyed print-mode table over the 5 x 3 x 3 x 3 key space.
std::vector<uint8_t> keyedModes(const std::vector<std::pair<int16_t, std::vector<uint8_t>>>& cells) {
  std::vector<std::vector<int16_t>> entries;
  // Offset of the first cell from the start of the record: the header, four dimensions and 6 bytes
  // per entry come before it. One cell gives 4 + 16 + 8 + 6 = 34, three give 46. It has to equal
  // the length tableRecord returns, since the cells are appended straight after; a change in the
  // table header must be followed here.
  const int16_t base = static_cast<int16_t>(4 + 4 * 4 + 8 + 6 * cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    entries.push_back({cells[i].first, static_cast<int16_t>(kPrintModeSize),
                       static_cast<int16_t>(base + kPrintModeSize * i)});
  }
  std::vector<uint8_t> rec = tableRecord({5, 3, 3, 3}, 1, entries);
  // Cells go in the same order as their entries, because entry i points at base + kPrintModeSize *
  // i.
  for (const auto& c : cells) {
    rec.insert(rec.end(), c.second.begin(), c.second.end());
  }
  return rec;
}

// A GDI-resolution table over SubSampling 0 and 1, the five media classes and
// three qualities (cell = (sub * 5 + class) * 3 + quality): SubSampling 0
// gives 300 dpi, 1 gives 150 dpi; the cells named are left out.
std::vector<uint8_t> gdiTable(const std::vector<int16_t>& absent) {
  std::vector<int16_t> cells;
  // 2 x 5 x 3 = 30 keys. A key that is left out has no entry at all, which differs from an entry
  // holding zeros.
  for (int16_t c = 0; c < 30; ++c) {
    if (std::find(absent.begin(), absent.end(), c) == absent.end()) {
      cells.push_back(c);
    }
  }
  std::vector<std::vector<int16_t>> entries;
  // Same layout sum as in keyedModes with three dimensions: for 29 cells 4 + 12 + 8 + 174 = 198,
  // after which each cell takes 4 bytes, x and y dpi.
  const int16_t base = static_cast<int16_t>(4 + 3 * 4 + 8 + 6 * cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    entries.push_back({cells[i], 4, static_cast<int16_t>(base + 4 * i)});
  }
  std::vector<uint8_t> rec = tableRecord({2, 5, 3}, 1, entries);
  for (int16_t c : cells) {
    // Keys 0 to 14 belong to SubSampling 0 and 15 to 29 to SubSampling 1.
    const uint16_t dpi = c < 15 ? 300 : 150;
    put16(rec, static_cast<int16_t>(dpi));
    put16(rec, static_cast<int16_t>(dpi));
  }
  return rec;
}

void writeStateFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before a caller opens it.
  std::ofstream(vel::platform::stateFolder() / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes a built capability file into the state folder and opens it; null
// (with a test failure) when it does not open.
std::unique_ptr<VPCapabilities> openBuilt(const std::string& name, const FileBuilder& b) {
  writeStateFile(name, b.bytes());
  const std::u16string file(name.begin(), name.end());
  // Starts non-zero so that a constructor that never sets it counts as a failure.
  int32_t rc = 1;
  auto caps = std::make_unique<VPCapabilities>(u"LPT1:", u"T", file.c_str(), &rc);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; the null result lets
  // the caller stop with its own ASSERT_NE.
  EXPECT_EQ(rc, 0) << name;
  return rc == 0 ? std::move(caps) : nullptr;
}

// Key of a cell in the 5 x 3 x 3 x 3 table, with pens varying fastest: media 0, colour 2, quality
// 1, pens 2 gives ((0 * 3 + 2) * 3 + 1) * 3 + 2 = 23.
int16_t cellOf(int media, int colour, int quality, int pens) {
  return static_cast<int16_t>(((media * 3 + colour) * 3 + quality) * 3 + pens);
}

// Stores one word in the Common settings that the capability object reads. A failing ASSERT here
// leaves just this helper, not the test that called it.
void storeCommonWord(const WCHAR* key, WORD value) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, static_cast<CISType>(0), u"");
  ASSERT_EQ(err, 0);
  WORD v = value;
  store.StoreWord(key, v);
}

} // namespace

// Ties each file to its own name and index, so two model files swapped in the package would be
// noticed.
TEST(VPCapabilities, ModelFilesLoadAndDescribeTheirModels) {
  const char* names[] = {"v11.1-RV310 Series", "v11.1-RV320 Series", "v11.1-RV330 Series"};
  const DWORD indexes[] = {16, 22, 25};
  for (size_t m = 0; m < 3; ++m) {
    SCOPED_TRACE(names[m]);
    int32_t rc = 1;
    auto caps = openModel(kModelFiles[m], &rc);
    ASSERT_EQ(rc, 0);
    WCHAR model[64];
    caps->GetModelName(model);
    EXPECT_EQ(std::u16string(model), std::u16string(names[m], names[m] + std::strlen(names[m])));
    DWORD index = 0;
    ASSERT_EQ(VPGetCapabilities(caps.get(), 10, nullptr, &index), 0);
    EXPECT_EQ(index, indexes[m]);
    EncapsulatorData enc{};
    caps->GetEncapsulatorData(&enc);
    EXPECT_EQ(enc.word[7], 1u);  // the PCL encapsulator
    EXPECT_NE(enc.word[2] & 0x1C, 0u) << "a compression method is named";
  }
}

TEST(VPCapabilities, EveryPaperFormatPassesItsChecksAtEveryResolution) {
  int32_t rc = 1;
  auto caps = openModel(kModelFiles[0], &rc);
  ASSERT_EQ(rc, 0);
  PapersSupported set{};
  caps->GetPapersSupported(&set);
  const WORD resolutions[] = {75, 150, 300, 600};
  for (const PaperTableEntry& e : kPaperTable) {
    SCOPED_TRACE(e.code);
    EXPECT_NE(set.low & e.bit, 0u);
    // Paper-bit round trip through both converters.
    DWORD bits[2] = {};
    ASSERT_EQ(PaperSizeIndextoBitfield(e.code, bits), 0);
    EXPECT_EQ(bits[0], e.bit);
    PapersSupported one{};
    one.low = e.bit;
    SHORT code = 0;
    ASSERT_EQ(PaperSizeBitfieldtoIndex(&code, one), 0);
    // The round trip is not the identity for three codes: 20, 27 and 31 come back as 275, 276 and
    // 277. The other codes in the table come back unchanged.
    const SHORT expect = e.code == 20 ? 275 : e.code == 27 ? 276 : e.code == 31 ? 277 : e.code;
    EXPECT_EQ(code, expect);
    for (WORD orientation : {WORD{1}, WORD{2}}) {
      for (WORD res : resolutions) {
        PAPERFORMAT pf{};
        ASSERT_EQ(caps->GetPaperFormat(&pf, e.bit, 0, res, res, orientation, 2550, 3300), 0);
        // Strictly greater, so some printable area is left in both directions after the margins
        // are taken off.
        EXPECT_GT(pf.width, pf.left + pf.right);
        EXPECT_GT(pf.length, pf.top + pf.bottom);
        EXPECT_GE(pf.left, pf.minLeft);
        EXPECT_GE(pf.bottom, pf.minBottom);
      }
    }
  }
}

TEST(VPCapabilities, PaperConvertersRefuseWhatTheTableLacks) {
  PapersSupported none{};
  none.high = 1;
  SHORT code = 0;
  EXPECT_EQ(PaperSizeBitfieldtoIndex(&code, none), kCapErrUnknownPaper);
  // A set must name exactly one paper. Two bits at once are refused, even though no single code
  // could be wrong about either of them alone.
  PapersSupported two{};
  two.low = 0x80000000 | 0x10000000;
  EXPECT_EQ(PaperSizeBitfieldtoIndex(&code, two), kCapErrUnknownPaper);
  PapersSupported bin{};
  // A set whose only bit is in the third word still resolves to a code, so the converter cannot
  // look at low alone.
  bin.third = 0x20000000;
  ASSERT_EQ(PaperSizeBitfieldtoIndex(&code, bin), 0);
  EXPECT_EQ(code, 4);
  DWORD bits[2] = {};
  EXPECT_EQ(PaperSizeIndextoBitfield(2, bits), kCapErrUnknownPaper);
  ASSERT_EQ(PaperSizeIndextoBitfield(276, bits), 0);
  EXPECT_EQ(bits[0], 0x00800000u);

  int32_t rc = 1;
  auto caps = openModel(kModelFiles[0], &rc);
  ASSERT_EQ(rc, 0);
  PAPERFORMAT pf{};
  EXPECT_EQ(caps->GetPaperFormat(&pf, 0, 0xFFFFFFFF, 300, 300, 1, 0, 0), kCapErrUnknownPaper);
  // GetPaperFormat refuses two bits in one request as well, and the same code is then readable
  // through CoreLastInternalError.
  EXPECT_EQ(caps->GetPaperFormat(&pf, 0x80000000 | 1, 0, 300, 300, 1, 0, 0), kCapErrUnknownPaper);
  EXPECT_EQ(CoreLastInternalError(), kCapErrUnknownPaper);
}

// Walks 10 media, 5 colour metrics, 4 pen sets and 6 quality and grey pairs, 1200 requests for
// each model, and checks each answer against what the later printing stages can take. A new model
// file or a changed cell has to pass here for all of them.
TEST(VPCapabilities, EveryPrintModeSuitsItsConsumers) {
  for (const WCHAR* file : kModelFiles) {
    int32_t rc = 1;
    auto caps = openModel(file, &rc);
    ASSERT_EQ(rc, 0);
    for (int media = 0; media <= 9; ++media) {
      for (int metric = 1; metric <= 5; ++metric) {
        for (int pens = 0; pens <= 3; ++pens) {
          for (int cell = 0; cell <= 5; ++cell) {
            // One counter covers both settings: cell 4 is quality 1 with grey on.
            const int quality = cell % 3, grey = cell / 3;
            SCOPED_TRACE(testing::Message() << "media " << media << " metric " << metric << " pens "
                                            << pens << " quality " << quality << " grey " << grey);
            GetPrintModeParams p;
            p.setMediaType(media);
            p.setPageColorMetric(metric);
            p.setAvailablePens(pens);
            p.setOutputQuality(quality);
            p.setGreyScale(grey);
            ASSERT_TRUE(p.isValid());
            PrintMode mode{};
            ASSERT_EQ(caps->GetPrintMode(&mode, p), 0);
            const WORD dyes = mode.DyeCount();
            if (grey != 0) {
              // Grey pages print with the black dye alone, also where the
              // page would take the colour cartridge's three dyes.
              ASSERT_EQ(dyes, 1);
              EXPECT_EQ(mode.DyeType(0), 0u);
              EXPECT_EQ(mode.getDyeInfoCMYBitDepth(), 0);
            }
            ASSERT_GE(dyes, 1);
            ASSERT_LE(dyes, 6);
            // The engine takes one or four dyes; three dyes go the direct
            // three-plane path, which needs a three-plane colour band.
            if (dyes == 3) {
              EXPECT_EQ(mode.ColorBandFormat(), 1);
              EXPECT_EQ(mode.getDyeInfoCMYBitDepth(), 1);
            } else {
              EXPECT_TRUE(dyes == 1 || dyes == 4);
              EXPECT_EQ(mode.ColorBandFormat(), 64);
            }
            const Res_2d r2 = mode.Resolution2();
            int planes = 0;
            for (WORD i = 0; i < dyes; ++i) {
              const WORD x = mode.DyeXRes(i);
              const WORD y = mode.DyeYRes(i);
              EXPECT_TRUE((x == 300 && y == 300) || (x == 600 && y == 300) ||
                          (x == 600 && y == 600));
              // Dye resolutions must be whole multiples of the second resolution pair, since a dye
              // at a higher rate is handled by repeating it.
              EXPECT_EQ(x % r2.x, 0);
              EXPECT_EQ(y % r2.y, 0);
              const int levels = PrintModeTypeMapper::levelsPerPixel(mode.DyeDepth(i));
              // Bit planes per dye: 1 for two levels, 2 for three or four, 3 above that. Doubling
              // for a higher y rate comes on top, so a two-level dye at 600 over a base of 300
              // takes 2 planes.
              const int perLevel = levels < 3 ? 1 : levels <= 4 ? 2 : 3;
              const int replication = y > r2.y ? 2 : 1;
              EXPECT_FALSE(levels > 2 && replication > 1) << "multi-level dyes stay at the base rate";
              planes += perLevel * replication;
            }
            // 18 equals six dyes of three planes each.
            EXPECT_LE(planes, 18);
            if (dyes == 4) {
              EXPECT_GE(mode.DyeXRes(0), mode.DyeXRes(1)) << "K factors at least the colour ones";
            }
            // Pages with colour depth take their raster resolution from the second pair, pages
            // without it from the first.
            const WORD raster = mode.getDyeInfoCMYBitDepth() != 0 ? r2.y : mode.Resolution1().y;
            EXPECT_TRUE(raster == 75 || raster == 150 || raster == 300 || raster == 600);
            EXPECT_LE(mode.BlackFilterMode(), 5u);
          }
        }
      }
    }
  }
}

TEST(VPCapabilities, EscapeTableAndEventsFitTheirReaders) {
  int32_t rc = 1;
  auto caps = openModel(kModelFiles[0], &rc);
  ASSERT_EQ(rc, 0);
  EscStruct esc{};
  ASSERT_EQ(caps->FillEscapeTable(&esc), 0);
  // Entries the stream always needs: reset, sizes, sources, media,
  // resolutions, qualities, start and end raster, orientation.
  const int required[] = {7,  15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                          31, 32, 34, 36, 39, 40, 41, 42, 56, 57, 58, 59, 64, 65, 66, 67, 68, 69};
  for (size_t n = 0; n < kEscEntryCount; ++n) {
    // Each entry is a length word followed by the escape's bytes, which is why the 0x1B is looked
    // for at offset 2. A length of 0 marks an entry the model does not have.
    const WORD len = vel::loadLE16(esc.bytes + n * kEscEntrySize);
    EXPECT_LE(len, kEscEntryMaxBytes);
    if (len > 0) {
      EXPECT_EQ(esc.bytes[n * kEscEntrySize + 2], 0x1B) << "entry " << n << " is a PCL escape";
    }
  }
  for (int n : required) {
    EXPECT_GT(vel::loadLE16(esc.bytes + n * kEscEntrySize), 0) << "entry " << n;
  }
  // What lies behind the last entry must stay zero, so nothing was written past the table.
  for (size_t i = kEscEntryCount * kEscEntrySize; i < sizeof esc.bytes; ++i) {
    EXPECT_EQ(esc.bytes[i], 0);
  }
  for (EVENT_TYPE t = 0; t < kEventTypeCount; ++t) {
    EventInfo info{};
    ASSERT_EQ(caps->GetEventInfo(t, &info), 0);
    EXPECT_EQ(info.type, t);
    EXPECT_GE(info.persistence, 1u);
    EXPECT_LE(info.persistence, 3u);
  }
  EventInfo info{};
  EXPECT_EQ(caps->GetEventInfo(54, &info), kCapErrUnknownEvent);
  EXPECT_EQ(info.priority, 0u);

  SupportedMedia media{};
  ASSERT_EQ(caps->GetSupportedMedia(&media), 0);
  // The answer is a count word followed by that many media words.
  const WORD count = vel::loadLE16(media.bytes);
  ASSERT_GT(count, 0);
  for (WORD i = 0; i < count; ++i) {
    EXPECT_LT(vel::loadLE16(media.bytes + 2 + 2 * i), 8);
  }
  GPDPARAMS gp{kCapRecordDevice, 0, 0, 0};
  // Query 18 fills in found and count, and query 17 below reuses the same structure to copy that
  // many bytes. The order matters, and the buffer must hold the 72 bytes.
  ASSERT_EQ(VPGetCapabilities(caps.get(), 18, &gp, nullptr), 0);
  EXPECT_EQ(gp.found, 1u);
  EXPECT_EQ(gp.count, 72u);
  uint8_t wrappers[72] = {};
  ASSERT_EQ(VPGetCapabilities(caps.get(), 17, &gp, wrappers), 0);
  EXPECT_EQ(wrappers[0], 0x1B);
  EXPECT_EQ(VPGetCapabilities(caps.get(), 20, nullptr, nullptr), kCapErrUnknownQuery);
}

TEST(VPCapabilities, CustomPaperOutOfRangeFallsBackToLetter) {
  FileBuilder b;
  b.add(kCapRecordBlock, minimalBlock());
  auto caps = openBuilt("custom.qmc", b);
  ASSERT_NE(caps, nullptr);
  PAPERRANGE r{};
  ASSERT_EQ(caps->GetCustomPaperRange(&r, 300, 300), 0);
  // The block's range in 1/2400 inch scaled to 300 dpi: 7200 / 8 = 900, 20400 / 8 = 2550, 33600 /
  // 8 = 4200.
  EXPECT_EQ(r.minWidth, 900);
  EXPECT_EQ(r.maxWidth, 2550);
  EXPECT_EQ(r.maxLength, 4200);
  PAPERFORMAT pf{};
  int32_t rc2 = 1;
  auto model = openModel(kModelFiles[0], &rc2);
  ASSERT_EQ(rc2, 0);
  ASSERT_EQ(model->GetPaperFormat(&pf, 1, 0, 300, 300, 1, 0, 60000), 0);
  EXPECT_EQ(pf.width, 2550);   // width 0 is out of range: 8.5 inch
  EXPECT_EQ(pf.length, 3300);  // and so is 60000: 11 inch
}

TEST(VPCapabilities, PrintRegionMovesALargeBottomMargin) {
  FileBuilder b;
  b.add(kCapRecordBlock, minimalBlock());
  auto caps = openBuilt("region.qmc", b);
  ASSERT_NE(caps, nullptr);
  PAPERFORMAT pf{};
  // Asking at 2400 dpi returns the block's numbers unscaled, so the margins can be compared
  // directly.
  ASSERT_EQ(caps->GetPaperFormat(&pf, 0x80000000, 0, 2400, 2400, 1, 0, 0), 0);
  EXPECT_EQ(pf.bottom, 1300);  // PrintRegion absent: created as 0, nothing moves
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, static_cast<CISType>(0), u"");
  // The read above also wrote the missing key, so it now has a size.
  EXPECT_GT(store.RetrieveSizeStr(u"PrintRegion"), 0);

  // The object opened earlier sees the new value, so the setting is read at each call and not just
  // on loading. The 100 taken from the bottom goes to the top: 240 + 1300 and 340 + 1200 are both
  // 1540, and the printable length stays the same.
  storeCommonWord(u"PrintRegion", 1);
  ASSERT_EQ(caps->GetPaperFormat(&pf, 0x80000000, 0, 2400, 2400, 1, 0, 0), 0);
  EXPECT_EQ(pf.top, 340);     // grows by 100
  EXPECT_EQ(pf.bottom, 1200);
  EXPECT_EQ(pf.length, 26400);
  storeCommonWord(u"PrintRegion", 0);
}

TEST(VPCapabilities, LandscapeTurnsThePaperAndAlignsThePrintableLength) {
  FileBuilder b;
  b.add(kCapRecordBlock, minimalBlock());
  auto caps = openBuilt("turn.qmc", b);
  ASSERT_NE(caps, nullptr);
  PAPERFORMAT pf{};
  ASSERT_EQ(caps->GetPaperFormat(&pf, 0x80000000, 0, 300, 300, 2, 0, 0), 0);
  EXPECT_EQ(pf.width, 3300);   // 11 inch across
  EXPECT_EQ(pf.length, 2550);  // 8.5 inch along
  EXPECT_EQ(pf.left, 30);      // old top 240 at 300 dpi
  EXPECT_EQ(pf.top, 75);       // old right 600
  // Here 2550 - 75 - 75 = 2400, which 8 divides.
  EXPECT_EQ((pf.length - pf.minTop - pf.minBottom) % 8, 0);
  EXPECT_GE(pf.bottom, 75);  // old left, grown for the alignment
}

TEST(VPCapabilities, PrintModeLookupRetriesAndTreatBlack) {
  FileBuilder b;
  b.add(kCapRecordBlock, minimalBlock());
  // Only pens class 2 has cells; filter modes 4 and 5 on two qualities.
  b.add(kCapRecordPrintModes,
        keyedModes({{cellOf(0, 2, 1, 2), modeCell(4)}, {cellOf(0, 2, 0, 2), modeCell(5)},
                    {cellOf(0, 2, 2, 2), modeCell(1)}}));
  auto caps = openBuilt("modes.qmc", b);
  ASSERT_NE(caps, nullptr);
  auto look = [&](int quality) {
    GetPrintModeParams p;
    p.setMediaType(0);
    p.setPageColorMetric(5);
    p.setAvailablePens(0);  // pens class 0: misses, retried with 2
    p.setOutputQuality(quality);
    PrintMode m{};
    EXPECT_EQ(caps->GetPrintMode(&m, p), 0);
    // For quality 1 the first key is 21, which has no entry; the retry with pens class 2 finds 23.
    EXPECT_EQ(m.bytes[119], 2) << "the key records the retried pens class";
    return m.BlackFilterMode();
  };
  EXPECT_EQ(look(1), 4u);
  EXPECT_EQ(look(0), 5u);
  storeCommonWord(u"TreatBlack", 1);
  // TreatBlack lowers modes 4 and 5 by four, to 0 and 1.
  EXPECT_EQ(look(1), 0u);
  EXPECT_EQ(look(0), 1u);
  EXPECT_EQ(look(2), 1u) << "modes 0 and 1 are never changed";
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, static_cast<CISType>(0), u"");
  // Deleted instead of set to 0, so later tests find the key absent as before.
  store.Delete(u"TreatBlack");
}

TEST(VPCapabilities, OverridePQFollowsTheTable) {
  FileBuilder b;
  b.add(kCapRecordBlock, minimalBlock());
  auto caps = openBuilt("pq.qmc", b);
  ASSERT_NE(caps, nullptr);
  WORD q = 2;
  // The query reads this through an untyped pointer, so the member order and types must match what
  // it expects. The new quality is written back through the pointer into q.
  struct {
    DWORD media;
    WORD* quality;
  } in{0, &q};
  ASSERT_EQ(VPGetCapabilities(caps.get(), 13, &in, nullptr), 0);
  EXPECT_EQ(q, 1);  // table value 11
  q = 0;
  ASSERT_EQ(VPGetCapabilities(caps.get(), 13, &in, nullptr), 0);
  EXPECT_EQ(q, 0);  // table value 0 leaves it
}

TEST(VPCapabilities, BadFilesGiveClearCodes) {
  std::vector<uint8_t> block = minimalBlock();
  vel::storeLE32(block.data() + 1558, 0);
  FileBuilder b;
  b.add(kCapRecordBlock, block);
  writeStateFile("guard.qmc", b.bytes());
  struct Row {
    const WCHAR* file;
    int32_t rc;
  } rows[] = {
      {u"guard.qmc", kCapErrBadFile},
      {u"missing.qmc", kCapErrCannotOpen},
      {u"../../outside.qmc", kCapErrCannotOpen},
      {u"", kCapErrNoFileName},
  };
  for (const Row& row : rows) {
    // Starts at 0 here, the opposite of the other tests, so a constructor that forgot to report
    // the failure would be caught.
    int32_t rc = 0;
    VPCapabilities caps(u"LPT1:", u"T", row.file, &rc);
    EXPECT_EQ(rc, row.rc);
  }
}

TEST(VPCapabilities, AnAbsentGdiResolutionIsAFailureAndAnUnusableSubSamplingFallsBack) {
  FileBuilder b;
  b.add(kCapRecordBlock, minimalBlock());
  // Four dyes, so the separate black band has colour beside it. The resolution of 600 differs from
  // both 300 and 150 in the table, which shows whether the answer came from the cell or from the
  // GDI table.
  std::vector<uint8_t> cell = modeCell(0, 4);
  vel::storeLE16(cell.data() + 4, 600);  // first resolution pair
  vel::storeLE16(cell.data() + 6, 600);
  vel::storeLE16(cell.data() + 8, 1);    // black in a band of its own
  b.add(kCapRecordPrintModes, keyedModes({{cellOf(0, 2, 1, 2), cell}}));
  b.add(kCapRecordGdiRes, gdiTable({1}));  // no cell for SubSampling 0, plain, normal
  writeStateFile("gdi.qmc", b.bytes());

  std::vector<std::u16string> shown;
  // Answers the message box without a user and records its text. It holds a reference to shown, so
  // it has to be removed before that goes out of scope.
  vel::platform::setMessageBoxResponder([&shown](const vel::platform::MessageBoxRequest& r) {
    shown.push_back(r.text);
    return IDOK;
  });
  struct Row {
    WORD stored;     // velpanel.INI [Common] SubSampling
    WORD used;
    WORD resolution;
    WORD separateBlack;
    bool message;
  };
  // Guards a fault: SubSampling 3 (no such table row) answered success with
  // resolution 0 x 0 and the separate-black flag cleared.
  const Row rows[] = {{0, 0, 600, 1, false}, {1, 1, 150, 0, false}, {3, 0, 600, 1, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    shown.clear();
    // Stored before the object is built, and each row builds a new one, so the row's value is in
    // force from the start.
    storeCommonWord(u"SubSampling", row.stored);
    int32_t rc = 1;
    VPCapabilities caps(u"LPT1:", u"T", u"gdi.qmc", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(caps.SubSampling(), row.used);
    ASSERT_EQ(shown.size(), row.message ? 1u : 0u);
    if (row.message) {
      EXPECT_NE(shown[0].find(u"SubSampling=3"), std::u16string::npos);
    }
    GetPrintModeParams p;
    p.setMediaType(0);
    p.setPageColorMetric(5);
    p.setAvailablePens(1);
    p.setOutputQuality(1);
    PrintMode m{};
    ASSERT_EQ(caps.GetPrintMode(&m, p), 0);
    EXPECT_EQ(m.Resolution1().x, row.resolution);
    EXPECT_EQ(m.Resolution1().y, row.resolution);
    EXPECT_EQ(m.SeparateBlackBand(), row.separateBlack);
  }
  storeCommonWord(u"SubSampling", 0);
  vel::platform::setMessageBoxResponder(nullptr);

  // Query 15 for the absent cell fails and leaves the answer alone.
  int32_t rc = 1;
  VPCapabilities caps(u"LPT1:", u"T", u"gdi.qmc", &rc);
  ASSERT_EQ(rc, 0);
  GDIRESPARAMS params{0, 1};
  // The 7s are a marker: a failed query must leave them standing. Quality 0 then reaches key 0,
  // which exists, and gives 300.
  Res_2d res{7, 7};
  EXPECT_EQ(VPGetCapabilities(&caps, 15, &params, &res), kCapErrBadFile);
  EXPECT_EQ(res.x, 7);
  params.quality = 0;
  ASSERT_EQ(VPGetCapabilities(&caps, 15, &params, &res), 0);
  EXPECT_EQ(res.x, 300);
}

TEST(VPCapabilities, EachQueryOfTheFileStartsWithoutAnEarlierQuerysError) {
  int32_t rc = 1;
  auto caps = openModel(kModelFiles[0], &rc);
  ASSERT_EQ(rc, 0);
  // Provokes an error first: the read lies far outside the record. The queries after it are sound
  // and must answer 0 on the same object.
  GPDPARAMS bad{kCapRecordDevice, 0xFFFF0000u, 16, 0};
  uint8_t buffer[72] = {};
  EXPECT_EQ(VPGetCapabilities(caps.get(), 17, &bad, buffer), kCapErrOutOfRange);
  // Guards a fault: the failed read's error stayed, and these answered -4
  // although they delivered their data.
  GPDPARAMS stats{kCapRecordDevice, 0, 0, 0};
  EXPECT_EQ(VPGetCapabilities(caps.get(), 18, &stats, nullptr), 0);
  EXPECT_EQ(stats.count, 72u);
  SupportedMedia media{};
  EXPECT_EQ(VPGetCapabilities(caps.get(), 16, nullptr, &media), 0);
  EscStruct esc{};
  EXPECT_EQ(caps->FillEscapeTable(&esc), 0);
  EXPECT_EQ(VPGetCapabilities(caps.get(), 17, &stats, buffer), 0);
}

TEST(VPCapabilities, PrintRegionIsCheckedAfterItMovesTheMargins) {
  // Letter whose minimum bottom is 12000 and bottom 13000: consistent as the
  // block holds it, but moving the bottom to 1200 grows the minimum top and
  // bottom by 11800, past the paper's length (12040 + 23800 > 26400). Guards
  // a fault: only the margins as stored were checked, and the moved ones
  // were answered with success.
  std::vector<uint8_t> block = minimalBlock();
  vel::storeLE16(block.data() + 226 + 2 * 5, 12000);  // minimum bottom
  vel::storeLE16(block.data() + 226 + 2 * 9, 13000);  // bottom
  FileBuilder b;
  b.add(kCapRecordBlock, block);
  auto caps = openBuilt("region2.qmc", b);
  ASSERT_NE(caps, nullptr);
  struct Row {
    WORD printRegion;
    int32_t result;
  };
  // The first row shows that the stored margins pass by themselves, so the refusal in the second
  // comes from the move.
  const Row rows[] = {{0, 0}, {1, kCapErrBadFile}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.printRegion);
    storeCommonWord(u"PrintRegion", row.printRegion);
    PAPERFORMAT pf{};
    EXPECT_EQ(caps->GetPaperFormat(&pf, 0x80000000, 0, 2400, 2400, 1, 0, 0), row.result);
  }
  storeCommonWord(u"PrintRegion", 0);
}

TEST(VPCapabilities, AFileInMemoryAnswersAsTheSameFileOnDisk) {
  std::ifstream in(vel::platform::packageDataFolder() / "models" / "velrv310.qmc", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  int32_t rc = 1;
  VPCapabilities memory(u"LPT1:", u"RV", bytes, &rc);
  ASSERT_EQ(rc, 0);
  auto disk = openModel(kModelFiles[0], &rc);
  ASSERT_EQ(rc, 0);
  // Both start zeroed, so a member the call leaves alone compares equal in the memcmp.
  PAPERFORMAT a{}, b{};
  ASSERT_EQ(memory.GetPaperFormat(&a, 0x80000000, 0, 300, 300, 1, 0, 0), 0);
  ASSERT_EQ(disk->GetPaperFormat(&b, 0x80000000, 0, 300, 300, 1, 0, 0), 0);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  int32_t bad = 0;
  // Five bytes are too few for a capability file; the constructor must report a negative code and
  // not read on.
  VPCapabilities empty(u"LPT1:", u"RV", std::vector<uint8_t>(5, 0), &bad);
  EXPECT_LT(bad, 0);
}

// Found by the fuzzer: a paper a few 1/2400 inch wide passed the block's
// checks, and at the device resolution was answered as sound with width 0.
TEST(VPCapabilities, APaperWithNothingPrintableAtTheResolutionIsRefused) {
  std::vector<uint8_t> block = minimalBlock();
  vel::storeLE16(block.data() + 1554, 150);  // the models' grid
  vel::storeLE16(block.data() + 1556, 150);
  // Margins of 0 leave the width as the only thing to object to. On the 150 grid 10/2400 inch is
  // 0.625 of a step, which drops to 0, while the unscaled 10 still counts as a positive width.
  const uint16_t tiny[12] = {10, 26400, 0, 0, 0, 0, 0, 0, 0, 0, 0, 90};
  for (int i = 0; i < 12; ++i) {
    vel::storeLE16(block.data() + 226 + 2 * i, tiny[i]);
  }
  FileBuilder b;
  b.add(kCapRecordBlock, block);
  auto caps = openBuilt("tiny.qmc", b);
  ASSERT_NE(caps, nullptr);
  // Landscape turns the narrow side into the length, so both directions need the check.
  for (WORD orientation : {WORD(1), WORD(2)}) {
    SCOPED_TRACE(orientation);
    PAPERFORMAT pf{};
    EXPECT_EQ(caps->GetPaperFormat(&pf, 0x80000000, 0, 300, 300, orientation, 0, 0), kCapErrBadFile);
  }
}
