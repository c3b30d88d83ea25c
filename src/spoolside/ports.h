// Printer pools: the printer's port list, the choice of the first port
// that is not busy, and the "Bidi" word a pooled job switches off for its
// printer while it runs.
#pragma once

#include "platform/win_types.h"

#include <functional>
#include <string>
#include <vector>

class PerPrinter;

namespace vel::spool {

// The ports of a list, split exactly at its commas (empty items dropped).
std::vector<std::u16string> SplitPortList(const WCHAR* list);

// The PerPrinter forms read the printer's port list (GetStr id 1).
int IsPrinterPooled(PerPrinter* printer);
int FindFirstPort(PerPrinter* printer, WCHAR* out, size_t outChars);
int FindNextPort(PerPrinter* printer, const WCHAR* current, WCHAR* out, size_t outChars);
// The same on a list: the next port is the one after the item that equals
// `current` (never a mere substring of another item). 1 and an empty output
// when `current` is the last item; 0 when it is not in the list.
int FindNextPortIn(const WCHAR* list, const WCHAR* current, WCHAR* out, size_t outChars);

// The first port of a pool for which busy() is false, or, on a reset, the
// first port. Empty when every port is busy.
std::u16string ChoosePoolPort(const WCHAR* list, bool reset, const std::function<bool(const WCHAR*)>& busy);

// The printer's own "Bidi" word (its per-printer section of the settings
// store): saved and set to 0; 1 success, 0 when it cannot be stored. A store
// that cannot be opened gives 1 and saved 0.
int TurnBiDiOff(const WCHAR* printerName, WORD* saved);
// Writes saved back when the word is 0 now and saved is not.
int RestoreBidiValue(const WCHAR* printerName, WORD saved);

} // namespace vel::spool
