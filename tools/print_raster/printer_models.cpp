// The models of the package, read from their capability files.
#include "printer_models.h"

#include "core/capability_file.h"
#include "platform/folders.h"

#include <algorithm>
#include <filesystem>

namespace {

// The cast goes through unsigned char because tolower is undefined for the negative values a plain
// char can hold.
std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

} // namespace

std::vector<PrinterModel> knownPrinterModels() {
  std::vector<PrinterModel> models;
  std::error_code ec;
  const auto dir = vel::platform::packageDataFolder() / "models";
  // With `ec` a folder that cannot be opened gives an empty loop, and so an empty list, instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".qmc") {
      continue;
    }
    const std::string file = entry.path().filename().string();
    std::u16string wide(file.begin(), file.end());
    CapabilityFile caps(wide.c_str());
    // Zeroed, and read one byte short of its size, so the name stays terminated even when it fills
    // all 63 bytes.
    char name[64] = {};
    if (!caps.IsValid() || caps.Read(2, 8, name, sizeof name - 1) == 0) {
      continue;
    }
    models.push_back({name, file});
  }
  // Directory order is unspecified; sorting by name makes the list, and the first match found in
  // it, repeatable.
  std::sort(models.begin(), models.end(),
            [](const PrinterModel& a, const PrinterModel& b) { return a.name < b.name; });
  return models;
}

// The result points into `models`, so it is good only while that vector lives unchanged.
const PrinterModel* findPrinterModel(const std::vector<PrinterModel>& models,
                                     const std::string& name) {
  const std::string want = lowerAscii(name);
  for (const PrinterModel& m : models) {
    const std::string full = lowerAscii(m.name);
    // "RV310" is searched as "-rv310 ", which "v11.1-rv310 series" contains; the dash and space
    // keep "RV31" from matching it.
    if (full == want || full.find("-" + want + " ") != std::string::npos) {
      return &m;
    }
  }
  return nullptr;
}
