// The printer model behind the authored tables: sRGB in, ink coverage out,
// with dot-gain compensation per media, grey balance and black generation per
// ink family, and an ink limit per media and quality.
#include "halftone_tables.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vel::halftone_tables {
namespace {

uint8_t toByte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Coverage a that prints tone t under the dot-gain model t = a + g a (1 - a).
double compensateDotGain(double t, double g) {
  t = std::clamp(t, 0.0, 1.0);
  if (g <= 0) {
    return t;
  }
  double b = 1 + g;
  return (b - std::sqrt(b * b - 4 * g * t)) / (2 * g);
}

[[noreturn]] void fail(const std::string& path, int line, const std::string& what) {
  throw std::runtime_error(path + ":" + std::to_string(line) + ": " + what);
}

template <typename T>
const T& lookup(const std::map<std::string, T>& map, const std::string& name, const char* what) {
  auto it = map.find(name);
  if (it == map.end()) {
    throw std::runtime_error(std::string("unknown ") + what + " '" + name + "'");
  }
  return it->second;
}

} // namespace

Model readModel(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  Model model;
  std::string text;
  int lineNumber = 0;
  while (std::getline(in, text)) {
    ++lineNumber;
    if (auto hash = text.find('#'); hash != std::string::npos) {
      text.erase(hash);
    }
    std::istringstream line(text);
    std::string kind;
    if (!(line >> kind)) {
      continue;
    }
    auto need = [&](bool ok) {
      if (!ok) {
        fail(path, lineNumber, "malformed '" + kind + "' line");
      }
    };
    if (kind == "media") {
      std::string name;
      Media m;
      need(static_cast<bool>(line >> name >> m.dotGain >> m.blackDotGain >> m.inkLimit));
      model.media[name] = m;
    } else if (kind == "quality") {
      std::string name;
      Quality q;
      need(static_cast<bool>(line >> name >> q.limitScale >> q.density));
      model.quality[name] = q;
    } else if (kind == "family") {
      std::string name;
      Family f;
      need(static_cast<bool>(line >> name >> f.blackStart >> f.underColour >> f.balance[0] >> f.balance[1] >>
                             f.balance[2]));
      model.families[name] = f;
    } else if (kind == "gains") {
      std::string name;
      std::vector<uint32_t> gains(5);
      need(static_cast<bool>(line >> name >> gains[0] >> gains[1] >> gains[2] >> gains[3] >> gains[4]));
      model.gainSets[name] = gains;
    } else if (kind == "slider") {
      uint32_t id;
      double gamma;
      need(static_cast<bool>(line >> id >> gamma));
      model.sliderGamma[id] = gamma;
    } else if (kind == "map") {
      MapSpec s;
      need(static_cast<bool>(line >> s.id >> s.family >> s.media >> s.quality));
      model.maps.push_back(s);
    } else if (kind == "grey") {
      GreySpec s;
      need(static_cast<bool>(line >> s.id >> s.media >> s.quality));
      model.greys.push_back(s);
    } else if (kind == "header") {
      HeaderSpec s;
      need(static_cast<bool>(line >> s.id >> s.map >> s.curve >> s.greyAllowed >> s.gains));
      model.headers.push_back(s);
    } else if (kind == "sixdye") {
      SixDyeSpec s;
      need(static_cast<bool>(line >> s.first >> s.media));
      model.sixDye.push_back(s);
    } else if (kind == "sixdye-family") {
      need(static_cast<bool>(line >> model.sixDyeFamily));
    } else if (kind == "balance-reach") {
      need(static_cast<bool>(line >> model.balanceReach) && model.balanceReach > 0);
    } else if (kind == "light-ink-shadow") {
      need(static_cast<bool>(line >> model.lightInkShadow) && model.lightInkShadow > 0);
    } else if (kind == "cycle-start" || kind == "matrix-row0" || kind == "matrix-row1") {
      std::vector<int>& list = kind == "cycle-start" ? model.cycleStart
                               : kind == "matrix-row0" ? model.matrixRow0
                                                       : model.matrixRow1;
      int v;
      while (line >> v) {
        list.push_back(v);
      }
    } else if (kind == "cycle-seed") {
      need(static_cast<bool>(line >> model.cycleSeed));
    } else if (kind == "matrix-seed") {
      need(static_cast<bool>(line >> model.matrixSeed));
    } else if (kind == "diagnostic-path") {
      need(static_cast<bool>(line >> model.diagnosticPath));
    } else {
      fail(path, lineNumber, "unknown line kind '" + kind + "'");
    }
  }
  return model;
}

Inks modelInks(const Model& model, const std::string& familyName, const std::string& mediaName,
               const std::string& qualityName, double r, double g, double b) {
  if (familyName == "rule") {
    // Full grey-component replacement by rule: greys print with black only,
    // primaries and secondaries with their own inks at full strength.
    double mx = std::max({r, g, b});
    return {(255 - mx) / 255, (mx - r) / 255, (mx - g) / 255, (mx - b) / 255};
  }
  const Family& family = lookup(model.families, familyName, "family");
  const Media& media = lookup(model.media, mediaName, "media");
  const Quality& quality = lookup(model.quality, qualityName, "quality");
  // Subtractive complements of the encoded values are close to even in
  // lightness; the grey balance, applied to the printed coverage, keeps
  // C = M = Y greys neutral for the family's inks.
  double c = 1 - r / 255;
  double m = 1 - g / 255;
  double y = 1 - b / 255;
  double grey = std::min({1 - r / 255, 1 - g / 255, 1 - b / 255});
  double k = 0;
  if (grey > family.blackStart) {
    double u = (grey - family.blackStart) / (1 - family.blackStart);
    k = grey * u;
  }
  c -= family.underColour * k;
  m -= family.underColour * k;
  y -= family.underColour * k;
  c = std::max(c, 0.0);
  m = std::max(m, 0.0);
  y = std::max(y, 0.0);
  // The balance keeps greys neutral; away from the neutral axis it fades out
  // so primaries and secondaries keep their inks at full strength.
  const double chroma = std::max({1 - r / 255, 1 - g / 255, 1 - b / 255}) - grey;
  const double near = std::clamp(1 - chroma / model.balanceReach, 0.0, 1.0);
  auto balanced = [near](double share) { return 1 - (1 - share) * near; };
  c = compensateDotGain(c, media.dotGain) * quality.density * balanced(family.balance[0]);
  m = compensateDotGain(m, media.dotGain) * quality.density * balanced(family.balance[1]);
  y = compensateDotGain(y, media.dotGain) * quality.density * balanced(family.balance[2]);
  k = compensateDotGain(k, media.blackDotGain) * quality.density;
  double limit = media.inkLimit * quality.limitScale;
  double colour = c + m + y;
  if (colour + k > limit && colour > 0) {
    double scale = std::max(0.0, limit - k) / colour;
    c *= scale;
    m *= scale;
    y *= scale;
  }
  return {k, c, m, y};
}

Bytes colourMap(const Model& model, const MapSpec& spec) {
  Bytes out;
  out.reserve(17 * 17 * 17 * 4);
  for (uint32_t i = 0; i < 17; ++i) {
    for (uint32_t j = 0; j < 17; ++j) {
      for (uint32_t k = 0; k < 17; ++k) {
        Inks inks = modelInks(model, spec.family, spec.media, spec.quality, (i * 255) >> 4, (j * 255) >> 4,
                              (k * 255) >> 4);
        out.push_back(toByte(inks.k));
        out.push_back(toByte(inks.c));
        out.push_back(toByte(inks.m));
        out.push_back(toByte(inks.y));
      }
    }
  }
  // The engine's interpolation takes every colour as the mean of eight
  // corners, one of them always the far corner of its cube: a channel at 0
  // reads one eighth of the next node. So that the primaries, secondaries
  // and black print at the strength of their corner, the node next to each
  // corner (one step in from 0 on every axis at 0) takes the corner's inks.
  auto at = [](uint32_t i, uint32_t j, uint32_t k) { return 4 * size_t{i * 289 + j * 17 + k}; };
  for (uint32_t corner = 0; corner < 7; ++corner) {
    const uint32_t i = corner & 4 ? 16 : 0, j = corner & 2 ? 16 : 0, k = corner & 1 ? 16 : 0;
    const size_t from = at(i, j, k);
    const size_t to = at(i == 0 ? 1 : i, j == 0 ? 1 : j, k == 0 ? 1 : k);
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(from + 4),
              out.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return out;
}

Bytes colourHeader(const Model& model, const HeaderSpec& spec) {
  const std::vector<uint32_t>& gains = lookup(model.gainSets, spec.gains, "gain set");
  Bytes out(168, 0);
  // Blocks Lightest, Light, Middle, Dark, Darkest; in each, primary p
  // (C, M, Y, MY, CY, CM, CMY, K) has four coefficients into C, M, Y, K.
  static constexpr uint8_t kInks[8][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 0},
                                          {1, 0, 1, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {0, 0, 0, 1}};
  for (uint32_t block = 0; block < 5; ++block) {
    uint32_t gain = gains[block];
    for (uint32_t p = 0; p < 8; ++p) {
      // The gain acts on the single inks and black; secondaries and the
      // composite grey never rise above 1.0, so darker settings do not push
      // the mixed inks past the media's limit.
      uint32_t g = (p >= 3 && p <= 6) ? std::min<uint32_t>(gain, 128) : gain;
      for (uint32_t o = 0; o < 4; ++o) {
        out[32 * block + 4 * p + o] = static_cast<uint8_t>(kInks[p][o] * g);
      }
    }
  }
  out[160] = static_cast<uint8_t>(spec.greyAllowed);
  out[161] = static_cast<uint8_t>(spec.map - 350);
  out[162] = static_cast<uint8_t>(spec.curve - 650);
  return out;
}

Bytes sliderCurve(const Model& model, uint32_t id) {
  double gamma = model.sliderGamma.at(id);
  Bytes out(256);
  for (int v = 0; v < 256; ++v) {
    out[static_cast<size_t>(v)] = static_cast<uint8_t>(std::lround(255 * std::pow(v / 255.0, gamma)));
  }
  return out;
}

Bytes greyCurve(const Model& model, const GreySpec& spec) {
  if (spec.media == "identity") {
    return identityCurve();
  }
  const Media& media = lookup(model.media, spec.media, "media");
  const Quality& quality = lookup(model.quality, spec.quality, "quality");
  Bytes out(256);
  for (int d = 0; d < 256; ++d) {
    double k = compensateDotGain(d / 255.0, media.blackDotGain) * quality.density;
    out[static_cast<size_t>(d)] = toByte(k);
  }
  return out;
}

std::pair<Bytes, Bytes> sixDyeMaps(const Model& model, const std::string& mediaName) {
  // Light inks carry a third of the dark ink's density. They print alone up
  // to a quarter of full coverage and hand over to the dark ink by three
  // quarters; together they always make the wanted coverage. They fade out
  // as black comes in (in the shadows dark dots are too dense to be seen).
  constexpr double kLightDensity = 1.0 / 3;
  auto lightShare = [](double t) {
    return std::min(1.0, t <= 0.25 ? t / kLightDensity : std::max(0.0, 0.75 * (0.75 - t) / 0.5));
  };
  const Media& media = lookup(model.media, mediaName, "media");
  // The limit counts drops: a light drop is as much ink as a dark one.
  const double limit = media.inkLimit * lookup(model.quality, "normal", "quality").limitScale;
  const int limitBytes = static_cast<int>(std::floor(limit * 255));
  Bytes first, second;
  auto put = [](Bytes& out, uint32_t a, uint32_t b, uint32_t c) {
    uint32_t node = (a << 20) | (b << 10) | c;
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<uint8_t>(node >> (8 * i)));
    }
  };
  for (uint32_t i = 0; i < 9; ++i) {
    for (uint32_t j = 0; j < 9; ++j) {
      for (uint32_t k = 0; k < 9; ++k) {
        // The four-ink limit holds already: C + M + Y + K is within it.
        Inks inks = modelInks(model, model.sixDyeFamily, mediaName, "normal", std::min(255u, i * 32),
                              std::min(255u, j * 32), std::min(255u, k * 32));
        const double shadow = std::clamp(1 - inks.k / model.lightInkShadow, 0.0, 1.0);
        double cLight = lightShare(inks.c) * shadow, mLight = lightShare(inks.m) * shadow;
        // Each light drop in place of a third of a dark one adds two thirds
        // of a drop; keep as much light ink as the limit leaves room for.
        const double base = inks.k + inks.c + inks.m + inks.y;
        const double extra = 2 * kLightDensity * (cLight + mLight);
        if (extra > 0 && base + extra > limit) {
          const double keep = std::clamp((limit - base) / extra, 0.0, 1.0);
          cLight *= keep;
          mLight *= keep;
        }
        int bytes[6] = {toByte(std::max(0.0, inks.c - cLight * kLightDensity)),
                        toByte(std::max(0.0, inks.m - mLight * kLightDensity)),
                        toByte(inks.y),
                        toByte(cLight),
                        toByte(mLight),
                        toByte(inks.k)};
        // Rounding may pass the limit by a drop or two: take them from the
        // light inks first, then from the dark colour inks (never black).
        for (int over = bytes[0] + bytes[1] + bytes[2] + bytes[3] + bytes[4] + bytes[5] - limitBytes; over > 0;
             --over) {
          int* most = bytes[3] + bytes[4] > 0 ? (bytes[3] >= bytes[4] ? &bytes[3] : &bytes[4])
                                              : std::max({&bytes[0], &bytes[1], &bytes[2]},
                                                         [](const int* a, const int* b) { return *a < *b; });
          --*most;
        }
        put(first, static_cast<uint32_t>(bytes[0]), static_cast<uint32_t>(bytes[1]), static_cast<uint32_t>(bytes[2]));
        put(second, static_cast<uint32_t>(bytes[3]), static_cast<uint32_t>(bytes[4]), static_cast<uint32_t>(bytes[5]));
      }
    }
  }
  return {first, second};
}

Bytes diffusionTables(const Model& model) {
  Bytes out(1536);
  auto put = [&](size_t index, int v) {
    out[2 * index] = static_cast<uint8_t>(v);
    out[2 * index + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  };
  // T: the given start, then entries 5..68 drawn evenly from the model's
  // seed with the C run-time generator (mean about 36). The even spread
  // breaks up the line-screen texture of the serpentine kernels near half
  // coverage better than a narrower one (halftone_quality: anisotropy at
  // 50 % of C 6.3 -> 5.3 under error diffusion, 5.1 -> 3.7 under algorithm
  // 7) at no visible cost in low-frequency grain elsewhere.
  uint32_t state = model.cycleSeed;
  auto draw = [&] {
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFF);
  };
  for (size_t i = 0; i < 256; ++i) {
    int v;
    if (i < model.cycleStart.size()) {
      v = model.cycleStart[i];
    } else {
      v = 5 + draw() % 64;
    }
    put(i, v);
  }
  // The extremes of the range appear at least once.
  put(200, 5);
  put(201, 68);
  // P: partner limit, rising from 16 to 160 at value 51.
  for (int v = 0; v < 256; ++v) {
    int p = v >= 51 ? 160 : 16 + static_cast<int>(std::lround(144 * std::pow(v / 51.0, 1.5)));
    put(256 + static_cast<size_t>(v), p);
  }
  // S: wanted dot distance 128 / sqrt(v) eighths (capped 128, at least 8);
  // gain 28 for the lightest values falling to 0 at value 85.
  for (int v = 0; v < 256; ++v) {
    int distance = static_cast<int>(std::lround(128 / std::sqrt(std::max(v, 1))));
    distance = std::clamp(distance, 8, 128);
    int gain = v <= 4 ? 28 : std::max(0, static_cast<int>(std::lround(28.0 * (85 - v) / 81)));
    put(512 + static_cast<size_t>(v), distance | (gain << 8));
  }
  return out;
}

} // namespace vel::halftone_tables
