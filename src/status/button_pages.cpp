// The button pages' tables and their link-program starts.
#include "status/button_pages.h"

#include "base/os_services.h"
#include "platform/window.h"

#include <string>

namespace velpanel {

// Slots count from 1, as on the page. A slot not set keeps letter 0, meaning no action, and still
// takes its place when it lies within visible. Any kind other than 0, 1 or 2 returns an empty
// layout with visible 0.
ButtonPageLayout ButtonLayout(int kind, int32_t model) {
  ButtonPageLayout l;
  auto set = [&](int slot, UINT label, char letter, int32_t number) {
    // The slot must be 1 to 7: it indexes the seven-entry array without a check.
    l.buttons[slot - 1] = {letter, number, label};
  };
  if (kind == 0) {
    l.headers[0] = 2101;
    l.headers[1] = 2102;
    set(1, 2103, 'H', 50);
    set(2, 2104, 'H', 52);
    set(3, 2105, 'H', 53);
    set(4, 2106, 'H', 1);
    // One more than the four slots set so far: slot 5 stays empty unless model 17, 19 or 25 fills
    // it with H125. Model 15 therefore shows six, with a gap before H100.
    l.visible = 5;
    if (model == 15 || model == 22) {
      set(6, 2108, 'H', 100);
      l.visible = 6;
    } else if (model == 20) {
      set(6, 2110, 'H', 103);
      set(7, 2111, 'H', 102);
      l.visible = 7;
    } else if (model == 21) {
      set(6, 2110, 'H', 103);
      set(7, 2108, 'H', 100);
      l.visible = 7;
    } else if (model == 17 || model == 19 || model == 25) {
      set(5, 2109, 'H', 125);
    }
  } else if (kind == 1) {
    l.headers[0] = 2114;
    l.headers[1] = 2115;
    // The labels run in step with the numbers: T1 gets 2116 and T5 gets 2120.
    for (int i = 1; i <= 5; ++i) {
      set(i, 2115 + static_cast<UINT>(i), 'T', i);
    }
    l.visible = 5;
    if (model == 15 || model == 22) {
      set(6, 2121, 'T', 104);
      l.visible = 6;
    } else if (model == 20 || model == 21) {
      set(6, 2121, 'T', 104);
      set(7, 2123, 'R', 51);
      l.visible = 7;
    } else if (model == 16) {
      set(6, 2123, 'R', 51);
      l.visible = 6;
    } else if (model == 17 || model == 19) {
      set(6, 2122, 'T', 125);
      l.visible = 6;
    }
  } else if (kind == 2) {
    l.headers[0] = 2129;
    l.headers[1] = 2130;
    set(1, 2131, 'P', 50);
    set(2, 2132, 'P', 51);
    set(3, 2133, 'P', 1);
    l.visible = 3;
  }
  return l;
}

int32_t StartBridge(char letter, int32_t number, int32_t model, const std::u16string& port) {
  std::u16string action(1, static_cast<char16_t>(letter));
  for (char c : std::to_string(number)) {
    action += static_cast<char16_t>(c);
  }
  std::u16string modelText;
  for (char c : std::to_string(model)) {
    modelText += static_cast<char16_t>(c);
  }
  // An empty port puts the ending null in its own place, so the list stops after the model. The
  // pointers borrow from action, modelText and port, which must stay unchanged until the call
  // returns.
  const WCHAR* argv[] = {u"velbridge.EXE", action.c_str(), modelText.c_str(), port.empty() ? nullptr : port.c_str(),
                         nullptr};
  return CSCreateProcessArgv(argv, SW_SHOWNA);
}

} // namespace velpanel
