// Fuzz target: any bytes as a capability file, first through the reader's
// own lookups (directory, streams, tables), then opened from memory as a
// printer's capabilities and asked every query: the block, papers and
// custom sizes, print modes, GDI resolutions, events and the file's
// records. The last byte of the input also chooses the settings that steer
// those answers ("SubSampling", "PrintRegion", "TreatBlack"), so they vary
// with the input while the file keeps its form.
#include "core/capability_file.h"
#include "core/core_settings.h"
#include "core/internal_error.h"
#include "core/vp_capabilities.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

struct Settings {
  WORD subSampling = 0;
  WORD printRegion = 0;
  bool treatBlackPresent = false;
  WORD treatBlack = 0;
};
Settings g_settings;

void readerLookups(const uint8_t* data, size_t size) {
  CapabilityFile file(std::vector<uint8_t>(data, data + size));
  if (!file.IsValid()) {
    return;
  }
  uint8_t buf[4096];
  for (uint32_t key = 0; key < 8; ++key) {
    (void)file.Size(key);
    (void)file.Read(key, 0, buf, sizeof buf);
    (void)file.Read(key, 0xFFFFFFF0u, buf, 32);
    auto stream = file.SubStream(key, 0);
    if (stream == nullptr) {
      continue;
    }
    CapTable table(stream.get());
    if (!table.IsValid()) {
      continue;
    }
    const int32_t keys[][4] = {{0, 0, 0, 0}, {1, 2, 1, 0}, {4, 2, 2, 2}, {-1, 0, 0, 0}, {7, 9, 9, 9}};
    for (const auto& k : keys) {
      (void)table.Read(k, buf, 126);
      (void)table.CellSize(k);
    }
  }
}

void capabilityQueries(VPCapabilities& caps, uint8_t knob) {
  Version version{};
  PapersSupported papers{};
  WCHAR text[260];
  EncapsulatorData encapsulator{};
  BASICINFO basic{};
  DEFAULTS defaults{};
  DataCommPathData path{};
  DWORD index = 0;
  Res_2d gcf{};
  VPGetCapabilities(&caps, 0, nullptr, &version);
  VPGetCapabilities(&caps, 1, nullptr, &papers);
  VPGetCapabilities(&caps, 2, nullptr, text);
  VPGetCapabilities(&caps, 5, nullptr, &encapsulator);
  VPGetCapabilities(&caps, 6, nullptr, &basic);
  VPGetCapabilities(&caps, 7, nullptr, &papers);
  VPGetCapabilities(&caps, 8, nullptr, &defaults);
  VPGetCapabilities(&caps, 9, nullptr, &path);
  VPGetCapabilities(&caps, 10, nullptr, &index);
  VPGetCapabilities(&caps, 12, nullptr, text);
  VPGetCapabilities(&caps, 14, nullptr, text);
  VPGetCapabilities(&caps, 19, nullptr, &gcf);
  VPGetCapabilities(&caps, 20, nullptr, nullptr);

  // Papers: every bit of the table, one that is not in it, and none; two
  // resolutions, both orientations, custom sizes from the knob.
  const WORD resolutions[][2] = {{300, 300}, {600, 150}};
  for (size_t i = 0; i <= kPaperCount + 1; ++i) {
    const DWORD bit = i < kPaperCount ? kPaperTable[i].bit : i == kPaperCount ? 0x00000002u : 0u;
    for (const auto& r : resolutions) {
      for (WORD orientation : {WORD(1), WORD(2)}) {
        PaperQuery q{bit, 0, r[0], r[1], orientation, WORD(knob * 40), WORD(knob * 60)};
        PAPERFORMAT pf{};
        if (VPGetCapabilities(&caps, 3, &q, &pf) == 0 &&
            (uint32_t{pf.left} + pf.right >= pf.width || uint32_t{pf.top} + pf.bottom >= pf.length)) {
          __builtin_trap();  // answered as sound, yet nothing of the paper is printable
        }
      }
    }
    SHORT code = 0;
    PapersSupported one{};
    one.low = bit;
    PaperSizeBitfieldtoIndex(&code, one);
  }
  for (const auto& r : resolutions) {
    ResQuery q{r[0], r[1]};
    PAPERRANGE range{};
    VPGetCapabilities(&caps, 11, &q, &range);
  }

  // Print modes over a spread of the criteria (media 0..9, colour metrics
  // 1..5, pens 0..3, qualities 0..2, grey or not), and a few outside them.
  for (int32_t i = 0; i < 24; ++i) {
    GetPrintModeParams p;
    p.setMediaType(i % 10);
    p.setPageColorMetric(1 + i % 5);
    p.setAvailablePens(i % 4);
    p.setOutputQuality(i % 3);
    p.setGreyScale((i / 12) & 1);
    PrintMode mode{};
    if (VPGetCapabilities(&caps, 4, &p, &mode) == 0) {
      (void)mode.getDyeInfoKBitDepth();
      (void)mode.getDyeInfoCMYBitDepth();
      (void)mode.getDyeInfoCMYXRes();
      (void)mode.getPensInUse();
    }
  }
  GetPrintModeParams odd;
  odd.setMediaType(-3);
  odd.setPageColorMetric(9);
  odd.setAvailablePens(7);
  odd.setOutputQuality(5);
  PrintMode mode{};
  VPGetCapabilities(&caps, 4, &odd, &mode);

  for (DWORD media = 0; media < 10; media += 3) {
    for (DWORD quality = 0; quality < 4; ++quality) {
      GDIRESPARAMS q{media, quality};
      Res_2d res{};
      VPGetCapabilities(&caps, 15, &q, &res);
      WORD pq = static_cast<WORD>(quality);
      OverrideQuery o{media, &pq};
      VPGetCapabilities(&caps, 13, &o, nullptr);
    }
  }

  // Events and the file's records, by key and at offsets in and past them.
  for (EVENT_TYPE t = 0; t <= kEventTypeCount; ++t) {
    EventInfo info{};
    caps.GetEventInfo(t, &info);
  }
  static EscStruct escapes;
  caps.FillEscapeTable(&escapes);
  SupportedMedia media{};
  VPGetCapabilities(&caps, 16, nullptr, &media);
  static uint8_t record[65536];
  for (uint32_t key = 0; key < 8; ++key) {
    GPDPARAMS stats{key, 0, 0, 0};
    VPGetCapabilities(&caps, 18, &stats, nullptr);
    GPDPARAMS read{key, 0, stats.count < sizeof record ? stats.count : DWORD(sizeof record), 0};
    VPGetCapabilities(&caps, 17, &read, record);
    GPDPARAMS past{key, stats.count, 16, 0};
    VPGetCapabilities(&caps, 17, &past, record);
  }
}

} // namespace

// The core's settings and internal-error report, kept in memory: the
// target asks them thousands of times a second.
namespace CoreSettings {
WORD RetrieveOrStoreWord(const WCHAR* key, WORD defaultValue) {
  const std::u16string_view k(key);
  if (k == u"SubSampling") {
    return g_settings.subSampling;
  }
  if (k == u"PrintRegion") {
    return g_settings.printRegion;
  }
  return defaultValue;
}
bool RetrieveWordIfPresent(const WCHAR* key, WORD* value) {
  if (std::u16string_view(key) == u"TreatBlack" && g_settings.treatBlackPresent) {
    *value = g_settings.treatBlack;
    return true;
  }
  return false;
}
} // namespace CoreSettings

void CoreLogInternalError(int32_t, int) {}
int32_t CoreLastInternalError() {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readerLookups(data, size);
  const uint8_t knob = size > 0 ? data[size - 1] : 0;
  g_settings.subSampling = knob & 3;
  g_settings.printRegion = (knob >> 2) & 1;
  g_settings.treatBlackPresent = ((knob >> 3) & 1) != 0;
  g_settings.treatBlack = (knob >> 4) & 3;
  int32_t rc = 0;
  VPCapabilities caps(u"LPT1:", u"FUZZ", std::vector<uint8_t>(data, data + size), &rc);
  if (rc == 0) {
    capabilityQueries(caps, knob);
  }
  return 0;
}
