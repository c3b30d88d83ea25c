// The small class library: resource module, dialogs, pages, data exchange.
#include "compstui/classlib.h"

#include "platform/resources.h"

#include <array>
#include <cstring>
#include <atomic>

namespace {

// The module that dialog templates are loaded from. A page reads it in its constructor and a
// dialog in DoModal, so it must be set before that.
std::atomic<HINSTANCE> g_resources{nullptr};

// Steps index windows on from the group's first button, in sibling order. A window with WS_GROUP
// starts the next group, so reaching one gives 0, as does running out of siblings.
HWND radioAt(HWND dialog, int firstId, int index) {
  HWND h = ::GetDlgItem(dialog, firstId);
  for (int i = 0; h != 0 && i < index; ++i) {
    h = GetWindow(h, GW_HWNDNEXT);
    if (h != 0 && (GetWindowLongW(h, GWL_STYLE) & WS_GROUP) != 0) {
      return 0;
    }
  }
  return h;
}

} // namespace

HINSTANCE AfxGetResourceHandle() { return g_resources.load(); }
void AfxSetResourceHandle(HINSTANCE module) { g_resources.store(module); }

// As in the other DDX functions, m_bSaveAndValidate gives the direction: true copies from control
// to value, false from value to control. An indeterminate box is saved as 0.
void DDX_Check(CDataExchange* dx, int id, int& value) {
  if (dx->m_bSaveAndValidate) {
    value = IsDlgButtonChecked(dx->m_dialog, id) == BST_CHECKED ? 1 : 0;
  } else {
    CheckDlgButton(dx->m_dialog, id, value != 0 ? BST_CHECKED : BST_UNCHECKED);
  }
}

void DDX_Radio(CDataExchange* dx, int firstId, int& value) {
  if (dx->m_bSaveAndValidate) {
    // Stays -1 when no button of the group is checked; loading -1 in turn clears them all.
    value = -1;
    for (int i = 0;; ++i) {
      HWND h = radioAt(dx->m_dialog, firstId, i);
      if (h == 0) break;
      if (SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED) {
        value = i;
        break;
      }
    }
    return;
  }
  for (int i = 0;; ++i) {
    HWND h = radioAt(dx->m_dialog, firstId, i);
    if (h == 0) break;
    SendMessageW(h, BM_SETCHECK, i == value ? BST_CHECKED : BST_UNCHECKED, 0);
  }
}

void DDX_Text(CDataExchange* dx, int id, int& value) {
  if (dx->m_bSaveAndValidate) {
    BOOL ok = FALSE;
    const UINT v = GetDlgItemInt(dx->m_dialog, id, &ok, TRUE);
    // Text that is not a number leaves the value as it was. The signed number comes back in a
    // UINT: -5 arrives as 0xFFFFFFFB and the cast restores it.
    if (ok) value = int(v);
  } else {
    SetDlgItemInt(dx->m_dialog, id, UINT(value), TRUE);
  }
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
  if (dx->m_bSaveAndValidate) {
    // Holds 255 characters and the NUL; longer text is cut.
    std::array<WCHAR, 256> text{};
    GetDlgItemTextW(dx->m_dialog, id, text.data(), int(text.size()));
    value = text.data();
  } else {
    SetDlgItemTextW(dx->m_dialog, id, value.c_str());
  }
}

void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
  if (dx->m_bSaveAndValidate) {
    index = int(SendDlgItemMessageW(dx->m_dialog, id, CB_GETCURSEL, 0, 0));
  } else {
    SendDlgItemMessageW(dx->m_dialog, id, CB_SETCURSEL, WPARAM(index), 0);
  }
}

void DDX_Slider(CDataExchange* dx, int id, int& position) {
  if (dx->m_bSaveAndValidate) {
    position = int(SendDlgItemMessageW(dx->m_dialog, id, TBM_GETPOS, 0, 0));
  } else {
    SendDlgItemMessageW(dx->m_dialog, id, TBM_SETPOS, TRUE, LPARAM(position));
  }
}

INT_PTR CDialog::DoModal() {
  HINSTANCE module = AfxGetResourceHandle();
  // DialogProc gets this pointer back with WM_INITDIALOG and ties the window to the object there.
  return DialogBoxParamW(module, MAKEINTRESOURCEW(m_templateId), m_parent, DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

// Returns FALSE and copies nothing without a window, that is before the dialog is set up or after
// it is destroyed.
BOOL CDialog::UpdateData(BOOL save) {
  if (m_hWnd == 0) {
    return FALSE;
  }
  CDataExchange dx(m_hWnd, save != FALSE);
  DoDataExchange(&dx);
  return TRUE;
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  UpdateData(TRUE);
  EndDialog(m_hWnd, IDOK);
}

void CDialog::OnCancel() { EndDialog(m_hWnd, IDCANCEL); }

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM) {
  switch (LOWORD(wParam)) {
  case IDOK:
    OnOK();
    return TRUE;
  case IDCANCEL:
    OnCancel();
    return TRUE;
  default:
    return FALSE;
  }
}

bool CDialog::OnMessage(UINT, WPARAM, LPARAM, INT_PTR*) { return false; }

CDialog* CDialog::FromHandle(HWND dialog) {
  return reinterpret_cast<CDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
}

// OnMessage comes first: when it returns true, its result is the answer and the handling below,
// OnInitDialog included, is skipped.
INT_PTR CDialog::Dispatch(UINT msg, WPARAM wParam, LPARAM lParam) {
  INT_PTR result = 0;
  if (OnMessage(msg, wParam, lParam, &result)) {
    return result;
  }
  switch (msg) {
  case WM_INITDIALOG:
    return OnInitDialog();
  case WM_COMMAND:
    return OnCommand(wParam, lParam);
  default:
    return FALSE;
  }
}

INT_PTR CDialog::DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CDialog*>(lParam);
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    self->m_hWnd = dialog;
  }
  // Messages that arrive before WM_INITDIALOG find no object yet and are left to the default
  // handling.
  CDialog* self = FromHandle(dialog);
  if (self == nullptr) {
    return FALSE;
  }
  const INT_PTR r = self->Dispatch(msg, wParam, lParam);
  // Cleared after the dispatch, so the object's own handler can still use the window.
  if (msg == WM_NCDESTROY || msg == WM_DESTROY) {
    self->m_hWnd = 0;
  }
  return r;
}

CPropertyPage::CPropertyPage(UINT templateId) : CDialog(templateId) {
  m_psp.dwSize = sizeof m_psp;
  m_psp.dwFlags = PSP_DEFAULT;
  m_psp.hInstance = AfxGetResourceHandle();
  m_psp.pszTemplate = MAKEINTRESOURCEW(templateId);
  m_psp.pfnDlgProc = PageProc;
  // The sheet hands this pointer back in WM_INITDIALOG, so the page must stay at its address for
  // as long as a sheet uses the record.
  m_psp.lParam = reinterpret_cast<LPARAM>(this);
}

BOOL CPropertyPage::OnSetActive() {
  UpdateData(FALSE);
  return TRUE;
}

BOOL CPropertyPage::OnKillActive() {
  UpdateData(TRUE);
  return TRUE;
}

INT_PTR CPropertyPage::PageProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    // The sheet passes its copy of the page record; lParam names the page.
    const auto* psp = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
    auto* self = reinterpret_cast<CPropertyPage*>(psp->lParam);
    // Stores the page pointer from the record, not lParam itself, so that FromHandle works for
    // pages as it does for dialogs.
    SetWindowLongPtrW(dialog, DWLP_USER, psp->lParam);
    self->m_hWnd = dialog;
    PSPINFO info{};
    // A PSPINFO is expected right behind the dwSize bytes of the record. It is copied out because
    // that place need not be aligned, and kept only if its size field fits.
    std::memcpy(&info, reinterpret_cast<const BYTE*>(psp) + psp->dwSize, sizeof info);
    if (info.cbSize == sizeof info) {
      self->m_pspInfo = info;
    }
    return self->Dispatch(msg, wParam, lParam);
  }
  auto* self = static_cast<CPropertyPage*>(FromHandle(dialog));
  if (self == nullptr) {
    return FALSE;
  }
  // These codes are handled ahead of OnMessage, which does not see them; other codes go on to
  // Dispatch.
  if (msg == WM_NOTIFY) {
    const auto* n = reinterpret_cast<const NMHDR*>(lParam);
    switch (n->code) {
    case PSN_SETACTIVE:
      self->OnSetActive();
      return TRUE;
    case PSN_KILLACTIVE:
      self->OnKillActive();
      return TRUE;
    case PSN_APPLY:
      // The return value only says that the message was handled; the answer itself goes into
      // DWLP_MSGRESULT.
      SetWindowLongPtrW(dialog, DWLP_MSGRESULT, self->OnApply() ? PSNRET_NOERROR : PSNRET_INVALID);
      return TRUE;
    case PSN_RESET:
      self->OnReset();
      return TRUE;
    default:
      break;
    }
  }
  const INT_PTR r = self->Dispatch(msg, wParam, lParam);
  if (msg == WM_DESTROY) {
    self->m_hWnd = 0;
  }
  return r;
}
