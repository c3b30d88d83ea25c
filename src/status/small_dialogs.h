// The status program's dialogs on velaux templates (private to velpanel):
// the procedure dialogs' base, the cable-test progress dialog with its
// meter, the About box with the version dialog, and the configuration
// dialog; and the modeless error dialog the message loop routes to.
#pragma once

#include "compstui/classlib.h"

#include "platform/win_types.h"

namespace velpanel {

struct PrinterContext;

// The test tool a status dialog reports pages to when [Common]
// "TestAutomation" is set (found by class and title).
inline constexpr const WCHAR* kTestToolClass = u"VelTestTool";
inline constexpr const WCHAR* kTestToolTitle = u"velpanel test tool";

// The modeless error dialog of the message monitor that is open (0 none):
// the message loop gives it its messages first.
void SetModelessErrorDialog(HWND dialog);
HWND ModelessErrorDialog();

// The base of every procedure dialog: a velaux template with an optional
// picture (bitmap `bitmapId` of velaux), drawn like the status dialogs.
class TemplateDialog : public CDialog {
public:
  TemplateDialog(UINT templateId, UINT bitmapId, HWND owner);
  ~TemplateDialog() override;
  // Frees the old template's picture and loads the new one's.
  void Retarget(UINT templateId, UINT bitmapId);
  // The id of the button that ended the dialog; -2 when the template (or
  // the picture asked for) cannot be loaded.
  int Run();
  bool Usable() const { return m_usable; }

  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result) override;

private:
  void Load();
  UINT m_bitmapId;
  HBITMAP m_bitmap = nullptr;
  HBITMAP m_programBitmap = nullptr;
  HFONT m_font = nullptr;
  bool m_usable = false;
};

// The cable test's progress dialog (template 180, modeless) and its meter.
// OpenCableTestProgress is 0 when the meter class or the template is missing.
HWND OpenCableTestProgress(HWND owner);
void CloseCableTestProgress();
// The cable-test module's progress: at step 1 the meter's range becomes the
// total and its position 0; then the position is the step.
void StatusMeterUpdate(unsigned step, unsigned total);

// About box (template 160); a Ctrl double click on the picture of models
// 16, 21 and 22 shows the printer's version words (template 211).
void ShowAboutBox(HWND owner, int32_t model, PrinterContext* current);
// The version words of a device state read with query 14, as "%#8.8lx".
void ShowVersionDialog(HWND owner, const BYTE* deviceState);
// Configuration dialog (template 6000).
void RunConfigDialog(HWND owner);

} // namespace velpanel
