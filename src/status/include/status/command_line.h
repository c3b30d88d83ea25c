// The status program's command line (the tail after the program name).
//
//   KillAll                     close every running instance (case-sensitive)
//   P<action> <model> [<port>]  action 1 test page, 50 pen alignment,
//                               51 cleaning, 52 cable test
//   <port>,<model>              hand the port to the model's instance (255);
//                               the form the printer core starts it with
//   <model>                     show the model's instance
// The text is upper-cased unless it begins with two backslashes. A model
// outside 1..25 is replaced by the default model; a port is cut at its
// first ':' and to 127 characters.
#pragma once

#include "platform/win_types.h"

#include <functional>
#include <string>
#include <string_view>

namespace velpanel {

inline constexpr int32_t kActionNone = -1;
inline constexpr int32_t kActionTestPage = 1;
inline constexpr int32_t kActionAlignment = 50;
inline constexpr int32_t kActionCleaning = 51;
inline constexpr int32_t kActionCableTest = 52;
inline constexpr int32_t kActionHandOff = 255;
inline constexpr int32_t kFirstModel = 1;
inline constexpr int32_t kLastModel = 25;
inline constexpr int32_t kFallbackModel = 14;

struct CommandLine {
  bool killAll = false;
  int32_t model = 0;
  int32_t action = kActionNone;
  std::u16string port;
};

// defaultModel is asked only when the command line names no usable model.
CommandLine ParseCommandLine(std::u16string_view tail, const std::function<int32_t()>& defaultModel);

// The tail of a whole command line: what follows the program name (quoted
// or not) and the blanks behind it.
std::u16string_view CommandLineTail(std::u16string_view commandLine);

} // namespace velpanel
