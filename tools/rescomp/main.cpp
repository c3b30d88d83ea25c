// vel_rescomp: compiles a resource script into the C++ source that embeds
// its resources in a module.
//   vel_rescomp [-I dir]... -o out.cpp [--blob out.bin] [--depfile out.d] script.rc
#include "script.h"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

// Writes to a sibling path ending in ".tmp" and then renames it over the target, so a failed write
// leaves the previous output in place and a build never picks up a half-written file under the
// final name.
bool writeFile(const std::filesystem::path& path, const std::string& bytes) {
  const auto tmp = path.string() + ".tmp";
  {
    // The inner scope closes the stream before the rename, which flushes it and lets the rename
    // work on systems that refuse to move open files.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

int usage() {
  std::cerr << "usage: vel_rescomp [-I dir]... -o out.cpp [--blob out.bin] [--depfile out.d] "
               "script.rc\n";
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  vel::rescomp::Options options;
  std::filesystem::path output, blobPath, depfile, script;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the option's argument by advancing the loop's own index, so the loop does not see
    // it again as an option or script. Yields null when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-I") {
      const char* v = value();
      if (!v) {
        return usage();
      }
      options.includeDirs.emplace_back(v);
    } else if (a == "-o" || a == "--blob" || a == "--depfile") {
      const char* v = value();
      if (!v) {
        return usage();
      }
      (a == "-o" ? output : a == "--blob" ? blobPath : depfile) = v;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      script = a;
    }
  }
  // Either output is enough: --blob without -o is a valid run.
  if (script.empty() || (output.empty() && blobPath.empty())) {
    return usage();
  }
  const auto result = vel::rescomp::compileScript(script, options);
  if (!result.ok()) {
    std::cerr << result.error << "\n";
    return 1;
  }
  const auto blob = vel::rescomp::buildBlob(result.resources);
  if (!output.empty() &&
      !writeFile(output, vel::rescomp::generateSource(blob, script.filename().string()))) {
    std::cerr << output.string() << ": cannot write\n";
    return 1;
  }
  if (!blobPath.empty() && !writeFile(blobPath, std::string(blob.begin(), blob.end()))) {
    std::cerr << blobPath.string() << ": cannot write\n";
    return 1;
  }
  if (!depfile.empty()) {
    // The make rule's target is the C++ output when there is one, otherwise the blob.
    std::string d = (output.empty() ? blobPath : output).string() + ":";
    for (const auto& in : result.inputs) {
      d += " " + std::filesystem::absolute(in).string();
    }
    d += "\n";
    if (!writeFile(depfile, d)) {
      std::cerr << depfile.string() << ": cannot write\n";
      return 1;
    }
  }
  return 0;
}
