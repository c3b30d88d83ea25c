// INI profiles with the original's semantics on UTF-8 files, written under
// the settings-file discipline (locked read-modify-write, atomic replace).
#include "platform/profile.h"

#include "platform/folders.h"
#include "platform/strings.h"
#include "platform/win_error.h"
#include "settings_file.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
namespace vp = vel::platform;
namespace vd = vel::platform::detail;

namespace {

using U16 = std::u16string;
using View = std::u16string_view;
using Name = std::optional<U16>;

// The file used when the caller passes a null or empty file name.
constexpr char16_t kWinIni[] = u"WIN.INI";

bool isBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

View trim(View s) {
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Testing single bytes is enough for UTF-8: the bytes of a multi-byte character are all 0x80 or
// above, so none can look like a space or tab.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// A value as the reading functions give it: no surrounding blanks and one
// pair of enclosing quotes removed.
U16 cookValue(std::string_view raw) {
  std::string_view v = trim(raw);
  // The size check keeps a lone quote character as it is. "  x " in quotes keeps its inner blanks,
  // and a value whose first and last quotes differ is left alone.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return vp::widenUtf8(v);
}

// One line of the file (UTF-8, without its line end), classified.
struct Line {
  enum class Kind { Other, Section, Entry };
  Kind kind = Kind::Other;
  // Both views point into the text given to classify, so they die with the next change to the
  // document's bytes.
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // raw text after '=' (entries)
  // Tells a bare "key" from "key=", whose values are both empty.
  bool hasEquals = false;
};

Line classify(std::string_view text) {
  Line line;
  std::string_view t = trim(text);
  if (t.empty() || t.front() == ';') {
    return line;
  }
  // "[ab]" has its bracket at 3, so the name is the 2 bytes from 1. Text after the bracket is
  // ignored, and without a bracket the rest of the line is the name.
  if (t.front() == '[') {
    size_t close = t.find(']');
    line.kind = Line::Kind::Section;
    line.name = trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return line;
  }
  line.kind = Line::Kind::Entry;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) {
    line.name = t;
  } else {
    line.name = trim(t.substr(0, eq));
    // Split at the first '=' only: "a=b=c" has the name a and the value b=c.
    line.value = t.substr(eq + 1);
    line.hasEquals = true;
  }
  return line;
}

std::string utf8Trimmed(View s) {
  return vp::narrowUtf8(trim(s));
}

// An INI file's text, read and changed in place: each operation is one scan
// over the lines and at most one splice, so a write costs one pass over the
// file whatever its size.
class IniDocument {
public:
  explicit IniDocument(std::string bytes) : m_bytes(std::move(bytes)) {
    // The mark is skipped rather than removed: a header on the first line is still recognised, and
    // the mark goes back to disk with the rest.
    if (m_bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      m_begin = 3;
    }
    size_t firstEol = m_bytes.find('\n', m_begin);
    // New lines follow the file's first line end, so a CRLF file stays CRLF; a file with no line
    // end gets "\n".
    m_eol = firstEol != std::string::npos && firstEol > m_begin && m_bytes[firstEol - 1] == '\r'
                ? "\r\n"
                : "\n";
    // Completing the last line lets set and replaceSection append at the end without gluing a
    // header onto existing text.
    if (m_bytes.size() > m_begin && m_bytes.back() != '\n') {
      m_bytes += m_eol;
    }
  }

  // Leaves the document without its text, so it must be the last call on it.
  std::string take() { return std::move(m_bytes); }

  std::vector<U16> sectionNames() const {
    // Repeated sections are listed once, ignoring case, in the spelling and position of the first.
    // The views hold because nothing changes the bytes during the scan.
    std::vector<std::string_view> names;
    forEachLine(m_begin, m_bytes.size(), [&](const Span&, const Line& l) {
      if (l.kind != Line::Kind::Section) {
        return true;
      }
      bool seen = false;
      for (std::string_view n : names) {
        seen = seen || vd::equalNoCaseUtf8(n, l.name);
      }
      if (!seen) {
        names.push_back(l.name);
      }
      return true;
    });
    std::vector<U16> out;
    for (std::string_view n : names) {
      out.push_back(vp::widenUtf8(n));
    }
    return out;
  }

  // The section's entries: keys only, or "key=value" lines.
  std::vector<U16> entries(View section, bool withValues) const {
    std::vector<U16> out;
    // Only the first section of that name is read, as in value.
    std::optional<Range> r = find(utf8Trimmed(section));
    if (!r) {
      return out;
    }
    forEachLine(r->body, r->end, [&](const Span&, const Line& l) {
      if (l.kind == Line::Kind::Entry) {
        std::string item(l.name);
        // Blanks around the value go but its quotes stay, unlike in value, which strips them
        // through cookValue.
        if (withValues && l.hasEquals) {
          item += '=';
          item += trim(l.value);
        }
        out.push_back(vp::widenUtf8(item));
      }
      return true;
    });
    return out;
  }

  std::optional<U16> value(View section, View key) const {
    std::optional<Range> r = find(utf8Trimmed(section));
    if (!r) {
      return std::nullopt;
    }
    std::optional<Entry> e = findEntry(*r, utf8Trimmed(key));
    if (!e) {
      return std::nullopt;
    }
    // A key that has no '=' is still present and gives an empty string; nullopt means that the
    // section or the key is missing.
    return cookValue(e->line.value);
  }

  // Returns whether the bytes changed. Writing a value that is already there in the same form
  // gives false.
  bool set(View section, View key, View value) {
    const std::string s = utf8Trimmed(section);
    const std::string k = utf8Trimmed(key);
    const std::string v = vp::narrowUtf8(value);
    std::optional<Range> r = find(s);
    if (!r) {
      m_bytes += "[" + s + "]" + m_eol + k + "=" + v + m_eol;
      return true;
    }
    if (std::optional<Entry> e = findEntry(*r, k)) {
      // Keeps the key as the file spells it. The text must be built before the replace, because
      // the name is a view into m_bytes. "a = 1" set to 1 becomes "a=1" and counts as a change.
      std::string text = std::string(e->line.name) + "=" + v;
      if (std::string_view(m_bytes).substr(e->span.start, e->span.end - e->span.start) == text) {
        return false;
      }
      // Stops at span.end, so the line keeps its own line end.
      m_bytes.replace(e->span.start, e->span.end - e->span.start, text);
      return true;
    }
    m_bytes.insert(insertionPoint(*r), k + "=" + v + m_eol);
    return true;
  }

  bool removeKey(View section, View key) {
    std::optional<Range> r = find(utf8Trimmed(section));
    if (!r) {
      return false;
    }
    const std::string k = utf8Trimmed(key);
    bool changed = false;
    // Removes each duplicate of the key in the first matching section. The search starts again
    // after an erase, since the old span and views no longer fit the bytes.
    while (std::optional<Entry> e = findEntry(*r, k)) {
      const size_t length = e->span.next - e->span.start;
      m_bytes.erase(e->span.start, length);
      // The section shrinks with the text: with an end of 40 and a line of 6 bytes, the end
      // becomes 34. Left at 40, the search would run into the next section.
      r->end -= length;
      changed = true;
    }
    return changed;
  }

  bool removeSection(View section) {
    const std::string s = utf8Trimmed(section);
    bool changed = false;
    // Unlike removeKey, this goes on to later sections of the same name. Comments between the
    // header and the next header go too.
    while (std::optional<Range> r = find(s)) {
      m_bytes.erase(r->header, r->end - r->header);
      changed = true;
    }
    return changed;
  }

  void replaceSection(View section, const std::vector<U16>& lines) {
    const std::string s = utf8Trimmed(section);
    std::string body;
    for (const U16& l : lines) {
      body += vp::narrowUtf8(l);
      body += m_eol;
    }
    if (std::optional<Range> r = find(s)) {
      // The header line stays as written, while the whole body is replaced, comments and blank
      // lines included. Later sections of the same name are untouched.
      m_bytes.replace(r->body, r->end - r->body, body);
    } else {
      m_bytes += "[" + s + "]" + m_eol + body;
    }
  }

private:
  // Byte offsets into m_bytes. For "a=1\r\nb" the first line has start 0, end 3 and next 5.
  struct Span {
    size_t start;  // first byte of the line
    size_t end;    // its end, before the line end
    size_t next;   // first byte of the next line
  };
  struct Range {
    size_t header;  // start of the section's header line
    size_t body;    // start of the line after it
    size_t end;     // start of the next section's header, or the end
  };
  // The line's views point into m_bytes, so use them before changing it.
  struct Entry {
    Span span;
    Line line;
  };

  // Calls f(span, line) for the lines in [from, to) while it returns true.
  template <class F>
  void forEachLine(size_t from, size_t to, F&& f) const {
    std::string_view all(m_bytes);
    while (from < to) {
      size_t eol = all.find('\n', from);
      size_t next = eol == std::string_view::npos ? all.size() : eol + 1;
      size_t end = eol == std::string_view::npos ? all.size() : eol;
      // The carriage return belongs to the line end; left in, it would become part of a name or
      // value.
      if (end > from && all[end - 1] == '\r') {
        --end;
      }
      Span span{from, end, next};
      if (!f(span, classify(all.substr(from, end - from)))) {
        return;
      }
      from = next;
    }
  }

  // The scans below visit every line of the file on every write: they walk
  // raw bytes and classify only the lines that can be the one looked for.

  static const char* skipBlanks(const char* p, const char* end) {
    // Returns end when only blanks remain, so callers must check before they read the byte.
    while (p < end && (*p == ' ' || *p == '\t')) {
      ++p;
    }
    return p;
  }
  Span spanAt(const char* p) const {
    const char* base = m_bytes.data();
    const char* end = base + m_bytes.size();
    const char* next = vd::nextLine(p, end);
    // The last line of a range may lack a newline; then the line reaches up to next itself.
    const char* lineEnd = next > p && next[-1] == '\n' ? next - 1 : next;
    if (lineEnd > p && lineEnd[-1] == '\r') {
      --lineEnd;
    }
    return Span{static_cast<size_t>(p - base), static_cast<size_t>(lineEnd - base),
                static_cast<size_t>(next - base)};
  }
  Line lineAt(const Span& span) const {
    return classify(std::string_view(m_bytes).substr(span.start, span.end - span.start));
  }

  std::optional<Range> find(std::string_view section) const {
    const char* base = m_bytes.data();
    const char* end = base + m_bytes.size();
    std::optional<Range> found;
    for (const char* p = base + m_begin; p < end; p = vd::nextLine(p, end)) {
      const char* q = skipBlanks(p, end);
      // Blanks cannot carry the scan into the next line, because a newline is not one of them.
      if (q == end || *q != '[') {
        continue;
      }
      // The first header after the match closes the range, whatever its name, even if it repeats
      // the same one.
      if (found) {
        found->end = static_cast<size_t>(p - base);
        return found;
      }
      Span span = spanAt(p);
      if (vd::equalNoCaseUtf8(lineAt(span).name, section)) {
        // The end of the file is a provisional end, which stands if no other header follows.
        found = Range{span.start, span.next, m_bytes.size()};
      }
    }
    return found;
  }

  std::optional<Entry> findEntry(const Range& r, std::string_view key) const {
    // The shortcut below needs a non-empty ASCII key; for others each line of the range is
    // classified.
    bool ascii = !key.empty();
    for (char c : key) {
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    // Setting bit 0x20 folds letter case: 'A' is 0x41 and becomes 0x61, 'a'. It also merges some
    // other characters, which is harmless because a full comparison follows.
    const unsigned char first = ascii ? static_cast<unsigned char>(key[0]) | 0x20 : 0;
    const char* base = m_bytes.data();
    const char* end = base + r.end;
    for (const char* p = base + r.body; p < end; p = vd::nextLine(p, end)) {
      if (ascii) {
        // An ASCII key can only match a line that starts with it (case
        // folding keeps ASCII and other letters apart).
        const char* q = skipBlanks(p, end);
        // The length test comes first: it also rules out q == end, so the byte read next exists.
        if (static_cast<size_t>(end - q) < key.size() ||
            (static_cast<unsigned char>(*q) | 0x20) != first ||
            !vd::equalNoCaseUtf8(std::string_view(q, key.size()), key)) {
          continue;
        }
      }
      Span span = spanAt(p);
      Line l = lineAt(span);
      // The prefix test alone would let the key "Col" match "Color=1"; the whole name decides
      // here. The kind test keeps blank lines and comments, whose names are empty, from matching
      // an empty key.
      if (l.kind == Line::Kind::Entry && vd::equalNoCaseUtf8(l.name, key)) {
        return Entry{span, l};
      }
    }
    return std::nullopt;
  }

  // Where a new entry of the section goes: after its last line that is not blank.
  size_t insertionPoint(const Range& r) const {
    const char* base = m_bytes.data();
    const char* end = base + r.end;
    // In "[a]\nx=1\n\n[b]" the body starts at 4 and the entry's line ends at 8, so the new line
    // goes to 8, before the blank line that separates the sections. Comments count as not blank,
    // and an empty section gives its body start.
    size_t at = r.body;
    for (const char* p = base + r.body; p < end;) {
      const char* next = vd::nextLine(p, end);
      const char* q = skipBlanks(p, next);
      if (q < next && *q != '\r' && *q != '\n') {
        at = static_cast<size_t>(next - base);
      }
      p = next;
    }
    return at;
  }

  std::string m_bytes;
  size_t m_begin = 0;  // after a byte-order mark
  const char* m_eol = "\n";
};

// Null stays distinct from an empty string: the reading functions take it as a request for a list,
// the writing ones as a request to delete.
Name nameOf(LPCWSTR s) {
  return s == nullptr ? Name() : Name(U16(s, vp::wideLength(s)));
}
// The narrow functions take their text as Latin-1, one byte to a character; widened here, it
// shares one implementation with the wide forms.
Name nameOf(LPCSTR s) {
  return s == nullptr ? Name() : Name(vp::widenLatin1(s));
}

// Compares whole components, so /data/ab is not inside /data/a. A ".." in the remainder is
// refused, as it could climb out again. It looks at the text alone and does not follow links.
bool lexicallyInside(const fs::path& p, const fs::path& base) {
  auto b = base.begin();
  auto i = p.begin();
  for (; b != base.end(); ++b, ++i) {
    if (i == p.end() || *i != *b) {
      return false;
    }
  }
  for (; i != p.end(); ++i) {
    if (*i == "..") {
      return false;
    }
  }
  return true;
}

// Where an INI file of the system lives; nullopt for a name that leads
// outside the state folder or names no file.
std::optional<fs::path> profilePath(const Name& fileName) {
  std::string name = vp::narrowUtf8(fileName && !fileName->empty() ? *fileName : U16(kWinIni));
  // A NUL inside the name would cut the path short when it reaches the system.
  if (name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  fs::path path;
  // A bare name belongs to the Windows folder; a name with a separator or colon is looked up in
  // the state folder.
  if (name.find_first_of("/\\:") == std::string::npos) {
    if (name == "." || name == "..") {
      return std::nullopt;
    }
    path = vp::windowsFolder() / name;
  } else {
    std::string slashed = name;
    for (char& c : slashed) {
      c = c == '\\' ? '/' : c;
    }
    fs::path direct(slashed);
    // An absolute path of this system that already lies in the state folder is used directly. The
    // rest go to resolveInStateFolder in their original form, not with the slashes turned.
    if (direct.is_absolute() && lexicallyInside(direct, vp::stateFolder()) &&
        direct.has_filename()) {
      path = direct;
    } else if (auto inside = vp::resolveInStateFolder(name)) {
      path = *inside;
    } else {
      return std::nullopt;
    }
  }
  std::error_code ec;
  if (fs::exists(path, ec)) {
    return path;
  }
  // The system's file names ignore case: find the file as it is spelt here.
  const std::string wanted = vd::lowerAscii(path.filename().string());
  // Reached only when the exact spelling does not exist. An error while listing ends the loop and
  // is treated like no match.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (vd::lowerAscii(it->path().filename().string()) == wanted) {
      return it->path();
    }
  }
  // No file by that name yet: the requested spelling is returned, so that a write can create it.
  return path;
}

struct Loaded {
  std::optional<IniDocument> doc;  // empty when the file is missing or unreadable
};

// On failure the last error is set and doc stays empty; the readers then carry on with their
// default or an empty list.
Loaded load(const Name& fileName) {
  Loaded l;
  std::optional<fs::path> path = profilePath(fileName);
  if (!path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return l;
  }
  vd::SettingsFileContents contents = vd::readSettingsFile(*path);
  if (contents.error != 0 || !contents.exists) {
    SetLastError(contents.error != 0 ? contents.error : ERROR_FILE_NOT_FOUND);
    return l;
  }
  l.doc.emplace(std::move(contents.bytes));
  return l;
}

template <class Char>
Char narrowUnit(char16_t c) {
  if constexpr (sizeof(Char) == 1) {
    // Units up to 0xff are Latin-1; others become '?', so a character stored as a surrogate pair
    // gives two.
    return static_cast<Char>(c <= 0xff ? c : u'?');
  } else {
    return c;
  }
}

template <class Char>
DWORD copyString(View s, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  // size includes the terminator. "hello" into a buffer of 4 gives "hel" and returns 3. The check
  // above keeps size - 1 from wrapping at zero.
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = narrowUnit<Char>(s[i]);
  }
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

template <class Char>
DWORD copyList(const std::vector<U16>& items, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  U16 all;
  for (const U16& item : items) {
    all += item;
    all += u'\0';
  }
  // Handled apart because one unit cannot hold the double terminator, and size - 2 below would
  // wrap.
  if (size == 1) {
    buffer[0] = 0;
    return 0;
  }
  // The items "ab" and "c" make 5 units with their terminators and need 6 with the final one; the
  // result is 5.
  if (all.size() + 1 <= size) {
    for (size_t i = 0; i < all.size(); ++i) {
      buffer[i] = narrowUnit<Char>(all[i]);
    }
    buffer[all.size()] = 0;
    // An empty list has no item terminator, so the second zero is written by hand; size is at
    // least 2 here.
    if (all.empty()) {
      buffer[1] = 0;
    }
    return static_cast<DWORD>(all.size());
  }
  // The same two items in a buffer of 5 keep 3 units, "ab" and its zero, then two zeros, and
  // return 3. The list has at least size units here, so the reads stay within it.
  for (size_t i = 0; i < size - 2; ++i) {
    buffer[i] = narrowUnit<Char>(all[i]);
  }
  buffer[size - 2] = 0;
  buffer[size - 1] = 0;
  return size - 2;
}

template <class Char>
DWORD getString(const Name& section, const Name& key, const Name& defaultValue, Char* buffer,
                DWORD size, const Name& fileName) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Loaded l = load(fileName);
  // A null section wins over the key: the answer is the list of section names. A missing file
  // gives an empty list.
  if (!section) {
    return copyList(l.doc ? l.doc->sectionNames() : std::vector<U16>(), buffer, size);
  }
  if (!key) {
    return copyList(l.doc ? l.doc->entries(*section, false) : std::vector<U16>(), buffer, size);
  }
  if (l.doc) {
    if (std::optional<U16> v = l.doc->value(*section, *key)) {
      return copyString(*v, buffer, size);
    }
  }
  View fallback = defaultValue ? View(*defaultValue) : View();
  // Only trailing blanks are cut from the default; leading blanks and quotes stay, unlike in a
  // value from the file.
  while (!fallback.empty() && isBlank(fallback.back())) {
    fallback.remove_suffix(1);
  }
  return copyString(fallback, buffer, size);
}

UINT getInt(const Name& section, const Name& key, INT defaultValue, const Name& fileName) {
  if (!section || !key) {
    return static_cast<UINT>(defaultValue);
  }
  Loaded l = load(fileName);
  std::optional<U16> v = l.doc ? l.doc->value(*section, *key) : std::nullopt;
  // A missing or empty value gives the default, but text with no leading digits, such as "abc",
  // gives 0.
  if (!v || v->empty()) {
    return static_cast<UINT>(defaultValue);
  }
  size_t i = 0;
  bool negative = false;
  if ((*v)[0] == u'-' || (*v)[0] == u'+') {
    negative = (*v)[0] == u'-';
    i = 1;
  }
  uint32_t value = 0;
  for (; i < v->size() && (*v)[i] >= u'0' && (*v)[i] <= u'9'; ++i) {
    // Parsing stops at the first non-digit, so "12abc" is 12. Unsigned arithmetic wraps on
    // overflow: 4294967297 gives 1.
    value = value * 10 + static_cast<uint32_t>((*v)[i] - u'0');
  }
  // "-12" comes back as 4294967284, the same bits as the signed -12.
  return negative ? 0u - value : value;
}

bool hasAny(View s, View characters) {
  return s.find_first_of(characters) != View::npos;
}

// A line break would start a line of its own in the file, and a ']' would end the name early when
// it is read back.
bool validSection(View s) {
  return !hasAny(s, u"\r\n]");
}
bool validKey(View s) {
  return vp::validProfileKey(s);
}
bool validValue(View s) {
  return !hasAny(s, u"\r\n");
}

BOOL update(const Name& fileName, const std::function<bool(IniDocument&)>& change) {
  std::optional<fs::path> path = profilePath(fileName);
  if (!path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // Reading, changing and writing back happen within this one call, so the change is applied to
  // the text just read.
  DWORD error = vd::updateSettingsFile(*path, [&](std::string& bytes, bool) {
    IniDocument doc(std::move(bytes));
    const bool changed = change(doc);
    // The constructor took the bytes over, so they are handed back even when nothing changed. An
    // unchanged document still makes update return TRUE.
    bytes = doc.take();
    return changed;
  });
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL writeString(const Name& section, const Name& key, const Name& value, const Name& fileName) {
  if (!section && !key && !value) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;  // a flush: nothing is cached
  }
  // Arguments are checked before the file is touched. A null key or value passes, since it selects
  // a deletion below.
  if (!section || !validSection(*section) || (key && !validKey(*key)) ||
      (value && !validValue(*value))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null key deletes the section, whatever value holds.
  if (!key) {
    return update(fileName, [&](IniDocument& doc) { return doc.removeSection(*section); });
  }
  if (trim(*key).empty()) {
    // Writes nothing; creates the file when missing, which proves it writable.
    std::optional<fs::path> path = profilePath(fileName);
    if (!path) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return FALSE;
    }
    // Reports a change only when the file does not exist, so existing text is left as it is.
    DWORD error = vd::updateSettingsFile(*path, [](std::string&, bool exists) { return !exists; });
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
  }
  // Null removes the key, while an empty string goes to set and leaves "key=".
  if (!value) {
    return update(fileName, [&](IniDocument& doc) { return doc.removeKey(*section, *key); });
  }
  return update(fileName, [&](IniDocument& doc) { return doc.set(*section, *key, *value); });
}

template <class Char>
std::optional<std::vector<U16>> splitList(const Char* lines) {
  std::vector<U16> out;
  while (*lines != 0) {
    U16 line;
    for (; *lines != 0; ++lines) {
      // Going through the unsigned type prevents sign extension: where char is signed, the byte
      // 0xE9 would otherwise become 0xFFE9 instead of 0x00E9.
      line += static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(*lines));
    }
    // Steps over the item's terminator; a zero right after it ends the list, so an item cannot be
    // empty.
    ++lines;
    size_t eq = line.find(u'=');
    // Only the part before '=' is checked as a key, since validKey refuses '='. One bad item
    // rejects the whole list, before anything is written.
    if (!validValue(line) || !validKey(eq == U16::npos ? View(line) : View(line).substr(0, eq))) {
      return std::nullopt;
    }
    out.push_back(std::move(line));
  }
  return out;
}

template <class Char>
BOOL writeSection(const Name& section, const Char* lines, const Name& fileName) {
  if (!section || !validSection(*section)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Null deletes the section with its header; an empty list keeps the header and clears the body.
  if (lines == nullptr) {
    return update(fileName, [&](IniDocument& doc) { return doc.removeSection(*section); });
  }
  std::optional<std::vector<U16>> list = splitList(lines);
  if (!list) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return update(fileName, [&](IniDocument& doc) {
    doc.replaceSection(*section, *list);
    return true;
  });
}

} // namespace

bool vel::platform::validProfileKey(std::u16string_view key) {
  View t = trim(key);
  // A key starting with '[' or ';' would be read back by classify as a header or a comment.
  // Leading blanks do not hide it, because the trimmed form is tested. A blank key is accepted.
  return !hasAny(key, u"\r\n=") && (t.empty() || (t.front() != u'[' && t.front() != u';'));
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName) {
  return getString(nameOf(section), nameOf(key), nameOf(defaultValue), buffer, size, nameOf(fileName));
}
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR fileName) {
  return getString(nameOf(section), nameOf(key), nameOf(defaultValue), buffer, size, nameOf(fileName));
}
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
  return getInt(nameOf(section), nameOf(key), defaultValue, nameOf(fileName));
}
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  return getInt(nameOf(section), nameOf(key), defaultValue, nameOf(fileName));
}
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  Loaded l = load(nameOf(fileName));
  Name s = nameOf(section);
  // A null section gives an empty list here, not the section names.
  return copyList(l.doc && s ? l.doc->entries(*s, true) : std::vector<U16>(), buffer, size);
}
DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD size, LPCSTR fileName) {
  Loaded l = load(nameOf(fileName));
  Name s = nameOf(section);
  return copyList(l.doc && s ? l.doc->entries(*s, true) : std::vector<U16>(), buffer, size);
}
DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  // With no section given, getString answers with the section names.
  return getString(Name(), Name(), Name(), buffer, size, nameOf(fileName));
}
DWORD GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size, LPCSTR fileName) {
  return getString(Name(), Name(), Name(), buffer, size, nameOf(fileName));
}
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) {
  return writeString(nameOf(section), nameOf(key), nameOf(value), nameOf(fileName));
}
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
  return writeString(nameOf(section), nameOf(key), nameOf(value), nameOf(fileName));
}
BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR lines, LPCWSTR fileName) {
  return writeSection(nameOf(section), lines, nameOf(fileName));
}
BOOL WritePrivateProfileSectionA(LPCSTR section, LPCSTR lines, LPCSTR fileName) {
  return writeSection(nameOf(section), lines, nameOf(fileName));
}

DWORD GetProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                        DWORD size) {
  // The calls without a file name go through the private ones, so they share the same checks and
  // list rules.
  return GetPrivateProfileStringW(section, key, defaultValue, buffer, size, kWinIni);
}
DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size) {
  return GetPrivateProfileStringA(section, key, defaultValue, buffer, size, "WIN.INI");
}
UINT GetProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue) {
  return GetPrivateProfileIntW(section, key, defaultValue, kWinIni);
}
UINT GetProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue) {
  return GetPrivateProfileIntA(section, key, defaultValue, "WIN.INI");
}
BOOL WriteProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value) {
  return WritePrivateProfileStringW(section, key, value, kWinIni);
}
BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value) {
  return WritePrivateProfileStringA(section, key, value, "WIN.INI");
}
