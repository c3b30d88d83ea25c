// vel properties PRINTER [--document] [--page NAME] [--set KEY=VALUE ...] [--png OUT]:
// the printer's device sheet, or with --document its document sheet, run
// through the driver's sheet callbacks and the common property-sheet UI as
// an application would show them. --set changes the pages' controls as a
// person would (then OK: the document settings become the printer's
// default devmode); --png draws each page (or the one named) to a PNG.
#include "command.h"

#include "../../data/resources/velres.h"
#include "compstui/compstui.h"
#include "platform/dialogs.h"
#include "platform/message_box.h"
#include "platform/spooler.h"
#include "platform/strings.h"
#include "ui/velsheets.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs a property sheet with no person at it. The arguments become a list of changes and a dialog
// script; the script is registered first, and the driver call that opens the sheet then gives it a
// window to work on. In the script, apply finds each control by its id and sends what a click or a
// selection would, after which the wanted pages are drawn. The script reports through local
// variables captured by reference, so these are read only after the sheet has closed, and the
// script is cleared before the function returns.
std::string shown(std::string_view s) { return vel::platform::quotableText(s); }

// Asks the pages in order and takes the first that has the id, so callers need not know which page
// a control is on. The result is 0 when no page has it.
HWND controlOf(HWND sheet, int id) {
  for (HWND page : vel::compstui::sheetPages(sheet)) {
    if (HWND h = GetDlgItem(page, id)) return h;
  }
  return 0;
}

// The key is not empty, since the parser refuses "=x", but the value may be: "paper=" arrives here
// with an empty value.
struct Change {
  std::string key;
  std::string value;
};

// One setting applied to the sheet's controls; an error text when it
// cannot be.
std::string apply(HWND sheet, const Change& c) {
  // Gives false for a control that is missing or disabled, which the callers turn into a message.
  // The message is sent, not posted, so the page has handled the click before the next change is
  // made.
  auto click = [&](int id) {
    HWND h = controlOf(sheet, id);
    if (h == 0 || !IsWindowEnabled(h)) return false;
    SendMessageW(h, BM_CLICK, 0, 0);
    return true;
  };
  auto choose = [&](int id) -> std::string {
    HWND box = controlOf(sheet, id);
    const std::u16string text = vel::platform::widenUtf8(c.value);
    // The search starts at the top of the list, and the whole entry has to match, so part of a
    // paper's name does not select it.
    const LRESULT i = SendMessageW(box, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(text.c_str()));
    if (i < 0) {
      // Collects the entries of the list itself, so the message names what this printer really
      // offers.
      std::string known;
      const int n = int(SendMessageW(box, CB_GETCOUNT, 0, 0));
      for (int k = 0; k < n; ++k) {
        WCHAR item[128] = {};
        SendMessageW(box, CB_GETLBTEXT, WPARAM(k), reinterpret_cast<LPARAM>(item));
        known += (k == 0 ? "" : ", ") + std::string("'") + vel::platform::narrowUtf8(item) + "'";
      }
      return "no " + c.key + " '" + shown(c.value) + "' (the list has " + known + ")";
    }
    SendMessageW(box, CB_SETCURSEL, WPARAM(i), 0);
    // Setting the selection from code does not notify the parent, as a choice by hand would.
    // Without this message the page would show the new entry but not act on it.
    SendMessageW(GetParent(box), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(box));
    return {};
  };
  auto onOff = [&](int id) -> std::string {
    if (c.value != "on" && c.value != "off") return c.key + " takes on or off";
    HWND h = controlOf(sheet, id);
    const bool checked = SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED;
    // A click toggles the box, so it is sent only when the state differs from the wanted one.
    // Asking for "on" when the box is already checked succeeds even if the control is disabled.
    if (checked != (c.value == "on") && !click(id)) return c.key + " cannot be changed for this printer";
    return {};
  };
  // Setting, then accepted word, then radio button. The error text below is built from the same
  // table, so a word added here is accepted and listed at once. The maps are sorted, so quality is
  // listed as best, draft, normal.
  const std::map<std::string, std::map<std::string, int>> radios = {
      {"quality", {{"best", IDC_PRESENTATION}, {"normal", IDC_NORMAL}, {"draft", IDC_DRAFT}}},
      {"feed", {{"cutsheet", IDC_CUTSHEET}, {"banner", IDC_BANNER}}},
      {"orientation", {{"portrait", IDC_PORTRAIT}, {"landscape", IDC_LANDSCAPE}}},
      {"duplex", {{"none", IDC_DUPLEX_NONE}, {"book", IDC_DUPLEX_BOOK}, {"tablet", IDC_DUPLEX_TABLET}}},
      {"colour", {{"automatic", IDC_AUTOMATIC}, {"manual", IDC_MANUAL}}},
  };
  if (auto r = radios.find(c.key); r != radios.end()) {
    auto v = r->second.find(c.value);
    if (v == r->second.end()) {
      std::string accepted;
      for (const auto& [name, id] : r->second) accepted += (accepted.empty() ? "" : ", ") + name;
      return "unknown " + c.key + " '" + shown(c.value) + "' (accepted: " + accepted + ")";
    }
    return click(v->second) ? std::string() : c.key + " " + c.value + " is not available";
  }
  if (c.key == "paper") return choose(IDC_MEDIA_SIZE);
  if (c.key == "media") return choose(IDC_MEDIA_TYPE);
  if (c.key == "collate") return onOff(IDC_COLLATE);
  if (c.key == "grayscale") return onOff(IDC_GRAYSCALE);
  if (c.key == "mirrored") return onOff(IDC_MIRRORED);
  if (c.key == "copies") {
    // Text that does not start with a number gives 0 and is refused by the range. The number is
    // turned back into digits for the control, so "007" sets 7.
    const int n = std::atoi(c.value.c_str());
    if (n < 1 || n > 50) return "copies takes 1 to 50";
    SetWindowTextW(controlOf(sheet, IDC_COPIES), vel::platform::widenUtf8(std::to_string(n)).c_str());
    return {};
  }
  return "unknown setting '" + shown(c.key) +
         "' (accepted: paper, media, quality, feed, orientation, copies, collate, duplex, mirrored, grayscale, colour)";
}

int run(const std::vector<std::string_view>& args) {
  std::string printer;
  bool document = false;
  std::string page;
  std::string png;
  std::vector<Change> changes;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--document") {
      document = true;
    } else if ((args[i] == "--page" || args[i] == "--png" || args[i] == "--set") && i + 1 < args.size()) {
      const std::string_view flag = args[i];
      const std::string value(args[++i]);
      if (flag == "--page") page = value;
      if (flag == "--png") png = value;
      if (flag == "--set") {
        const size_t eq = value.find('=');
        // The split is at the first equals sign, so "media=a=b" has the key media and the value
        // "a=b". A value without the sign, or with nothing before it, is refused.
        if (eq == std::string::npos || eq == 0) {
          std::fprintf(stderr, "vel properties: --set takes KEY=VALUE, not '%s'\n", shown(value).c_str());
          return 2;
        }
        changes.push_back({value.substr(0, eq), value.substr(eq + 1)});
      }
    } else if (!args[i].empty() && args[i][0] != '-' && printer.empty()) {
      printer = args[i];
    } else {
      std::fprintf(stderr, "vel properties: unexpected argument '%s'\n", shown(args[i]).c_str());
      return 2;
    }
  }
  if (printer.empty()) {
    std::fprintf(stderr, "usage: vel properties PRINTER [--document] [--page NAME] [--set KEY=VALUE ...] [--png OUT]\n");
    return 2;
  }
  // Only the document branch below reports on changes, so the combination is refused before the
  // printer is opened.
  if (!changes.empty() && !document) {
    std::fprintf(stderr, "vel properties: --set changes the document settings; add --document\n");
    return 2;
  }
  std::u16string name = vel::platform::widenUtf8(printer);
  HANDLE h = nullptr;
  PRINTER_DEFAULTSW access{};
  access.DesiredAccess = PRINTER_ALL_ACCESS;
  // Full access is tried first, since new defaults have to be stored. The second try lets a user
  // without that right still look at the sheet.
  if (!OpenPrinterW(name.c_str(), &h, &access) && !OpenPrinterW(name.c_str(), &h, nullptr)) {
    std::fprintf(stderr, "vel properties: no printer named '%s'\n", shown(printer).c_str());
    return 1;
  }
  // The script writes to these two while the sheet is open; they are read after it has closed.
  std::string problem;
  std::vector<std::string> written;
  vel::platform::DialogScript script = vel::platform::DialogScript::forCaption(name);
  script.run([&](HWND sheet) {
    for (const Change& c : changes) {
      // The first error stops the remaining changes and is the one reported.
      if (problem.empty()) problem = apply(sheet, c);
    }
    const std::vector<HWND> pages = vel::compstui::sheetPages(sheet);
    for (size_t i = 0; i < pages.size() && !png.empty(); ++i) {
      WCHAR title[64] = {};
      GetWindowTextW(pages[i], title, 64);
      std::string t = vel::platform::narrowUtf8(title);
      // The page's window text is its title, and --page has to match it exactly, including case.
      if (!page.empty() && t != page) continue;
      // The picture is taken of the whole sheet, so the page has to be in front first.
      vel::compstui::showPage(sheet, i);
      fs::path out = fs::path(png);
      std::error_code ec;
      // For a page titled Paper, a directory "d" gives "d/Paper.png". With several pages and no
      // --page, "x.png" becomes "x-Paper.png", so the pages do not overwrite each other. Otherwise
      // the given path is used as it stands. A path that does not exist yet is simply not a
      // directory.
      if (fs::is_directory(out, ec)) out /= t + ".png";
      else if (page.empty() && pages.size() > 1) out = out.parent_path() / (out.stem().string() + "-" + t + ".png");
      if (vel::platform::snapshotWindow(sheet, out)) written.push_back(out.string());
    }
    vel::compstui::showPage(sheet, 0);
  });
  // Without changes the sheet is cancelled, so looking at it or drawing it does not store
  // settings.
  if (changes.empty()) script.cancel(); else script.ok();
  vel::platform::addDialogScript(script);
  int status = 0;
  if (document) {
    std::vector<BYTE> out(1312);
    // DM_PROMPT makes this call show the sheet, so the script runs before it returns. DM_COPY
    // needs the output buffer, though its contents are not used afterwards.
    const LONG rc = DrvDocumentProperties(0, h, name.data(), reinterpret_cast<DEVMODEW*>(out.data()), nullptr,
                                          DM_PROMPT | DM_COPY | DM_USER_DEFAULT);
    if (!problem.empty()) {
      std::fprintf(stderr, "vel properties: %s\n", problem.c_str());
      status = 1;
    } else if (rc == IDOK) {
      std::printf("the document settings of '%s' are its default now\n", printer.c_str());
    } else if (!changes.empty()) {
      std::fprintf(stderr, "vel properties: the sheet was not accepted (%ld)\n", long(rc));
      status = 1;
    }
  } else {
    // The callback gets the printer only through this header, passed as the LPARAM, so the header
    // and name must live until the call returns.
    DEVICEPROPERTYHEADER header{};
    header.cbSize = sizeof header;
    header.hPrinter = h;
    header.pszPrinterName = name.data();
    DWORD result = 0;
    CommonPropertySheetUIW(0, DrvDevicePropertySheets, reinterpret_cast<LPARAM>(&header), &result);
  }
  // The script's function refers to locals of this function and must not stay registered after
  // they are gone.
  vel::platform::clearDialogScripts();
  ClosePrinter(h);
  for (const std::string& w : written) std::printf("wrote %s\n", w.c_str());
  // Reached when --page matches no title or when the pictures could not be written. It is skipped
  // if an error has been reported already.
  if (!png.empty() && written.empty() && status == 0) {
    std::fprintf(stderr, "vel properties: no page%s%s was drawn\n", page.empty() ? "" : " named ", shown(page).c_str());
    status = 1;
  }
  return status;
}

const VelCommandRegistration kRegistration{
    {"properties", "PRINTER [--document] [--page NAME] [--set KEY=VALUE ...] [--png OUT]",
     "the printer's property sheets: show, change, draw to PNG", run}};

} // namespace
