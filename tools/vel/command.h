// Subcommands of the vel command. Each cmd_*.cpp defines one or more
// commands and registers them with a static VelCommandRegistration.
#pragma once

#include <string_view>
#include <vector>

struct VelCommand {
  std::string_view name;     // first word on the command line ("version", "printer")
  std::string_view usage;    // one line: arguments after the name
  std::string_view summary;  // one line for `vel --help`
  int (*run)(const std::vector<std::string_view>& args);  // args after the name; returns the exit code
};

struct VelCommandRegistration {
  explicit VelCommandRegistration(const VelCommand& command);
};

const std::vector<VelCommand>& velCommands();
