// pcl-view: lists the commands of a PCL stream, summarizes its pages and
// writes their planes and composites as PNG files.
//   pcl-view STREAM [--list] [--png FOLDER]
#include "pcl_view.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Reads a whole stream into memory, decodes it once and prints everything from that one result:
// the optional command list, the page summary, the errors and the PNG files. Decoding errors do
// not stop the output, so the pages that could be decoded are still shown and written. The exit
// status is 2 for bad arguments and 1 for an unreadable input, a failed write or any decoding
// error.
int main(int argc, char** argv) {
  std::string input, pngFolder;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if (arg == "--png" && i + 1 < argc) {
      pngFolder = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && input.empty()) {
      input = arg;
    } else {
      std::fprintf(stderr, "usage: pcl-view STREAM [--list] [--png FOLDER]\n");
      return 2;
    }
  }
  if (input.empty()) {
    std::fprintf(stderr, "usage: pcl-view STREAM [--list] [--png FOLDER]\n");
    return 2;
  }
  std::ifstream file(input, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "pcl-view: cannot read %s\n", input.c_str());
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const vel::pcl::DecodedJob job = vel::pcl::decodeJob(stream);
  if (list) {
    for (const vel::pcl::PclCommand& command : job.parsed.commands) {
      std::printf("%8zu  %s", command.offset, command.describe().c_str());
      // Text commands are left out because describe already gives their size.
      if (!command.data.empty() && command.kind == vel::pcl::PclCommand::Kind::Parameterised)
        std::printf("  [%zu bytes]", command.data.size());
      std::printf("\n");
    }
  }
  std::printf("%zu commands, %zu pages\n", job.parsed.commands.size(), job.pages.size());
  for (size_t p = 0; p < job.pages.size(); ++p) {
    const vel::pcl::RasterPage& page = job.pages[p];
    // Pages count from 1, as in the names of the PNG files.
    std::printf("page %zu: %s, %d rows, %zu planes, %d compressed bytes\n", p + 1, page.inks.c_str(),
                page.rows, page.planes.size(), page.compressedBytes);
  }
  for (const std::string& error : job.errors)
    std::fprintf(stderr, "pcl-view: %s\n", error.c_str());
  if (!pngFolder.empty() && !vel::pcl::writePagePngs(job, pngFolder)) {
    std::fprintf(stderr, "pcl-view: cannot write the images to %s\n", pngFolder.c_str());
    return 1;
  }
  // Errors count even when pages were listed and written.
  return job.errors.empty() ? 0 : 1;
}
