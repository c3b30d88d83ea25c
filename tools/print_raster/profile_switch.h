// The core's image profile switched on for one print: every stage recorded
// into the profile folder itself ("IPP_Path" C:\), and the settings put back
// as they were afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vel::printraster {

class ImageProfileSwitch {
public:
  ImageProfileSwitch();
  ~ImageProfileSwitch();
  ImageProfileSwitch(const ImageProfileSwitch&) = delete;
  ImageProfileSwitch& operator=(const ImageProfileSwitch&) = delete;

  // The folder the recordings go to.
  static std::filesystem::path folder();
  // The recordings of pages 1..pages that exist, in stage order.
  static std::vector<std::filesystem::path> recordings(int pages);

private:
  struct Saved {
    const char16_t* key;
    bool present;
    std::u16string value;
  };
  std::vector<Saved> m_saved;
};

} // namespace vel::printraster
