// halftone_tables MODEL OUT: builds every type-300 table of the halftoning
// engine from the printer model and writes the engine's table file.
#include "halftone_tables.h"

#include <cstdio>
#include <exception>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: halftone_tables MODEL OUT\n");
    return 2;
  }
  try {
    auto model = vel::halftone_tables::readModel(argv[1]);
    auto bytes = vel::halftone_tables::tableFile(vel::halftone_tables::allTables(model));
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "halftone_tables: cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halftone_tables: %s\n", e.what());
    return 1;
  }
  return 0;
}
