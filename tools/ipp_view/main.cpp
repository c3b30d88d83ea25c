// ipp-view: describes image files of the core (the image profile's
// recordings) and writes each as a PNG file.
//   ipp-view FILE... [--png FOLDER]
#include "ipp_view.h"

#include <cstdio>
#include <string>
#include <vector>

// Takes file names and an optional folder, prints one description per image that opens, and with a
// folder also has each converted to PNG. A file that fails sets the exit status to 1 but does not
// stop the ones after it; bad arguments end the run with 2 before any file is opened.
int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A --png with nothing after it fails this test and ends in the usage message.
    if (arg == "--png" && i + 1 < argc) {
      folder = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "usage: ipp-view FILE... [--png FOLDER]\n");
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: ipp-view FILE... [--png FOLDER]\n");
    return 2;
  }
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  int status = 0;
  for (const std::string& name : files) {
    ImageFile* image = ImageFileOpen(name.c_str(), 64);
    if (image == nullptr) {
      std::fprintf(stderr, "ipp-view: cannot open %s as an image file\n", name.c_str());
      status = 1;
      continue;
    }
    std::printf("%s: %s\n", name.c_str(), vel::ippview::describe(*image).c_str());
    // Freed before the conversion, which opens the file again by its name.
    ImageFileFree(image);
    if (!folder.empty()) {
      std::filesystem::path png = std::filesystem::path(folder) / std::filesystem::path(name).filename();
      // Only the file name is kept: in/a.ipp with folder out becomes out/a.png.
      png.replace_extension(".png");
      const std::string error = vel::ippview::convert(name, png);
      if (!error.empty()) {
        std::fprintf(stderr, "ipp-view: %s\n", error.c_str());
        status = 1;
      } else {
        std::printf("  wrote %s\n", png.string().c_str());
      }
    }
  }
  return status;
}
