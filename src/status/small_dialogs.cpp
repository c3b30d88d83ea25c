// Procedure dialogs, the cable-test progress, About, version and
// configuration dialogs of the status program.
#include "small_dialogs.h"

#include "panel_drawing.h"
#include "status_dialog.h"

#include "core/data_path.h"
#include "core/virtual_printer.h"
#include "monitor/velwatch.h"
#include "platform/dialogs.h"
#include "platform/gdi.h"
#include "platform/resources.h"
#include "platform/window.h"

#include <cstdio>
#include <cstring>

namespace velpanel {
namespace {

// Holds one window at a time: a later SetModelessErrorDialog replaces the earlier handle, and 0
// empties the slot.
HWND g_errorDialog = 0;
// Set while cableTestDlgProc handles WM_INITDIALOG and cleared in its WM_DESTROY, so it is
// non-zero for as long as the progress window exists, hidden or not.
HWND g_progressDialog = 0;

constexpr int kProgramBitmapControl = 309;
constexpr WORD kStaticDoubleClick = 1; // STN_DBLCLK
constexpr int kEtchedFrame = 951;
constexpr int kPictureControl = 952;
constexpr UINT kProgramBitmap = 711;
constexpr int kEndButtons[] = {1, 2, 1400, 1401, 1402, 1409, 1433};

// Id 0 means no picture and gives null. The caller owns the bitmap and has to free it with
// DeleteObject.
HBITMAP loadBitmap(UINT id) {
  return id != 0 ? LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id)) : nullptr;
}

// What every small dialog draws: the etched line, the program's bitmap on
// 309, the dialog's picture on its own id (or 952), the etched frame on 951,
// and the controls' colours of the status dialogs.
bool drawCommon(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam, UINT bitmapId, HBITMAP bitmap,
                HBITMAP programBitmap, INT_PTR* result) {
  switch (msg) {
  case WM_PAINT: {
    PAINTSTRUCT ps{};
    HDC dc = BeginPaint(dialog, &ps);
    DrawEtchedLine(dialog, dc);
    EndPaint(dialog, &ps);
    *result = TRUE;
    return true;
  }
  case WM_DRAWITEM: {
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    if (item->CtlID == kProgramBitmapControl) {
      DrawImageButton(*item, nullptr, programBitmap);
    } else if ((bitmapId != 0 && item->CtlID == bitmapId) || item->CtlID == kPictureControl) {
      // A picture may be smaller than its control, so the background is filled first. The control
      // id can equal the bitmap id: the cable test passes 731, so both control 731 and control 952
      // show that bitmap.
      FillRect(item->hDC, &item->rcItem, GetSysColorBrush(COLOR_BTNFACE));
      DrawCentredBitmap(item->hDC, item->rcItem, bitmap);
    } else if (item->CtlID == kEtchedFrame) {
      DrawEtchedFrame(item->hDC, item->rcItem);
    } else {
      return false;
    }
    *result = TRUE;
    return true;
  }
  case WM_CTLCOLORSTATIC:
  case WM_CTLCOLORBTN:
    // Transparent text lets the returned brush show behind the letters. Both brushes belong to the
    // system, so nobody frees them.
    SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
    *result = reinterpret_cast<INT_PTR>(LowColourDisplay() ? GetStockObject(WHITE_BRUSH)
                                                           : GetSysColorBrush(COLOR_BTNFACE));
    return true;
  default:
    return false;
  }
}

} // namespace

void SetModelessErrorDialog(HWND dialog) { g_errorDialog = dialog; }
HWND ModelessErrorDialog() { return g_errorDialog; }

TemplateDialog::TemplateDialog(UINT templateId, UINT bitmapId, HWND owner)
    : CDialog(templateId, owner), m_bitmapId(bitmapId) {
  Load();
}

TemplateDialog::~TemplateDialog() {
  for (HGDIOBJ o : {static_cast<HGDIOBJ>(m_bitmap), static_cast<HGDIOBJ>(m_programBitmap), static_cast<HGDIOBJ>(m_font)}) {
    if (o != nullptr) {
      DeleteObject(o);
    }
  }
}

// The dialog is usable when the template exists and the picture, if one was asked for, has loaded.
// With bitmap id 0 the template alone decides; a missing program bitmap does not count against it.
void TemplateDialog::Load() {
  HINSTANCE module = AfxGetResourceHandle();
  const bool haveTemplate =
      module != nullptr && FindResourceW(module, MAKEINTRESOURCEW(m_templateId), RT_DIALOG) != nullptr;
  m_bitmap = loadBitmap(m_bitmapId);
  // Retarget comes through here again with the program bitmap already loaded; loading it twice
  // would lose the first handle.
  if (m_programBitmap == nullptr) {
    m_programBitmap = loadBitmap(kProgramBitmap);
  }
  m_usable = haveTemplate && (m_bitmapId == 0 || m_bitmap != nullptr);
}

// Load overwrites m_bitmap without freeing it, so the old picture has to go first. The ids must be
// set before the call, since Load reads them from the members.
void TemplateDialog::Retarget(UINT templateId, UINT bitmapId) {
  if (m_bitmap != nullptr) {
    DeleteObject(m_bitmap);
    m_bitmap = nullptr;
  }
  m_templateId = templateId;
  m_bitmapId = bitmapId;
  Load();
}

int TemplateDialog::Run() {
  if (!m_usable) {
    return -2;
  }
  return static_cast<int>(DoModal());
}

BOOL TemplateDialog::OnInitDialog() {
  // The returned font is kept in the object and freed by the destructor, after the dialog window
  // has gone.
  m_font = GiveNormalFont(m_hWnd);
  CentreOnDesktop(m_hWnd);
  return CDialog::OnInitDialog();
}

BOOL TemplateDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
  const int id = LOWORD(wParam);
  for (int end : kEndButtons) {
    if (id == end) {
      EndDialog(m_hWnd, id);
      return TRUE;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

bool TemplateDialog::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result) {
  return drawCommon(m_hWnd, msg, wParam, lParam, m_bitmapId, m_bitmap, m_programBitmap, result);
}

namespace {

constexpr UINT kCableBitmap = 731;
constexpr int kMeter = 920;

// One set of handles for the whole program, which works because OpenCableTestProgress allows one
// progress window at a time.
HBITMAP g_cableBitmap = nullptr;
HBITMAP g_cableProgramBitmap = nullptr;
HFONT g_cableFont = nullptr;

INT_PTR CALLBACK cableTestDlgProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  INT_PTR result = 0;
  switch (msg) {
  case WM_INITDIALOG:
    g_cableBitmap = loadBitmap(kCableBitmap);
    g_cableProgramBitmap = loadBitmap(kProgramBitmap);
    g_cableFont = GiveNormalFont(dialog, {887, 888});
    // Stored during creation, so StatusMeterUpdate finds the window before CreateDialogParamW has
    // returned to OpenCableTestProgress.
    g_progressDialog = dialog;
    CentreOnDesktop(dialog);
    return TRUE;
  case WM_COMMAND:
    if (LOWORD(wParam) == 1 || LOWORD(wParam) == 2) {
      // The test itself runs on: the dialog only goes out of the way.
      ShowWindow(dialog, SW_HIDE);
      return TRUE;
    }
    return FALSE;
  case WM_DESTROY:
    // Cleared before the drawing objects go, so later meter updates do nothing. The handles are
    // reset to null below so that the next window starts without stale ones.
    g_progressDialog = 0;
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(g_cableBitmap), static_cast<HGDIOBJ>(g_cableProgramBitmap),
                      static_cast<HGDIOBJ>(g_cableFont)}) {
      if (o != nullptr) {
        DeleteObject(o);
      }
    }
    g_cableBitmap = g_cableProgramBitmap = nullptr;
    g_cableFont = nullptr;
    return FALSE;
  default:
    if (drawCommon(dialog, msg, wParam, lParam, kCableBitmap, g_cableBitmap, g_cableProgramBitmap, &result)) {
      // Windows takes the brush for the colour messages from the dialog procedure's own return
      // value. Other results have to be stored in DWLP_MSGRESULT, with TRUE returned to say the
      // message was handled.
      if (msg == WM_CTLCOLORSTATIC || msg == WM_CTLCOLORBTN) {
        return result;
      }
      SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
      return TRUE;
    }
    return FALSE;
  }
}

} // namespace

HWND OpenCableTestProgress(HWND owner) {
  if (g_progressDialog != 0) {
    return g_progressDialog;
  }
  HINSTANCE module = AfxGetResourceHandle();
  // The meter's window class has to be there before the template that holds the meter is created.
  if (!InitUIMeter(module) || module == nullptr ||
      FindResourceW(module, MAKEINTRESOURCEW(180), RT_DIALOG) == nullptr) {
    return 0;
  }
  HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(180), owner, cableTestDlgProc, 0);
  if (dialog != 0) {
    ShowWindow(dialog, SW_SHOWNA);
  }
  return dialog;
}

void CloseCableTestProgress() {
  if (g_progressDialog != 0) {
    DestroyWindow(g_progressDialog);
  }
}

void StatusMeterUpdate(unsigned step, unsigned total) {
  if (g_progressDialog == 0) {
    return;
  }
  HWND meter = GetDlgItem(g_progressDialog, kMeter);
  // With a total of 8, step 1 sends range 8, position 0 and position 1; step 2 sends position 2
  // alone.
  if (step == 1) {
    SendMessageW(meter, kMeterSetRange, total, 0);
    SendMessageW(meter, kMeterSetPosition, 0, 0);
  }
  SendMessageW(meter, kMeterSetPosition, step, 0);
}

namespace {

// A null m_current is allowed: it leaves the indicator empty and turns the version dialog off.
class AboutBox : public CDialog {
public:
  AboutBox(HWND owner, int32_t model, PrinterContext* current)
      : CDialog(160, owner), m_model(model), m_current(current) {}
  ~AboutBox() override {
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(m_indicator), static_cast<HGDIOBJ>(m_program),
                      static_cast<HGDIOBJ>(m_idle), static_cast<HGDIOBJ>(m_font)}) {
      if (o != nullptr) {
        DeleteObject(o);
      }
    }
  }
  BOOL OnInitDialog() override {
    m_indicator = loadBitmap(143);
    m_program = loadBitmap(kProgramBitmap);
    if (const ModelPictures* p = FindModelPictures(m_model)) {
      // The picture's index goes into the high word: index 5 is passed as 0x00050000. A model
      // without pictures leaves m_idle null.
      m_idle = MonLoadErrorBitmap(nullptr, static_cast<DWORD>(p->idleBitmap) << 16);
    }
    SetDlgItemTextW(m_hWnd, 831, u"v11.1-RV310/320/330 Series");
    m_font = GiveNormalFont(m_hWnd, {830, 831, 832});
    CentreOnDesktop(m_hWnd);
    return TRUE;
  }
  bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result) override {
    if (msg == WM_DRAWITEM) {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (item->CtlID == 1440) {
        FillRect(item->hDC, &item->rcItem, GetSysColorBrush(COLOR_BTNFACE));
        // BidiEnabled is asked again at every draw, so the indicator follows a change at the next
        // repaint.
        if (m_current != nullptr && BidiEnabled(m_current->port.c_str(), m_current->name.c_str()) > 0) {
          DrawCentredBitmap(item->hDC, item->rcItem, m_indicator);
        }
        *result = TRUE;
        return true;
      }
      if (item->CtlID == kPictureControl) {
        FillRect(item->hDC, &item->rcItem, GetSysColorBrush(COLOR_BTNFACE));
        DrawCentredBitmap(item->hDC, item->rcItem, m_idle);
        *result = TRUE;
        return true;
      }
    }
    // The picture sends STN_DBLCLK in the high word of wParam, and the 0x8000 bit of GetKeyState
    // means that the Ctrl key is down.
    if (msg == WM_COMMAND && LOWORD(wParam) == kPictureControl && HIWORD(wParam) == kStaticDoubleClick &&
        (GetKeyState(VK_CONTROL) & 0x8000) != 0 && (m_model == 16 || m_model == 21 || m_model == 22) &&
        m_current != nullptr && m_current->access != nullptr) {
      _devstate state{};
      if (m_current->access->FindState(&state, 14) == 0) {
        ShowVersionDialog(m_hWnd, state.record);
      }
      *result = TRUE;
      return true;
    }
    return drawCommon(m_hWnd, msg, wParam, lParam, 0, nullptr, m_program, result);
  }
  void OnCancel() override { EndDialog(m_hWnd, 1); }

private:
  int32_t m_model;
  PrinterContext* m_current;
  HBITMAP m_indicator = nullptr;
  HBITMAP m_program = nullptr;
  HBITMAP m_idle = nullptr;
  HFONT m_font = nullptr;
};

} // namespace

void ShowAboutBox(HWND owner, int32_t model, PrinterContext* current) {
  AboutBox box(owner, model, current);
  box.DoModal();
}

void ShowVersionDialog(HWND owner, const BYTE* deviceState) {
  struct Versions : CDialog {
    Versions(HWND o, const BYTE* s) : CDialog(211, o), state(s) {}
    BOOL OnInitDialog() override {
      for (int i = 0; i < 6; ++i) {
        // The first five words lie side by side, at kVersions plus 0 to 16; the sixth has its own
        // offset. They go to controls 560 to 565.
        const size_t at = i < 5 ? _devstate::kVersions + static_cast<size_t>(i) * 4 : _devstate::kVersion6;
        uint32_t word = 0;
        std::memcpy(&word, state + at, sizeof word);
        char text[16];
        // 0x1a2b becomes "0x00001a2b", ten characters that fit the buffer; zero gets no prefix and
        // becomes "00000000".
        std::snprintf(text, sizeof text, "%#8.8x", word);
        std::u16string w(text, text + std::strlen(text));
        SetDlgItemTextW(m_hWnd, 560 + i, w.c_str());
      }
      return TRUE;
    }
    // Borrowed: the caller's buffer has to stay valid until DoModal returns.
    const BYTE* state;
  };
  Versions dialog(owner, deviceState);
  dialog.DoModal();
}

void RunConfigDialog(HWND owner) {
  struct Config : CDialog {
    explicit Config(HWND o) : CDialog(6000, o) {}
    ~Config() override {
      if (font != nullptr) DeleteObject(font);
    }
    BOOL OnInitDialog() override {
      font = GiveNormalFont(m_hWnd, {882});
      return TRUE;
    }
    bool OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, INT_PTR* result) override {
      return drawCommon(m_hWnd, msg, wParam, lParam, 0, nullptr, nullptr, result);
    }
    void OnCancel() override { EndDialog(m_hWnd, 1); }
    HFONT font = nullptr;
  };
  Config dialog(owner);
  dialog.DoModal();
}

} // namespace velpanel
