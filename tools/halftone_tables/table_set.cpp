// The complete table set of the engine and the table file it is stored in.
#include "halftone_tables.h"

#include <string>

namespace vel::halftone_tables {

TableSet allTables(const Model& model) {
  TableSet t;
  t[100] = bayerMatrix8();
  t[105] = blueNoiseMatrix(model);
  Bytes diffusion = diffusionTables(model);
  t[130] = diffusion;
  t[131] = diffusion;
  t[132] = nodeOffsetTable();
  for (uint32_t id : {150u, 151u, 152u, 153u, 250u, 251u, 750u, 751u, 752u, 753u, 754u, 755u, 756u, 757u,
                      758u, 759u}) {
    t[id] = levelTable(id);
  }
  for (const SixDyeSpec& s : model.sixDye) {
    auto [first, second] = sixDyeMaps(model, s.media);
    t[s.first] = std::move(first);
    t[s.first + 1] = std::move(second);
  }
  for (const MapSpec& s : model.maps) {
    t[s.id] = colourMap(model, s);
  }
  for (const HeaderSpec& s : model.headers) {
    t[s.id] = colourHeader(model, s);
  }
  for (uint32_t id = 600; id <= 604; ++id) {
    t[id] = id == 602 ? identityCurve() : sliderCurve(model, id);
  }
  t[650] = identityCurve();
  for (const GreySpec& s : model.greys) {
    t[s.id] = greyCurve(model, s);
  }
  t[995] = Bytes{0, 0};
  Bytes path;
  path.push_back(static_cast<uint8_t>(model.diagnosticPath.size() + 1));
  path.insert(path.end(), model.diagnosticPath.begin(), model.diagnosticPath.end());
  path.push_back(0);
  t[996] = path;
  return t;
}

std::string tableFileName(uint32_t id) { return "table_" + std::to_string(id) + ".bin"; }

std::string resourceScript(const TableSet& tables) {
  std::string script =
      "// The halftoning engine's type-300 tables, made by tools/halftone_tables\n"
      "// from data/halftone/printer_model.txt. Do not edit.\n";
  for (const auto& [id, bytes] : tables) {
    script += std::to_string(id) + " 300 \"" + tableFileName(id) + "\"\n";
  }
  return script;
}

} // namespace vel::halftone_tables
