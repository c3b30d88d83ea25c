// The resource-script compiler: reads a readable resource script (.rc) and
// produces the resource blob a module carries (platform/resources.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vel::rescomp {

// A resource type or name: a number, or an upper-case string.
struct ResName {
  uint32_t id = 0;
  std::u16string text;
  bool isText() const { return !text.empty(); }
};

struct Resource {
  ResName type;
  ResName name;
  std::vector<uint8_t> data;
};

struct CompileResult {
  std::vector<Resource> resources;
  std::string error; // "file:line: message" when the script is bad
  std::vector<std::filesystem::path> inputs; // every file read (for build dependencies)
  bool ok() const { return error.empty(); }
};

struct Options {
  std::vector<std::filesystem::path> includeDirs;
};

CompileResult compileScript(const std::filesystem::path& script, const Options& options);
CompileResult compileText(const std::string& text, const std::filesystem::path& origin,
                          const Options& options);

// The blob of platform/resources.h for a set of resources.
std::vector<uint8_t> buildBlob(const std::vector<Resource>& resources);

// A C++ source that embeds the blob and registers it with velos.
std::string generateSource(const std::vector<uint8_t>& blob, const std::string& origin);

// The predefined names a script may use (window, dialog and control styles,
// the standard command ids), by name.
const std::map<std::string, int64_t>& predefinedConstants();

} // namespace vel::rescomp
