// The button pages of the status program's main window: which buttons a
// page shows for a model and what each starts.
#pragma once

#include "platform/win_types.h"

#include <string>

namespace velpanel {

struct ButtonAction {
  char letter = 0; // 0: no action
  int32_t number = 0;
  UINT label = 0;  // velaux string, 0: empty
};

struct ButtonPageLayout {
  UINT headers[2] = {};
  ButtonAction buttons[7];
  int visible = 0;
};

// kind 0 and 1: the two link pages; kind 2: the status page.
ButtonPageLayout ButtonLayout(int kind, int32_t model);

// Starts velbridge for a button: arguments letter + number, the model and,
// when not empty, the port, each passed as one argument. 0, or -2803 when
// velbridge cannot be started.
int32_t StartBridge(char letter, int32_t number, int32_t model, const std::u16string& port);

} // namespace velpanel
