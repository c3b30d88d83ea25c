// The stand-in's spooler: the printer database in the registry, handles,
// printer data, installation, and the loader of the user-mode driver.
#include "platform/spooler.h"

#include "platform/folders.h"
#include "platform/kernel_objects.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/spooler_internal.h"
#include "platform/strings.h"
#include "platform/win_error.h"
#include "platform/window.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

namespace vel::platform::spool {

const WCHAR* const kPrintersKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

std::u16string lower(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
      c = static_cast<char16_t>(c + 32);
    }
  }
  return out;
}

bool validPrinterName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxPrinterName || name.front() == u' ' || name.back() == u' ') {
    return false;
  }
  for (char16_t c : name) {
    // Printer names become registry keys, WIN.INI keys and parts of file
    // names: separators and control characters are refused.
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u',' || c == u'!' || c == u'=' || c == u'[' ||
        c == u']' || c == 0x7F) {
      return false;
    }
  }
  return true;
}

RegKey::~RegKey() {
  if (m_key != nullptr) {
    RegCloseKey(m_key);
  }
}

LONG RegKey::open(HKEY parent, const std::u16string& path, bool create) {
  if (m_key != nullptr) {
    RegCloseKey(m_key);
    m_key = nullptr;
  }
  if (create) {
    DWORD disposition = 0;
    return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                           &disposition);
  }
  return RegOpenKeyExW(parent, path.c_str(), 0, KEY_ALL_ACCESS, &m_key);
}

bool RegKey::getString(const WCHAR* value, std::u16string& out) const {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(m_key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  std::vector<BYTE> buf(size + 2, 0);
  if (RegQueryValueExW(m_key, value, nullptr, &type, buf.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  out.assign(reinterpret_cast<const char16_t*>(buf.data()), size / 2);
  while (!out.empty() && out.back() == 0) {
    out.pop_back();
  }
  return true;
}

bool RegKey::getDword(const WCHAR* value, DWORD& out) const {
  DWORD type = 0;
  DWORD v = 0;
  DWORD size = sizeof v;
  if (RegQueryValueExW(m_key, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof v) {
    return false;
  }
  out = v;
  return true;
}

bool RegKey::getBinary(const WCHAR* value, std::vector<BYTE>& out) const {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(m_key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return false;
  }
  out.assign(size, 0);
  return RegQueryValueExW(m_key, value, nullptr, &type, out.data(), &size) == ERROR_SUCCESS;
}

LONG RegKey::setString(const WCHAR* value, std::u16string_view s) {
  std::u16string z(s);
  return RegSetValueExW(m_key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(z.c_str()),
                        static_cast<DWORD>((z.size() + 1) * 2));
}

LONG RegKey::setDword(const WCHAR* value, DWORD v) {
  return RegSetValueExW(m_key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

LONG RegKey::setBinary(const WCHAR* value, const BYTE* data, DWORD size) {
  return RegSetValueExW(m_key, value, 0, REG_BINARY, data, size);
}

std::u16string printerKeyPath(std::u16string_view name) {
  return std::u16string(kPrintersKey) + u"\\" + std::u16string(name);
}

bool readPrinter(std::u16string_view name, PrinterRecord& rec) {
  if (!validPrinterName(name)) {
    return false;
  }
  RegKey key;
  if (key.open(HKEY_LOCAL_MACHINE, printerKeyPath(name), false) != ERROR_SUCCESS ||
      !key.getString(u"Name", rec.name)) {
    return false;
  }
  key.getString(u"Port", rec.port);
  key.getString(u"Printer Driver", rec.driver);
  key.getString(u"Data File", rec.dataFile);
  key.getString(u"Comment", rec.comment);
  key.getString(u"Location", rec.location);
  key.getString(u"Share Name", rec.shareName);
  key.getDword(u"Attributes", rec.attributes);
  key.getDword(u"Owner", rec.owner);
  key.getBinary(u"Default DevMode", rec.devmode);
  return true;
}

SpoolMutex::SpoolMutex() : m_mutex(CreateMutexW(nullptr, FALSE, u"vel-spooler-database")) {
  if (m_mutex != nullptr) {
    WaitForSingleObject(m_mutex, INFINITE);
  }
}

SpoolMutex::~SpoolMutex() {
  if (m_mutex != nullptr) {
    ReleaseMutex(m_mutex);
    CloseHandle(m_mutex);
  }
}

namespace {

std::mutex g_handlesLock;
std::set<PrinterHandle*> g_handles;

} // namespace

PrinterHandle* fromHandle(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto* p = static_cast<PrinterHandle*>(h);
  return g_handles.count(p) != 0 ? p : nullptr;
}

HANDLE newHandle(const PrinterRecord& rec, DWORD access) {
  auto* h = new PrinterHandle{};
  h->name = rec.name;
  h->access = access;
  std::lock_guard<std::mutex> lock(g_handlesLock);
  g_handles.insert(h);
  return h;
}

void freeHandle(PrinterHandle* h) {
  {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    g_handles.erase(h);
  }
  delete h;
}

bool mayAdminister(const PrinterRecord& rec) {
  if (rec.owner == ::getuid()) {
    return true;
  }
  RegKey data;
  DWORD security = 0;
  if (data.open(HKEY_LOCAL_MACHINE, printerKeyPath(rec.name) + u"\\PrinterDriverData", false) ==
      ERROR_SUCCESS) {
    data.getDword(u"Security", security);
  }
  return security != 1;
}

// Packs strings (and a devmode) after the fixed records of a level
// buffer, from its end downwards. `needed` is an upper bound including the
// alignment slack, so a buffer of that size always fits.
class Packer {
public:
  Packer(LPBYTE buffer, DWORD size, size_t fixed)
      : m_buffer(buffer), m_needed(fixed), m_end(size), m_floor(fixed),
        m_fits(buffer != nullptr && fixed <= size) {}

  LPWSTR string(const std::u16string& s) {
    return static_cast<LPWSTR>(place(s.c_str(), (s.size() + 1) * 2, 2));
  }
  void* bytes(const std::vector<BYTE>& b) {
    return b.empty() ? nullptr : place(b.data(), b.size(), 8);
  }
  bool fits() const { return m_fits; }
  DWORD needed() const { return static_cast<DWORD>(m_needed); }

private:
  void* place(const void* data, size_t n, size_t align) {
    m_needed += n + align - 1;
    if (!m_fits || m_end < n || ((m_end - n) & ~(align - 1)) < m_floor) {
      m_fits = false;
      return nullptr;
    }
    m_end = (m_end - n) & ~(align - 1);
    std::memcpy(m_buffer + m_end, data, n);
    return m_buffer + m_end;
  }

  LPBYTE m_buffer;
  size_t m_needed;
  size_t m_end;
  size_t m_floor;
  bool m_fits;
};

size_t levelSize(DWORD level) {
  switch (level) {
  case 1:
    return sizeof(PRINTER_INFO_1W);
  case 2:
    return sizeof(PRINTER_INFO_2W);
  case 4:
    return sizeof(PRINTER_INFO_4W);
  case 5:
    return sizeof(PRINTER_INFO_5W);
  default:
    return 0;
  }
}

void fillLevel(DWORD level, const PrinterRecord& rec, BYTE* fixed, Packer& p) {
  static const std::u16string empty;
  const DWORD attributes = rec.attributes | PRINTER_ATTRIBUTE_LOCAL;
  switch (level) {
  case 1: {
    PRINTER_INFO_1W info{};
    info.Flags = 0x00800000;  // PRINTER_ENUM_ICON8: a printer
    info.pDescription = p.string(rec.name + u"," + rec.driver + u"," + rec.location);
    info.pName = p.string(rec.name);
    info.pComment = p.string(rec.comment);
    std::memcpy(fixed, &info, sizeof info);
    break;
  }
  case 2: {
    PRINTER_INFO_2W info{};
    info.pServerName = nullptr;
    info.pPrinterName = p.string(rec.name);
    info.pShareName = p.string(rec.shareName);
    info.pPortName = p.string(rec.port);
    info.pDriverName = p.string(rec.driver);
    info.pComment = p.string(rec.comment);
    info.pLocation = p.string(rec.location);
    info.pDevMode = static_cast<DEVMODEW*>(p.bytes(rec.devmode));
    info.pSepFile = p.string(empty);
    info.pPrintProcessor = p.string(u"WinPrint");
    info.pDatatype = p.string(u"RAW");
    info.pParameters = p.string(empty);
    info.Attributes = attributes;
    info.Priority = 1;
    info.DefaultPriority = 1;
    std::memcpy(fixed, &info, sizeof info);
    break;
  }
  case 4: {
    PRINTER_INFO_4W info{};
    info.pPrinterName = p.string(rec.name);
    info.pServerName = nullptr;
    info.Attributes = attributes;
    std::memcpy(fixed, &info, sizeof info);
    break;
  }
  case 5: {
    PRINTER_INFO_5W info{};
    info.pPrinterName = p.string(rec.name);
    info.pPortName = p.string(rec.port);
    info.Attributes = attributes;
    info.DeviceNotSelectedTimeout = 15000;
    info.TransmissionRetryTimeout = 45000;
    std::memcpy(fixed, &info, sizeof info);
    break;
  }
  default:
    break;
  }
}

std::vector<std::u16string> allPrinterNames() {
  std::vector<std::u16string> names;
  RegKey key;
  if (key.open(HKEY_LOCAL_MACHINE, kPrintersKey, true) != ERROR_SUCCESS) {
    return names;
  }
  for (DWORD i = 0;; ++i) {
    WCHAR buf[kMaxPrinterName + 2];
    DWORD len = kMaxPrinterName + 1;
    if (RegEnumKeyExW(key.get(), i, buf, &len, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    PrinterRecord rec;
    if (readPrinter(std::u16string_view(buf, len), rec)) {
      names.push_back(rec.name);
    }
  }
  return names;
}

void notifyDevicesChanged() {
  DWORD recipients = 0;
  BroadcastSystemMessageW(BSF_POSTMESSAGE, &recipients, WM_WININICHANGE, 0,
                          reinterpret_cast<LPARAM>(u"devices"));
}

void updateWinIni(const PrinterRecord& rec, bool present) {
  const std::u16string firstPort = rec.port.substr(0, rec.port.find(u','));
  if (present) {
    WriteProfileStringW(u"devices", rec.name.c_str(), (u"winspool," + firstPort).c_str());
    WriteProfileStringW(u"PrinterPorts", rec.name.c_str(),
                        (u"winspool," + firstPort + u",15,45").c_str());
  } else {
    WriteProfileStringW(u"devices", rec.name.c_str(), nullptr);
    WriteProfileStringW(u"PrinterPorts", rec.name.c_str(), nullptr);
  }
  notifyDevicesChanged();
}

} // namespace vel::platform::spool

using namespace vel::platform::spool;

BOOL OpenPrinterW(LPCWSTR printerName, LPHANDLE printer, const PRINTER_DEFAULTSW* defaults) {
  if (printer == nullptr || printerName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *printer = nullptr;
  PrinterRecord rec;
  if (!readPrinter(printerName, rec)) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  const DWORD access = defaults != nullptr && defaults->DesiredAccess != 0 ? defaults->DesiredAccess
                                                                           : PRINTER_ACCESS_USE;
  if ((access & PRINTER_ACCESS_ADMINISTER) != 0 && !mayAdminister(rec)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *printer = newHandle(rec, access);
  return TRUE;
}

BOOL OpenPrinterA(LPCSTR printerName, LPHANDLE printer, const void* defaults) {
  if (printerName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string wide = vel::platform::widenLatin1(printerName);
  return OpenPrinterW(wide.c_str(), printer, static_cast<const PRINTER_DEFAULTSW*>(defaults));
}

BOOL ClosePrinter(HANDLE printer) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (h->job != nullptr) {
    abortJob(*h);
  }
  freeHandle(h);
  return TRUE;
}

BOOL GetPrinterW(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  PrinterHandle* h = fromHandle(printer);
  PrinterRecord rec;
  if (h == nullptr || needed == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const size_t fixed = levelSize(level);
  if (fixed == 0) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (!readPrinter(h->name, rec)) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  Packer p(buffer, size, fixed);
  std::vector<BYTE> scratch(fixed);
  fillLevel(level, rec, p.fits() ? buffer : scratch.data(), p);
  *needed = p.needed();
  if (!p.fits()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return TRUE;
}

BOOL EnumPrintersW(DWORD flags, LPCWSTR /*name*/, DWORD level, LPBYTE buffer, DWORD size,
                   LPDWORD needed, LPDWORD returned) {
  if (needed == nullptr || returned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *returned = 0;
  const size_t fixed = levelSize(level);
  if (fixed == 0) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  std::vector<PrinterRecord> recs;
  if ((flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS | PRINTER_ENUM_DEFAULT)) != 0) {
    for (const std::u16string& n : allPrinterNames()) {
      PrinterRecord rec;
      if (readPrinter(n, rec)) {
        recs.push_back(std::move(rec));
      }
    }
  }
  Packer p(buffer, size, fixed * recs.size());
  std::vector<BYTE> scratch(fixed);
  for (size_t i = 0; i < recs.size(); ++i) {
    fillLevel(level, recs[i], p.fits() ? buffer + i * fixed : scratch.data(), p);
  }
  *needed = recs.empty() ? 0 : p.needed();
  if (!recs.empty() && !p.fits()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *returned = static_cast<DWORD>(recs.size());
  return TRUE;
}

BOOL SetPrinterW(HANDLE printer, DWORD level, LPBYTE info, DWORD /*command*/) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((h->access & PRINTER_ACCESS_ADMINISTER) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (level != 2 || info == nullptr) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  PRINTER_INFO_2W pi{};
  std::memcpy(&pi, info, sizeof pi);
  SpoolMutex lock;
  PrinterRecord rec;
  if (!readPrinter(h->name, rec)) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  RegKey key;
  if (key.open(HKEY_LOCAL_MACHINE, printerKeyPath(h->name), false) != ERROR_SUCCESS) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  bool portChanged = false;
  if (pi.pPortName != nullptr && pi.pPortName[0] != 0 && rec.port != pi.pPortName) {
    key.setString(u"Port", pi.pPortName);
    rec.port = pi.pPortName;
    portChanged = true;
  }
  if (pi.pDriverName != nullptr && pi.pDriverName[0] != 0) {
    key.setString(u"Printer Driver", pi.pDriverName);
  }
  if (pi.pComment != nullptr) {
    key.setString(u"Comment", pi.pComment);
  }
  if (pi.pLocation != nullptr) {
    key.setString(u"Location", pi.pLocation);
  }
  if (pi.pDevMode != nullptr) {
    const size_t n = size_t{pi.pDevMode->dmSize} + pi.pDevMode->dmDriverExtra;
    if (pi.pDevMode->dmSize < offsetof(DEVMODEW, dmFields) + 4 || n > kMaxDevModeBytes) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    key.setBinary(u"Default DevMode", reinterpret_cast<const BYTE*>(pi.pDevMode),
                  static_cast<DWORD>(n));
  }
  key.setDword(u"Attributes", pi.Attributes & ~PRINTER_ATTRIBUTE_LOCAL);
  if (portChanged) {
    updateWinIni(rec, true);
  }
  return TRUE;
}

DWORD GetPrinterDataW(HANDLE printer, LPCWSTR valueName, LPDWORD type, LPBYTE data, DWORD size,
                      LPDWORD needed) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (valueName == nullptr || needed == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  RegKey key;
  if (key.open(HKEY_LOCAL_MACHINE, printerKeyPath(h->name) + u"\\PrinterDriverData", false) !=
      ERROR_SUCCESS) {
    return ERROR_FILE_NOT_FOUND;
  }
  DWORD t = 0;
  DWORD n = 0;
  LONG rc = RegQueryValueExW(key.get(), valueName, nullptr, &t, nullptr, &n);
  if (rc != ERROR_SUCCESS) {
    return ERROR_FILE_NOT_FOUND;
  }
  *needed = n;
  if (type != nullptr) {
    *type = t;
  }
  if (data == nullptr || size < n) {
    return ERROR_MORE_DATA;
  }
  DWORD got = size;
  rc = RegQueryValueExW(key.get(), valueName, nullptr, &t, data, &got);
  return rc == ERROR_SUCCESS ? ERROR_SUCCESS : static_cast<DWORD>(rc);
}

DWORD SetPrinterDataW(HANDLE printer, LPCWSTR valueName, DWORD type, const BYTE* data,
                      DWORD size) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (valueName == nullptr || (data == nullptr && size != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((h->access & PRINTER_ACCESS_ADMINISTER) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  RegKey key;
  LONG rc = key.open(HKEY_LOCAL_MACHINE, printerKeyPath(h->name) + u"\\PrinterDriverData", true);
  if (rc != ERROR_SUCCESS) {
    return static_cast<DWORD>(rc);
  }
  return static_cast<DWORD>(RegSetValueExW(key.get(), valueName, 0, type, data, size));
}

DWORD DeletePrinterDataW(HANDLE printer, LPCWSTR valueName) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if ((h->access & PRINTER_ACCESS_ADMINISTER) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  RegKey key;
  if (key.open(HKEY_LOCAL_MACHINE, printerKeyPath(h->name) + u"\\PrinterDriverData", false) !=
      ERROR_SUCCESS) {
    return ERROR_FILE_NOT_FOUND;
  }
  return static_cast<DWORD>(RegDeleteValueW(key.get(), valueName));
}

HANDLE AddPrinterW(LPCWSTR serverName, DWORD level, LPBYTE info) {
  if (serverName != nullptr && serverName[0] != 0) {
    SetLastError(ERROR_INVALID_NAME);  // remote servers are not supported
    return nullptr;
  }
  if (level != 2 || info == nullptr) {
    SetLastError(ERROR_INVALID_LEVEL);
    return nullptr;
  }
  PRINTER_INFO_2W pi{};
  std::memcpy(&pi, info, sizeof pi);
  if (pi.pPrinterName == nullptr || !validPrinterName(pi.pPrinterName)) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  if (pi.pPortName == nullptr || pi.pPortName[0] == 0 || !validPortList(pi.pPortName)) {
    SetLastError(ERROR_UNKNOWN_PORT);
    return nullptr;
  }
  if (pi.pDriverName == nullptr || pi.pDriverName[0] == 0) {
    SetLastError(ERROR_UNKNOWN_PRINTER_DRIVER);
    return nullptr;
  }
  SpoolMutex lock;
  PrinterRecord existing;
  if (readPrinter(pi.pPrinterName, existing)) {
    SetLastError(ERROR_PRINTER_ALREADY_EXISTS);
    return nullptr;
  }
  RegKey key;
  if (key.open(HKEY_LOCAL_MACHINE, printerKeyPath(pi.pPrinterName), true) != ERROR_SUCCESS) {
    SetLastError(ERROR_CANTWRITE);
    return nullptr;
  }
  key.setString(u"Name", pi.pPrinterName);
  key.setString(u"Port", pi.pPortName);
  key.setString(u"Printer Driver", pi.pDriverName);
  key.setString(u"Comment", pi.pComment != nullptr ? pi.pComment : u"");
  key.setString(u"Location", pi.pLocation != nullptr ? pi.pLocation : u"");
  key.setString(u"Share Name", pi.pShareName != nullptr ? pi.pShareName : u"");
  key.setDword(u"Attributes", pi.Attributes & ~PRINTER_ATTRIBUTE_LOCAL);
  key.setDword(u"Owner", static_cast<DWORD>(::getuid()));
  if (pi.pDevMode != nullptr) {
    const size_t n = size_t{pi.pDevMode->dmSize} + pi.pDevMode->dmDriverExtra;
    if (n <= kMaxDevModeBytes) {
      key.setBinary(u"Default DevMode", reinterpret_cast<const BYTE*>(pi.pDevMode),
                    static_cast<DWORD>(n));
    }
  }
  RegKey data;
  data.open(HKEY_LOCAL_MACHINE, printerKeyPath(pi.pPrinterName) + u"\\PrinterDriverData", true);
  PrinterRecord rec;
  readPrinter(pi.pPrinterName, rec);
  updateWinIni(rec, true);
  return newHandle(rec, PRINTER_ALL_ACCESS);
}

BOOL DeletePrinter(HANDLE printer) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((h->access & PRINTER_ACCESS_ADMINISTER) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  SpoolMutex lock;
  PrinterRecord rec;
  if (!readPrinter(h->name, rec)) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  deleteTree(HKEY_LOCAL_MACHINE, printerKeyPath(h->name));
  updateWinIni(rec, false);
  return TRUE;
}

namespace vel::platform {

HMODULE LoadUserModePrinterDriver(HANDLE printer) {
  WCHAR name[MAX_PATH] = {};
  DWORD type = 0;
  DWORD needed = 0;
  const DWORD rc = GetPrinterDataW(printer, u"SPLUserModePrinterDriver", &type,
                                   reinterpret_cast<BYTE*>(name), sizeof name - 2, &needed);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || name[0] == 0) {
    SetLastError(rc == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : rc);
    return nullptr;
  }
  return LoadLibraryW(name);
}

} // namespace vel::platform
