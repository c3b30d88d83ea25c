// PerPrinter: the per-printer accessor. It identifies one installed printer
// by its names (printer, port, model, capability file, cross-instance
// name), fetched from the spooler (printer data and GetPrinterW) or, as a
// fall-back, from the settings store, and hands out the printer's default
// devmode. The free functions are its building blocks; HandleNameTypes,
// ConvertFriendlyToReal and EnumerateFriendlyNames are used directly too.
//
// Results (PerPrinterErr): 0 ok; -740 failure or value not settable (also
// object not initialised, printer name empty or too long); -741 bad pointer
// or invalid object; -742 printer value missing; -743 id not supported by
// the operation; -744 buffer too small (the cut, terminated text is still
// delivered) or install time missing; -745 printer could not be opened.
//
// Not thread-safe: one object per thread.
#pragma once

#include "base/registry_keys.h"
#include "platform/win_types.h"

#include <cstdint>
#include <string>

using PerPrinterErr = int32_t;

enum : PerPrinterErr {
  PerPrinterOk = 0,
  PerPrinterErrFailed = -740,
  PerPrinterErrInvalid = -741,
  PerPrinterErrMissing = -742,
  PerPrinterErrUnsupported = -743,
  PerPrinterErrTooSmall = -744,
  PerPrinterErrNoPrinter = -745,
};

enum PerPrinterWellKnown : WORD {
  PerPrinterPrinterName = 0,
  PerPrinterPortName = 1,
  PerPrinterModelName = 2,
  PerPrinterDevMode = 3,
  PerPrinterQMCFileName = 4,
  PerPrinterCISName = 5,
};

class PerPrinter {
public:
  static constexpr long kTag = 34;
  static constexpr int kMaxName = 256;
  static constexpr int kMaxPort = 127;

  PerPrinter(PerPrinterErr* err, const WCHAR* port, const WCHAR* printerName);
  // Both names from the spooler printer handle (the creator keeps it open).
  PerPrinter(PerPrinterErr* err, HANDLE& printer);
  PerPrinter(const PerPrinter& other);
  PerPrinter& operator=(const PerPrinter& other);
  ~PerPrinter();

  // count in characters with the terminator.
  PerPrinterErr GetStr(WORD id, WCHAR* out, WORD count);
  PerPrinterErr SetStr(WORD id, const WCHAR* value);
  // id 3: the printer's default devmode (1312 bytes).
  PerPrinterErr GetBytes(WORD id, void* buffer, WORD size, WORD* outSize);
  // id 3: stores the devmode as the printer's default, and the friendly
  // name and port under the printer's composite section.
  PerPrinterErr SetBytes(WORD id, const void* data, WORD size);
  BOOL IsInvariant();

  long Tag() const { return m_tag; }

private:
  PerPrinterErr m_InitPerPrinter(const WCHAR* port, const WCHAR* name, HANDLE handle);
  PerPrinterErr m_CopyPerPrinter(const PerPrinter& other);
  bool m_IsInvariant() const;
  void Clear();
  PerPrinterErr EnsurePort();

  std::u16string m_name;
  bool m_havePort = false;
  std::u16string m_port;
  bool m_haveCIS = false;
  std::u16string m_cisName;
  HANDLE m_handle = nullptr;
  long m_tag = 0;
};

BOOL IsWellFormed(const WCHAR* text);
BOOL IsPrintServer(const WCHAR* name);
// OpenPrinterW with access 0x20008 (0x20002 for a print server); NULL on failure.
HANDLE GetOpenPrinter(const WCHAR* name);
PerPrinterErr EnumerateFriendlyNames(const WCHAR* modelName, CISStringList* list);
PerPrinterErr GetFriendlyNamesList(const WCHAR* modelName, CISStringList* list);
// The printer's model name into out (size in bytes); never writes past it.
PerPrinterErr HandleNameTypes(const WCHAR* name, WCHAR* out, int size);
PerPrinterErr ConvertFriendlyToReal(const WCHAR* printerName, WCHAR* out, unsigned size);
// Fills whichever of port (128 characters) and name (257) is empty.
PerPrinterErr ConvertToEquivalent(WCHAR* port, WCHAR* name, HANDLE handle);
PerPrinterErr GetQMCFileName(const WCHAR* port, const WCHAR* name, HANDLE handle, WCHAR* out,
                             unsigned count);
PerPrinterErr GetPortName(const WCHAR* name, HANDLE handle, WCHAR* out, unsigned count);
PerPrinterErr GetDevMode(const WCHAR* port, const WCHAR* name, HANDLE handle, void* buffer,
                         WORD size, WORD* outSize);
PerPrinterErr SaveDevMode(const WCHAR* port, const WCHAR* name, HANDLE handle, const void* data,
                          DWORD size);
PerPrinterErr CreateCompositeMangledName(WCHAR* out, unsigned count, const WCHAR* name,
                                         HANDLE handle);
PerPrinterErr GetRealName(const WCHAR* name, HANDLE handle, WCHAR* out, unsigned count);
// id 1: the port (count characters); id 3: the default devmode (count bytes).
PerPrinterErr GetPrinterDriverData(WORD id, const WCHAR* name, HANDLE handle, void* buffer,
                                   unsigned count);
PerPrinterErr GetCISPrinterName(const WCHAR* name, HANDLE handle, WCHAR* out, unsigned count);
PerPrinterErr GetMangleName(const WCHAR* name, HANDLE handle, WCHAR* out, unsigned count);
