// Printer pools and the per-printer "Bidi" word.
#include "ports.h"

#include "base/settings_store.h"
#include "printer_settings/per_printer.h"

#include <algorithm>

namespace vel::spool {

namespace {

// Works on a printer's port list, a single string with commas between the names, and on its stored
// "Bidi" word. The port searches go through SplitPortList and compare whole items. TurnBiDiOff and
// RestoreBidiValue form a pair: the value saved by the first is handed to the second once the job
// is done.
constexpr WORD kPortListChars = 256;
constexpr BYTE kPerPrinterObject = 2;

// A name that does not fit is cut to outChars - 1 characters and still counts as success: with
// outChars 4, "LPT1:" becomes "LPT". Only a buffer of size 0 gives false.
bool copyOut(const std::u16string& s, WCHAR* out, size_t outChars) {
  if (outChars == 0) {
    return false;
  }
  const size_t n = std::min(s.size(), outChars - 1);
  std::copy_n(s.begin(), n, out);
  out[n] = 0;
  return true;
}

bool portList(PerPrinter* printer, WCHAR (&list)[kPortListChars + 1]) {
  list[0] = 0;
  return printer && printer->GetStr(1, list, kPortListChars) == 0;
}

} // namespace

std::vector<std::u16string> SplitPortList(const WCHAR* list) {
  std::vector<std::u16string> out;
  std::u16string item;
  for (const WCHAR* p = list; p && *p; ++p) {
    if (*p == u',') {
      if (!item.empty()) {
        out.push_back(item);
      }
      item.clear();
    } else {
      item.push_back(*p);
    }
  }
  // No comma follows the last item, so it is added here.
  if (!item.empty()) {
    out.push_back(item);
  }
  return out;
}

int IsPrinterPooled(PerPrinter* printer) {
  WCHAR list[kPortListChars + 1];
  if (!portList(printer, list)) {
    return 0;
  }
  return std::find(list, list + kPortListChars, u',') != list + kPortListChars ? 1 : 0;
}

int FindFirstPort(PerPrinter* printer, WCHAR* out, size_t outChars) {
  WCHAR list[kPortListChars + 1];
  if (outChars) {
    out[0] = 0;
  }
  if (!portList(printer, list) || !IsPrinterPooled(printer)) {
    return 0;
  }
  const auto ports = SplitPortList(list);
  return !ports.empty() && copyOut(ports[0], out, outChars) ? 1 : 0;
}

int FindNextPortIn(const WCHAR* list, const WCHAR* current, WCHAR* out, size_t outChars) {
  if (outChars) {
    out[0] = 0;
  }
  const auto ports = SplitPortList(list);
  // A null current becomes an empty string, which matches nothing because empty items were
  // dropped. Of equal names the first one counts: in "A,B,A" the port after "A" is B.
  const auto it = std::find(ports.begin(), ports.end(), std::u16string(current ? current : u""));
  if (it == ports.end()) {
    return 0;
  }
  if (it + 1 != ports.end()) {
    copyOut(*(it + 1), out, outChars);
  }
  return 1;
}

int FindNextPort(PerPrinter* printer, const WCHAR* current, WCHAR* out, size_t outChars) {
  WCHAR list[kPortListChars + 1];
  if (!portList(printer, list)) {
    if (outChars) {
      out[0] = 0;
    }
    return 0;
  }
  return FindNextPortIn(list, current, out, outChars);
}

std::u16string ChoosePoolPort(const WCHAR* list, bool reset, const std::function<bool(const WCHAR*)>& busy) {
  const auto ports = SplitPortList(list);
  if (ports.empty()) {
    return {};
  }
  // On a reset busy() is not asked at all, so the port returned may be in use.
  if (reset) {
    return ports[0];
  }
  // Each item is visited once, so the search ends whatever the list holds.
  for (const auto& p : ports) {
    if (!busy(p.c_str())) {
      return p;
    }
  }
  return {};
}

int TurnBiDiOff(const WCHAR* printerName, WORD* saved) {
  *saved = 0;
  CISErr err = 0;
  CrossInstanceStore store(&err, printerName, kPerPrinterObject, CISTypeProfile, u"");
  // Since saved is already 0 here, a later RestoreBidiValue with it writes nothing.
  if (err != 0) {
    return 1;
  }
  WORD on = 1;
  *saved = store.RetrieveOrStoreWord(u"Bidi", on);
  WORD off = 0;
  return store.StoreWord(u"Bidi", off) == 0 ? 1 : 0;
}

int RestoreBidiValue(const WCHAR* printerName, WORD saved) {
  CISErr err = 0;
  CrossInstanceStore store(&err, printerName, kPerPrinterObject, CISTypeProfile, u"");
  if (err != 0) {
    return 0;
  }
  // A word that is no longer 0 was set by someone else in the meantime and is kept.
  if (store.RetrieveWord(u"Bidi") != 0 || saved == 0) {
    return 1;
  }
  return store.StoreWord(u"Bidi", saved) == 0 ? 1 : 0;
}

} // namespace vel::spool
