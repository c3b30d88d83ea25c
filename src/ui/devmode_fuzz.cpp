// Fuzz target: a devmode from an application, of any size and version, given
// to the driver's devmode validation and conversions both ways. The input is
// held in a buffer of exactly its own length, so a read past what the devmode
// declares is caught; a devmode declaring more bytes than it has is outside
// the callers' contract and skipped.
#include "printer_settings/ntdevmode.h"
#include "platform/printer_ui.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = offsetof(DEVMODEW, dmFields) + 4;
  if (size < kHeader) {
    return 0;
  }
  std::vector<uint8_t> bytes(data, data + size);
  auto* in = reinterpret_cast<DEVMODEW*>(bytes.data());
  if (size_t(in->dmSize) + in->dmDriverExtra > size) {
    return 0;
  }
  (void)ValidDevMode(reinterpret_cast<const NTDEVMODE*>(in));
  (void)DevModeVersion(in);

  const DriverVersionRecord version{kNtDriverVersion, kNtPrivateSize, kNtDriverVersion, kNtPrivateSize};
  NTDEVMODE ours{};
  SetDefaultDevMode(&ours, u"Fuzz", 0);
  LONG outSize = sizeof ours;
  (void)CommonDrvConvertDevmode(u"Fuzz", in, &ours.dmPublic, &outSize, CDM_CONVERT, &version);
  (void)ValidDevMode(&ours);

  // Ours into the caller's shape (its own declared size).
  NTDEVMODE source{};
  SetDefaultDevMode(&source, u"Fuzz", 0);
  LONG theirSize = LONG(size);
  (void)CommonDrvConvertDevmode(u"Fuzz", &source.dmPublic, in, &theirSize, CDM_CONVERT, &version);

  std::vector<uint8_t> old(188 + kNtPrivateSize);
  LONG oldSize = LONG(old.size());
  (void)CommonDrvConvertDevmode(u"Fuzz", in, reinterpret_cast<DEVMODEW*>(old.data()), &oldSize, CDM_CONVERT351,
                                &version);
  LONG defaultSize = sizeof ours;
  (void)CommonDrvConvertDevmode(u"Fuzz", nullptr, &ours.dmPublic, &defaultSize, CDM_DRIVER_DEFAULT, &version);
  return 0;
}
