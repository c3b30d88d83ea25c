// velassist: "DisplayDuplexDlg" asks the user to put the printed sheets back
// in for their second side. The answer byte: 1 go on, 0 cancel the job.
#include "platform/message_box.h"
#include "platform/win_types.h"

VEL_EXPORT BYTE DisplayDuplexDlg(HWND owner, DWORD duplex) {
  const char16_t* text = duplex == 2
                             ? u"Turn the printed sheets over along their short edge, put them back in the paper tray and choose OK to print the second sides."
                             : u"Turn the printed sheets over along their long edge, put them back in the paper tray and choose OK to print the second sides.";
  return MessageBoxW(owner, text, u"Printing on both sides", MB_OKCANCEL | MB_ICONINFORMATION) == IDOK ? 1 : 0;
}
