// Generation of the halftoning engine's type-300 tables: the tables fixed by
// rule (node offsets, level tables, identity curves, the 8 x 8 matrix) and
// the tables made from the printer model in data/halftone (colour maps,
// six-dye maps, colour headers, slider and grey curves, the 128 x 128
// matrix, the diffusion tables, the diagnostic switches).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vel::halftone_tables {

using Bytes = std::vector<uint8_t>;
using TableSet = std::map<uint32_t, Bytes>;

// Tables fixed by rule.
Bytes nodeOffsetTable();
Bytes levelTable(uint32_t id); // 150-153, 250, 251, 750-759; empty for others
Bytes identityCurve();
Bytes bayerMatrix8();          // resource 100, header included
uint32_t bayerIndex8(uint32_t x, uint32_t y);

// The printer model (data/halftone/printer_model.txt).
struct Media {
  double dotGain = 0;      // colour inks: printed = a + g a (1 - a)
  double blackDotGain = 0;
  double inkLimit = 0;     // total coverage, 1.0 per full ink
};
struct Quality {
  double limitScale = 1;
  double density = 1;      // scales every ink's coverage
};
struct Family {
  double blackStart = 0;   // grey component where black generation starts
  double underColour = 0;  // share of the black taken out of C, M and Y
  double balance[3] = {1, 1, 1}; // C, M, Y for neutral greys
};
struct MapSpec {
  uint32_t id = 0;
  std::string family, media, quality; // family "rule" is the full-GCR map
};
struct GreySpec {
  uint32_t id = 0;
  std::string media, quality;
};
struct HeaderSpec {
  uint32_t id = 0;
  uint32_t map = 0, curve = 0;
  uint32_t greyAllowed = 1;
  std::string gains; // a gain set name
};
struct SixDyeSpec {
  uint32_t first = 0;
  std::string media;
};
struct Model {
  std::map<std::string, Media> media;
  std::map<std::string, Quality> quality;
  std::map<std::string, Family> families;
  std::map<std::string, std::vector<uint32_t>> gainSets; // Lightest .. Darkest
  std::map<uint32_t, double> sliderGamma;                // 600-604
  std::vector<MapSpec> maps;
  std::vector<GreySpec> greys;
  std::vector<HeaderSpec> headers;
  std::vector<SixDyeSpec> sixDye;
  std::string sixDyeFamily;
  // Grey balance acts fully on neutral colours and fades out by this chroma
  // (largest minus smallest wanted coverage), so saturated colours print
  // with their inks at full strength.
  double balanceReach = 0.25;
  // Light inks of the six-dye maps fade out as black comes in and are gone
  // once black reaches this coverage.
  double lightInkShadow = 0.15;
  // Diffusion tables and the 128 x 128 matrix.
  std::vector<int> cycleStart;        // the given first entries of T
  uint32_t cycleSeed = 1;
  std::vector<int> matrixRow0, matrixRow1; // given first thresholds
  uint32_t matrixSeed = 1;
  std::string diagnosticPath;
};

// Reads the model; throws std::runtime_error naming the line on bad input.
Model readModel(const std::string& path);

// Ink coverage (0..1 each: K, C, M, Y) of an sRGB colour (0..255 each).
struct Inks {
  double k, c, m, y;
};
Inks modelInks(const Model& model, const std::string& family, const std::string& media,
               const std::string& quality, double r, double g, double b);

Bytes colourMap(const Model& model, const MapSpec& spec);   // 19652 bytes
Bytes colourHeader(const Model& model, const HeaderSpec& spec); // 168 bytes
Bytes sliderCurve(const Model& model, uint32_t id);
Bytes greyCurve(const Model& model, const GreySpec& spec);
// The ColorMap9 pair (C High, M High, Y High) and (C Low, M Low, K).
std::pair<Bytes, Bytes> sixDyeMaps(const Model& model, const std::string& media);
Bytes blueNoiseMatrix(const Model& model); // resource 105, header included
Bytes diffusionTables(const Model& model); // 1536 bytes

// Every table of the engine.
TableSet allTables(const Model& model);
// File name of a table's data beside the resource script.
std::string tableFileName(uint32_t id);
// The resource script that makes the engine's module carry the tables: one
// line "<id> 300 \"<tableFileName(id)>\"" per table.
std::string resourceScript(const TableSet& tables);

} // namespace vel::halftone_tables
