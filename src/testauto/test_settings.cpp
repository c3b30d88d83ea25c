// The test settings hand-over: SetUISettings stores what an outside test tool
// wants for the next job in [TestAutomation] of backdoor.ini (always the file
// of that name in the state folder) and arms the one-shot trigger;
// TransferAutotestEnvironment copies the stored values into a job of the
// port they name.
#include "testauto/velharness.h"

#include "base/mem_object.h"
#include "base/settings_store.h"
#include "core/device_context.h"

#include <array>
#include <optional>

namespace {

// One option of SetUISettings: the first bit of `bits` that is set in the
// argument picks the value of the same position.
struct Choice {
  DWORD bit;
  DWORD value;
};

std::optional<DWORD> pick(DWORD argument, std::initializer_list<Choice> choices) {
  for (const Choice& c : choices) {
    if ((argument & c.bit) != 0) {
      return c.value;
    }
  }
  return std::nullopt;
}

void storeValue(CrossInstanceStore& store, const WCHAR* key, DWORD value) {
  store.StoreGenericBytes(key, &value, sizeof value);
}

void storeChoice(CrossInstanceStore& store, const WCHAR* key, std::optional<DWORD> value) {
  if (value) {
    storeValue(store, key, *value);
  }
}

// The port without one trailing ':' (at most 127 characters).
std::u16string portName(const WCHAR* port) {
  std::u16string name;
  for (const WCHAR* p = port; *p != 0 && name.size() < 127; ++p) {
    name.push_back(*p);
  }
  if (!name.empty() && name.back() == u':') {
    name.pop_back();
  }
  return name;
}

bool samePort(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
    if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    if (x != y) {
      return false;
    }
  }
  return true;
}

// A stored 4-byte value, or nothing when the key is missing or shorter.
std::optional<DWORD> readValue(CrossInstanceStore& store, const WCHAR* key) {
  DWORD value = 0;
  WORD count = 0;
  if (store.RetrieveGenericBytes(key, &value, sizeof value, &count, nullptr) != CISOk ||
      count != sizeof value) {
    return std::nullopt;
  }
  return value;
}

} // namespace

extern "C" VEL_EXPORT int32_t SetUISettings(const WCHAR* port, DWORD flags, DWORD flags2,
                                            DWORD paperWidth, DWORD paperHeight, DWORD copies,
                                            DWORD flags3) {
  CISErr err = 0;
  CrossInstanceStore store(&err, kTestAutomationSection, kTestAutomationObjectId, CISTypeFile,
                           kTestAutomationFile);
  if (err < 0) {
    return 1;
  }
  store.DeleteSection(kTestAutomationSection);
  const std::u16string name =
      (port != nullptr && CSIsValidReadPtr(port, sizeof(WCHAR))) ? portName(port) : u"";
  store.StoreStr(TestAutomationSettings::kPort,
                 name.empty() ? TestAutomationSettings::kNoPort : name.c_str());
  store.StoreStr(TestAutomationSettings::kActive, u"Yes");

  storeChoice(store, u"Huewise", pick(flags, {{0x1, 0}, {0x2, 1}}));
  storeChoice(store, u"TestHeader", pick(flags3, {{0x01000000, 1}, {0x02000000, 0}}));
  storeChoice(store, u"GrayScale", pick(flags, {{0x4, 3}, {0x8, 0}}));
  storeChoice(store, u"PrintQuality", pick(flags, {{0x80, 0}, {0x100, 1}, {0x200, 2}}));
  storeChoice(store, u"Orientation", pick(flags, {{0x1000, 1}, {0x2000, 2}}));
  storeChoice(store, u"Halftoning", pick(flags, {{0x10000, 1}, {0x20000, 2}}));
  storeChoice(store, u"Intensity",
              pick(flags, {{0x200000, 0}, {0x400000, 1}, {0x800000, 2}, {0x1000000, 3}, {0x2000000, 4}}));
  storeChoice(store, u"ColorControl", pick(flags, {{0x20000000, 0}, {0x10000000, 1}}));
  storeChoice(store, u"PaperType",
              pick(flags2, {{0x1, 0}, {0x2, 1}, {0x4, 4}, {0x8, 2}, {0x10, 1}, {0x20, 5}, {0x40, 3},
                            {0x80, 6}, {0x100, 7}}));
  storeChoice(store, u"PaperSize",
              pick(flags2, {{0x2000, 1}, {0x4000, 5}, {0x8000, 7}, {0x10000, 9}, {0x20000, 11},
                            {0x40000, 13}, {0x80000, 20}, {0x100000, 27}, {0x200000, 31},
                            {0x400000, 266}, {0x800000, 267}, {0x1000000, 268}, {0x2000000, 269},
                            {0x4000000, 270}}));
  if ((flags2 & 0x4000000) != 0) {
    storeValue(store, u"PaperWidth", paperWidth);
    storeValue(store, u"PaperHeight", paperHeight);
  }
  if (copies != 0) {
    storeValue(store, u"Copies", copies);
  }
  storeValue(store, u"ReverseOrder", (flags3 & 0x10) != 0 ? 1 : 0);
  storeValue(store, u"PhotoPen", (flags3 & 0x10000) != 0 ? 1 : 0);
  storeValue(store, u"Mirrored", (flags3 & 0x40000) != 0 ? 1 : 0);
  // The units take their own bits of flags3: 0x100 and 0x200 of flags
  // already choose the print quality.
  storeChoice(store, u"CustomUnits", pick(flags3, {{0x100, 1}, {0x200, 2}}));
  return 1;
}

extern "C" VEL_EXPORT int32_t TransferAutotestEnvironment(DeviceContext* dc, const WCHAR* port,
                                                          PUBLICPAGEDATA* page) {
  if (!CSIsValidReadPtr(dc, sizeof(DeviceContext)) || !CSIsValidReadPtr(page, sizeof(PUBLICPAGEDATA)) ||
      !CSIsValidReadPtr(port, 4)) {
    return kHarnessBadArgument;
  }
  CISErr err = 0;
  CrossInstanceStore store(&err, kTestAutomationSection, kTestAutomationObjectId, CISTypeFile,
                           kTestAutomationFile);
  if (err < 0) {
    return 0;
  }
  // The settings belong to the port they name; a job on another port (or
  // settings for no port) is left as it is.
  std::array<WCHAR, 128> stored{};
  if (store.RetrieveStr(TestAutomationSettings::kPort, stored.data(), WORD(stored.size())) != CISOk) {
    return 0;
  }
  const std::u16string storedPort = portName(stored.data());
  if (samePort(storedPort, TestAutomationSettings::kNoPort) || !samePort(storedPort, portName(port))) {
    return 0;
  }

  if (auto v = readValue(store, u"Copies")) dc->Copies = WORD(*v);
  if (auto v = readValue(store, u"PaperSize")) page->PaperSize = WORD(*v);
  if (auto v = readValue(store, u"Orientation")) page->Orientation = WORD(*v);
  if (auto v = readValue(store, u"Huewise")) page->Huewise = WORD(*v);
  if (auto v = readValue(store, u"GrayScale")) page->GrayScale = WORD(*v);
  if (auto v = readValue(store, u"PaperType")) page->PaperType = WORD(*v);
  if (auto v = readValue(store, u"Intensity")) page->Intensity = WORD(*v);
  if (auto v = readValue(store, u"ColorControl")) page->ColorControl = WORD(*v);
  if (auto v = readValue(store, u"PrintQuality")) page->PrintQuality = WORD(*v);
  if (auto v = readValue(store, u"Halftoning")) {
    if (*v == 1) {
      page->Halftoning = 0;
    } else if (*v == 2) {
      page->Halftoning = 4;
    }
  }
  if (auto v = readValue(store, u"TestHeader")) {
    CISErr commonErr = 0;
    CrossInstanceStore common(&commonErr, u"Common", 0, CISTypePanel, u"");
    if (commonErr >= 0) {
      WORD word = WORD(*v);
      common.StoreWord(u"TestHeader", word);
    }
  }
  if (auto v = readValue(store, u"ReverseOrder")) dc->PrivateCollate = WORD(*v);
  if (auto v = readValue(store, u"PhotoPen")) page->PhotoPen = *v;
  if (auto v = readValue(store, u"Mirrored")) {
    if (*v == 0 || *v == 1) {
      dc->Mirrored = *v;
    }
  }
  return 0;
}
