// The vel command: entry point and help. Subcommands register themselves.
#include "command.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// A function-local static is built on first call, so registrations in other source files can push
// into it during static initialization, whatever order those files are initialized in.
std::vector<VelCommand>& registry() {
  static std::vector<VelCommand> commands;
  return commands;
}

void printHelp(FILE* out) {
  std::fprintf(out,
               "usage: vel <command> [arguments]\n"
               "\n"
               "The printing package of the v11.1-RV310/320/330 Series colour inkjet printers.\n"
               "\n"
               "commands:\n");
  // Sorts a copy, since registration order depends on initialization order across files and the
  // registry itself stays untouched.
  std::vector<VelCommand> sorted = registry();
  std::sort(sorted.begin(), sorted.end(),
            [](const VelCommand& a, const VelCommand& b) { return a.name < b.name; });
  for (const VelCommand& c : sorted) {
    std::string head = std::string(c.name) + (c.usage.empty() ? "" : " ") + std::string(c.usage);
    // A string_view need not end in a null, so the precision passes its length; a head over 36
    // characters pushes its summary right.
    std::fprintf(out, "  %-36s %.*s\n", head.c_str(), static_cast<int>(c.summary.size()),
                 c.summary.data());
  }
  std::fprintf(out, "\n  --help                               show this text\n");
}

int runVersion(const std::vector<std::string_view>&) {
  std::printf("vel %s\n", VEL_VERSION);
  return 0;
}

VelCommandRegistration g_version({"version", "", "print the package version", runVersion});

} // namespace

VelCommandRegistration::VelCommandRegistration(const VelCommand& command) {
  // The stored copy holds only views, so the text behind them must outlive the registry, as
  // literals do.
  registry().push_back(command);
}

const std::vector<VelCommand>& velCommands() {
  return registry();
}

int main(int argc, char** argv) {
  if (argc < 2) {
    printHelp(stderr);
    return 2;
  }
  std::string_view first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    printHelp(stdout);
    return 0;
  }
  if (first == "--version") {
    return runVersion({});
  }
  for (const VelCommand& c : registry()) {
    if (c.name == first) {
      // With argc 2 both pointers are equal and args is empty.
      std::vector<std::string_view> args(argv + 2, argv + argc);
      return c.run(args);
    }
  }
  std::fprintf(stderr, "vel: unknown command '%s' (see vel --help)\n", argv[1]);
  return 2;
}
