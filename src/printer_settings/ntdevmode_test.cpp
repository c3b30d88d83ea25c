/*
 * Runs the devmode functions on structures built in memory, with the locale's country code set by
 * each test that depends on it. The defaults are compared for one metric and one Letter country,
 * and the results then serve as good input for the validation and conversion tests. Devmodes of
 * other shapes come from foreign(), whose heap blocks end exactly where the header says.
 */
#include "printer_settings/ntdevmode.h"

#include "platform/windows.h"
#include "printer_settings/per_printer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Puts the country back to 0 at the end of the scope, so a later test does not inherit it.
class LocaleCountry {
public:
  explicit LocaleCountry(int code) { vel::platform::setLocaleCountryCode(code); }
  ~LocaleCountry() { vel::platform::setLocaleCountryCode(0); }
};

TEST(NtDevMode, DefaultsForMetricAndLetterCountries) {
  struct Case {
    int country;
    SHORT paper;
    SHORT length, width;
    WORD units, heightMM, height, customW, customL, marginLeft, paperW, paperL;
  };
  const Case cases[] = {
      {49, 9, 2969, 2099, 0, 281, 3321, 2480, 3507, 39, 2478, 3507},
      {1, 1, 2794, 2159, 1, 265, 3138, 2550, 3300, 75, 2550, 3300},
  };
  for (const Case& c : cases) {
    LocaleCountry locale(c.country);
    NTDEVMODE dm;
    // Filled with junk so that the zero checks on dmFormName and Reserved2 show the builder clears
    // the whole structure.
    std::memset(&dm, 0xCC, sizeof dm);
    // The flag says not metric, yet country 49 must give A4: in user mode the locale decides.
    SetDefaultDevMode(&dm, u"Color Printer", 0);
    EXPECT_TRUE(ValidDevMode(&dm));
    EXPECT_EQ(std::u16string(dm.dmPublic.dmDeviceName), u"Color Printer");
    EXPECT_EQ(std::u16string(dm.PrinterName), u"Color Printer");
    EXPECT_EQ(dm.dmPublic.dmSpecVersion, 0x0401);
    EXPECT_EQ(dm.dmPublic.dmFields, 0x1E006E0Fu);
    EXPECT_EQ(dm.dmPublic.dmPaperSize, c.paper) << c.country;
    EXPECT_EQ(dm.dmPublic.dmPaperLength, c.length);
    EXPECT_EQ(dm.dmPublic.dmPaperWidth, c.width);
    EXPECT_EQ(dm.dmPublic.dmDefaultSource, 15);
    EXPECT_EQ(dm.dmPublic.dmPrintQuality, 300);
    EXPECT_EQ(dm.dmPublic.dmTTOption, 3);
    EXPECT_EQ(dm.dmPublic.dmICMIntent, 3u);
    EXPECT_EQ(dm.dmPublic.dmFormName[0], 0) << "zero-filled";
    EXPECT_EQ(dm.Units, c.units);
    EXPECT_EQ(dm.PrintableWidthMM, 203);
    EXPECT_EQ(dm.PrintableHeightMM, c.heightMM);
    EXPECT_EQ(dm.PrintableHeight, c.height);
    EXPECT_EQ(dm.CustomWidth, c.customW);
    EXPECT_EQ(dm.CustomLength, c.customL);
    EXPECT_EQ(dm.MarginLeft, c.marginLeft);
    EXPECT_EQ(dm.PaperWidth, c.paperW);
    EXPECT_EQ(dm.PaperLength, c.paperL);
    EXPECT_EQ(dm.Halftoning, 2u);
    EXPECT_EQ(dm.UserModeText, 1);
    EXPECT_EQ(dm.Reserved2[383], 0);
  }
  NTDEVMODE k;
  // The 300 characters are cut to 31 and 256, one less than each field holds.
  SetDefaultDevMode(&k, std::u16string(300, u'x').c_str(), 1, DevModeBuilder::KernelMode);
  EXPECT_EQ(k.dmPublic.dmPaperSize, 9) << "the kernel-mode builder takes the flag";
  EXPECT_EQ(k.UserModeText, 0);
  EXPECT_EQ(std::u16string(k.dmPublic.dmDeviceName).size(), 31u);
  EXPECT_EQ(std::u16string(k.PrinterName).size(), 256u);
  // Passes if the null pointer is simply ignored.
  SetDefaultDevMode(nullptr, u"x", 0);
}

TEST(NtDevMode, MetricCountries) {
  // The ends of both non-metric ranges; the next loop takes their neighbours, such as 49 and 60.
  for (long code : {1L, 2L, 50L, 52L, 59L, 500L, 599L}) {
    EXPECT_FALSE(IsMetricCountryCode(code)) << code;
  }
  for (long code : {3L, 49L, 60L, 61L, 499L, 600L, 44L}) {
    EXPECT_TRUE(IsMetricCountryCode(code)) << code;
  }
  LocaleCountry us(1);
  EXPECT_FALSE(IsMetricCountry());
  // Both objects are alive here and the later one sets the country in force.
  LocaleCountry au(61);
  EXPECT_TRUE(IsMetricCountry());
}

TEST(NtDevMode, VersionBySize) {
  DEVMODEW dm{};
  struct Case {
    WORD size, spec, expected;
  };
  // The three known sizes carry a version that contradicts them, so the size must win. 156 is not
  // a known size and falls back to the field.
  for (const Case& c : {Case{188, 0x999, 0x0320}, Case{212, 0x0401, 0x0400},
                        Case{220, 0x0320, 0x0401}, Case{156, 0x0300, 0x0300}}) {
    dm.dmSize = c.size;
    dm.dmSpecVersion = c.spec;
    EXPECT_EQ(DevModeVersion(&dm), c.expected) << c.size;
  }
  EXPECT_EQ(DevModeVersion(nullptr), 0);
}

// A devmode in a heap block of exactly its declared size, so reading past
// it is caught under the address sanitizer.
std::unique_ptr<BYTE[]> foreign(WORD size, WORD extra, WORD driverVersion) {
  // The trailing parentheses zero the block, so a private part has no signatures unless a test
  // writes them.
  std::unique_ptr<BYTE[]> b(new BYTE[size + extra]());
  auto* dm = reinterpret_cast<DEVMODEW*>(b.get());
  dm->dmSize = size;
  dm->dmDriverExtra = extra;
  dm->dmDriverVersion = driverVersion;
  dm->dmSpecVersion = 0x0401;
  return b;
}

TEST(NtDevMode, ValidationOfForeignAndTruncatedDevModes) {
  LocaleCountry locale(49);
  NTDEVMODE good;
  SetDefaultDevMode(&good, u"P", 0);
  EXPECT_TRUE(ValidDevMode(&good));

  auto shortOne = foreign(220, 0, kNtDriverVersion);
  auto* s = reinterpret_cast<NTDEVMODE*>(shortOne.get());
  EXPECT_TRUE(ValidPublicDevMode(s));
  EXPECT_FALSE(ValidPrivateDevMode(s)) << "no private part: nothing read past 220 bytes";
  EXPECT_FALSE(ValidDevMode(s));

  // Fails both checks for separate reasons: the driver version is not ours, and 64 private bytes
  // are not the expected number.
  auto other = foreign(220, 64, 0x0100);
  EXPECT_FALSE(ValidPublicDevMode(reinterpret_cast<NTDEVMODE*>(other.get())));
  EXPECT_FALSE(ValidPrivateDevMode(reinterpret_cast<NTDEVMODE*>(other.get())));

  // An old 188-byte public part with our private part right behind it.
  auto old = foreign(188, kNtPrivateSize, kNtDriverVersion);
  const DWORD sig = kNtDevModeSignature;
  // The signatures go to offsets 188 and 1276, the first and last four bytes of a private part
  // that starts at 188.
  std::memcpy(old.get() + 188, &sig, 4);
  std::memcpy(old.get() + 188 + kNtPrivateSize - 4, &sig, 4);
  auto* o = reinterpret_cast<NTDEVMODE*>(old.get());
  EXPECT_TRUE(ValidPrivateDevMode(o)) << "the private part begins at dmSize";
  EXPECT_FALSE(ValidPublicDevMode(o));

  NTDEVMODE broken = good;
  // The front signature is still good, so this covers the check at the far end.
  broken.EndSignature = 0;
  EXPECT_FALSE(ValidDevMode(&broken));
  EXPECT_FALSE(ValidDevMode(nullptr));
  EXPECT_FALSE(ValidPublicDevMode(nullptr));
}

TEST(NtDevMode, ConversionKeepsTheDestinationsShape) {
  LocaleCountry locale(49);
  NTDEVMODE dst;
  SetDefaultDevMode(&dst, u"Mine", 0);
  // A 3.51 devmode (188 public bytes) with a short private part.
  auto src = foreign(188, 16, 0x0001);
  auto* in = reinterpret_cast<DEVMODEW*>(src.get());
  in->dmOrientation = 2;
  in->dmCopies = 7;
  // Sixteen bytes cover Signature but do not reach EndSignature, so one must change and the other
  // must not.
  std::memset(src.get() + 188, 0x5A, 16);
  ASSERT_TRUE(ConvertDevMode(&dst, in));
  EXPECT_EQ(dst.dmPublic.dmSize, 220);
  EXPECT_EQ(dst.dmPublic.dmDriverExtra, kNtPrivateSize);
  EXPECT_EQ(dst.dmPublic.dmDriverVersion, kNtDriverVersion);
  EXPECT_EQ(dst.dmPublic.dmSpecVersion, 0x0401);
  EXPECT_EQ(dst.dmPublic.dmOrientation, 2);
  EXPECT_EQ(dst.dmPublic.dmCopies, 7);
  EXPECT_EQ(dst.Signature, 0x5A5A5A5Au) << "16 private bytes copied";
  EXPECT_EQ(dst.EndSignature, kNtDevModeSignature) << "the rest kept";
  EXPECT_FALSE(ConvertDevMode(&dst, nullptr));
  EXPECT_FALSE(ConvertDevMode(nullptr, in));
  // Fixed fault: a destination whose public part ends inside the header got
  // its private part written over its size fields, and a later conversion
  // from it read past its end.
  auto shortPublic = foreign(188, 16, 0x0001);
  auto* tiny = reinterpret_cast<DEVMODEW*>(shortPublic.get());
  // 70 + 117 is 187 and lies within the 204-byte block, so unreadable memory cannot be the reason
  // for the refusal. It has to come from 70 being below the 72 header bytes.
  tiny->dmSize = 70;
  tiny->dmDriverExtra = 117;
  NTDEVMODE ours;
  SetDefaultDevMode(&ours, u"Mine", 0);
  EXPECT_FALSE(ConvertDevMode(reinterpret_cast<NTDEVMODE*>(tiny), &ours.dmPublic));
  EXPECT_EQ(tiny->dmDriverExtra, 117);
}

TEST(NtDevMode, CommonDrvConvertDevmode) {
  LocaleCountry locale(49);
  const DriverVersionRecord v{0x4002, 1092, 0x4002, 1092};
  NTDEVMODE in, out;
  SetDefaultDevMode(&in, u"P", 0);
  SetDefaultDevMode(&out, u"Q", 0);
  in.dmPublic.dmOrientation = 2;
  // Exactly 220 + 1092, the smallest size mode 1 accepts for this devmode.
  LONG size = 1312;
  EXPECT_EQ(CommonDrvConvertDevmode(nullptr, &in.dmPublic, &out.dmPublic, &size, 1, &v), 1);
  EXPECT_EQ(size, 1312);
  EXPECT_EQ(out.dmPublic.dmOrientation, 2);
  size = 1000;
  // Cleared so that the code checked below must come from this call.
  SetLastError(0);
  EXPECT_EQ(CommonDrvConvertDevmode(nullptr, &in.dmPublic, &out.dmPublic, &size, 1, &v), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Too small on purpose: the call must fail but report the 1280 bytes needed.
  size = 100;
  EXPECT_EQ(CommonDrvConvertDevmode(nullptr, &in.dmPublic, &out.dmPublic, &size, 2, &v), 0);
  EXPECT_EQ(size, 188 + 1092);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // All zeros, so mode 2 has to write the 188-byte header itself before it converts.
  std::vector<BYTE> old(188 + 1092);
  size = static_cast<LONG>(old.size());
  EXPECT_EQ(CommonDrvConvertDevmode(nullptr, &in.dmPublic, reinterpret_cast<DEVMODEW*>(old.data()),
                                    &size, 2, &v),
            1);
  auto* o = reinterpret_cast<DEVMODEW*>(old.data());
  EXPECT_EQ(o->dmSize, 188);
  EXPECT_EQ(o->dmSpecVersion, 0x0320);
  EXPECT_EQ(o->dmOrientation, 2);

  // Mode 4 needs neither input nor output to report the size. The 1312 it stores is what lets the
  // next call succeed.
  size = 0;
  EXPECT_EQ(CommonDrvConvertDevmode(nullptr, nullptr, nullptr, &size, 4, &v), 0);
  EXPECT_EQ(size, 1312);
  EXPECT_EQ(CommonDrvConvertDevmode(nullptr, nullptr, &out.dmPublic, &size, 4, &v), 2);
  // Mode 3 has no case of its own and gives 2; a null size pointer is refused before the mode is
  // looked at.
  EXPECT_EQ(CommonDrvConvertDevmode(nullptr, nullptr, &out.dmPublic, &size, 3, &v), 2);
  EXPECT_EQ(CommonDrvConvertDevmode(nullptr, nullptr, &out.dmPublic, nullptr, 1, &v), 0);
}

} // namespace
