// The class library's modeless property sheet, on the common UI's sheets.
#include "compstui/classlib.h"

#include "compstui/compstui.h"

#include <cstdint>

// Ties a sheet object to a window of the common UI: Create hands over copies of the page records
// with the object as hook data, and Hook passes the window's messages to the virtual OnMessage.
// m_hWnd links the two, set at WM_INITDIALOG before Create returns and zeroed at WM_NCDESTROY.
CPropertySheet::~CPropertySheet() {
  if (m_hWnd != 0 && IsWindow(m_hWnd)) {
    // By now a derived part is gone, so the closing messages reach this class's own OnMessage.
    DestroyWindow(m_hWnd);
  }
}

BOOL CPropertySheet::Create(HWND parent, DWORD style) {
  std::vector<PROPSHEETPAGEW> records;
  for (CPropertyPage* p : m_pages) {
    records.push_back(p->m_psp);
  }
  HWND window = vel::compstui::createModelessSheet(parent, m_caption, style, records, &CPropertySheet::Hook, this);
  if (window == 0) {
    m_hWnd = 0;
    return FALSE;
  }
  m_hWnd = window;
  return TRUE;
}

int CPropertySheet::GetActiveIndex() const {
  const size_t i = m_hWnd != 0 ? vel::compstui::activePage(m_hWnd) : SIZE_MAX;
  return i == SIZE_MAX ? -1 : static_cast<int>(i);
}

BOOL CPropertySheet::SetActivePage(int index) {
  if (m_hWnd == 0 || index < 0 || index >= GetPageCount()) {
    return FALSE;
  }
  vel::compstui::showPage(m_hWnd, static_cast<size_t>(index));
  return TRUE;
}

bool CPropertySheet::OnMessage(UINT, WPARAM, LPARAM, INT_PTR*) { return false; }

bool CPropertySheet::Hook(void* self, HWND sheet, UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
  auto* s = static_cast<CPropertySheet*>(self);
  if (msg == WM_INITDIALOG) {
    s->m_hWnd = sheet;
  }
  const bool handled = s->OnMessage(msg, wParam, lParam, result);
  if (msg == WM_NCDESTROY) {
    s->m_hWnd = 0;
  }
  return handled;
}
