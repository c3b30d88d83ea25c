// halftone_tables MODEL OUTDIR: builds every type-300 table of the halftoning
// engine from the printer model and writes them to OUTDIR, one file each,
// with the resource script veltone_tables.rc that names them.
#include "halftone_tables.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

namespace {

bool writeFile(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: halftone_tables MODEL OUTDIR\n");
    return 2;
  }
  try {
    namespace ht = vel::halftone_tables;
    auto tables = ht::allTables(ht::readModel(argv[1]));
    std::filesystem::path dir(argv[2]);
    std::filesystem::create_directories(dir);
    for (const auto& [id, bytes] : tables) {
      if (!writeFile(dir / ht::tableFileName(id), bytes.data(), bytes.size())) {
        std::fprintf(stderr, "halftone_tables: cannot write table %u\n", id);
        return 1;
      }
    }
    // The script last: it is the build's output, so it is complete only
    // when every table beside it is.
    std::string script = ht::resourceScript(tables);
    if (!writeFile(dir / "veltone_tables.rc", script.data(), script.size())) {
      std::fprintf(stderr, "halftone_tables: cannot write the resource script\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halftone_tables: %s\n", e.what());
    return 1;
  }
  return 0;
}
