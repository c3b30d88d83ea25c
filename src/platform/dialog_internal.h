// Private parts shared by the dialog manager, the controls, painting and the
// scripted responder.
#pragma once

#include "platform/dialogs.h"
#include "platform/message_box.h"

#include <memory>
#include <utility>
#include <mutex>
#include <unordered_map>

// Private messages: a user's choice in a list (wParam = index), a press on
// an up-down's arrows (wParam = steps, negative down) and a trackbar moved
// by hand (wParam = position). The parent hears of each as from a user.
#define VEL_LIST_USER_SELECT (WM_USER + 0x7F0)
#define VEL_UPDOWN_USER_SPIN (WM_USER + 0x7F1)
#define VEL_TRACKBAR_USER_SLIDE (WM_USER + 0x7F2)

namespace vel::platform::dialogs {

// Per-window state of a control or a dialog, kept beside the window.
template <typename T>
class StateMap {
public:
  T* get(HWND hwnd) {
    std::lock_guard g(m_lock);
    auto it = m_map.find(hwnd);
    return it == m_map.end() ? nullptr : it->second.get();
  }
  T& make(HWND hwnd) {
    std::lock_guard g(m_lock);
    auto& slot = m_map[hwnd];
    slot = std::make_unique<T>();
    return *slot;
  }
  void erase(HWND hwnd) {
    std::unique_ptr<T> dead;
    {
      std::lock_guard g(m_lock);
      auto it = m_map.find(hwnd);
      if (it != m_map.end()) {
        dead = std::move(it->second);
        m_map.erase(it);
      }
    }
  }

private:
  std::mutex m_lock;
  std::unordered_map<HWND, std::unique_ptr<T>> m_map;
};

// The one state map of each kind of state.
template <typename T>
StateMap<T>& states() {
  static auto* map = new StateMap<T>; // used until the last window goes
  return *map;
}

// The frame of every control's WM_PAINT: BeginPaint, the client rectangle
// and the control's font; EndPaint when it goes.
class ControlPaint {
public:
  explicit ControlPaint(HWND hwnd);
  ~ControlPaint();
  ControlPaint(const ControlPaint&) = delete;
  ControlPaint& operator=(const ControlPaint&) = delete;
  bool ok() const { return dc != nullptr; }
  HWND hwnd;
  HDC dc = nullptr;
  RECT rect{};

private:
  PAINTSTRUCT m_paint{};
  HGDIOBJ m_oldFont = nullptr;
};

// The messages every control answers alike (fonts, enabling, erasing);
// nothing for the others.
std::optional<LRESULT> commonControlMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

struct DialogInfo {
  DLGPROC proc = nullptr;
  HFONT font = nullptr;
  bool ownsFont = false;
  int baseX = 6; // average character width of the dialog font
  int baseY = 13;
  bool modal = false;
  bool ended = false;
  INT_PTR result = 0;
  std::optional<int> templateId;
  HWND focus = 0;
  int dismissals = 0; // responder: closings tried without a script
  bool scripted = false;
};

DialogInfo* dialogInfo(HWND hwnd);

// Registers the dialog class and the control classes once per process.
void registerClasses();
void registerDialogClass();

// WM_COMMAND to the parent of a control.
void notifyParent(HWND control, UINT code);

// True when the window and every parent up to its top-level window are
// enabled (a disabled parent blocks its children).
bool enabledChain(HWND hwnd);

// The font a control draws with (WM_SETFONT, else the system font).
HFONT controlFont(HWND hwnd);
void setControlFont(HWND hwnd, HFONT font);

// Asks the parent for the colours of a control; answers the brush to fill
// with (never null).
HBRUSH controlColors(HWND control, HDC dc, UINT ctlColorMessage);

// The responder's part of the modal loop: runs one scripted step or the
// default dismissal for `dialog`; false when nothing was done.
bool respondToIdleDialog(HWND dialog);
void noteDialogShown(HWND dialog);
void noteDialogEnded(HWND dialog, INT_PTR result);
void installResponder();
// The steps the next dialog shown on this thread takes (a message box's
// script); it then counts as a box, not as a dialog of its own.
void setPendingBoxSteps(std::vector<DialogAction> steps);
// Shows a message box as a modal dialog that takes `steps`; its answer, or
// -1 when the dialog cannot be made.
int runMessageBoxDialog(const MessageBoxRequest& request, std::vector<DialogAction> steps);
// The dialog base units of a font (average character width, height).
void dialogBaseUnits(HFONT font, int& x, int& y);

// Painting helpers.
void drawSunkenBorder(HDC dc, const RECT& r);
void drawRaisedBorder(HDC dc, const RECT& r, bool pushed);
std::u16string windowText(HWND hwnd);

} // namespace vel::platform::dialogs
