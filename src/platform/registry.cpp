// The registry on text files, one per root, under the settings-file
// discipline (locked read-modify-write, atomic replace).
//
// File format (UTF-8), one line each:
//   [path]              a key: its path below the root, elements joined by '\'
//   name=type:hex       a value of the key above: its name, its type in
//                       decimal, its bytes in hexadecimal (the default value
//                       has an empty name)
// Names are written as they are, but for '%', '[', ']', '=', '\' and control
// characters, which are written %XX; so every name, however strange, keeps
// the file's structure. Keys are created with every key above them, so each
// key has its own header line and a subkey's header begins with its
// parent's path.
#include "platform/registry.h"

#include "platform/folders.h"
#include "platform/strings.h"
#include "platform/win_error.h"
#include "registry_store.h"
#include "settings_file.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;
namespace vp = vel::platform;
namespace vd = vel::platform::detail;

namespace {

using U16 = std::u16string;

// The values equal the numbers of the predefined HKEY constants, so lookup can cast a checked
// handle value straight to a Root.
enum class Root : uint32_t {
  ClassesRoot = 0x80000000u,
  CurrentUser = 0x80000001u,
  LocalMachine = 0x80000002u,
  Users = 0x80000003u,
};

// Ties a root to its file name and to the text that stands in for the file while it does not
// exist.
struct RootInfo {
  Root root;
  const char* fileName;
  const char* seed;  // keys of a fresh registry
};

// Seeds must keep the file's own rules: escaped names, LF line ends, and a header line for every
// parent, since a subkey's header alone does not make its parent findable.
constexpr RootInfo kRoots[] = {
    {Root::ClassesRoot, "HKEY_CLASSES_ROOT.reg", ""},
    {Root::CurrentUser, "HKEY_CURRENT_USER.reg", "[Software]\n"},
    {Root::LocalMachine, "HKEY_LOCAL_MACHINE.reg",
     "[SOFTWARE]\n"
     "[SOFTWARE\\Microsoft]\n"
     "[SOFTWARE\\Microsoft\\Windows NT]\n"
     "[SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
     "[SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\IniFileMapping]\n"
     "[SYSTEM]\n"
     "[SYSTEM\\CurrentControlSet]\n"},
    {Root::Users, "HKEY_USERS.reg", "[.DEFAULT]\n"},
};

// lookup yields just the four values listed in the table, so a root taken from a handle finds its
// own entry; the last return serves any other value.
const RootInfo& rootInfo(Root root) {
  for (const RootInfo& r : kRoots) {
    if (r.root == root) {
      return r;
    }
  }
  return kRoots[0];
}

// An open key: its root and its path as the file spells it ("" = the root).
struct KeyRef {
  // The path is kept instead of a position in the text, because the file is read afresh for each
  // operation. A handle can therefore outlive its key, which callers report as ERROR_KEY_DELETED.
  Root root;
  std::string path;
};

// The lock guards both the map and the counter. Handle values start at 0x4000 and go up by 4, and
// a closed value is not handed out again, so a stale handle does not come to mean a newer key.
struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, KeyRef> keys;
  uintptr_t next = 0x4000;
};

HandleTable& handles() {
  static auto* t = new HandleTable;  // never destroyed: keys may close during exit
  return *t;
}

// Resolves a handle without touching any file. The predefined roots are recognised in
// sign-extended form, so in a 64-bit process 0xFFFFFFFF80000001 is CurrentUser; they need no table
// entry. The result is a copy, so no lock is held while the caller works on files.
std::optional<KeyRef> lookup(HKEY key) {
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  if (reinterpret_cast<intptr_t>(key) == static_cast<intptr_t>(static_cast<int32_t>(value)) &&
      value >= 0x80000000u && value <= 0x80000003u) {
    return KeyRef{static_cast<Root>(value), std::string()};
  }
  HandleTable& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.keys.find(reinterpret_cast<uintptr_t>(key));
  if (it == t.keys.end()) {
    return std::nullopt;
  }
  return it->second;
}

// The caller owns the new handle and gives it back through RegCloseKey. Two opens of the same key
// get two independent handles.
HKEY addKey(KeyRef ref) {
  HandleTable& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t value = t.next;
  t.next += 4;
  t.keys.emplace(value, std::move(ref));
  return reinterpret_cast<HKEY>(value);
}

// ---- names and data in the file ----

bool mustEscape(char16_t c) {
  return c < 0x20 || c == 0x7f || c == u'%' || c == u'[' || c == u']' || c == u'=' || c == u'\\';
}

// Turns a name into its file spelling, so "a=b" becomes "a%3Db". Two hex digits are enough because
// mustEscape picks nothing above 0x7f. Plain stretches are converted to UTF-8 in one piece, which
// keeps surrogate pairs together.
std::string escape(std::u16string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t plain = 0;
  auto flush = [&](size_t upTo) {
    out += vp::narrowUtf8(name.substr(plain, upTo - plain));
  };
  for (size_t i = 0; i < name.size(); ++i) {
    if (mustEscape(name[i])) {
      flush(i);
      out += '%';
      out += kHex[(name[i] >> 4) & 0xf];
      out += kHex[name[i] & 0xf];
      plain = i + 1;
    }
  }
  flush(name.size());
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The reverse of escape. Bytes are gathered first and decoded as UTF-8 at the end, since one
// character may span several of them. A '%' without two hex digits after it stays as it is, which
// can occur in a file edited by hand.
U16 unescape(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
        hexDigit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return vp::widenUtf8(bytes);
}

std::string toHex(const BYTE* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

// An odd length or a character that is no hex digit gives nullopt, which callers report as damage;
// empty text is valid and means a value of no bytes. Both letter cases are accepted, though toHex
// writes lower case.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigit(hex[2 * i]);
    int lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A path of the caller ("a\b\c") as escaped elements; nullopt when an
// element is too long. Empty elements (doubled or outer '\') are skipped.
std::optional<std::string> escapedPath(std::u16string_view subKey) {
  std::string out;
  size_t start = 0;
  // The <= lets an empty path go through once and come out as "". After the last element start
  // becomes size + 1, which ends the loop.
  while (start <= subKey.size()) {
    size_t end = subKey.find(u'\\', start);
    if (end == std::u16string_view::npos) {
      end = subKey.size();
    }
    std::u16string_view element = subKey.substr(start, end - start);
    // The limit is measured on the caller's UTF-16 units, before escaping can make the element
    // longer.
    if (element.size() > vp::kMaxRegistryKeyName) {
      return std::nullopt;
    }
    if (!element.empty()) {
      if (!out.empty()) {
        out += '\\';
      }
      out += escape(element);
    }
    start = end + 1;
  }
  return out;
}

// An empty side stands for "nothing to add", so no path gets a leading or trailing '\'.
std::string joinPath(const std::string& parent, const std::string& child) {
  if (parent.empty()) {
    return child;
  }
  if (child.empty()) {
    return parent;
  }
  return parent + "\\" + child;
}

// ---- one root's file ----

struct ValueLine {
  size_t start;  // of the line
  size_t next;   // of the line after it
  std::string_view name;
  DWORD type;
  std::string_view hex;
};

// Holds a root's whole file as one string and works on it in place; nothing is indexed, so each
// lookup scans the lines. Editing methods shift offsets, so a Range or ValueLine must be fetched
// again after each edit.
class RegistryText {
public:
  explicit RegistryText(std::string bytes) : m_bytes(std::move(bytes)) {
    // A file edited elsewhere may end its lines with CR LF: read as LF.
    if (m_bytes.find('\r') != std::string::npos) {
      size_t to = 0;
      // The text is compacted in place, with "to" never ahead of "from". Only a CR directly before
      // an LF is dropped; a lone CR stays.
      for (size_t from = 0; from < m_bytes.size(); ++from) {
        if (m_bytes[from] != '\r' || from + 1 >= m_bytes.size() || m_bytes[from + 1] != '\n') {
          m_bytes[to++] = m_bytes[from];
        }
      }
      m_bytes.resize(to);
    }
    // addKey and setValue put in whole lines and rely on the text before them ending in a line
    // feed.
    if (!m_bytes.empty() && m_bytes.back() != '\n') {
      m_bytes += '\n';
    }
  }
  // Moves the text out, so this must be the last use of the object.
  std::string take() { return std::move(m_bytes); }

  // Offsets of one key's section: its header line, the first line after it, and the start of the
  // next header or the end of the text. Subkeys are sections of their own and are not part of it.
  struct Range {
    size_t header;
    size_t body;
    size_t end;
    std::string_view path;  // as the file spells it
  };

  // The key's section; the root ("") always exists, with or without one.
  std::optional<Range> findKey(std::string_view path) const {
    std::optional<Range> found;
    // The end is first taken to be the end of the text and is corrected when one more header turns
    // up, after which the scan stops.
    forEachHeader([&](size_t start, size_t next, std::string_view p) {
      if (found) {
        found->end = start;
        return false;
      }
      if (vd::equalNoCaseUtf8(p, path)) {
        found = Range{start, next, m_bytes.size(), p};
      }
      return true;
    });
    // Without a header of its own the root's section is whatever stands before the first header.
    // header and body are both 0, as there is no header line to skip.
    if (!found && path.empty()) {
      found = Range{0, 0, firstHeader(), std::string_view()};
    }
    return found;
  }

  // Names (as spelt) of the key's immediate subkeys, each once.
  std::vector<std::string_view> children(std::string_view path) const {
    std::vector<std::string_view> out;
    forEachHeader([&](size_t, size_t, std::string_view p) {
      std::string_view rest;
      if (path.empty()) {
        // For the root every path counts as being below it. Otherwise the '\' right after the
        // prefix is required, so that "Soft" does not claim "Software" as its child.
        rest = p;
      } else if (p.size() > path.size() && p[path.size()] == '\\' &&
                 vd::equalNoCaseUtf8(p.substr(0, path.size()), path)) {
        rest = p.substr(path.size() + 1);
      } else {
        return true;
      }
      // Keeps the first element below the key: for "SOFTWARE", the header
      // "SOFTWARE\Microsoft\Windows NT" yields "Microsoft". Deeper headers repeat that name, hence
      // the search through those already seen.
      rest = rest.substr(0, rest.find('\\'));
      if (rest.empty()) {
        return true;
      }
      for (std::string_view seen : out) {
        if (vd::equalNoCaseUtf8(seen, rest)) {
          return true;
        }
      }
      out.push_back(rest);
      return true;
    });
    return out;
  }

  // The index-th value of the key, in file order.
  std::optional<ValueLine> valueAt(const Range& r, size_t index) const {
    std::optional<ValueLine> found;
    forEachValue(r, [&](const ValueLine& v) {
      // The test uses the index before it is lowered, so 0 picks the first value.
      if (index-- == 0) {
        found = v;
        return false;
      }
      return true;
    });
    return found;
  }

  std::optional<ValueLine> findValue(const Range& r, std::string_view name) const {
    std::optional<ValueLine> found;
    // The name is passed along as a filter to spare parsing most lines, yet the comparison here
    // still decides. An empty name switches the filter off, and the default value is then found by
    // its empty name.
    forEachValue(r, [&](const ValueLine& v) {
      if (vd::equalNoCaseUtf8(v.name, name)) {
        found = v;
        return false;
      }
      return true;
    }, name);
    return found;
  }

  // Takes an escaped path and appends an empty section. It does not look for duplicates or missing
  // parents; ensureKey does that before calling.
  void addKey(std::string_view path) {
    m_bytes += '[';
    m_bytes += path;
    m_bytes += "]\n";
  }

  // The name must already be escaped, and the range must come from the current text. An existing
  // value is replaced where it stands, so its place in the enumeration order stays; a new one
  // becomes the last of its section.
  void setValue(const Range& r, std::string_view name, DWORD type, const BYTE* data, size_t n) {
    std::string line;
    line.reserve(name.size() + 16 + 2 * n);
    line += name;
    line += '=';
    line += std::to_string(type);
    line += ':';
    line += toHex(data, n);
    line += '\n';
    if (std::optional<ValueLine> v = findValue(r, name)) {
      // Keep the name as first spelt.
      line.replace(0, name.size(), v->name);
      // The old name is a view into m_bytes, so it had to be copied into the new line before the
      // text is altered here.
      m_bytes.replace(v->start, v->next - v->start, line);
    } else {
      m_bytes.insert(r.end, line);  // a root's own values stand before the first key
    }
  }

  bool removeValue(const Range& r, std::string_view name) {
    std::optional<ValueLine> v = findValue(r, name);
    if (!v) {
      return false;
    }
    m_bytes.erase(v->start, v->next - v->start);
    return true;
  }

  // Takes out just this key's own section. Keys below it would stay behind, so deleteKey first
  // makes sure there are none.
  void removeKey(const Range& r) { m_bytes.erase(r.header, r.end - r.header); }

  // f(range) for the key `path` and every key below it, in file order, in
  // one pass over the file.
  template <class F>
  void forEachKeyUnder(std::string_view path, F&& f) const {
    // Where a key's section ends is known only at the next header, so each match is held back here
    // and handed out one header later, or after the pass if it was the last. f must not alter the
    // text.
    Range pending{0, 0, 0, std::string_view()};
    bool open = false;
    forEachHeader([&](size_t start, size_t next, std::string_view p) {
      if (open) {
        pending.end = start;
        f(pending);
        open = false;
      }
      if (path.empty() ||
          (p.size() >= path.size() && (p.size() == path.size() || p[path.size()] == '\\') &&
           vd::equalNoCaseUtf8(p.substr(0, path.size()), path))) {
        pending = Range{start, next, m_bytes.size(), p};
        open = true;
      }
      return true;
    });
    if (open) {
      f(pending);
    }
  }

  // Removes the key and every key below it; false when there is none.
  bool removeTree(std::string_view path) {
    std::vector<std::pair<size_t, size_t>> ranges;
    forEachKeyUnder(path, [&](const Range& r) { ranges.emplace_back(r.header, r.end); });
    // Erasing from the back keeps the offsets of the ranges still to be erased valid.
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      m_bytes.erase(it->first, it->second - it->first);
    }
    return !ranges.empty();
  }

  // f answers true to go on and false to stop, as with the private scan it forwards to.
  template <class F>
  void eachValue(const Range& r, F&& f) const {
    forEachValue(r, std::forward<F>(f));
  }

private:
  size_t firstHeader() const {
    const char* base = m_bytes.data();
    const char* end = base + m_bytes.size();
    for (const char* p = base; p < end; p = vd::nextLine(p, end)) {
      if (*p == '[') {
        return static_cast<size_t>(p - base);
      }
    }
    return m_bytes.size();
  }

  // f(start, next, path) for every key header, while it returns true.
  template <class F>
  void forEachHeader(F&& f) const {
    const char* base = m_bytes.data();
    const char* end = base + m_bytes.size();
    for (const char* p = base; p < end;) {
      const char* next = vd::nextLine(p, end);
      if (*p == '[') {
        const char* close = next;
        // Searches back from the line's end for the closing ']', so anything after the bracket,
        // including the line feed, is ignored. Names cannot hold a bare ']' because escape writes
        // it as %5D.
        while (close > p && *(close - 1) != ']') {
          --close;
        }
        std::string_view path = close > p + 1 ? std::string_view(p + 1, static_cast<size_t>(close - 1 - (p + 1)))
                                              : std::string_view();
        if (!f(static_cast<size_t>(p - base), static_cast<size_t>(next - base), path)) {
          return;
        }
      }
      p = next;
    }
  }

  // f(value) for the value lines of the range; with a name, only lines that
  // begin with it (without regard to ASCII case) are parsed.
  template <class F>
  void forEachValue(const Range& r, F&& f, std::string_view only = std::string_view()) const {
    const char* base = m_bytes.data();
    const char* end = base + r.end;
    for (const char* p = base + r.body; p < end;) {
      const char* next = vd::nextLine(p, end);
      // Escaped names hold no '=': a line can hold `only` only when its '='
      // stands right after that many bytes.
      if (!only.empty() && (static_cast<size_t>(next - p) <= only.size() || p[only.size()] != '=')) {
        p = next;
        continue;
      }
      const char* eq = only.empty()
                           ? static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(next - p)))
                           : p + only.size();
      if (*p != '[' && eq != nullptr) {
        // Names may hold ':' as it is not escaped, so the colon is sought only from the '='
        // onward. Lines without one are passed over and remain in the file.
        const char* colon = static_cast<const char*>(std::memchr(eq, ':', static_cast<size_t>(next - eq)));
        const char* lineEnd = next > p && next[-1] == '\n' ? next - 1 : next;
        if (colon != nullptr && colon < lineEnd) {
          DWORD type = 0;
          // Reading stops at the first character that is no digit, and no digits at all give type
          // 0.
          for (const char* d = eq + 1; d < colon && *d >= '0' && *d <= '9'; ++d) {
            type = type * 10 + static_cast<DWORD>(*d - '0');
          }
          ValueLine v{static_cast<size_t>(p - base), static_cast<size_t>(next - base),
                      std::string_view(p, static_cast<size_t>(eq - p)), type,
                      std::string_view(colon + 1, static_cast<size_t>(lineEnd - colon - 1))};
          if (!f(v)) {
            return;
          }
        }
      }
      p = next;
    }
  }

  std::string m_bytes;
};

// Makes sure the folder is there and open to its owner alone, on each call, before the path is
// handed out.
fs::path registryFile(Root root) {
  fs::path folder = vp::stateFolder() / "registry";
  std::error_code ec;
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  return folder / rootInfo(root).fileName;
}

// The root's file as it is now (the seed when there is none yet).
std::optional<RegistryText> readRoot(Root root, LONG& status) {
  vd::SettingsFileContents contents = vd::readSettingsFile(registryFile(root));
  if (contents.error != 0) {
    status = static_cast<LONG>(contents.error);
    return std::nullopt;
  }
  return RegistryText(contents.exists ? std::move(contents.bytes) : std::string(rootInfo(root).seed));
}

// One locked change of the root's file; `change` answers a status and sets
// `changed` when the text is to be written.
LONG updateRoot(Root root, const std::function<LONG(RegistryText&, bool& changed)>& change) {
  LONG status = ERROR_SUCCESS;
  DWORD error = vd::updateSettingsFile(registryFile(root), [&](std::string& bytes, bool exists) {
    RegistryText text(exists ? std::move(bytes) : std::string(rootInfo(root).seed));
    bool changed = false;
    status = change(text, changed);
    bytes = text.take();
    // Answering false tells the helper not to write, so a change that fails halfway leaves the
    // file as it was, even though the text in memory was already altered.
    return status == ERROR_SUCCESS && changed;
  });
  return error != 0 ? static_cast<LONG>(error) : status;
}

// A null pointer becomes an empty name, which means the default value for a value name and the key
// itself for a subkey. Where null must be told apart, as in deleteKey, the caller checks it
// separately.
U16 wideOf(LPCWSTR s) {
  return s == nullptr ? U16() : U16(s, vp::wideLength(s));
}
U16 wideOf(LPCSTR s) {
  return s == nullptr ? U16() : vp::widenLatin1(s);
}

// These types are stored as UTF-16LE whichever form wrote them, so the 8-bit functions convert
// them both ways; other types pass through byte for byte.
bool isStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// String data of the 8-bit functions: bytes of the code page <-> UTF-16LE.
std::string widenData(const BYTE* data, DWORD n) {
  std::string out(2 * static_cast<size_t>(n), '\0');
  for (DWORD i = 0; i < n; ++i) {
    out[2 * i] = static_cast<char>(data[i]);
  }
  return out;
}
// Puts the low byte first when joining units, and writes '?' for those above 0xff. An odd last
// byte is dropped by the division.
std::string narrowData(const std::string& wide) {
  std::string out(wide.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    uint16_t unit = static_cast<uint16_t>(static_cast<unsigned char>(wide[2 * i]) |
                                          (static_cast<unsigned char>(wide[2 * i + 1]) << 8));
    out[i] = static_cast<char>(unit <= 0xff ? unit : '?');
  }
  return out;
}

// Tells the shared functions whether string data needs converting; key and value names have been
// widened before they get there.
enum class Form {
  Wide,
  Narrow,
};

// The arguments of a create or an open: the key, and the path below it as
// the file spells paths.
LONG checkSubKey(HKEY key, const U16& subKey, const PHKEY result, KeyRef& base, std::string& sub) {
  if (result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  std::optional<KeyRef> found = lookup(key);
  if (!found) {
    return ERROR_INVALID_HANDLE;
  }
  std::optional<std::string> path = escapedPath(subKey);
  if (!path) {
    return ERROR_INVALID_PARAMETER;
  }
  base = std::move(*found);
  sub = std::move(*path);
  return ERROR_SUCCESS;
}

// Creates the keys of `sub` (escaped elements) below `parent` that are
// missing; answers the key's path as the file spells it.
std::string ensureKey(RegistryText& text, std::string path, const std::string& sub, bool& created) {
  size_t start = 0;
  while (start < sub.size()) {
    size_t end = sub.find('\\', start);
    if (end == std::string::npos) {
      end = sub.size();
    }
    std::string candidate = joinPath(path, sub.substr(start, end - start));
    if (std::optional<RegistryText::Range> existing = text.findKey(candidate)) {
      // Copied into a string because the view would not survive the addKey of a later round.
      path = std::string(existing->path);
    } else {
      text.addKey(candidate);
      path = candidate;
      created = true;
    }
    start = end + 1;
  }
  return path;
}

LONG createKey(HKEY key, const U16& subKey, PHKEY result, LPDWORD disposition) {
  KeyRef base;
  std::string sub;
  if (LONG checked = checkSubKey(key, subKey, result, base, sub); checked != ERROR_SUCCESS) {
    return checked;
  }
  std::string path;
  bool created = false;
  LONG status = updateRoot(base.root, [&](RegistryText& text, bool& changed) -> LONG {
    // The key behind the handle may have been deleted through another handle, or by another
    // process, since it was opened.
    std::optional<RegistryText::Range> parent = text.findKey(base.path);
    if (!parent) {
      return ERROR_KEY_DELETED;
    }
    path = ensureKey(text, std::string(parent->path), sub, created);
    // Opening a key that is already there leaves the file unwritten.
    changed = created;
    return ERROR_SUCCESS;
  });
  // The handle is made only after the file update has succeeded, so a failed create leaves no
  // entry in the table.
  if (status != ERROR_SUCCESS) {
    return status;
  }
  *result = addKey(KeyRef{base.root, path});
  if (disposition != nullptr) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return ERROR_SUCCESS;
}

LONG openKey(HKEY key, const U16& subKey, PHKEY result) {
  KeyRef base;
  std::string sub;
  if (LONG checked = checkSubKey(key, subKey, result, base, sub); checked != ERROR_SUCCESS) {
    return checked;
  }
  LONG status = ERROR_SUCCESS;
  std::optional<RegistryText> text = readRoot(base.root, status);
  if (!text) {
    return status;
  }
  // Checked separately so that a deleted base key is told apart from a subkey that does not exist.
  if (!text->findKey(base.path)) {
    return ERROR_KEY_DELETED;
  }
  std::optional<RegistryText::Range> found = text->findKey(joinPath(base.path, sub));
  if (!found) {
    return ERROR_FILE_NOT_FOUND;
  }
  *result = addKey(KeyRef{base.root, std::string(found->path)});
  return ERROR_SUCCESS;
}

LONG setValue(HKEY key, const U16& name, DWORD type, const BYTE* data, DWORD size, Form form) {
  std::optional<KeyRef> ref = lookup(key);
  if (!ref) {
    return ERROR_INVALID_HANDLE;
  }
  // The limits apply to the caller's sizes, before 8-bit strings are widened to twice their
  // length. Null data is accepted only with a size of 0.
  if (name.size() > vp::kMaxRegistryValueName || size > vp::kMaxRegistryValueBytes ||
      (data == nullptr && size != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string stored;
  if (form == Form::Narrow && isStringType(type)) {
    stored = widenData(data, size);
  } else if (size != 0) {
    stored.assign(reinterpret_cast<const char*>(data), size);
  }
  // Converting and escaping are done up front, so that nothing but the edit itself runs inside the
  // locked update.
  const std::string escaped = escape(name);
  return updateRoot(ref->root, [&](RegistryText& text, bool& changed) -> LONG {
    std::optional<RegistryText::Range> r = text.findKey(ref->path);
    if (!r) {
      return ERROR_KEY_DELETED;
    }
    text.setValue(*r, escaped, type, reinterpret_cast<const BYTE*>(stored.data()), stored.size());
    changed = true;
    return ERROR_SUCCESS;
  });
}

// Hands a value's data out as RegQueryValueEx and RegEnumValue do.
LONG deliverData(DWORD type, std::string bytes, Form form, LPDWORD typeOut, LPBYTE data,
                 LPDWORD dataSize) {
  if (form == Form::Narrow && isStringType(type)) {
    bytes = narrowData(bytes);
  }
  if (typeOut != nullptr) {
    *typeOut = type;
  }
  if (data != nullptr && dataSize == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (dataSize == nullptr) {
    return ERROR_SUCCESS;
  }
  const auto needed = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    *dataSize = needed;
    return ERROR_SUCCESS;
  }
  if (*dataSize < needed) {
    *dataSize = needed;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), needed);
  *dataSize = needed;
  return ERROR_SUCCESS;
}

// A value whose data is not hexadecimal: the file is damaged.
LONG damaged(std::string_view key, std::string_view value) {
  vd::noteSettingsFileProblem("the registry value \"" + std::string(value) + "\" of key \"" +
                              std::string(key) +
                              "\" is damaged (its data is not hexadecimal): remove or mend its line");
  return ERROR_REGISTRY_CORRUPT;
}

// Reads the key's root and calls f(text, range) with the key's section;
// f answers the status.
template <class F>
LONG readKey(HKEY key, F&& f) {
  std::optional<KeyRef> ref = lookup(key);
  if (!ref) {
    return ERROR_INVALID_HANDLE;
  }
  LONG status = ERROR_SUCCESS;
  std::optional<RegistryText> text = readRoot(ref->root, status);
  if (!text) {
    return status;
  }
  std::optional<RegistryText::Range> r = text->findKey(ref->path);
  if (!r) {
    return ERROR_KEY_DELETED;
  }
  return f(*text, *r);
}

LONG queryValue(HKEY key, const U16& name, LPDWORD type, LPBYTE data, LPDWORD dataSize, Form form) {
  return readKey(key, [&](const RegistryText& text, const RegistryText::Range& r) -> LONG {
    // The file holds escaped names, so the wanted name is escaped for the comparison instead of
    // unescaping every line.
    std::optional<ValueLine> v = text.findValue(r, escape(name));
    if (!v) {
      return ERROR_FILE_NOT_FOUND;
    }
    std::optional<std::string> bytes = fromHex(v->hex);
    if (!bytes) {
      return damaged(r.path, v->name);
    }
    return deliverData(v->type, std::move(*bytes), form, type, data, dataSize);
  });
}

template <class Char>
LONG copyName(const U16& name, Char* buffer, LPDWORD size) {
  if (buffer == nullptr || size == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (*size <= name.size()) {
    return ERROR_MORE_DATA;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if constexpr (sizeof(Char) == 1) {
      buffer[i] = static_cast<Char>(name[i] <= 0xff ? name[i] : u'?');
    } else {
      buffer[i] = name[i];
    }
  }
  buffer[name.size()] = 0;
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Compares with Latin-1 letters lowered, so the order of enumerated keys does not depend on their
// case.
bool lessNoCase(const U16& a, const U16& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
    return vp::lowerLatin1(x) < vp::lowerLatin1(y);
  });
}

template <class Char>
LONG enumKey(HKEY key, DWORD index, Char* name, LPDWORD nameSize, Char* keyClass, LPDWORD classSize,
             PFILETIME lastWriteTime) {
  return readKey(key, [&](const RegistryText& text, const RegistryText::Range& r) -> LONG {
    std::vector<U16> names;
    // The list is rebuilt and sorted on every call, so the order does not follow the file. Adding
    // or deleting a key between two calls can shift the indexes. Names are unescaped first so that
    // sorting sees the real characters.
    for (std::string_view child : text.children(r.path)) {
      names.push_back(unescape(child));
    }
    std::sort(names.begin(), names.end(), lessNoCase);
    if (index >= names.size()) {
      return ERROR_NO_MORE_ITEMS;
    }
    LONG result = copyName(names[index], name, nameSize);
    if (result == ERROR_SUCCESS) {
      // The file stores neither a class nor a write time, so the class comes back empty and the
      // time as zero.
      if (keyClass != nullptr && classSize != nullptr && *classSize > 0) {
        keyClass[0] = 0;
      }
      if (classSize != nullptr) {
        *classSize = 0;
      }
      if (lastWriteTime != nullptr) {
        *lastWriteTime = FILETIME{0, 0};
      }
    }
    return result;
  });
}

template <class Char>
LONG enumValue(HKEY key, DWORD index, Char* name, LPDWORD nameSize, LPDWORD type, LPBYTE data,
               LPDWORD dataSize, Form form) {
  return readKey(key, [&](const RegistryText& text, const RegistryText::Range& r) -> LONG {
    // Values come in file order, unsorted, unlike subkeys.
    std::optional<ValueLine> v = text.valueAt(r, index);
    if (!v) {
      return ERROR_NO_MORE_ITEMS;
    }
    // The name goes out before the data. If the data then does not fit, *nameSize already holds
    // the length without the NUL, so the caller must set it to the buffer size again before
    // retrying.
    LONG result = copyName(unescape(v->name), name, nameSize);
    if (result != ERROR_SUCCESS) {
      return result;
    }
    std::optional<std::string> bytes = fromHex(v->hex);
    if (!bytes) {
      return damaged(r.path, v->name);
    }
    return deliverData(v->type, std::move(*bytes), form, type, data, dataSize);
  });
}

LONG deleteValue(HKEY key, const U16& name) {
  std::optional<KeyRef> ref = lookup(key);
  if (!ref) {
    return ERROR_INVALID_HANDLE;
  }
  const std::string escaped = escape(name);
  return updateRoot(ref->root, [&](RegistryText& text, bool& changed) -> LONG {
    std::optional<RegistryText::Range> r = text.findKey(ref->path);
    if (!r) {
      return ERROR_KEY_DELETED;
    }
    // changed doubles as the answer: a value that is not there writes nothing and gives
    // ERROR_FILE_NOT_FOUND.
    changed = text.removeValue(*r, escaped);
    return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

// A null subkey is refused, while an empty one deletes the key of the handle itself. Open handles
// to the deleted key stay in the table, and later operations through them find no section.
LONG deleteKey(HKEY key, const U16* subKey) {
  std::optional<KeyRef> ref = lookup(key);
  if (!ref) {
    return ERROR_INVALID_HANDLE;
  }
  if (subKey == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  std::optional<std::string> sub = escapedPath(*subKey);
  if (!sub) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string path = joinPath(ref->path, *sub);
  if (path.empty()) {
    return ERROR_ACCESS_DENIED;  // a root cannot be deleted
  }
  return updateRoot(ref->root, [&](RegistryText& text, bool& changed) -> LONG {
    std::optional<RegistryText::Range> r = text.findKey(path);
    if (!r) {
      return ERROR_FILE_NOT_FOUND;
    }
    // A key with subkeys is not deleted, which would leave headers without their parent. Whole
    // trees go through changeRegistry instead.
    if (!text.children(r->path).empty()) {
      return ERROR_ACCESS_DENIED;
    }
    text.removeKey(*r);
    changed = true;
    return ERROR_SUCCESS;
  });
}

// The elements of a path as the file spells it, unescaped.
std::vector<U16> pathElements(std::string_view path) {
  std::vector<U16> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    out.push_back(unescape(path.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

} // namespace

namespace vel::platform::detail {

// Fills out with the key and everything below it, all from one reading of the file. Paths are
// relative to the key asked for, whose own entry has an empty path.
LONG readRegistryTree(HKEY key, std::u16string_view subKey, std::vector<RegistryKeyContents>& out) {
  out.clear();
  std::optional<std::string> sub = escapedPath(subKey);
  if (!sub) {
    return ERROR_INVALID_PARAMETER;
  }
  return readKey(key, [&](const RegistryText& text, const RegistryText::Range& base) -> LONG {
    const std::string full = joinPath(std::string(base.path), *sub);
    bool corrupt = false;
    auto collect = [&](const RegistryText::Range& r) {
      RegistryKeyContents k;
      if (r.path.size() > full.size()) {
        // The extra 1 skips the '\' after the prefix: with full "Software", the path
        // "Software\X\Y" becomes X and Y. For a root there is no prefix to skip.
        k.path = pathElements(r.path.substr(full.empty() ? 0 : full.size() + 1));
      }
      text.eachValue(r, [&](const ValueLine& v) {
        std::optional<std::string> bytes = fromHex(v.hex);
        if (!bytes) {
          corrupt = true;
          damaged(r.path, v.name);
          // Stops this key's values only; the pass goes on to the other keys, so damage there is
          // noted as well.
          return false;
        }
        k.values.push_back(RegistryValue{unescape(v.name), v.type, std::move(*bytes)});
        return true;
      });
      out.push_back(std::move(k));
    };
    if (full.empty()) {
      collect(*text.findKey(full));  // the root's own values
    }
    text.forEachKeyUnder(full, collect);
    if (corrupt) {
      // A damaged tree is not handed out in part.
      out.clear();
      return ERROR_REGISTRY_CORRUPT;
    }
    return out.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  });
}

// Applies the changes in order as one update of one root's file: the first that fails ends the
// batch with its status, and updateRoot then writes none of them. Later changes see the effect of
// earlier ones.
LONG changeRegistry(HKEY key, const std::vector<RegistryChange>& changes) {
  std::optional<KeyRef> ref = lookup(key);
  if (!ref) {
    return ERROR_INVALID_HANDLE;
  }
  struct Prepared {
    // Points into the caller's vector, which outlives this call.
    const RegistryChange* change;
    std::string path;
    std::string name;
  };
  std::vector<Prepared> prepared;
  for (const RegistryChange& c : changes) {
    // All arguments are checked before the file is touched.
    std::optional<std::string> path = escapedPath(c.path);
    if (!path || c.name.size() > vp::kMaxRegistryValueName ||
        c.data.size() > vp::kMaxRegistryValueBytes) {
      return ERROR_INVALID_PARAMETER;
    }
    prepared.push_back(Prepared{&c, std::move(*path), escape(c.name)});
  }
  return updateRoot(ref->root, [&](RegistryText& text, bool& changed) -> LONG {
    std::optional<RegistryText::Range> base = text.findKey(ref->path);
    if (!base) {
      return ERROR_KEY_DELETED;
    }
    // A copy, because the view in base would be void after the first edit. For the same reason the
    // ranges below are looked up afresh for each change.
    const std::string basePath(base->path);
    for (const Prepared& p : prepared) {
      const std::string full = joinPath(basePath, p.path);
      switch (p.change->kind) {
      case RegistryChange::Kind::CreateNewKey:
        if (text.findKey(full)) {
          return ERROR_ALREADY_EXISTS;
        }
        [[fallthrough]];
      case RegistryChange::Kind::CreateKey: {
        bool created = false;
        ensureKey(text, basePath, p.path, created);
        changed = changed || created;
        break;
      }
      case RegistryChange::Kind::SetValue: {
        // The key is not created on the way: it must exist already or come from an earlier change
        // in the batch.
        std::optional<RegistryText::Range> r = text.findKey(full);
        if (!r) {
          return ERROR_FILE_NOT_FOUND;
        }
        text.setValue(*r, p.name, p.change->type, reinterpret_cast<const BYTE*>(p.change->data.data()),
                      p.change->data.size());
        changed = true;
        break;
      }
      case RegistryChange::Kind::DeleteTree:
        if (full.empty()) {
          return ERROR_ACCESS_DENIED;  // a root cannot be deleted
        }
        // removeTree stands on the left so that it runs even when changed is already true.
        // Deleting a tree that is not there is no error.
        changed = text.removeTree(full) || changed;
        break;
      }
    }
    return ERROR_SUCCESS;
  });
}

} // namespace vel::platform::detail

// The unnamed parameters, among them class, options, access rights and security attributes, have
// no effect here.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                        PHKEY result, LPDWORD disposition) {
  return createKey(key, wideOf(subKey), result, disposition);
}
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                        PHKEY result, LPDWORD disposition) {
  return createKey(key, wideOf(subKey), result, disposition);
}
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  return openKey(key, wideOf(subKey), result);
}
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  return openKey(key, wideOf(subKey), result);
}

LSTATUS RegCloseKey(HKEY key) {
  // lookup takes the table's lock itself and releases it, so it must run before the guard below;
  // the mutex is not recursive. Closing a predefined root succeeds and erases nothing, while
  // closing an ordinary handle a second time gives ERROR_INVALID_HANDLE.
  std::optional<KeyRef> ref = lookup(key);
  if (!ref) {
    return ERROR_INVALID_HANDLE;
  }
  HandleTable& t = handles();
  std::lock_guard<std::mutex> guard(t.lock);
  t.keys.erase(reinterpret_cast<uintptr_t>(key));
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY key) {
  return lookup(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;  // every change is on disk already
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
  return setValue(key, wideOf(valueName), type, data, dataSize, Form::Wide);
}
// Differs from the wide form in two ways: the name is widened from Latin-1, and string data is
// stored as UTF-16LE.
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
  return setValue(key, wideOf(valueName), type, data, dataSize, Form::Narrow);
}
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  return queryValue(key, wideOf(valueName), type, data, dataSize, Form::Wide);
}
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  return queryValue(key, wideOf(valueName), type, data, dataSize, Form::Narrow);
}
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  return deleteValue(key, wideOf(valueName));
}
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
  return deleteValue(key, wideOf(valueName));
}
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  // wideOf turns null into an empty string, so the pointer passed on keeps a null subkey apart
  // from an empty one.
  U16 sub = wideOf(subKey);
  return deleteKey(key, subKey != nullptr ? &sub : nullptr);
}
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  U16 sub = wideOf(subKey);
  return deleteKey(key, subKey != nullptr ? &sub : nullptr);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD, LPWSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWriteTime) {
  return enumKey(key, index, name, nameSize, keyClass, classSize, lastWriteTime);
}
// Characters of a name above U+00FF come out as '?', so such a name cannot be used to open the key
// through the 8-bit form.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWriteTime) {
  return enumKey(key, index, name, nameSize, keyClass, classSize, lastWriteTime);
}
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize) {
  return enumValue(key, index, name, nameSize, type, data, dataSize, Form::Wide);
}
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize) {
  return enumValue(key, index, name, nameSize, type, data, dataSize, Form::Narrow);
}
