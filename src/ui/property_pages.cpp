// The driver's property pages and dialogs.
#include "property_pages.h"

#include "../../data/resources/velres.h"

#include "base/os_services.h"
#include "core/vp_capabilities.h"
#include "monitor/velwatch.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/resources.h"

#include <cstring>
#include <mutex>

namespace {

constexpr const char16_t* kVersionText = u"v11.1-RV310/320/330 Series";
// Limits both the spin control and the check on apply. The refusal message spells out 50, and
// DC_COPIES in the capability answers returns 50 too, so a new limit has to go into all of them.
constexpr int kMaxCopies = 50;
// Decides which list entry shows the custom size in its text and which selection opens the custom
// size dialog.
constexpr int kCustomPaper = 18;  // UI paper index of the custom size

// Help topics of the link program ('D', n).
enum HelpTopic { kHelpSetup = 50, kHelpFeatures = 51, kHelpServices = 52, kHelpColourOptions = 53,
                 kHelpGrayOptions = 54, kHelpCustomPaper = 55, kHelpColor = 56 };

// Walks the dialog's direct children from the first through its siblings; windows nested deeper
// are not visited themselves.
void disableAll(HWND dialog) {
  for (HWND h = GetWindow(dialog, GW_CHILD); h != 0; h = GetWindow(h, GW_HWNDNEXT)) {
    SendMessageW(h, WM_ENABLE, FALSE, 0);
    EnableWindow(h, FALSE);
  }
}

void help(int topic, DWORD modelId) { MonDoFerritLink(u'D', topic, int16_t(modelId)); }

// An icon that cannot be loaded leaves the button as it is, and the page still opens.
void setIcon(HWND dialog, int button, int icon) {
  if (HICON h = LoadIconW(vel::ui::uiResources(), MAKEINTRESOURCEW(icon))) {
    SendDlgItemMessageW(dialog, button, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(h));
  }
}

} // namespace

namespace vel::ui {

// Loads the resource library on first use, and call_once makes other threads wait for the result.
// A failed load is not tried again: the handle stays null for the life of the process. Success
// also sets the library as the framework's resource source, where dialog templates are looked up.
HINSTANCE uiResources() {
  static std::once_flag once;
  static HINSTANCE module = nullptr;
  std::call_once(once, [] {
    DWORD handle = 0;
    if (CSLoadLibrary(u"velres.DLL", &handle) >= 0) {
      module = reinterpret_cast<HINSTANCE>(uintptr_t(handle));
      AfxSetResourceHandle(module);
    }
  });
  return module;
}

// The buffer starts zeroed, so an id without a string gives an empty result. Text beyond 127
// characters is cut.
std::u16string resourceString(UINT id) {
  WCHAR text[128] = {};
  LoadStringW(uiResources(), id, text, 128);
  return text;
}

} // namespace vel::ui

// ---- the page base ----

BOOL C_QMUIPropPage::OnInitDialog() {
  // The framework's own initialisation moves the members into the controls through the derived
  // DoDataExchange. A derived page must therefore have its combo boxes filled before it calls this
  // method.
  CPropertyPage::OnInitDialog();
  // Without permission the settings can be seen but not changed: the children are disabled, then
  // the page window itself. Code that runs after this in a derived page can enable a control
  // again, so it has to test the flag itself.
  if ((m_modeFlags & vel::ui::kNoPermission) != 0) {
    disableAll(m_hWnd);
    EnableWindow(m_hWnd, FALSE);
  }
  return TRUE;
}

BOOL C_QMUIPropPage::OnCommand(WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
  case IDC_DEFAULT:
    // A page's OnDefault needs to set just its members, as the UpdateData call after it shows them
    // in the controls.
    OnDefault();
    UpdateData(FALSE);
    return TRUE;
  case IDC_HELP:
    OnHelp();
    return TRUE;
  default:
    return CPropertyPage::OnCommand(wParam, lParam);
  }
}

void C_QMUIPropPage::OnHelp() { help(m_helpTopic, m_modelId); }

// Derived pages store their values first and call this last, since it reports CPSUI_OK to the
// hosting property sheet. The callback is null when no such host set it, and then there is nothing
// to report to.
BOOL C_QMUIPropPage::OnApply() {
  if (m_pspInfo.pfnComPropSheet != nullptr) {
    m_pspInfo.pfnComPropSheet(m_pspInfo.hComPropSheet, CPSFUNC_SET_RESULT,
                              reinterpret_cast<LPARAM>(m_pspInfo.hCPSUIPage), CPSUI_OK);
  }
  return TRUE;
}

void C_QMUIPropPage::SelectDlgButton(int id) {
  HWND control = GetDlgItem(id);
  if (control == 0) {
    return;
  }
  // Focus moves through the dialog manager, so the default button and focus marks stay right. The
  // click that follows makes the radio button act as if the user had pressed it, with its group
  // and notifications.
  SendMessageW(m_hWnd, WM_NEXTDLGCTL, WPARAM(control), TRUE);
  SendMessageW(control, BM_CLICK, 0, 0);
}


// ---- Setup ----

C_SetupPage::C_SetupPage(DWORD modeFlags, VPCapabilities* capabilities, SETUPUI& setup, CUSTOMUI& custom,
                         DWORD modelId)
    : C_QMUIPropPage(IDD_SETUP, modeFlags, modelId, kHelpSetup), m_capabilities(capabilities), m_setup(setup),
      m_custom(custom) {
  m_banner = setup.banner != 0 ? 1 : 0;
  // Values other than 0 and 2 become 1, so the radio group starts with a valid choice.
  m_quality = setup.quality == 0 ? 0 : setup.quality == 2 ? 2 : 1;
  // The maps must be built before the lookups that use them. A paper or medium the printer does
  // not offer looks up as -1, which max turns into the first entry.
  SetupConversion();
  m_paperPosition = std::max(0, ConvertResourceIDToPaperListBox(setup.paper));
  PTSetupConversion();
  m_mediaPosition = std::max(0, ConvertResourceIDToPaperTypeBox(setup.media));
  // Starts as the stored medium, so the OnChangeMediaLst call during dialog setup sees no change
  // when that medium is listed, and the stored quality survives opening the page.
  m_lastMedia = setup.media;
}

// Builds two maps between list positions and UI paper indices, walking words 0 to 6 from bit 31
// down, the same order as the DC_PAPERS answer. If bits 31 and 28 of word 0 come first, they take
// positions 0 and 1. Without capabilities the maps hold -1 and the count is 0, which leaves the
// list empty.
void C_SetupPage::SetupConversion() {
  m_positionToPaper.fill(-1);
  m_paperToPosition.fill(-1);
  m_papers = 0;
  PapersSupported set{};
  if (m_capabilities == nullptr || VPGetCapabilities(m_capabilities, 1, nullptr, &set) < 0) {
    return;
  }
  DWORD words[8];
  std::memcpy(words, &set, sizeof words);
  for (int w = 0; w <= 6; ++w) {
    for (int bit = 31; bit >= 0; --bit) {
      // Papers past the 64th are left out, as list positions run from 0 to 63.
      if ((words[w] & (1u << bit)) == 0 || m_papers >= 64) {
        continue;
      }
      DWORD single[8] = {};
      single[w] = 1u << bit;
      PapersSupported only{};
      std::memcpy(&only, single, sizeof only);
      SHORT paper = 0;
      const int ui = PaperSizeBitfieldtoIndex(&paper, only) == 0 ? ConvertDriverPaperSizeToUIPaperSize(paper) : 0;
      m_positionToPaper[size_t(m_papers)] = ui;
      // Several driver papers can share one UI index, and the first position wins the way back. If
      // positions 2 and 5 both hold UI paper 4, paper 4 selects position 2, while either position
      // still maps to 4.
      if (ui >= 0 && ui < 64 && m_paperToPosition[size_t(ui)] < 0) {
        m_paperToPosition[size_t(ui)] = m_papers;
      }
      ++m_papers;
    }
  }
}

// The same pair of maps for media, read from a list of ids instead of a bit set. A failed query
// leaves the maps at -1 and the count at 0.
void C_SetupPage::PTSetupConversion() {
  m_positionToMedia.fill(-1);
  m_mediaToPosition.fill(-1);
  m_mediaCount = 0;
  SupportedMedia media{};
  if (m_capabilities == nullptr || VPGetCapabilities(m_capabilities, 16, nullptr, &media) < 0) {
    return;
  }
  // The bytes hold a 16-bit count and then 16-bit ids, so id i starts at byte 2 + 2 * i and id 3
  // is in bytes 8 and 9. They are copied out because a byte array need not be aligned for WORD.
  WORD count = 0;
  std::memcpy(&count, media.bytes, 2);
  // The list holds the capability file's ids as far as eight positions go.
  for (int i = 0; i < int(count) && i < 8 && 2 + 2 * i + 2 <= int(sizeof media.bytes); ++i) {
    WORD id = 0;
    std::memcpy(&id, media.bytes + 2 + 2 * i, 2);
    // Ids from 8 up have no place in the maps. Positions come from m_mediaCount and not from i, so
    // a skipped id leaves no gap: ids 0, 9, 4 give positions 0 and 1 for media 0 and 4.
    if (id >= 8) {
      continue;
    }
    m_positionToMedia[size_t(m_mediaCount)] = id;
    if (m_mediaToPosition[id] < 0) {
      m_mediaToPosition[id] = m_mediaCount;
    }
    ++m_mediaCount;
  }
}

// A combo box without a selection reports -1, which passes through here as -1 and needs no check
// by the caller.
int C_SetupPage::ConvertPaperListBoxToResourceID(int position) const {
  return position >= 0 && position < 64 ? m_positionToPaper[size_t(position)] : -1;
}
int C_SetupPage::ConvertResourceIDToPaperListBox(int uiPaper) const {
  return uiPaper >= 0 && uiPaper < 64 ? m_paperToPosition[size_t(uiPaper)] : -1;
}
int C_SetupPage::ConvertPaperTypeBoxToResourceID(int position) const {
  return position >= 0 && position < 8 ? m_positionToMedia[size_t(position)] : -1;
}
int C_SetupPage::ConvertResourceIDToPaperTypeBox(int media) const {
  return media >= 0 && media < 8 ? m_mediaToPosition[size_t(media)] : -1;
}

// Adds one entry per position in map order, because the box index is later used directly as a map
// position. The box must be empty beforehand and must not sort its entries.
void C_SetupPage::FillPaperSizeBox(WORD width, WORD length, SHORT units) {
  for (int p = 0; p < m_papers; ++p) {
    const int ui = m_positionToPaper[size_t(p)];
    // UI papers 1 to 18 use strings 0x601 to 0x612, so the custom size, 18, uses 0x612. Other
    // values fall back to 0x600.
    std::u16string text = vel::ui::resourceString(ui >= 1 && ui <= 18 ? UINT(0x600 + ui) : 0x600);
    // The custom entry carries its current size, which is why the list has to be rebuilt after
    // that size or its units change.
    if (ui == kCustomPaper) {
      WCHAR w[32], l[32];
      ConvertPixelsToIM(width, w, units);
      ConvertPixelsToIM(length, l, units);
      text += u" (" + std::u16string(w) + u" x " + std::u16string(l) + (units == 1 ? u" in.)" : u" mm)");
    }
    SendDlgItemMessageW(m_hWnd, IDC_MEDIA_SIZE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
}

void C_SetupPage::EmptyPaperSizeBox() {
  // Every entry the fill added goes (the list holds only those).
  while (SendDlgItemMessageW(m_hWnd, IDC_MEDIA_SIZE, CB_GETCOUNT, 0, 0) > 0) {
    // Removing entry 0 moves the rest up, so the loop ends with an empty box. An error count of -1
    // ends it as well.
    SendDlgItemMessageW(m_hWnd, IDC_MEDIA_SIZE, CB_DELETESTRING, 0, 0);
  }
}

void C_SetupPage::FillPaperTypeBox() {
  for (int p = 0; p < m_mediaCount; ++p) {
    const int id = m_positionToMedia[size_t(p)];
    const std::u16string text = vel::ui::resourceString(id >= 1 && id <= 8 ? UINT(0x200 + id) : 0x200);
    SendDlgItemMessageW(m_hWnd, IDC_MEDIA_TYPE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
}

BOOL C_SetupPage::OnInitDialog() {
  // Both boxes are filled before the base method, which selects m_paperPosition and
  // m_mediaPosition through the data exchange; in an empty box those selections would fail.
  FillPaperSizeBox(m_custom.width, m_custom.length, m_custom.units);
  FillPaperTypeBox();
  C_QMUIPropPage::OnInitDialog();
  setIcon(m_hWnd, IDC_BANNER_ICON, IDI_BANNER);
  setIcon(m_hWnd, IDC_CUTSHEET_ICON, IDI_CUTSHEET);
  setIcon(m_hWnd, IDC_NORMAL_ICON, IDI_NORMAL);
  setIcon(m_hWnd, IDC_DRAFT_ICON, IDI_DRAFT);
  setIcon(m_hWnd, IDC_PRESENTATION_ICON, IDI_PRESENTATION);
  // Refills the list without opening the custom size dialog, even if the custom size is the stored
  // paper.
  ChangeMediaSize(false);
  OnChangeMediaLst();
  return TRUE;
}

// Radio members hold the zero-based place of the checked button in the group that starts at the
// named control. So m_quality 0 is presentation and m_banner 0 is cut sheet.
void C_SetupPage::DoDataExchange(CDataExchange* dx) {
  DDX_CBIndex(dx, IDC_MEDIA_SIZE, m_paperPosition);
  DDX_CBIndex(dx, IDC_MEDIA_TYPE, m_mediaPosition);
  DDX_Radio(dx, IDC_PRESENTATION, m_quality);
  DDX_Radio(dx, IDC_CUTSHEET, m_banner);
}

void C_SetupPage::ChangeMediaSize(bool askCustom) {
  // Read before the list is emptied, because emptying it loses the selection. The same position is
  // selected again at the end, with m_paperPosition standing in when nothing was selected.
  const int position = int(SendDlgItemMessageW(m_hWnd, IDC_MEDIA_SIZE, CB_GETCURSEL, 0, 0));
  if (askCustom && ConvertPaperListBoxToResourceID(position) == kCustomPaper) {
    // The dialog edits m_custom in place and changes it when OK is accepted; after a cancel the
    // list is rebuilt with the old size.
    C_CustomPaper dialog(m_capabilities, m_modelId, m_custom);
    dialog.DoModal();
  }
  EmptyPaperSizeBox();
  FillPaperSizeBox(m_custom.width, m_custom.length, m_custom.units);
  SendDlgItemMessageW(m_hWnd, IDC_MEDIA_SIZE, CB_SETCURSEL, WPARAM(position >= 0 ? position : m_paperPosition), 0);
}

void C_SetupPage::UpdatePrintQuality(bool mediaChanged) {
  const int position = int(SendDlgItemMessageW(m_hWnd, IDC_MEDIA_TYPE, CB_GETCURSEL, 0, 0));
  const int media = ConvertPaperTypeBoxToResourceID(position);
  if (mediaChanged) {
    // The other controls are read first, because UpdateData(FALSE) writes the whole page back and
    // would otherwise undo choices not yet stored in the members.
    UpdateData(TRUE);
    // A new medium resets the quality: media 0, 4 and 5 get 1, and the rest get 0, so choosing
    // medium 2 selects presentation. Draft is not chosen here, so a change to a medium that greys
    // it out does not leave it checked.
    m_quality = (media == 0 || media == 4 || media == 5) ? 1 : 0;
    UpdateData(FALSE);
  }
  const BOOL draft = media == 0;
  EnableWindow(GetDlgItem(IDC_DRAFT), draft);
  EnableWindow(GetDlgItem(IDC_DRAFT_ICON), draft);
}

// Compares media ids with the last one seen, so picking the current entry again keeps the user's
// quality. The draft controls are refreshed either way.
void C_SetupPage::OnChangeMediaLst() {
  const int position = int(SendDlgItemMessageW(m_hWnd, IDC_MEDIA_TYPE, CB_GETCURSEL, 0, 0));
  const int media = ConvertPaperTypeBoxToResourceID(position);
  UpdatePrintQuality(media != m_lastMedia);
  m_lastMedia = media;
}

BOOL C_SetupPage::OnCommand(WPARAM wParam, LPARAM lParam) {
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  switch (id) {
  case IDC_MEDIA_SIZE:
    // The list is rebuilt on a new selection and not on the box's other notifications, which are
    // taken as handled. Focus then returns to the box, as the custom size dialog may have taken
    // it.
    if (code == CBN_SELCHANGE) {
      ChangeMediaSize(true);
      SetFocus(GetDlgItem(IDC_MEDIA_SIZE));
    }
    return TRUE;
  case IDC_MEDIA_TYPE:
    if (code == CBN_SELCHANGE) {
      OnChangeMediaLst();
      SetFocus(GetDlgItem(IDC_MEDIA_TYPE));
    }
    return TRUE;
  // The pictures act as larger targets for their radio buttons: a click on one is passed on to the
  // button it illustrates.
  case IDC_NORMAL_ICON:
    SelectDlgButton(IDC_NORMAL);
    return TRUE;
  case IDC_PRESENTATION_ICON:
    SelectDlgButton(IDC_PRESENTATION);
    return TRUE;
  case IDC_DRAFT_ICON:
    SelectDlgButton(IDC_DRAFT);
    return TRUE;
  case IDC_BANNER_ICON:
    SelectDlgButton(IDC_BANNER);
    return TRUE;
  case IDC_CUTSHEET_ICON:
    SelectDlgButton(IDC_CUTSHEET);
    return TRUE;
  default:
    return C_QMUIPropPage::OnCommand(wParam, lParam);
  }
}

void C_SetupPage::OnDefault() {
  m_quality = 1;
  m_banner = 0;
  m_paperPosition = std::max(0, ConvertResourceIDToPaperListBox(GetDefaultPaperSize()));
  m_mediaPosition = 0;
  // The controls must show the new positions before OnChangeMediaLst, which reads the medium back
  // from the box. If the medium changed, that call also sets the quality again to suit the medium
  // at position 0.
  UpdateData(FALSE);
  OnChangeMediaLst();
}

// The page's choices reach the caller's record here, with a lookup of -1 stored as 0. The custom
// size is not among them: its own dialog has already written it to m_custom.
BOOL C_SetupPage::OnApply() {
  UpdateData(TRUE);
  m_setup.banner = m_banner == 1 ? 1 : 0;
  m_setup.quality = m_quality == 0 ? 0 : m_quality == 2 ? 2 : 1;
  m_setup.paper = std::max(0, ConvertPaperListBoxToResourceID(m_paperPosition));
  m_setup.media = std::max(0, ConvertPaperTypeBoxToResourceID(m_mediaPosition));
  return C_QMUIPropPage::OnApply();
}

// ---- Features ----

C_Features::C_Features(DWORD modeFlags, DWORD modelId, PAPERUI& paper)
    : C_QMUIPropPage(IDD_FEATURES, modeFlags, modelId, kHelpFeatures), m_paper(paper), m_values(paper) {}

// Models outside this list have the mirror control disabled, and it is left out of the data
// exchange, so the control cannot alter the value held for them.
bool C_Features::HasMirror() const {
  return m_modelId == 19 || m_modelId == 20 || m_modelId == 21 || m_modelId == 22 || m_modelId == 25;
}
bool C_Features::HasModelOption() const { return m_modelId == 20; }

BOOL C_Features::OnInitDialog() {
  SendDlgItemMessageW(m_hWnd, IDC_COPIES_SPIN, UDM_SETRANGE32, 1, kMaxCopies);
  C_QMUIPropPage::OnInitDialog();
  setIcon(m_hWnd, IDC_PORTRAIT_ICON, IDI_PORTRAIT);
  setIcon(m_hWnd, IDC_LANDSCAPE_ICON, IDI_LANDSCAPE);
  setIcon(m_hWnd, IDC_DUPLEX_NONE_ICON, IDI_DUPLEX_NONE);
  setIcon(m_hWnd, IDC_DUPLEX_BOOK_ICON, IDI_DUPLEX_BOOK);
  setIcon(m_hWnd, IDC_DUPLEX_TABLET_ICON, IDI_DUPLEX_TABLET);
  if (!HasMirror()) EnableWindow(GetDlgItem(IDC_MIRRORED), FALSE);
  if (!HasModelOption()) EnableWindow(GetDlgItem(IDC_MODEL_OPTION), FALSE);
  return TRUE;
}

void C_Features::DoDataExchange(CDataExchange* dx) {
  DDX_Radio(dx, IDC_PORTRAIT, m_values.orientation);
  DDX_Text(dx, IDC_COPIES, m_values.copies);
  DDX_Check(dx, IDC_COLLATE, m_values.collate);
  DDX_Radio(dx, IDC_DUPLEX_NONE, m_values.duplex);
  if (HasMirror()) DDX_Check(dx, IDC_MIRRORED, m_values.mirrored);
  if (HasModelOption()) DDX_Check(dx, IDC_MODEL_OPTION, m_values.modelOption);
}

BOOL C_Features::OnCommand(WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
  case IDC_PORTRAIT_ICON:
    SelectDlgButton(IDC_PORTRAIT);
    return TRUE;
  case IDC_LANDSCAPE_ICON:
    SelectDlgButton(IDC_LANDSCAPE);
    return TRUE;
  case IDC_DUPLEX_NONE_ICON:
    SelectDlgButton(IDC_DUPLEX_NONE);
    return TRUE;
  case IDC_DUPLEX_BOOK_ICON:
    SelectDlgButton(IDC_DUPLEX_BOOK);
    return TRUE;
  case IDC_DUPLEX_TABLET_ICON:
    SelectDlgButton(IDC_DUPLEX_TABLET);
    return TRUE;
  default:
    return C_QMUIPropPage::OnCommand(wParam, lParam);
  }
}

// Changes the working copy alone; the base command handler then updates the controls, and the
// caller's record waits for OnApply.
void C_Features::OnDefault() {
  m_values.orientation = 0;
  m_values.copies = 1;
  m_values.collate = 0;
  m_values.duplex = 0;
  m_values.mirrored = 0;
  m_values.modelOption = 0;
}

BOOL C_Features::OnApply() {
  UpdateData(TRUE);
  if (m_values.copies < 1 || m_values.copies > kMaxCopies) {
    // More copies than the printer makes are refused with a message.
    MessageBoxW(m_hWnd, u"Enter a number of copies from 1 to 50.", u"Features", MB_OK | MB_ICONWARNING);
    // The edit field accepts typed numbers outside the spin range, so 75 becomes 50 and 0 becomes
    // 1. The corrected number is shown and FALSE refuses the apply, so the user can see it before
    // trying again. The caller's record is unchanged and no result is reported.
    m_values.copies = std::clamp(m_values.copies, 1, kMaxCopies);
    UpdateData(FALSE);
    return FALSE;
  }
  // The page edits a copy, and this assignment is the point where the caller's record takes on the
  // whole set at once.
  m_paper = m_values;
  return C_QMUIPropPage::OnApply();
}

// ---- Color ----

C_ColorPage::C_ColorPage(DWORD modeFlags, DWORD modelId, COLORUI& colour)
    : C_QMUIPropPage(IDD_COLOR, modeFlags, modelId, kHelpColor), m_colour(colour) {
  m_mode = colour.colourMode != 0 ? 1 : 0;
  m_grey = colour.grayscale;
  m_further = colour.furtherCheck;
}

BOOL C_ColorPage::OnInitDialog() {
  C_QMUIPropPage::OnInitDialog();
  // Runs after the base method has disabled the children, so the permission flag is tested again
  // here; without that test, manual mode would enable the button for a user who may not change
  // settings.
  EnableWindow(GetDlgItem(IDC_OPTIONS), m_mode == 1 && (m_modeFlags & vel::ui::kNoPermission) == 0);
  return TRUE;
}

void C_ColorPage::DoDataExchange(CDataExchange* dx) {
  DDX_Check(dx, IDC_GRAYSCALE, m_grey);
  DDX_Check(dx, IDC_FURTHER, m_further);
  DDX_Radio(dx, IDC_AUTOMATIC, m_mode);
}

BOOL C_ColorPage::OnCommand(WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
  case IDC_AUTOMATIC:
    EnableWindow(GetDlgItem(IDC_OPTIONS), FALSE);
    return TRUE;
  case IDC_MANUAL:
    EnableWindow(GetDlgItem(IDC_OPTIONS), TRUE);
    return TRUE;
  case IDC_OPTIONS: {
    // Fetches the grayscale box as it stands now, so a choice not yet applied already decides
    // which dialog opens. Both dialogs get m_colour itself, and their slider value is stored on OK
    // without waiting for this page's apply.
    UpdateData(TRUE);
    if (m_grey != 0) {
      C_GrayOptions(m_modeFlags, m_modelId, m_colour).DoModal();
    } else {
      C_ColorOptions(m_modeFlags, m_modelId, m_colour).DoModal();
    }
    return TRUE;
  }
  default:
    return C_QMUIPropPage::OnCommand(wParam, lParam);
  }
}

void C_ColorPage::OnDefault() {
  m_grey = 0;
  m_mode = 0;
  // Set directly, because checking a radio button through the data exchange sends no click
  // notification and the IDC_AUTOMATIC case would not run.
  EnableWindow(GetDlgItem(IDC_OPTIONS), FALSE);
}

BOOL C_ColorPage::OnApply() {
  UpdateData(TRUE);
  m_colour.grayscale = m_grey;
  m_colour.furtherCheck = m_further;
  m_colour.colourMode = m_mode;
  return C_QMUIPropPage::OnApply();
}

// ---- Services ----

C_ServicePage::C_ServicePage(DWORD modelId, std::u16string port)
    : C_QMUIPropPage(IDD_SERVICES, 0, modelId, kHelpServices), m_port(std::move(port)) {}

BOOL C_ServicePage::OnCommand(WPARAM wParam, LPARAM lParam) {
  int n = 0;
  switch (LOWORD(wParam)) {
  case IDC_SERVICE1: n = 50; break;
  case IDC_SERVICE2: n = 51; break;
  case IDC_SERVICE3: n = 1; break;
  case IDC_SERVICE4: n = 52; break;
  default:
    return C_QMUIPropPage::OnCommand(wParam, lParam);
  }
  // The link program by the package's own path, with an argument vector:
  // the port is text of the printer's and never reaches a shell.
  const std::u16string code = u"P" + std::u16string(std::to_string(n).begin(), std::to_string(n).end());
  const std::string model = std::to_string(m_modelId);
  const std::u16string modelText(model.begin(), model.end());
  // The vector borrows its strings from locals and m_port, which must live until the call returns.
  // The null pointer marks its end.
  const WCHAR* argv[] = {u"velbridge.EXE", code.c_str(), modelText.c_str(), m_port.c_str(), nullptr};
  CSCreateProcessArgv(argv, 8 /* SW_SHOWNA */);
  return TRUE;
}

// ---- About ----

C_AboutPage::C_AboutPage(DWORD modelId) : C_QMUIPropPage(IDD_ABOUT, 0, modelId, 0) {}

BOOL C_AboutPage::OnInitDialog() {
  C_QMUIPropPage::OnInitDialog();
  SetDlgItemTextW(m_hWnd, IDC_VERSION, kVersionText);
  // Models 17, 21 and 25 have texts of their own and the others share 547. The picture below
  // differs for model 21 alone.
  const UINT text = m_modelId == 17 ? 545 : m_modelId == 21 ? 549 : m_modelId == 25 ? 553 : 547;
  SetDlgItemTextW(m_hWnd, IDC_MODEL_TEXT, vel::ui::resourceString(text).c_str());
  if (HBITMAP b = LoadBitmapW(vel::ui::uiResources(), MAKEINTRESOURCEW(m_modelId == 21 ? IDB_MODEL_RV320 : IDB_MODEL))) {
    SendDlgItemMessageW(m_hWnd, IDC_MODEL_PICTURE, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(b));
  }
  return TRUE;
}

// ---- option dialogs ----

C_SliderOptions::C_SliderOptions(UINT templateId, DWORD modeFlags, DWORD modelId, int helpTopic, COLORUI& colour)
    : CDialog(templateId), m_modeFlags(modeFlags), m_modelId(modelId), m_helpTopic(helpTopic), m_colour(colour) {}

BOOL C_SliderOptions::OnInitDialog() {
  // The range matches the 0 to 4 of COLORUI's slider field.
  SendDlgItemMessageW(m_hWnd, IDC_SLIDER, TBM_SETRANGE, TRUE, MAKELPARAM(0, 4));
  SendDlgItemMessageW(m_hWnd, IDC_SLIDER, TBM_SETPOS, TRUE, m_colour.slider);
  if ((m_modeFlags & vel::ui::kNoPermission) != 0) {
    disableAll(m_hWnd);
  }
  return TRUE;
}

BOOL C_SliderOptions::OnCommand(WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
  case IDC_DEFAULT:
    // Moves the control to the middle of the range; the record keeps its old value until OK.
    SendDlgItemMessageW(m_hWnd, IDC_SLIDER, TBM_SETPOS, TRUE, 2);
    return TRUE;
  case IDC_HELP:
    help(m_helpTopic, m_modelId);
    return TRUE;
  default:
    return CDialog::OnCommand(wParam, lParam);
  }
}

// The slider position reaches the record here, so leaving by Cancel keeps the earlier value.
void C_SliderOptions::OnOK() {
  m_colour.slider = int(SendDlgItemMessageW(m_hWnd, IDC_SLIDER, TBM_GETPOS, 0, 0));
  EndDialog(m_hWnd, IDOK);
}

// The gray and colour dialogs share one slider field in the record, so a value set in one is the
// starting position in the other.
C_GrayOptions::C_GrayOptions(DWORD modeFlags, DWORD modelId, COLORUI& colour)
    : C_SliderOptions(IDD_GRAY_OPTIONS, modeFlags, modelId, kHelpGrayOptions, colour) {}
C_ColorOptions::C_ColorOptions(DWORD modeFlags, DWORD modelId, COLORUI& colour)
    : C_SliderOptions(IDD_COLOR_OPTIONS, modeFlags, modelId, kHelpColourOptions, colour) {}

// ---- custom paper ----

C_CustomPaper::C_CustomPaper(VPCapabilities* capabilities, DWORD modelId, CUSTOMUI& custom)
    : CDialog(IDD_CUSTOM_PAPER), m_capabilities(capabilities), m_modelId(modelId), m_custom(custom) {}

BOOL C_CustomPaper::OnInitDialog() {
  WCHAR text[32];
  // One buffer serves both fields, since SetDlgItemTextW has taken the width's text before the
  // length is written over it.
  SetDlgItemTextW(m_hWnd, IDC_CUSTOM_WIDTH, ConvertPixelsToIM(m_custom.width, text, m_custom.units));
  SetDlgItemTextW(m_hWnd, IDC_CUSTOM_LENGTH, ConvertPixelsToIM(m_custom.length, text, m_custom.units));
  CheckRadioButton(m_hWnd, IDC_INCHES, IDC_MILLIMETRES, m_custom.units == 1 ? IDC_INCHES : IDC_MILLIMETRES);
  return TRUE;
}

BOOL C_CustomPaper::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (LOWORD(wParam) == IDC_HELP) {
    help(kHelpCustomPaper, m_modelId);
    return TRUE;
  }
  return CDialog::OnCommand(wParam, lParam);
}

// Converts both texts in the chosen units, checks them against the printer's range, and stores and
// closes when both fit. On a refusal m_custom keeps its former size and units.
void C_CustomPaper::OnOK() {
  const SHORT units = IsDlgButtonChecked(m_hWnd, IDC_INCHES) == BST_CHECKED ? 1 : 0;
  WCHAR w[64] = {}, l[64] = {};
  GetDlgItemTextW(m_hWnd, IDC_CUSTOM_WIDTH, w, 64);
  GetDlgItemTextW(m_hWnd, IDC_CUSTOM_LENGTH, l, 64);
  // The results stay 64 bits wide until the range check is done. Narrowed first, 70000 pixels
  // would wrap to 4464 and could pass as a valid size. Text without a number gives 0, which any
  // positive minimum refuses.
  const uint64_t width = ConvertIMToPixels(w, units);
  const uint64_t length = ConvertIMToPixels(l, units);
  PAPERRANGE range{};
  // Without capabilities, or when the range query fails, no size can be checked, so each entry is
  // refused.
  const bool known = m_capabilities != nullptr && GetPaperRanges(&range, m_capabilities) == 0;
  const bool inside = known && width >= range.minWidth && width <= range.maxWidth && length >= range.minLength &&
                      length <= range.maxLength;
  if (!inside) {
    MonitorRecord* monitor = MonUseMonitor(u"velfront.DLL");
    // The model decides which of two error messages is shown; the check on the size is the same
    // for both groups.
    const bool wide = m_modelId == 16 || m_modelId == 17 || m_modelId == 19 || m_modelId == 21 ||
                      m_modelId == 22 || m_modelId == 25;
    MonDoError(monitor, wide ? 0x11080065u : 0x11080060u, 51, -1, 0, u"r:\\platf\\src\\uint\\winnt\\customdg", 0);
    if (monitor != nullptr) {
      MonFreeMonitor(monitor);
    }
    return;  // the dialog stays open
  }
  // The size is kept in pixels at 300 dpi whatever the units, so 8.5 inches is 2550. The units
  // decide how it is shown and how the next entry is read.
  m_custom.units = units;
  m_custom.width = WORD(width);
  m_custom.length = WORD(length);
  EndDialog(m_hWnd, IDOK);
}
