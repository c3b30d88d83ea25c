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
#include "registry_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace vd = vel::platform::detail;

namespace vel::platform::spool {

// Below HKEY_LOCAL_MACHINE; a printer is a subkey here that bears its name, with its driver data
// in a subkey of its own.
const WCHAR* const kPrintersKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

// Folds ASCII and Latin-1 capitals by adding 32, so 0x41 becomes 0x61 and 0xC4 becomes 0xE4. 0xD7
// lies in the range but is the multiplication sign, and stays. Other characters are left as they
// are. Names are compared in this form.
std::u16string lower(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
      c = static_cast<char16_t>(c + 32);
    }
  }
  return out;
}

// loadPrinter and addPrinterRecord call this before a name becomes part of a registry path, which
// is what lets printerKeyPath join the parts without looking at them.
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
  // ... and whatever else WIN.INI refuses as a key (a leading ';').
  return vel::platform::validProfileKey(name);
}

namespace {

// Atomic, so that the hook can be set on one thread while another is inside spoolStep.
std::atomic<SpoolStepHook> g_stepHook{nullptr};

} // namespace

void setSpoolStepHook(SpoolStepHook hook) {
  g_stepHook = hook;
}

// The hook is loaded once, so the pointer tested is the pointer called even if it is replaced
// meanwhile. Adding and removing a printer call this between their writes, with the SpoolMutex
// held, so a hook runs inside that lock.
void spoolStep(const char* step) {
  if (SpoolStepHook hook = g_stepHook.load()) {
    hook(step);
  }
}

// The object owns the key it opened, which makes early returns in the callers close it.
RegKey::~RegKey() {
  if (m_key != nullptr) {
    RegCloseKey(m_key);
  }
}

// Reopening closes the former key first, so one object holds at most one key. m_key is cleared at
// once: if the new open fails, the destructor must not close the old handle again.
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

// Asks for type and size first, then for the data. On false, `out` is unchanged.
bool RegKey::getString(const WCHAR* value, std::u16string& out) const {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(m_key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  // The two spare bytes keep the buffer from being empty when the value has no data.
  std::vector<BYTE> buf(size + 2, 0);
  if (RegQueryValueExW(m_key, value, nullptr, &type, buf.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  // The size is in bytes, so an odd last byte falls away. Stored terminators are stripped: "ab"
  // with its NUL is 6 bytes, gives 3 units, and ends as 2.
  out.assign(reinterpret_cast<const char16_t*>(buf.data()), size / 2);
  while (!out.empty() && out.back() == 0) {
    out.pop_back();
  }
  return true;
}

// Checks type and size as well as the result, and sets `out` on success alone, so a default the
// caller put there survives a missing or malformed value.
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

// Unlike the other getters this takes a value of any type; the caller has to judge the bytes, as
// getUserDevMode does with soundDevModeBlob.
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
  // A string_view need not end in a NUL, so the text is copied to get one. The size counts it too:
  // "RAW" is stored as (3 + 1) * 2 = 8 bytes.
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

// The name must have passed validPrinterName: a backslash in it would address a deeper key.
std::u16string printerKeyPath(std::u16string_view name) {
  return std::u16string(kPrintersKey) + u"\\" + std::u16string(name);
}

namespace {

using Values = std::vector<vd::RegistryValue>;

// Finds a value by name without regard to case. A null list stands for a key that was not in the
// tree and finds nothing, so callers need no check of their own. The pointer leads into the list
// and lives as long as it does.
const vd::RegistryValue* findValue(const Values* values, std::u16string_view name) {
  if (values != nullptr) {
    const std::u16string want = lower(name);
    for (const vd::RegistryValue& v : *values) {
      if (lower(v.name) == want) {
        return &v;
      }
    }
  }
  return nullptr;
}

// The counterpart of RegKey::getString for values already read. A missing value or one of another
// type returns false and leaves `out` alone.
bool stringOf(const Values* values, std::u16string_view name, std::u16string& out) {
  const vd::RegistryValue* v = findValue(values, name);
  if (v == nullptr || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) {
    return false;
  }
  // Sized in whole units before the copy, so an odd last byte is not copied.
  out.assign(v->data.size() / 2, u'\0');
  std::memcpy(out.data(), v->data.data(), out.size() * 2);
  while (!out.empty() && out.back() == 0) {
    out.pop_back();
  }
  return true;
}

// Leaves `out` unchanged unless the value is a REG_DWORD of the right size; fillRecord relies on
// this to keep the record's defaults.
void dwordOf(const Values* values, std::u16string_view name, DWORD& out) {
  const vd::RegistryValue* v = findValue(values, name);
  if (v != nullptr && v->type == REG_DWORD && v->data.size() == sizeof out) {
    std::memcpy(&out, v->data.data(), sizeof out);
  }
}

// A printer from its key's values and its driver data; false for a key
// that is not a printer's (no name).
bool fillRecord(const Values* own, const Values* data, PrinterRecord& rec) {
  // The name decides whether the key is a printer; the results of the reads below are ignored,
  // because those values may be absent.
  if (!stringOf(own, u"Name", rec.name)) {
    return false;
  }
  stringOf(own, u"Port", rec.port);
  stringOf(own, u"Printer Driver", rec.driver);
  stringOf(own, u"Data File", rec.dataFile);
  stringOf(own, u"Comment", rec.comment);
  stringOf(own, u"Location", rec.location);
  stringOf(own, u"Share Name", rec.shareName);
  dwordOf(own, u"Attributes", rec.attributes);
  dwordOf(own, u"Owner", rec.owner);
  // The one value taken from the driver data rather than from the printer's own key; mayAdminister
  // reads it.
  dwordOf(data, u"Security", rec.security);
  // soundDevModeBlob empties a blob that is too short, so such a printer counts as one without a
  // default devmode.
  if (const vd::RegistryValue* dm = findValue(own, u"Default DevMode")) {
    rec.devmode.assign(dm->data.begin(), dm->data.end());
    soundDevModeBlob(rec.devmode);
  }
  return true;
}

bool isDriverDataKey(const std::u16string& element) {
  return lower(element) == u"printerdriverdata";
}

// Every printer from one read of the registry, sorted by name; `halfMade`
// receives the keys below the printers' key that hold no printer.
LONG readAllPrinters(std::vector<PrinterRecord>& out, std::vector<std::u16string>* halfMade = nullptr) {
  out.clear();
  std::vector<vd::RegistryKeyContents> tree;
  const LONG rc = vd::readRegistryTree(HKEY_LOCAL_MACHINE, kPrintersKey, tree);
  // A missing printers' key means that no printer was ever added: an empty list, not an error.
  if (rc == ERROR_FILE_NOT_FOUND) {
    return ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) {
    return rc;
  }
  // Collects what the tree holds about one printer. The pointers lead into `tree`, which is not
  // changed after this, so they stay valid until the records are filled.
  struct Keys {
    std::u16string name;
    const Values* own = nullptr;
    const Values* data = nullptr;
  };
  std::vector<Keys> keys;
  std::unordered_map<std::u16string, size_t> index;
  for (const vd::RegistryKeyContents& k : tree) {
    // Paths are relative to the printers' key. One element is a printer, two are a subkey of it,
    // and of those just the driver data matters here.
    if (k.path.empty() || k.path.size() > 2 || (k.path.size() == 2 && !isDriverDataKey(k.path[1]))) {
      continue;
    }
    // A printer's key and its driver data are separate entries of the tree. The index leads both
    // to one Keys object, whichever comes first and however the name's case differs.
    auto [it, fresh] = index.emplace(lower(k.path[0]), keys.size());
    if (fresh) {
      keys.push_back(Keys{k.path[0]});
    }
    Keys& entry = keys[it->second];
    (k.path.size() == 1 ? entry.own : entry.data) = &k.values;
  }
  for (const Keys& k : keys) {
    PrinterRecord rec;
    if (fillRecord(k.own, k.data, rec)) {
      out.push_back(std::move(rec));
    } else if (halfMade != nullptr) {
      halfMade->push_back(k.name);
    }
  }
  std::sort(out.begin(), out.end(), [](const PrinterRecord& a, const PrinterRecord& b) {
    return lower(a.name) < lower(b.name);
  });
  return ERROR_SUCCESS;
}

} // namespace

// Reads one printer's values and driver data in a single registry read. A malformed name, a
// missing key and a key without a Name value are all reported as ERROR_INVALID_PRINTER_NAME; other
// registry errors are passed on.
LONG loadPrinter(std::u16string_view name, PrinterRecord& rec) {
  if (!validPrinterName(name)) {
    return ERROR_INVALID_PRINTER_NAME;
  }
  std::vector<vd::RegistryKeyContents> tree;
  const LONG rc = vd::readRegistryTree(HKEY_LOCAL_MACHINE, printerKeyPath(name), tree);
  if (rc != ERROR_SUCCESS) {
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : rc;
  }
  const Values* own = nullptr;
  const Values* data = nullptr;
  for (const vd::RegistryKeyContents& k : tree) {
    // Paths are relative to this printer's key here, so the empty path is the key itself and its
    // subkeys have one element.
    if (k.path.empty()) {
      own = &k.values;
    } else if (k.path.size() == 1 && isDriverDataKey(k.path[0])) {
      data = &k.values;
    }
  }
  return fillRecord(own, data, rec) ? ERROR_SUCCESS : ERROR_INVALID_PRINTER_NAME;
}

bool readPrinter(std::u16string_view name, PrinterRecord& rec) {
  return loadPrinter(name, rec) == ERROR_SUCCESS;
}

bool soundDevModeBlob(std::vector<BYTE>& blob) {
  // A stored devmode is handed out as dmSize + dmDriverExtra bytes, the
  // length its readers trust: a blob that holds less is refused, the bytes
  // past it are dropped.
  WORD size = 0;
  WORD extra = 0;
  // The two sizes are copied out by offset, as the blob may be shorter than a DEVMODEW. If it ends
  // before dmFields they stay 0, and the check below refuses it.
  if (blob.size() >= offsetof(DEVMODEW, dmFields)) {
    std::memcpy(&size, blob.data() + offsetof(DEVMODEW, dmSize), sizeof size);
    std::memcpy(&extra, blob.data() + offsetof(DEVMODEW, dmDriverExtra), sizeof extra);
  }
  // With dmSize 220 and dmDriverExtra 100 the claim is 320 bytes: a blob of 300 is cleared, one of
  // 400 is cut to 320. The sum is taken in size_t, so two WORDs cannot wrap.
  const size_t claimed = size_t{size} + extra;
  if (size < offsetof(DEVMODEW, dmFields) + 4 || blob.size() < claimed) {
    blob.clear();
    return false;
  }
  blob.resize(claimed);
  return true;
}

// The mutex is named, so it serves as the lock across processes that change the printers. The
// constructor waits without limit and the destructor releases, so the lock lasts as long as the
// object's scope.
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

// Guards g_handles, the set of live printer handles that newHandle fills and freeHandle empties.
std::mutex g_handlesLock;
std::set<PrinterHandle*> g_handles;

} // namespace

// Looks the pointer up before anyone reads through it; a closed or foreign handle gives null. The
// lock ends with this call, so a handle must not be closed while another thread still works with
// the result.
PrinterHandle* fromHandle(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto* p = static_cast<PrinterHandle*>(h);
  return g_handles.count(p) != 0 ? p : nullptr;
}

// Keeps the name and the access, not the record: later calls load the printer again by name and so
// see its present values. The name is the registry's spelling, not the one the caller typed.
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

// The user who added the printer, stored as Owner, may administer it. Other users may too, unless
// the Security value in the driver data is 1.
bool mayAdminister(const PrinterRecord& rec) {
  return rec.owner == ::getuid() || rec.security != 1;
}

// Packs strings (and a devmode) after the fixed records of a level
// buffer, from its end downwards. `needed` is an upper bound including the
// alignment slack, so a buffer of that size always fits.
class Packer {
public:
  // A null buffer, or one too small for the fixed records, starts as not fitting. Strings are then
  // merely counted, so the same code measures and fills.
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
    // Counted even when nothing fits any more, so `needed` covers the whole request. Example:
    // fixed 100 and one string of 8 bytes, align 2, need 109. In a buffer of 109, (109 - 8) & ~1 =
    // 100, which just meets the floor.
    m_needed += n + align - 1;
    // m_end < n is tested first, since the subtraction after it would wrap. Once one item fails,
    // m_fits stays false and later ones are refused as well.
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
  // Offset of the lowest byte packed so far; it starts at the buffer's size and moves down.
  size_t m_end;
  // End of the fixed records, below which packed data must not reach.
  size_t m_floor;
  bool m_fits;
};

// 0 marks a level that GetPrinterW and EnumPrintersW refuse. Level 9 is not listed because it is
// served apart, from the user's own key.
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

// Builds the structure in a local and copies it to `fixed`, which need not be aligned. The strings
// go through the packer even when it no longer fits, because those calls add up the size needed.
void fillLevel(DWORD level, const PrinterRecord& rec, BYTE* fixed, Packer& p) {
  static const std::u16string empty;
  // The LOCAL bit is added on the way out; SetPrinterW and addPrinterRecord strip it before they
  // store the attributes.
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
    // Null for a printer without a devmode, since Packer::bytes returns null for an empty vector
    // and counts nothing.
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

namespace {

// The calling user's own default devmodes (level 9), one value per printer.
constexpr const WCHAR* kUserDevModesKey = u"Printers\\DevModePerUser";

// Having no devmode of one's own is not an error: the call succeeds with a null pDevMode. A stored
// blob that is too short is emptied and gives the same answer.
BOOL getUserDevMode(const PrinterHandle& h, LPBYTE buffer, DWORD size, LPDWORD needed) {
  std::vector<BYTE> blob;
  RegKey key;
  if (key.open(HKEY_CURRENT_USER, kUserDevModesKey, false) == ERROR_SUCCESS &&
      key.getBinary(h.name.c_str(), blob)) {
    soundDevModeBlob(blob);
  }
  Packer p(buffer, size, sizeof(PRINTER_INFO_9W));
  // Filled in a local and copied after the fit check, so a buffer that is too small is not given a
  // record.
  PRINTER_INFO_9W info{};
  info.pDevMode = static_cast<DEVMODEW*>(p.bytes(blob));
  *needed = p.needed();
  if (!p.fits()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, &info, sizeof info);
  return TRUE;
}

BOOL setUserDevMode(const PrinterHandle& h, const PRINTER_INFO_9W& info) {
  RegKey key;
  if (key.open(HKEY_CURRENT_USER, kUserDevModesKey, true) != ERROR_SUCCESS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A null devmode takes the user's setting back. The result of the delete is ignored, so this
  // also succeeds when nothing was stored.
  if (info.pDevMode == nullptr) {
    RegDeleteValueW(key.get(), h.name.c_str());
    return TRUE;
  }
  // The length comes from the structure's own fields. It has to reach past dmFields, the same
  // lower bound that soundDevModeBlob applies on reading; otherwise the stored value would be
  // dropped there.
  const size_t n = size_t{info.pDevMode->dmSize} + info.pDevMode->dmDriverExtra;
  if (info.pDevMode->dmSize < offsetof(DEVMODEW, dmFields) + 4 || n > kMaxDevModeBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return key.setBinary(h.name.c_str(), reinterpret_cast<const BYTE*>(info.pDevMode),
                       static_cast<DWORD>(n)) == ERROR_SUCCESS;
}

} // namespace

// Posted rather than sent, so the spooler does not wait for the windows to handle it. The section
// name is a literal and stays valid after this returns, as a posted message needs.
void notifyDevicesChanged() {
  DWORD recipients = 0;
  BroadcastSystemMessageW(BSF_POSTMESSAGE, &recipients, WM_WININICHANGE, 0,
                          reinterpret_cast<LPARAM>(u"devices"));
}

namespace {

// The order matters: values[] in updateWinIni and listed[] in repairOnStart use the same indexes.
constexpr const WCHAR* kWinIniSections[] = {u"devices", u"PrinterPorts"};

vd::RegistryChange keyChange(vd::RegistryChange::Kind kind, const std::u16string& key) {
  return {kind, key, std::u16string(), 0, std::string()};
}

// Copies the bytes into the change, so the caller's buffer may go before changeRegistry runs.
// setString and setDword pass the address of a local and depend on this.
vd::RegistryChange setValue(const std::u16string& key, const WCHAR* name, DWORD type, const void* data,
                            size_t size) {
  return {vd::RegistryChange::Kind::SetValue, key, name, type,
          std::string(static_cast<const char*>(data), size)};
}

vd::RegistryChange setString(const std::u16string& key, const WCHAR* name, std::u16string_view value) {
  const std::u16string z(value);
  return setValue(key, name, REG_SZ, z.c_str(), (z.size() + 1) * 2);
}

vd::RegistryChange setDword(const std::u16string& key, const WCHAR* name, DWORD value) {
  return setValue(key, name, REG_DWORD, &value, sizeof value);
}


// The printer's lines in WIN.INI, written (present) or removed: 0 or the
// error of the first write that failed.
DWORD updateWinIni(const PrinterRecord& rec, bool present) {
  // A port may be a comma-separated list and WIN.INI gets its first entry: "LPT1:,FILE:" gives
  // "LPT1:", so the lines read "winspool,LPT1:" and "winspool,LPT1:,15,45". Without a comma, find
  // returns npos and substr keeps the whole.
  const std::u16string firstPort = rec.port.substr(0, rec.port.find(u','));
  const std::u16string values[] = {u"winspool," + firstPort, u"winspool," + firstPort + u",15,45"};
  DWORD error = 0;
  for (size_t i = 0; i < 2; ++i) {
    // A null value removes the line. The second section is written even if the first failed, and
    // the first error is the one returned.
    if (!WriteProfileStringW(kWinIniSections[i], rec.name.c_str(), present ? values[i].c_str() : nullptr) &&
        error == 0) {
      // 0 means success to the callers, so a failure that set no error code is given one.
      error = GetLastError() != 0 ? GetLastError() : static_cast<DWORD>(ERROR_CANTWRITE);
    }
  }
  notifyDevicesChanged();
  return error;
}

// The "key=value" lines of a WIN.INI section.
std::vector<std::u16string> winIniSection(const WCHAR* section) {
  std::vector<WCHAR> buf(4096);
  for (;;) {
    const DWORD n = GetPrivateProfileSectionW(section, buf.data(), static_cast<DWORD>(buf.size()),
                                              u"WIN.INI");
    // A section that did not fit is reported as size - 2 units, so a smaller count means all of it
    // arrived: 4094 in a buffer of 4096 makes it grow to 16384. The size limit ends the loop in
    // any case.
    if (n + 2 < buf.size() || buf.size() > (64u << 20)) {
      break;
    }
    buf.assign(buf.size() * 4, 0);
  }
  std::vector<std::u16string> lines;
  // The lines follow one another, each ended by a NUL, and an empty line marks the end.
  for (const WCHAR* p = buf.data(); *p != 0; p += std::char_traits<char16_t>::length(p) + 1) {
    lines.emplace_back(p);
  }
  return lines;
}

// Puts right what a process killed while it added or removed a printer
// left: keys below the printers' key that hold no printer (a registry of an
// older build wrote a printer's values one by one), WIN.INI lines of this
// spooler naming no printer, and printers without their WIN.INI lines.
// Runs once in each process (and state folder), when the spooler is first
// used.
void repairOnStart() {
  static std::mutex once;
  static pid_t donePid = 0;
  static std::string doneFolder;
  // Held through the whole repair, so a second thread waits until it is complete instead of seeing
  // half of it.
  std::lock_guard<std::mutex> guard(once);
  const std::string folder = vel::platform::stateFolder().string();
  // A forked child inherits these statics but has another process id, so it repairs for itself; so
  // does a process whose state folder has changed.
  if (donePid == ::getpid() && doneFolder == folder) {
    return;
  }
  donePid = ::getpid();
  doneFolder = folder;
  SpoolMutex lock;
  std::vector<PrinterRecord> printers;
  std::vector<std::u16string> halfMade;
  // Without a sure list of printers nothing may be removed: an empty list would make this
  // spooler's WIN.INI lines all look stale.
  if (readAllPrinters(printers, &halfMade) != ERROR_SUCCESS) {
    return;
  }
  if (!halfMade.empty()) {
    std::vector<vd::RegistryChange> changes;
    for (const std::u16string& k : halfMade) {
      changes.push_back(keyChange(vd::RegistryChange::Kind::DeleteTree, printerKeyPath(k)));
    }
    vd::changeRegistry(HKEY_LOCAL_MACHINE, changes);
  }
  std::set<std::u16string> names;
  for (const PrinterRecord& rec : printers) {
    names.insert(lower(rec.name));
  }
  std::set<std::u16string> listed[2];
  bool changed = false;
  for (size_t i = 0; i < 2; ++i) {
    for (const std::u16string& line : winIniSection(kWinIniSections[i])) {
      const size_t eq = line.find(u'=');
      if (eq == std::u16string::npos) {
        continue;
      }
      const std::u16string key = line.substr(0, eq);
      // A line is kept if its key names a printer, whatever its value.
      if (names.count(lower(key)) != 0) {
        listed[i].insert(lower(key));
      } else if (lower(line.substr(eq + 1, 9)) == u"winspool,") {
        changed = WriteProfileStringW(kWinIniSections[i], key.c_str(), nullptr) || changed;
      }
    }
  }
  for (const PrinterRecord& rec : printers) {
    // A printer missing from either section gets both lines written again, which covers an add
    // stopped between the two.
    if (listed[0].count(lower(rec.name)) == 0 || listed[1].count(lower(rec.name)) == 0) {
      updateWinIni(rec, true);
    }
  }
  // updateWinIni sends its own notice, so this one is for the lines removed above.
  if (changed) {
    notifyDevicesChanged();
  }
}

} // namespace

} // namespace vel::platform::spool

using namespace vel::platform::spool;

BOOL OpenPrinterW(LPCWSTR printerName, LPHANDLE printer, const PRINTER_DEFAULTSW* defaults) {
  if (printer == nullptr || printerName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *printer = nullptr;
  // Before the lookup, so that leftovers of a stopped add or remove are cleared first.
  repairOnStart();
  PrinterRecord rec;
  if (const LONG rc = loadPrinter(printerName, rec); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  // No defaults, or a DesiredAccess of 0, ask for plain use. The access granted here is kept in
  // the handle, and the calls that change a printer test it there.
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
  // The structure is passed on unconverted: OpenPrinterW reads just DesiredAccess from it, which
  // sits at the same place in the ANSI and the wide form.
  return OpenPrinterW(wide.c_str(), printer, static_cast<const PRINTER_DEFAULTSW*>(defaults));
}

BOOL ClosePrinter(HANDLE printer) {
  PrinterHandle* h = fromHandle(printer);
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The job hangs on the handle, so it has to be ended before the handle is deleted.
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
  // The user's own devmode is asked for before levelSize, which would refuse level 9.
  if (level == 9) {
    return getUserDevMode(*h, buffer, size, needed);
  }
  const size_t fixed = levelSize(level);
  if (fixed == 0) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (const LONG rc = loadPrinter(h->name, rec); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  Packer p(buffer, size, fixed);
  // Stands in for the fixed record when the buffer cannot hold even that, so that fillLevel can
  // still run and count the strings.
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
  repairOnStart();
  // One read of the registry: a snapshot that holds whatever other
  // processes add or remove meanwhile.
  std::vector<PrinterRecord> recs;
  // Flags with none of these bits give an empty list and success.
  if ((flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS | PRINTER_ENUM_DEFAULT)) != 0) {
    if (const LONG rc = readAllPrinters(recs); rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return FALSE;
    }
  }
  Packer p(buffer, size, fixed * recs.size());
  std::vector<BYTE> scratch(fixed);
  for (size_t i = 0; i < recs.size(); ++i) {
    // The fixed records stand side by side at the front, record i at i * fixed, and the strings
    // fill the buffer from its end. After the first string that does not fit, further records go
    // to scratch and are just counted.
    fillLevel(level, recs[i], p.fits() ? buffer + i * fixed : scratch.data(), p);
  }
  *needed = recs.empty() ? 0 : p.needed();
  // With no printers, 0 bytes are needed, so a null buffer is a success here although the packer
  // calls it unfit.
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
  // Tested before the access check, because this writes to the user's own key and not to the
  // printer.
  if (level == 9 && info != nullptr) {
    PRINTER_INFO_9W pi{};
    std::memcpy(&pi, info, sizeof pi);
    return setUserDevMode(*h, pi);  // the user's own: printing rights are enough
  }
  // What counts is the access granted when the handle was opened; the owner is not compared again.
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
  // Taken before the record is loaded, so the port compared below cannot be changed by another
  // holder of the lock before the write.
  SpoolMutex lock;
  PrinterRecord rec;
  if (const LONG rc = loadPrinter(h->name, rec); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  const std::u16string key = printerKeyPath(h->name);
  // Changes are gathered and handed over in one call at the end, so an invalid port or devmode
  // found on the way leaves the printer as it was.
  std::vector<vd::RegistryChange> changes;
  bool portChanged = false;
  // For the port and the driver, null and an empty string both mean no change, as a printer needs
  // both. For comment and location below, null means no change while an empty string clears the
  // text.
  if (pi.pPortName != nullptr && pi.pPortName[0] != 0 && rec.port != pi.pPortName) {
    if (!validPortList(pi.pPortName)) {
      SetLastError(ERROR_UNKNOWN_PORT);
      return FALSE;
    }
    changes.push_back(setString(key, u"Port", pi.pPortName));
    // updateWinIni takes the port from the record, so the record must follow the change.
    rec.port = pi.pPortName;
    portChanged = true;
  }
  if (pi.pDriverName != nullptr && pi.pDriverName[0] != 0) {
    changes.push_back(setString(key, u"Printer Driver", pi.pDriverName));
  }
  if (pi.pComment != nullptr) {
    changes.push_back(setString(key, u"Comment", pi.pComment));
  }
  if (pi.pLocation != nullptr) {
    changes.push_back(setString(key, u"Location", pi.pLocation));
  }
  if (pi.pDevMode != nullptr) {
    const size_t n = size_t{pi.pDevMode->dmSize} + pi.pDevMode->dmDriverExtra;
    if (pi.pDevMode->dmSize < offsetof(DEVMODEW, dmFields) + 4 || n > kMaxDevModeBytes) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    changes.push_back(setValue(key, u"Default DevMode", REG_BINARY, pi.pDevMode, n));
  }
  // Written on every level 2 call, without a way to say "no change": a caller has to pass the
  // attributes it wants to keep, for instance those from GetPrinterW.
  changes.push_back(setDword(key, u"Attributes", pi.Attributes & ~PRINTER_ATTRIBUTE_LOCAL));
  if (const LONG rc = vd::changeRegistry(HKEY_LOCAL_MACHINE, changes); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  // Of the values set here, WIN.INI's lines hold just the port, so other changes leave them alone.
  if (portChanged) {
    if (const DWORD e = updateWinIni(rec, true); e != 0) {
      SetLastError(e);
      return FALSE;
    }
  }
  return TRUE;
}

// The printer data calls return their error code instead of using SetLastError.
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
  // Asks for type and size first, so both reach the caller even when its buffer turns out too
  // small.
  LONG rc = RegQueryValueExW(key.get(), valueName, nullptr, &t, nullptr, &n);
  if (rc != ERROR_SUCCESS) {
    return ERROR_FILE_NOT_FOUND;
  }
  *needed = n;
  if (type != nullptr) {
    *type = t;
  }
  // A null buffer counts as a question for the size and also gets ERROR_MORE_DATA, with `needed`
  // set.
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
  // Null data is accepted together with size 0, which stores an empty value.
  if (valueName == nullptr || (data == nullptr && size != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((h->access & PRINTER_ACCESS_ADMINISTER) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  RegKey key;
  // Creates the driver data key if the printer has none yet; reading and deleting do not.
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
  // `info` is a byte pointer, so the structure is copied out rather than read in place, where it
  // might not be aligned.
  std::memcpy(&pi, info, sizeof pi);
  return vel::platform::AddPrinterWithData(pi, {});
}

namespace {

HANDLE addPrinterRecord(const PRINTER_INFO_2W& pi, const std::vector<vel::platform::PrinterDataValue>& data,
                        const WCHAR* driverUI);

using PrinterEventFunction = BOOL (*)(LPWSTR printerName, int event, DWORD flags, LPARAM parameter);

// The driver's installation step: its user-interface library's
// DrvPrinterEvent(PRINTER_EVENT_INITIALIZE), outside the spooler's lock (it
// opens the printer and writes its data). ERROR_SUCCESS, or why it failed.
DWORD initializeWithDriverUI(const WCHAR* printerName, const WCHAR* driverUI) {
  HMODULE ui = LoadLibraryW(driverUI);
  if (ui == nullptr) {
    return ERROR_UNKNOWN_PRINTER_DRIVER;
  }
  auto event = reinterpret_cast<PrinterEventFunction>(GetProcAddress(ui, "DrvPrinterEvent"));
  // The entry point takes a writable string, so it gets a copy instead of the caller's constant
  // one.
  std::u16string name(printerName);
  // A library without DrvPrinterEvent counts as a failed installation, like one whose function
  // returns FALSE.
  const BOOL ok = event != nullptr && event(name.data(), 3 /* PRINTER_EVENT_INITIALIZE */, 0, 0);
  FreeLibrary(ui);
  return ok ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_UNKNOWN_PRINTER_DRIVER);
}

} // namespace

HANDLE vel::platform::AddPrinterWithData(const PRINTER_INFO_2W& pi, const std::vector<PrinterDataValue>& data,
                                         const WCHAR* driverUI) {
  // The printer is complete in the registry and WIN.INI, and the spooler's lock is released, once
  // this returns; the driver's step below needs both.
  HANDLE h = addPrinterRecord(pi, data, driverUI);
  if (h == nullptr || driverUI == nullptr || driverUI[0] == 0) {
    return h;
  }
  if (const DWORD rc = initializeWithDriverUI(pi.pPrinterName, driverUI); rc != ERROR_SUCCESS) {
    // A printer its driver could not set up is not left behind.
    DeletePrinter(h);
    // Deleting needs the open handle, so it is closed second. The error is set last because both
    // calls may set one of their own.
    ClosePrinter(h);
    SetLastError(rc);
    return nullptr;
  }
  return h;
}

namespace {

HANDLE addPrinterRecord(const PRINTER_INFO_2W& pi, const std::vector<vel::platform::PrinterDataValue>& data,
                        const WCHAR* driverUI) {
  using vel::platform::PrinterDataValue;
  // The name, the port and the driver are checked before the lock is taken or anything is written.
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
  // Must come before the SpoolMutex. repairOnStart takes its own lock and then the SpoolMutex; the
  // opposite order here could leave two threads waiting for each other.
  repairOnStart();
  SpoolMutex lock;
  // The printer's key, its values and its driver data in one replace of
  // the registry file.
  const std::u16string key = printerKeyPath(pi.pPrinterName);
  const std::u16string dataKey = key + u"\\PrinterDriverData";
  // CreateNewKey stands first and fails if the key exists, so adding a printer under a name in use
  // changes nothing. The error is turned into ERROR_PRINTER_ALREADY_EXISTS below.
  std::vector<vd::RegistryChange> changes = {
      keyChange(vd::RegistryChange::Kind::CreateNewKey, key),
      setString(key, u"Name", pi.pPrinterName),
      setString(key, u"Port", pi.pPortName),
      setString(key, u"Printer Driver", pi.pDriverName),
      setString(key, u"Comment", pi.pComment != nullptr ? pi.pComment : u""),
      setString(key, u"Location", pi.pLocation != nullptr ? pi.pLocation : u""),
      setString(key, u"Share Name", pi.pShareName != nullptr ? pi.pShareName : u""),
      setDword(key, u"Attributes", pi.Attributes & ~PRINTER_ATTRIBUTE_LOCAL),
      setDword(key, u"Owner", static_cast<DWORD>(::getuid())),
      setString(key, u"Configuration File", driverUI != nullptr ? driverUI : u""),
      keyChange(vd::RegistryChange::Kind::CreateKey, dataKey),
  };
  if (pi.pDevMode != nullptr) {
    const size_t n = size_t{pi.pDevMode->dmSize} + pi.pDevMode->dmDriverExtra;
    // A devmode above the limit is left out and the printer is added without one, whereas
    // SetPrinterW refuses the call.
    if (n <= kMaxDevModeBytes) {
      changes.push_back(setValue(key, u"Default DevMode", REG_BINARY, pi.pDevMode, n));
    }
  }
  for (const PrinterDataValue& v : data) {
    changes.push_back(setValue(dataKey, v.name.c_str(), v.type, v.data.data(), v.data.size()));
  }
  spoolStep("add: before the registry");
  if (const LONG rc = vd::changeRegistry(HKEY_LOCAL_MACHINE, changes); rc != ERROR_SUCCESS) {
    SetLastError(rc == ERROR_ALREADY_EXISTS ? static_cast<DWORD>(ERROR_PRINTER_ALREADY_EXISTS)
                                            : static_cast<DWORD>(rc));
    return nullptr;
  }
  spoolStep("add: registry written");
  PrinterRecord rec;
  // Read back from the registry, so that WIN.INI and the handle are made from what was stored.
  LONG rc = loadPrinter(pi.pPrinterName, rec);
  DWORD error = rc != ERROR_SUCCESS ? static_cast<DWORD>(rc) : updateWinIni(rec, true);
  if (error != 0) {
    // Not half installed: the printer goes again.
    if (rc == ERROR_SUCCESS) {
      updateWinIni(rec, false);
    }
    vd::changeRegistry(HKEY_LOCAL_MACHINE, {keyChange(vd::RegistryChange::Kind::DeleteTree, key)});
    SetLastError(error);
    return nullptr;
  }
  // The caller has just become the owner and gets full access without a further check.
  return newHandle(rec, PRINTER_ALL_ACCESS);
}

} // namespace

// Removes the printer but not the handle, which still has to be closed with ClosePrinter. Until
// then, calls that load the printer through it fail with ERROR_INVALID_PRINTER_NAME.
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
  // Before the SpoolMutex, for the same lock order as in addPrinterRecord.
  repairOnStart();
  SpoolMutex lock;
  PrinterRecord rec;
  if (const LONG rc = loadPrinter(h->name, rec); rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  // WIN.INI's lines first: a remove stopped after them leaves a whole
  // printer, whose lines the next start writes again; then the printer
  // with all its data in one step.
  if (const DWORD e = updateWinIni(rec, false); e != 0) {
    // One of the two lines may already be gone, but the printer stays, so both are written again.
    updateWinIni(rec, true);
    SetLastError(e);
    return FALSE;
  }
  spoolStep("remove: WIN.INI written");
  if (const LONG rc = vd::changeRegistry(HKEY_LOCAL_MACHINE,
                                         {keyChange(vd::RegistryChange::Kind::DeleteTree, printerKeyPath(h->name))});
      rc != ERROR_SUCCESS) {
    // The registry still holds the printer, so its WIN.INI lines are put back.
    updateWinIni(rec, true);
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

// Calls EnumPrintersW until the list fits. An empty buffer makes the first round a question for
// the size; a buffer from an earlier call is tried as it is. Printers may be added between two
// rounds, hence a loop, and its limit keeps a list that goes on growing from holding the caller
// for ever.
BOOL vel::platform::EnumPrintersInto(DWORD flags, DWORD level, std::vector<BYTE>& buffer, DWORD& count) {
  count = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    DWORD needed = 0;
    if (EnumPrintersW(flags, nullptr, level, buffer.empty() ? nullptr : buffer.data(),
                      static_cast<DWORD>(buffer.size()), &needed, &count)) {
      return TRUE;
    }
    // Errors other than a small buffer will not be cured by growing it, so they go straight to the
    // caller.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return FALSE;
    }
    buffer.assign(needed, 0);  // the list grew since it was sized
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return FALSE;
}

namespace vel::platform {

HMODULE LoadUserModePrinterDriver(HANDLE printer) {
  WCHAR name[MAX_PATH] = {};
  DWORD type = 0;
  DWORD needed = 0;
  // The size passed leaves out the last unit of the zeroed array. With MAX_PATH 260 that is 518 of
  // 520 bytes, so the name ends in a NUL even if the stored value has none.
  const DWORD rc = GetPrinterDataW(printer, u"SPLUserModePrinterDriver", &type,
                                   reinterpret_cast<BYTE*>(name), sizeof name - 2, &needed);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || name[0] == 0) {
    // A value that was read but is no string, or is empty, is reported as ERROR_FILE_NOT_FOUND;
    // otherwise the caller gets the code of the failed read.
    SetLastError(rc == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : rc);
    return nullptr;
  }
  return LoadLibraryW(name);
}

} // namespace vel::platform
