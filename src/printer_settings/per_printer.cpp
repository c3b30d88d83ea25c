// The per-printer accessor and the name helpers.
#include "printer_settings/per_printer.h"

#include "base/cs_strings.h"
#include "base/settings_store.h"
#include "platform/windows.h"
#include "printer_settings/ntdevmode.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Stops at limit without reading text[limit], so text with no terminator in range gives limit
// itself. Callers that pass a maximum plus one use this to notice text that is too long.
size_t boundedLength(const WCHAR* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n]) {
    ++n;
  }
  return n;
}

bool readable(const WCHAR* text, size_t limit = 4096) {
  return text && !IsBadStringPtrW(text, limit);
}

// A byte count of 0 fails too. This is how the callers turn away a count of 0 before they write
// out[0].
bool writable(const void* out, size_t bytes) {
  return out && bytes && !IsBadWritePtr(const_cast<void*>(out), bytes);
}

// Copies at most count - 1 characters and the terminator; -744 when cut.
PerPrinterErr copyOut(WCHAR* out, unsigned count, std::u16string_view text) {
  if (count == 0) {
    return PerPrinterErrTooSmall;
  }
  // One place is held back for the terminator. For "Color Printer" and count 6, n is min(13, 5) =
  // 5, out becomes "Color", and 5 < 13 reports the cut.
  const size_t n = std::min<size_t>(text.size(), count - 1u);
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = 0;
  return n < text.size() ? PerPrinterErrTooSmall : PerPrinterOk;
}

// The printer handle to use: the caller's, or one opened for the call.
class PrinterHandle {
public:
  // A given handle is used as it is and the name is not looked at. Only without one is a non-empty
  // name opened, and only then is m_own set. get() stays null when neither gives a handle.
  PrinterHandle(const WCHAR* name, HANDLE given) : m_handle(given) {
    if (!m_handle && readable(name) && name[0]) {
      m_handle = GetOpenPrinter(name);
      m_own = m_handle != nullptr;
    }
  }
  // Closing depends on m_own because a handle from the caller must still be open after the call.
  ~PrinterHandle() {
    if (m_own) {
      ClosePrinter(m_handle);
    }
  }
  // A copy would share m_own and close the same handle twice.
  PrinterHandle(const PrinterHandle&) = delete;
  PrinterHandle& operator=(const PrinterHandle&) = delete;
  HANDLE get() const { return m_handle; }

private:
  HANDLE m_handle;
  bool m_own = false;
};

// A string value of the printer's data: 0; -742 missing or unreadable.
PerPrinterErr readPrinterString(HANDLE h, const WCHAR* value, WCHAR* out, unsigned count) {
  if (count == 0) {
    return PerPrinterErrTooSmall;
  }
  out[0] = 0;
  DWORD type = 0;
  DWORD needed = 0;
  const DWORD bytes = count * static_cast<DWORD>(sizeof(WCHAR));
  // A value that does not fit makes this call fail, so it ends as -742 with empty text and not as
  // a cut string.
  const DWORD rc = GetPrinterDataW(h, value, &type, reinterpret_cast<LPBYTE>(out), bytes, &needed);
  if (rc != ERROR_SUCCESS) {
    out[0] = 0;
    return PerPrinterErrMissing;
  }
  // needed is in bytes, and registry-style data need not end in a zero, so the terminator is
  // written here. "T" stored with its terminator takes 4 bytes, so chars is 2, or count - 1 if
  // that is less.
  const size_t chars = std::min<size_t>(needed / sizeof(WCHAR), count - 1u);
  out[chars] = 0;
  return out[0] ? PerPrinterOk : PerPrinterErrMissing;
}

// GetPrinterW at a level into a buffer of the needed size (at least the
// level's record); nullptr on failure.
std::unique_ptr<BYTE[]> printerInfo(HANDLE h, DWORD level, size_t recordSize) {
  DWORD needed = 0;
  // This call only asks for the size, so its failure is expected and not tested. If no size comes
  // back, needed stays 0 and the check below catches it.
  GetPrinterW(h, level, nullptr, 0, &needed);
  if (needed < recordSize) {
    return nullptr;
  }
  std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[needed]);
  if (!buf || !GetPrinterW(h, level, buf.get(), needed, &needed)) {
    return nullptr;
  }
  return buf;
}

// Opens the printer (unless a handle is given), reads level 2 and hands it
// to fn: -745 no printer, -740 no answer, else fn's result.
template <typename Fn> PerPrinterErr withPrinterInfo2(const WCHAR* name, HANDLE handle, Fn fn) {
  PrinterHandle h(name, handle);
  if (!h.get()) {
    return PerPrinterErrNoPrinter;
  }
  // The record's strings and devmode lie inside info, which is freed when this function returns,
  // as an opened handle is closed. fn must therefore finish with its pointers and keep none of
  // them. It also gets the raw block, because SaveDevMode writes that same block back.
  auto info = printerInfo(h.get(), 2, sizeof(PRINTER_INFO_2W));
  if (!info) {
    return PerPrinterErrFailed;
  }
  return fn(h.get(), reinterpret_cast<PRINTER_INFO_2W*>(info.get()), info.get());
}

// The user's own default devmode of the printer (spooler level 9) into
// buffer (kNtDevModeSize bytes) when there is one and it is this driver's.
bool userDevMode(HANDLE h, void* buffer) {
  const auto info = printerInfo(h, 9, sizeof(PRINTER_INFO_9W));
  if (!info) {
    return false;
  }
  const auto* own = reinterpret_cast<const PRINTER_INFO_9W*>(info.get());
  const auto* dm = reinterpret_cast<const NTDEVMODE*>(own->pDevMode);
  // A null pDevMode means the user has no default of their own. The validity test has to come
  // before the memcpy, since another driver's devmode may be shorter than kNtDevModeSize.
  if (dm == nullptr || !ValidDevMode(dm)) {
    return false;
  }
  std::memcpy(buffer, dm, kNtDevModeSize);
  return true;
}

// An unopened section and an unreadable key both come back as -742.
PerPrinterErr fromStore(const WCHAR* section, const WCHAR* key, WCHAR* out, unsigned count) {
  CISErr err = 0;
  CrossInstanceStore store(&err, section, 1, CISTypePanel, u"");
  if (err != 0) {
    return PerPrinterErrMissing;
  }
  // The count is limited before it is narrowed to a WORD: 70000 becomes 65535, where a bare cast
  // would give 4464.
  return store.RetrieveStr(key, out, static_cast<WORD>(std::min<unsigned>(count, 0xFFFF))) == 0
             ? PerPrinterOk
             : PerPrinterErrMissing;
}

} // namespace

// ---- free functions ----

BOOL IsWellFormed(const WCHAR* text) {
  if (!readable(text)) {
    return FALSE;
  }
  const size_t n = boundedLength(text, 4096);
  // n > 0 must be tested first, because text[n - 1] needs at least one character. m_IsInvariant
  // relies on this check for the name, the port and the CIS name.
  return n > 0 && text[0] != u' ' && text[n - 1] != u' ';
}

BOOL IsPrintServer(const WCHAR* name) {
  // name[1] is read only when name[0] is a backslash, so an empty name is not read beyond its
  // terminator.
  return readable(name) && name[0] == u'\\' && name[1] == u'\\';
}

// The caller owns the returned handle and must close it with ClosePrinter. The access requested
// depends on whether the name starts with two backslashes.
HANDLE GetOpenPrinter(const WCHAR* name) {
  PRINTER_DEFAULTSW defaults{};
  defaults.DesiredAccess = IsPrintServer(name) ? 0x20002 : 0x20008;
  HANDLE h = nullptr;
  if (!OpenPrinterW(name, &h, &defaults)) {
    return nullptr;
  }
  return h;
}

PerPrinterErr GetMangleName(const WCHAR* name, HANDLE handle, WCHAR* out, unsigned count) {
  if (!writable(out, count * sizeof(WCHAR))) {
    return PerPrinterErrInvalid;
  }
  PrinterHandle h(name, handle);
  if (!h.get()) {
    out[0] = 0;
    return PerPrinterErrNoPrinter;
  }
  // The result is narrowed to two outcomes, so -744 here stands for a missing value as well as for
  // one that does not fit.
  return readPrinterString(h.get(), u"Install Time", out, count) == 0 ? PerPrinterOk
                                                                      : PerPrinterErrTooSmall;
}

// Tries the printer's own data, then the store section called after the printer, and last copies
// the name itself. In that last case the first step's error is still returned, so a caller can get
// -745 or -742 and yet find the printer name in out.
PerPrinterErr GetRealName(const WCHAR* name, HANDLE handle, WCHAR* out, unsigned count) {
  if (!writable(out, count * sizeof(WCHAR)) || (!handle && !readable(name))) {
    return PerPrinterErrFailed;
  }
  out[0] = 0;
  PerPrinterErr rc;
  {
    // The inner block closes a handle opened here before the store is consulted.
    PrinterHandle h(name, handle);
    rc = h.get() ? readPrinterString(h.get(), u"Printer Model Name", out, count)
                 : PerPrinterErrNoPrinter;
  }
  if (rc == PerPrinterOk || !readable(name)) {
    return rc;
  }
  if (fromStore(name, u"Printer Model Name", out, count) == PerPrinterOk) {
    return PerPrinterOk;
  }
  copyOut(out, count, std::u16string_view(name, boundedLength(name, 4096)));
  return rc;
}

PerPrinterErr GetQMCFileName(const WCHAR*, const WCHAR* name, HANDLE handle, WCHAR* out,
                             unsigned count) {
  if (!writable(out, count * sizeof(WCHAR))) {
    return PerPrinterErrInvalid;
  }
  {
    PrinterHandle h(name, handle);
    if (h.get() && readPrinterString(h.get(), u"QMCFileName", out, count) == PerPrinterOk) {
      return PerPrinterOk;
    }
  }
  WCHAR model[32] = {};
  // rc counts only when there is no name to go on. Otherwise even a failed lookup leaves the
  // printer name in model, and that text becomes the store section: a printer "Bare" without a
  // model value is looked up under "Bare". model holds at most 31 characters.
  const PerPrinterErr rc = GetRealName(name, handle, model, 32);
  if (!readable(name) || name[0] == 0) {
    return rc;
  }
  return fromStore(model, u"QMCFileName", out, count);
}

// count changes its unit with id: characters for the port name, bytes for the devmode.
PerPrinterErr GetPrinterDriverData(WORD id, const WCHAR* name, HANDLE handle, void* buffer,
                                   unsigned count) {
  if (id != PerPrinterPortName && id != PerPrinterDevMode) {
    return PerPrinterErrUnsupported;
  }
  return withPrinterInfo2(
      name, handle, [&](HANDLE h, const PRINTER_INFO_2W* p2, BYTE*) -> PerPrinterErr {
        if (id == PerPrinterPortName) {
          if (!writable(buffer, count * sizeof(WCHAR))) {
            return PerPrinterErrTooSmall;
          }
          const WCHAR* port = p2->pPortName ? p2->pPortName : u"";
          return copyOut(static_cast<WCHAR*>(buffer), count,
                         std::u16string_view(port, boundedLength(port, 4096)));
        }
        if (count < kNtDevModeSize || !writable(buffer, kNtDevModeSize)) {
          return PerPrinterErrTooSmall;
        }
        // The user's own default comes first, then the printer's.
        if (userDevMode(h, buffer)) {
          return PerPrinterOk;
        }
        const auto* dm = reinterpret_cast<const NTDEVMODE*>(p2->pDevMode);
        if (dm && ValidDevMode(dm)) {
          std::memcpy(buffer, dm, kNtDevModeSize);
        } else {
          // With no valid devmode from the user or the printer, a default one is built, so the
          // call still succeeds with a filled buffer.
          SetDefaultDevMode(static_cast<NTDEVMODE*>(buffer), p2->pPrinterName, 0);
        }
        return PerPrinterOk;
      });
}

PerPrinterErr GetPortName(const WCHAR* name, HANDLE handle, WCHAR* out, unsigned count) {
  const PerPrinterErr rc = GetPrinterDriverData(PerPrinterPortName, name, handle, out, count);
  // -744 passes through because out then holds cut text. Other errors are merged into -740.
  if (rc != PerPrinterOk && rc != PerPrinterErrTooSmall) {
    return PerPrinterErrFailed;
  }
  const size_t n = boundedLength(out, count);
  // Drops one trailing colon: for "LPT1:" n is 5, so out[4] becomes the terminator and "LPT1"
  // remains.
  if (n > 0 && out[n - 1] == u':') {
    out[n - 1] = 0;
  }
  return rc;
}

PerPrinterErr GetDevMode(const WCHAR*, const WCHAR* name, HANDLE handle, void* buffer, WORD size,
                         WORD* outSize) {
  // Cleared before the checks, so a refused call reports 0 bytes.
  if (outSize) {
    *outSize = 0;
  }
  if (size < kNtDevModeSize || !writable(buffer, kNtDevModeSize)) {
    return PerPrinterErrTooSmall;
  }
  // A missing printer or a silent spooler ends in the default devmode, not in an error. Only a
  // buffer that is too small or not writable makes this function fail.
  if (GetPrinterDriverData(PerPrinterDevMode, name, handle, buffer, size) != PerPrinterOk) {
    SetDefaultDevMode(static_cast<NTDEVMODE*>(buffer), name, 0);
  }
  if (outSize) {
    *outSize = kNtDevModeSize;
  }
  return PerPrinterOk;
}

PerPrinterErr GetCISPrinterName(const WCHAR* name, HANDLE handle, WCHAR* out, unsigned count) {
  if (!readable(name) || !writable(out, count * sizeof(WCHAR))) {
    return PerPrinterErrFailed;
  }
  out[0] = 0;
  size_t prefix = 0;
  if (name[0] == u'\\' && name[1] == u'\\') {
    prefix = 2;
    while (name[prefix] && name[prefix] != u'\\') {
      ++prefix;
    }
    if (name[prefix] == u'\\') {
      ++prefix;
    }
  }
  // Room for the prefix and a terminator must be certain before the memcpy. A prefix of 6 with
  // count 5 stops here. With count 7 it passes, but left is then 1 and the next check stops it.
  if (prefix + 1 > count) {
    return PerPrinterErrTooSmall;
  }
  std::memcpy(out, name, prefix * sizeof(WCHAR));
  out[prefix] = 0;
  unsigned left = count - static_cast<unsigned>(prefix);
  if (left <= 1) {
    return PerPrinterErrTooSmall;
  }
  // The full name is passed on, server part included. On an error out keeps the prefix, followed
  // by what GetRealName wrote.
  PerPrinterErr rc = GetRealName(name, handle, out + prefix, left);
  if (rc != PerPrinterOk) {
    return rc;
  }
  // used is measured from the start of out. With the prefix of 6 and the model "Model 1" it is 13,
  // and the install time is written from there, over the old terminator.
  const size_t used = boundedLength(out, count);
  left = count - static_cast<unsigned>(used);
  if (left <= 1) {
    return PerPrinterErrTooSmall;
  }
  return GetMangleName(name, handle, out + used, left);
}

PerPrinterErr CreateCompositeMangledName(WCHAR* out, unsigned count, const WCHAR* name,
                                         HANDLE handle) {
  const PerPrinterErr rc = GetCISPrinterName(name, handle, out, count);
  // The backslashes are replaced even when rc is an error, so partial text is changed too.
  // \\srv\Model 1T becomes ,,srv,Model 1T, the form that SaveDevMode uses as a section name.
  if (writable(out, count * sizeof(WCHAR))) {
    for (size_t i = 0; i < count && out[i]; ++i) {
      if (out[i] == u'\\') {
        out[i] = u',';
      }
    }
  }
  return rc;
}

PerPrinterErr SaveDevMode(const WCHAR* port, const WCHAR* name, HANDLE handle, const void* data,
                          DWORD size) {
  WCHAR section[256] = {};
  // The names are stored before the devmode is checked, so a refused devmode still leaves them
  // recorded. If the composite name fails, the devmode is still passed to the spooler and rc is
  // returned at the end.
  const PerPrinterErr rc = CreateCompositeMangledName(section, 256, name, handle);
  if (rc == PerPrinterOk) {
    CISErr err = 0;
    CrossInstanceStore store(&err, section, CISTypeProfile, u"");
    store.StoreStr(u"FriendlyName", name);
    store.StoreStr(u"PortName", port ? port : u"");
  }
  const auto* dm = static_cast<const NTDEVMODE*>(data);
  // The size is tested before data is read. An earlier naming error takes precedence over -740.
  if (size < kNtDevModeSize || !dm || IsBadReadPtr(dm, kNtDevModeSize) || !ValidDevMode(dm)) {
    return rc == PerPrinterOk ? PerPrinterErrFailed : rc;
  }
  // The devmode becomes the printer's default when the handle may change
  // the printer; with one that may only print it becomes the user's own
  // default, and the printer's stays as it is. The access is never raised.
  // As for the store above, a failure to keep it is not reported.
  withPrinterInfo2(name, handle, [&](HANDLE h, PRINTER_INFO_2W* p2, BYTE* info) -> PerPrinterErr {
    // The caller's data is const while the record needs a writable devmode. The copy lives in this
    // lambda, so it is still there for both SetPrinterW calls.
    NTDEVMODE copy;
    std::memcpy(&copy, dm, sizeof copy);
    // p2 points into info, so this changes the block that SetPrinterW receives. The other level 2
    // fields go back as they were read.
    p2->pDevMode = &copy.dmPublic;
    if (!SetPrinterW(h, 2, info, 0) && GetLastError() == ERROR_ACCESS_DENIED) {
      PRINTER_INFO_9W own{&copy.dmPublic};
      SetPrinterW(h, 9, reinterpret_cast<LPBYTE>(&own), 0);
    }
    return PerPrinterOk;
  });
  return rc;
}

// Fills only the text that is empty. port must have room for kMaxPort + 1 characters and name for
// kMaxName + 1, because copyOut is given those sizes. With both present the spooler is not asked,
// so a name it does not know gets through.
PerPrinterErr ConvertToEquivalent(WCHAR* port, WCHAR* name, HANDLE handle) {
  if (!port || !name) {
    return PerPrinterErrFailed;
  }
  if (port[0] && name[0]) {
    return PerPrinterOk;
  }
  return withPrinterInfo2(
      name, handle, [&](HANDLE, const PRINTER_INFO_2W* p2, BYTE*) -> PerPrinterErr {
        if (!port[0] && p2->pPortName) {
          copyOut(port, PerPrinter::kMaxPort + 1,
                  std::u16string_view(p2->pPortName, boundedLength(p2->pPortName, 4096)));
        }
        if (!name[0] && p2->pPrinterName) {
          copyOut(name, PerPrinter::kMaxName + 1,
                  std::u16string_view(p2->pPrinterName, boundedLength(p2->pPrinterName, 4096)));
        }
        return PerPrinterOk;
      });
}

// size is in bytes, so 8 gives GetStr a count of 4. err needs no test here: after a failed
// construction GetStr itself refuses the object.
PerPrinterErr ConvertFriendlyToReal(const WCHAR* printerName, WCHAR* out, unsigned size) {
  PerPrinterErr err = 0;
  PerPrinter p(&err, u"", printerName);
  return p.GetStr(PerPrinterModelName, out,
                  static_cast<WORD>(std::min<unsigned>(size / 2, 0xFFFF)));
}

PerPrinterErr HandleNameTypes(const WCHAR* name, WCHAR* out, int size) {
  if (size < static_cast<int>(sizeof(WCHAR)) || !writable(out, static_cast<size_t>(size))) {
    return PerPrinterErrInvalid;
  }
  // At most 64 bytes are cleared, and never more than the caller's buffer.
  const size_t clear = std::min<size_t>(64, static_cast<size_t>(size));
  std::memset(out, 0, clear);
  if (readable(name)) {
    const unsigned chars =
        static_cast<unsigned>(std::min<size_t>(32, static_cast<size_t>(size) / 2));
    // 32 characters correspond to the 64 bytes cleared above. With size 8 the limit is 4, and
    // "Color Printer" is stored as "Col".
    copyOut(out, chars, std::u16string_view(name, boundedLength(name, 4096)));
  }
  return ConvertFriendlyToReal(name, out, static_cast<unsigned>(size));
}

PerPrinterErr GetFriendlyNamesList(const WCHAR* modelName, CISStringList* list) {
  // Sized and filled again while the list grows between the two calls.
  std::vector<BYTE> buf;
  DWORD returned = 0;
  if (!vel::platform::EnumPrintersInto(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, 4, buf,
                                       returned)) {
    return PerPrinterErrFailed;
  }
  const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buf.data());
  for (DWORD i = 0; i < returned; ++i) {
    WCHAR model[32] = {};
    // Without a handle the printer is opened by name for this lookup. A printer with no model
    // value is compared by its own name, which GetRealName leaves in model. A modelName of more
    // than 31 characters cannot match.
    GetRealName(info[i].pPrinterName, nullptr, model, 32);
    if (std::u16string_view(model) == std::u16string_view(modelName)) {
      list->Add(info[i].pPrinterName);
    }
  }
  return PerPrinterOk;
}

PerPrinterErr EnumerateFriendlyNames(const WCHAR* modelName, CISStringList* list) {
  if (!readable(modelName) || !list) {
    return PerPrinterErrFailed;
  }
  return GetFriendlyNamesList(modelName, list);
}

// ---- PerPrinter ----

PerPrinter::PerPrinter(PerPrinterErr* err, const WCHAR* port, const WCHAR* printerName) {
  // This result stands when either text is null or unreadable, and the object is then not
  // initialised.
  PerPrinterErr rc = PerPrinterErrInvalid;
  if (readable(port) && readable(printerName)) {
    rc = m_InitPerPrinter(port, printerName, nullptr);
  }
  if (err && !IsBadWritePtr(err, sizeof *err)) {
    *err = rc;
  }
}

PerPrinter::PerPrinter(PerPrinterErr* err, HANDLE& printer) {
  // Two empty texts make m_InitPerPrinter fetch name and port through the handle. The object does
  // not own that handle and does not close it, so the caller must keep it open while this object
  // or a copy uses it.
  const PerPrinterErr rc = m_InitPerPrinter(u"", u"", printer);
  if (err && !IsBadWritePtr(err, sizeof *err)) {
    *err = rc;
  }
}

PerPrinter::PerPrinter(const PerPrinter& other) {
  m_CopyPerPrinter(other);
}

PerPrinter& PerPrinter::operator=(const PerPrinter& other) {
  if (this != &other) {
    m_CopyPerPrinter(other);
  }
  return *this;
}

PerPrinter::~PerPrinter() {
  Clear();
}

// Resetting m_tag makes m_IsInvariant fail until an initialisation succeeds in setting it again.
// The handle is forgotten, not closed.
void PerPrinter::Clear() {
  m_name.clear();
  m_port.clear();
  m_cisName.clear();
  m_havePort = false;
  m_haveCIS = false;
  m_handle = nullptr;
  m_tag = 0;
}

PerPrinterErr PerPrinter::m_InitPerPrinter(const WCHAR* port, const WCHAR* name, HANDLE handle) {
  Clear();
  // The limit is one above the maximum, so an overlong text is noticed without reading it to its
  // end.
  const size_t nameLength = boundedLength(name, kMaxName + 1);
  const size_t portLength = boundedLength(port, kMaxPort + 1);
  if (nameLength > static_cast<size_t>(kMaxName) || portLength > static_cast<size_t>(kMaxPort)) {
    return PerPrinterErrFailed;
  }
  WCHAR portBuf[kMaxPort + 1] = {};
  WCHAR nameBuf[kMaxName + 1] = {};
  std::memcpy(portBuf, port, portLength * sizeof(WCHAR));
  std::memcpy(nameBuf, name, nameLength * sizeof(WCHAR));
  // The result is not tested. What matters is whether a name is there afterwards; a port that
  // could not be found is looked up later by EnsurePort.
  ConvertToEquivalent(portBuf, nameBuf, handle);
  if (nameBuf[0] == 0) {
    return PerPrinterErrFailed;
  }
  // Tag and name must be in place before SetStr runs, because it starts with m_IsInvariant.
  m_tag = kTag;
  m_handle = handle;
  m_name = nameBuf;
  if (portBuf[0]) {
    return SetStr(PerPrinterPortName, portBuf);
  }
  return PerPrinterOk;
}

PerPrinterErr PerPrinter::m_CopyPerPrinter(const PerPrinter& other) {
  if (other.m_tag != kTag) {
    Clear();
    return PerPrinterErrFailed;
  }
  // These values are taken out first because m_InitPerPrinter clears this object. If other has no
  // port yet, the initialisation asks the spooler again.
  const std::u16string port = other.m_port, name = other.m_name, cis = other.m_cisName;
  const bool haveCIS = other.m_haveCIS;
  const HANDLE handle = other.m_handle;
  const PerPrinterErr rc = m_InitPerPrinter(port.c_str(), name.c_str(), handle);
  if (rc == PerPrinterOk && haveCIS) {
    m_cisName = cis;
    m_haveCIS = true;
  }
  return rc;
}

bool PerPrinter::m_IsInvariant() const {
  if (m_tag != kTag || !IsWellFormed(m_name.c_str())) {
    return false;
  }
  // Port and CIS name are filled on demand, so they are checked only once their flags are set.
  if (m_havePort && !IsWellFormed(m_port.c_str())) {
    return false;
  }
  return !m_haveCIS || IsWellFormed(m_cisName.c_str());
}

PerPrinterErr PerPrinter::EnsurePort() {
  if (m_havePort) {
    return PerPrinterOk;
  }
  WCHAR port[kMaxPort + 1] = {};
  const PerPrinterErr rc = GetPortName(m_name.c_str(), m_handle, port, kMaxPort + 1);
  // Only a non-empty port is cached. After a failure or an empty answer the next call asks again.
  if (rc == PerPrinterOk && port[0]) {
    m_port = port;
    m_havePort = true;
  }
  return rc;
}

PerPrinterErr PerPrinter::GetStr(WORD id, WCHAR* out, WORD count) {
  if (!writable(out, static_cast<size_t>(count) * sizeof(WCHAR)) || !m_IsInvariant()) {
    return PerPrinterErrInvalid;
  }
  // Emptied before the switch, so an unsupported id leaves an empty string and not old text.
  out[0] = 0;
  switch (id) {
  case PerPrinterPrinterName:
    return copyOut(out, count, m_name);
  case PerPrinterPortName: {
    const PerPrinterErr rc = EnsurePort();
    if (rc != PerPrinterOk) {
      return rc;
    }
    return copyOut(out, count, m_port);
  }
  case PerPrinterModelName:
    return GetRealName(m_name.c_str(), m_handle, out, count);
  case PerPrinterQMCFileName:
    return GetQMCFileName(nullptr, m_name.c_str(), m_handle, out, count);
  case PerPrinterCISName:
    if (!m_haveCIS) {
      // The name is built in a buffer of full size, so a small out cannot put a cut name into the
      // cache.
      WCHAR cis[kMaxName + 1] = {};
      const PerPrinterErr rc = GetCISPrinterName(m_name.c_str(), m_handle, cis, kMaxName + 1);
      if (rc != PerPrinterOk) {
        return rc;
      }
      m_cisName = cis;
      m_haveCIS = true;
    }
    return copyOut(out, count, m_cisName);
  default:
    return PerPrinterErrUnsupported;
  }
}

PerPrinterErr PerPrinter::SetStr(WORD id, const WCHAR* value) {
  if (!m_IsInvariant() || !readable(value, kMaxPort + 2)) {
    return PerPrinterErrInvalid;
  }
  if (id == PerPrinterPrinterName) {
    return PerPrinterErrFailed;
  }
  if (id != PerPrinterPortName) {
    return PerPrinterErrUnsupported;
  }
  // A port can be set only once, and one found through the spooler counts as set.
  if (m_havePort) {
    return PerPrinterErrFailed;
  }
  // One character beyond kMaxPort is read to leave room for a trailing colon. Without a colon that
  // extra character trips the size check below.
  std::u16string port(value, boundedLength(value, kMaxPort + 1));
  if (!port.empty() && port.back() == u':') {
    port.pop_back();
  }
  if (port.empty() || port.size() > static_cast<size_t>(kMaxPort)) {
    return PerPrinterErrFailed;
  }
  m_port = port;
  m_havePort = true;
  return PerPrinterOk;
}

PerPrinterErr PerPrinter::GetBytes(WORD id, void* buffer, WORD size, WORD* outSize) {
  if (!m_IsInvariant()) {
    return PerPrinterErrInvalid;
  }
  if (id != PerPrinterDevMode) {
    return PerPrinterErrUnsupported;
  }
  EnsurePort();
  return GetDevMode(m_port.c_str(), m_name.c_str(), m_handle, buffer, size, outSize);
}

PerPrinterErr PerPrinter::SetBytes(WORD id, const void* data, WORD size) {
  if (!m_IsInvariant()) {
    return PerPrinterErrInvalid;
  }
  if (id != PerPrinterDevMode) {
    return PerPrinterErrUnsupported;
  }
  EnsurePort();
  return SaveDevMode(m_port.c_str(), m_name.c_str(), m_handle, data, size);
}

BOOL PerPrinter::IsInvariant() {
  if (!m_IsInvariant()) {
    return FALSE;
  }
  // The checks run on a copy, so the lookups do not fill this object's cached port and CIS name.
  // Each string must be obtainable, so a printer without a capability file name makes the result
  // FALSE.
  PerPrinter copy(*this);
  std::vector<WCHAR> buf(1024);
  for (WORD id : {PerPrinterPrinterName, PerPrinterPortName, PerPrinterModelName,
                  PerPrinterQMCFileName, PerPrinterCISName}) {
    if (copy.GetStr(id, buf.data(), 1024) != PerPrinterOk) {
      return FALSE;
    }
    if ((id == PerPrinterPrinterName || id == PerPrinterCISName) && !IsWellFormed(buf.data())) {
      return FALSE;
    }
  }
  std::vector<BYTE> dm(2048);
  WORD got = 0;
  return copy.GetBytes(PerPrinterDevMode, dm.data(), 2048, &got) == PerPrinterOk;
}
