// The image profile switched on for the length of one print.
#include "profile_switch.h"

#include "base/settings_store.h"
#include "platform/folders.h"

#include <array>

namespace vel::printraster {

namespace {

constexpr const char16_t* kWords[] = {u"ImageProfile", u"IPP_FrontEnd", u"IPP_PreHalftone", u"IPP_PostHalftone",
                                      u"IPP_PreEncapsulate"};
constexpr const char* kPrefixes[] = {"FErgb", "FE_k_", "HTrgb", "HT_k_", "HTk2_", "PstHT", "PreDE"};

} // namespace

// Saves each setting before overwriting it. When the store cannot be opened m_saved stays empty,
// so the destructor has nothing to put back.
ImageProfileSwitch::ImageProfileSwitch() {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  if (err < 0) {
    return;
  }
  // Saved keeps the bare key pointer, which works because the keys passed here are string literals
  // that live as long as the program.
  auto remember = [&](const char16_t* key) {
    std::array<WCHAR, 260> text{};
    const bool present = store.RetrieveSizeStr(key) != 0 && store.RetrieveStr(key, text.data(), WORD(text.size())) == CISOk;
    m_saved.push_back({key, present, present ? std::u16string(text.data()) : std::u16string()});
  };
  remember(u"IPP_Path");
  store.StoreStr(u"IPP_Path", u"C:\\");
  for (const char16_t* key : kWords) {
    remember(key);
    WORD on = 1;
    store.StoreWord(key, on);
  }
}

ImageProfileSwitch::~ImageProfileSwitch() {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  if (err < 0) {
    return;
  }
  // A setting that was absent is deleted rather than written back empty, so it reads as absent
  // again.
  for (const Saved& s : m_saved) {
    if (s.present) {
      store.StoreStr(s.key, s.value.c_str());
    } else {
      store.Delete(s.key);
    }
  }
}

std::filesystem::path ImageProfileSwitch::folder() { return vel::platform::stateFolder() / "profile"; }

// Goes page by page, and within a page in the order of kPrefixes: page 2 is looked for as
// "FErgb2.ipp", then "FE_k_2.ipp". Recordings that are missing or cannot be checked are left out.
std::vector<std::filesystem::path> ImageProfileSwitch::recordings(int pages) {
  std::vector<std::filesystem::path> found;
  for (int page = 1; page <= pages; ++page) {
    for (const char* prefix : kPrefixes) {
      const std::filesystem::path file = folder() / (std::string(prefix) + std::to_string(page) + ".ipp");
      std::error_code ec;
      if (std::filesystem::exists(file, ec)) {
        found.push_back(file);
      }
    }
  }
  return found;
}

} // namespace vel::printraster
