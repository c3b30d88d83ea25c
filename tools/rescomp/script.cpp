// The resource-script language: a small preprocessor (#define, #include,
// #ifdef), a lexer and the statements STRINGTABLE, DIALOG, BITMAP, ICON and
// raw data resources of any type, written out in the system's layouts.
#include "script.h"

#include "platform/byte_order.h"
#include "platform/gdi.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

namespace vel::rescomp {

namespace {

constexpr uint32_t kRtBitmap = 2;
constexpr uint32_t kRtDialog = 5;
constexpr uint32_t kRtString = 6;
constexpr uint32_t kRtRcdata = 10;
constexpr uint32_t kRtGroupIcon = 14;
// Files included as resource data are limited to this size.
constexpr uintmax_t kMaxFileSize = 64u << 20;
constexpr int kMaxIncludeDepth = 16;

struct ScriptError {
  std::string message;
};

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    if (c >= 0xF0) {
      c &= 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      extra = 1;
    }
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
      c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

enum class Tok { End, Ident, Number, String, Punct };

struct Token {
  Tok kind = Tok::End;
  std::string text;   // identifier or punctuation
  int64_t value = 0;  // number
  bool isLong = false; // number with an L suffix
  std::string bytes;  // string contents (UTF-8)
  bool wide = false;  // L"..."
  int line = 0;
};

// One logical source after preprocessing: lines of text with their origin.
struct SourceLine {
  std::string text;
  std::filesystem::path file;
  int line;
};

class Preprocessor {
public:
  Preprocessor(const Options& options, std::map<std::string, std::string>& defines,
               std::vector<std::filesystem::path>& inputs)
      : m_options(options), m_defines(defines), m_inputs(inputs) {}

  void run(const std::string& text, const std::filesystem::path& origin, bool definesOnly,
           int depth, std::vector<SourceLine>& out) {
    if (depth > kMaxIncludeDepth) {
      throw ScriptError{origin.string() + ": includes nested too deeply"};
    }
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::vector<bool> active; // stack of #if states
    bool inComment = false;
    while (std::getline(in, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      while (!line.empty() && line.back() == '\\') {
        std::string next;
        if (!std::getline(in, next)) {
          break;
        }
        ++number;
        line.pop_back();
        line += next;
      }
      const bool on = std::all_of(active.begin(), active.end(), [](bool b) { return b; });
      std::string t = line;
      t.erase(0, t.find_first_not_of(" \t"));
      if (!inComment && !t.empty() && t[0] == '#') {
        std::istringstream d(t.substr(1));
        std::string directive;
        d >> directive;
        std::string rest;
        std::getline(d, rest);
        rest.erase(0, rest.find_first_not_of(" \t"));
        if (directive == "ifdef" || directive == "ifndef") {
          const bool defined = m_defines.count(word(rest)) != 0;
          active.push_back(directive == "ifdef" ? defined : !defined);
        } else if (directive == "if") {
          active.push_back(evaluateCondition(rest));
        } else if (directive == "else") {
          if (!active.empty()) {
            active.back() = !active.back();
          }
        } else if (directive == "endif") {
          if (!active.empty()) {
            active.pop_back();
          }
        } else if (!on) {
          // skipped
        } else if (directive == "define") {
          const std::string name = word(rest);
          std::string value = rest.substr(name.size());
          value = stripComment(value);
          value.erase(0, value.find_first_not_of(" \t"));
          m_defines[name] = value;
        } else if (directive == "undef") {
          m_defines.erase(word(rest));
        } else if (directive == "include") {
          include(rest, origin, number, depth, out);
        }
        out.push_back(SourceLine{"", origin, number});
        continue;
      }
      if (!on || definesOnly) {
        out.push_back(SourceLine{"", origin, number});
        continue;
      }
      // Track block comments so a '#' inside one is not a directive.
      for (size_t i = 0; i + 1 < line.size(); ++i) {
        if (!inComment && line[i] == '/' && line[i + 1] == '*') {
          inComment = true;
          ++i;
        } else if (inComment && line[i] == '*' && line[i + 1] == '/') {
          inComment = false;
          ++i;
        }
      }
      out.push_back(SourceLine{line, origin, number});
    }
  }

  std::optional<std::filesystem::path> locate(const std::string& name,
                                              const std::filesystem::path& origin) const {
    std::vector<std::filesystem::path> dirs{origin.parent_path()};
    dirs.insert(dirs.end(), m_options.includeDirs.begin(), m_options.includeDirs.end());
    for (const auto& d : dirs) {
      const auto p = d / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec)) {
        return p;
      }
    }
    return std::nullopt;
  }

private:
  static std::string word(const std::string& s) {
    size_t n = 0;
    while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_')) {
      ++n;
    }
    return s.substr(0, n);
  }

  static std::string stripComment(std::string v) {
    if (auto p = v.find("//"); p != std::string::npos) {
      v.erase(p);
    }
    if (auto p = v.find("/*"); p != std::string::npos) {
      v.erase(p);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
      v.pop_back();
    }
    return v;
  }

  bool evaluateCondition(const std::string& expr) {
    std::string e = stripComment(expr);
    if (e.rfind("defined", 0) == 0) {
      std::string name = e.substr(7);
      name.erase(std::remove_if(name.begin(), name.end(),
                                [](char c) { return c == '(' || c == ')' || c == ' '; }),
                 name.end());
      return m_defines.count(name) != 0;
    }
    auto it = m_defines.find(e);
    if (it != m_defines.end()) {
      e = it->second;
    }
    try {
      return std::stoll(e, nullptr, 0) != 0;
    } catch (...) {
      return false;
    }
  }

  void include(const std::string& rest, const std::filesystem::path& origin, int line, int depth,
               std::vector<SourceLine>& out) {
    if (rest.size() < 2 || (rest[0] != '"' && rest[0] != '<')) {
      throw ScriptError{origin.string() + ":" + std::to_string(line) + ": bad #include"};
    }
    const char close = rest[0] == '"' ? '"' : '>';
    const auto end = rest.find(close, 1);
    if (end == std::string::npos) {
      throw ScriptError{origin.string() + ":" + std::to_string(line) + ": bad #include"};
    }
    const std::string name = rest.substr(1, end - 1);
    const auto path = locate(name, origin);
    if (!path) {
      throw ScriptError{origin.string() + ":" + std::to_string(line) + ": cannot find " + name};
    }
    m_inputs.push_back(*path);
    std::ifstream f(*path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const auto ext = path->extension().string();
    const bool header = ext == ".h" || ext == ".hpp" || ext == ".hh";
    run(ss.str(), *path, header, depth + 1, out);
  }

  const Options& m_options;
  std::map<std::string, std::string>& m_defines;
  std::vector<std::filesystem::path>& m_inputs;
};

class Lexer {
public:
  explicit Lexer(const std::vector<SourceLine>& lines) : m_lines(lines) {}

  Token next() {
    for (;;) {
      if (m_line >= m_lines.size()) {
        Token t;
        t.line = m_lines.empty() ? 0 : m_lines.back().line;
        return t;
      }
      const std::string& s = m_lines[m_line].text;
      if (m_inComment) {
        const auto end = s.find("*/", m_col);
        if (end == std::string::npos) {
          nextLine();
          continue;
        }
        m_col = end + 2;
        m_inComment = false;
      }
      while (m_col < s.size() && std::isspace(static_cast<unsigned char>(s[m_col]))) {
        ++m_col;
      }
      if (m_col >= s.size() || s.compare(m_col, 2, "//") == 0) {
        nextLine();
        continue;
      }
      if (s.compare(m_col, 2, "/*") == 0) {
        m_inComment = true;
        m_col += 2;
        continue;
      }
      return lexToken(s);
    }
  }

  std::string where() const {
    const size_t i = std::min(m_line, m_lines.size() - 1);
    return m_lines.empty() ? std::string("?")
                           : m_lines[i].file.string() + ":" + std::to_string(m_lines[i].line);
  }
  const std::filesystem::path& file() const { return m_lines[std::min(m_line, m_lines.size() - 1)].file; }

private:
  void nextLine() {
    ++m_line;
    m_col = 0;
  }

  Token lexToken(const std::string& s) {
    Token t;
    t.line = m_lines[m_line].line;
    const char c = s[m_col];
    const bool wideString = (c == 'L' || c == 'l') && m_col + 1 < s.size() && s[m_col + 1] == '"';
    if (c == '"' || wideString) {
      t.kind = Tok::String;
      t.wide = wideString;
      m_col += wideString ? 2 : 1;
      for (;;) {
        if (m_col >= s.size()) {
          throw ScriptError{where() + ": unterminated string"};
        }
        char ch = s[m_col++];
        if (ch == '"') {
          if (m_col < s.size() && s[m_col] == '"') {
            t.bytes.push_back('"');
            ++m_col;
            continue;
          }
          break;
        }
        if (ch == '\\' && m_col < s.size()) {
          const char e = s[m_col++];
          switch (e) {
          case 'n': t.bytes.push_back('\n'); break;
          case 't': t.bytes.push_back('\t'); break;
          case 'r': t.bytes.push_back('\r'); break;
          case '0': t.bytes.push_back('\0'); break;
          case 'a': t.bytes.push_back('\a'); break;
          case 'x': {
            int v = 0, n = 0;
            while (n < 2 && m_col < s.size() && std::isxdigit(static_cast<unsigned char>(s[m_col]))) {
              v = v * 16 + std::stoi(std::string(1, s[m_col]), nullptr, 16);
              ++m_col;
              ++n;
            }
            t.bytes.push_back(static_cast<char>(v));
            break;
          }
          case '\\':
          case '"': t.bytes.push_back(e); break;
          default:
            // An unknown escape stands as written.
            t.bytes.push_back('\\');
            t.bytes.push_back(e);
            break;
          }
          continue;
        }
        t.bytes.push_back(ch);
      }
      return t;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      t.kind = Tok::Number;
      size_t end = m_col;
      while (end < s.size() && std::isalnum(static_cast<unsigned char>(s[end]))) {
        ++end;
      }
      std::string num = s.substr(m_col, end - m_col);
      m_col = end;
      while (!num.empty() && (std::toupper(static_cast<unsigned char>(num.back())) == 'L' ||
                              std::toupper(static_cast<unsigned char>(num.back())) == 'U')) {
        if (std::toupper(static_cast<unsigned char>(num.back())) == 'L') {
          t.isLong = true;
        }
        num.pop_back();
      }
      try {
        size_t used = 0;
        t.value = static_cast<int64_t>(std::stoull(num, &used, 0));
        if (used != num.size()) {
          throw ScriptError{""};
        }
      } catch (...) {
        throw ScriptError{where() + ": bad number " + num};
      }
      return t;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      t.kind = Tok::Ident;
      size_t end = m_col;
      while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) {
        ++end;
      }
      t.text = s.substr(m_col, end - m_col);
      m_col = end;
      return t;
    }
    t.kind = Tok::Punct;
    t.text = std::string(1, c);
    ++m_col;
    return t;
  }

  const std::vector<SourceLine>& m_lines;
  size_t m_line = 0;
  size_t m_col = 0;
  bool m_inComment = false;
};

// Little-endian byte sink in the system's layouts.
struct Bytes {
  std::vector<uint8_t> v;
  void u8(uint32_t x) { v.push_back(static_cast<uint8_t>(x)); }
  void u16(uint32_t x) {
    u8(x);
    u8(x >> 8);
  }
  void u32(uint32_t x) {
    u16(x);
    u16(x >> 16);
  }
  void wstr(const std::u16string& s) {
    for (char16_t c : s) {
      u16(c);
    }
    u16(0);
  }
  void align(size_t n) {
    while (v.size() % n) {
      u8(0);
    }
  }
};

struct ControlDefaults {
  const char* keyword;
  bool hasText;
  uint32_t classAtom;
  uint32_t style;
};

constexpr uint32_t kWsChild = 0x40000000, kWsVisible = 0x10000000, kWsGroup = 0x00020000,
                   kWsTabstop = 0x00010000, kWsBorder = 0x00800000, kWsPopup = 0x80000000,
                   kWsCaption = 0x00C00000, kWsSysmenu = 0x00080000, kDsSetfont = 0x40;

const ControlDefaults kControls[] = {
    {"LTEXT", true, 0x82, 0x0000 | kWsGroup},
    {"CTEXT", true, 0x82, 0x0001 | kWsGroup},
    {"RTEXT", true, 0x82, 0x0002 | kWsGroup},
    {"PUSHBUTTON", true, 0x80, 0x0000 | kWsTabstop},
    {"DEFPUSHBUTTON", true, 0x80, 0x0001 | kWsTabstop},
    {"CHECKBOX", true, 0x80, 0x0002 | kWsTabstop},
    {"AUTOCHECKBOX", true, 0x80, 0x0003 | kWsTabstop},
    {"RADIOBUTTON", true, 0x80, 0x0004},
    {"STATE3", true, 0x80, 0x0005 | kWsTabstop},
    {"AUTO3STATE", true, 0x80, 0x0006 | kWsTabstop},
    {"GROUPBOX", true, 0x80, 0x0007},
    {"AUTORADIOBUTTON", true, 0x80, 0x0009},
    {"PUSHBOX", true, 0x80, 0x000A | kWsTabstop},
    {"EDITTEXT", false, 0x81, 0x0000 | kWsBorder | kWsTabstop},
    {"LISTBOX", false, 0x83, 0x0001 | kWsBorder},
    {"SCROLLBAR", false, 0x84, 0x0000},
    {"COMBOBOX", false, 0x85, 0x0001 | kWsTabstop},
    {"ICON", true, 0x82, 0x0003},
};

class Parser {
public:
  Parser(Lexer& lexer, const std::map<std::string, std::string>& defines, Preprocessor& pre,
         std::vector<std::filesystem::path>& inputs)
      : m_lex(lexer), m_defines(defines), m_pre(pre), m_inputs(inputs) {
    advance();
  }

  std::vector<Resource> run() {
    while (m_tok.kind != Tok::End) {
      statement();
    }
    for (auto& [block, strings] : m_strings) {
      Bytes b;
      for (const auto& s : strings) {
        b.u16(static_cast<uint32_t>(s.size()));
        for (char16_t c : s) {
          b.u16(c);
        }
      }
      m_out.push_back(Resource{ResName{kRtString, {}}, ResName{block, {}}, std::move(b.v)});
    }
    return std::move(m_out);
  }

private:
  [[noreturn]] void fail(const std::string& message) { throw ScriptError{m_lex.where() + ": " + message}; }

  void advance() { m_tok = m_lex.next(); }

  bool isIdent(const char* word) const {
    return m_tok.kind == Tok::Ident && upper(m_tok.text) == word;
  }
  bool isPunct(char c) const { return m_tok.kind == Tok::Punct && m_tok.text[0] == c; }
  bool isBegin() const { return isIdent("BEGIN") || isPunct('{'); }
  bool isEnd() const { return isIdent("END") || isPunct('}'); }

  void expectPunct(char c) {
    if (!isPunct(c)) {
      fail(std::string("expected '") + c + "'");
    }
    advance();
  }
  void optionalComma() {
    if (isPunct(',')) {
      advance();
    }
  }
  void expectBegin() {
    if (!isBegin()) {
      fail("expected BEGIN");
    }
    advance();
  }

  std::optional<int64_t> constantOf(const std::string& name, int depth = 0) {
    if (depth > 16) {
      return std::nullopt;
    }
    if (auto it = m_defines.find(name); it != m_defines.end()) {
      return evaluateText(it->second, depth + 1);
    }
    const auto& pre = predefinedConstants();
    if (auto it = pre.find(name); it != pre.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  // Evaluates a #define's text as an expression.
  std::optional<int64_t> evaluateText(const std::string& text, int depth) {
    std::vector<SourceLine> lines{SourceLine{text, m_lex.file(), 0}};
    Lexer lex(lines);
    Token saved = m_tok;
    Lexer* savedLexer = m_sub;
    m_sub = &lex;
    m_tok = lex.next();
    std::optional<int64_t> v;
    try {
      v = expression(depth);
      if (m_tok.kind != Tok::End) {
        v.reset();
      }
    } catch (const ScriptError&) {
      v.reset();
    }
    m_sub = savedLexer;
    m_tok = saved;
    return v;
  }

  void step() {
    if (m_sub) {
      m_tok = m_sub->next();
    } else {
      advance();
    }
  }

  std::optional<int64_t> primary(int depth) {
    if (m_tok.kind == Tok::Number) {
      const int64_t v = m_tok.value;
      step();
      return v;
    }
    if (m_tok.kind == Tok::Ident) {
      if (upper(m_tok.text) == "NOT") {
        step();
        auto v = primary(depth);
        return v ? std::optional<int64_t>(~*v) : std::nullopt;
      }
      auto v = constantOf(m_tok.text, depth);
      if (!v) {
        if (m_sub) {
          throw ScriptError{""};
        }
        fail("unknown name " + m_tok.text);
      }
      step();
      return v;
    }
    if (m_tok.kind == Tok::Punct) {
      const char c = m_tok.text[0];
      if (c == '(') {
        step();
        auto v = expression(depth);
        if (!(m_tok.kind == Tok::Punct && m_tok.text[0] == ')')) {
          if (m_sub) {
            throw ScriptError{""};
          }
          fail("expected ')'");
        }
        step();
        return v;
      }
      if (c == '-' || c == '~' || c == '+') {
        step();
        auto v = primary(depth);
        if (!v) {
          return v;
        }
        return c == '-' ? -*v : c == '~' ? ~*v : *v;
      }
    }
    if (m_sub) {
      throw ScriptError{""};
    }
    fail("expected a number");
  }

  std::optional<int64_t> expression(int depth = 0) {
    auto v = primary(depth);
    while (m_tok.kind == Tok::Punct &&
           (m_tok.text[0] == '|' || m_tok.text[0] == '+' || m_tok.text[0] == '-' ||
            m_tok.text[0] == '&' || m_tok.text[0] == '*' || m_tok.text[0] == '<' ||
            m_tok.text[0] == '>')) {
      const char op = m_tok.text[0];
      step();
      if (op == '<' || op == '>') {
        // Shifts arrive as two tokens.
        if (!(m_tok.kind == Tok::Punct && m_tok.text[0] == op)) {
          fail("bad operator");
        }
        step();
      }
      auto r = primary(depth);
      if (!v || !r) {
        return std::nullopt;
      }
      switch (op) {
      case '|': *v |= *r; break;
      case '+': *v += *r; break;
      case '-': *v -= *r; break;
      case '&': *v &= *r; break;
      case '*': *v *= *r; break;
      case '<': *v <<= *r; break;
      case '>': *v >>= *r; break;
      default: break;
      }
    }
    return v;
  }

  int64_t number() {
    auto v = expression();
    if (!v) {
      fail("expected a number");
    }
    return *v;
  }

  // A style: items joined by '|'; "NOT x" clears x from the defaults.
  uint32_t style(uint32_t defaults) {
    uint32_t s = defaults;
    for (;;) {
      if (isIdent("NOT")) {
        advance();
        auto v = primary(0);
        s &= ~static_cast<uint32_t>(*v);
      } else {
        auto v = primary(0);
        s |= static_cast<uint32_t>(*v);
      }
      if (!isPunct('|')) {
        break;
      }
      advance();
    }
    return s;
  }

  ResName resName(bool isType) {
    ResName n;
    if (m_tok.kind == Tok::Number || isPunct('(') || isPunct('-')) {
      n.id = static_cast<uint32_t>(number()) & 0xFFFF;
      return n;
    }
    if (m_tok.kind == Tok::String) {
      n.text = utf8ToUtf16(upper(m_tok.bytes));
      advance();
      return n;
    }
    if (m_tok.kind == Tok::Ident) {
      if (auto v = constantOf(m_tok.text); v && !(isType && isTypeKeyword(m_tok.text))) {
        n.id = static_cast<uint32_t>(*v) & 0xFFFF;
      } else {
        n.text = utf8ToUtf16(upper(m_tok.text));
      }
      advance();
      return n;
    }
    fail("expected a resource name");
  }

  static bool isTypeKeyword(const std::string& word) {
    static const char* kWords[] = {"DIALOG", "DIALOGEX", "BITMAP", "ICON", "RCDATA", "STRINGTABLE"};
    const std::string u = upper(word);
    return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return u == w; });
  }

  std::u16string text() {
    if (m_tok.kind != Tok::String) {
      fail("expected a string");
    }
    auto s = utf8ToUtf16(m_tok.bytes);
    advance();
    return s;
  }

  void skipMemoryOptions() {
    static const char* kOptions[] = {"DISCARDABLE", "MOVEABLE", "FIXED", "PURE", "IMPURE",
                                     "PRELOAD",     "LOADONCALL", "SHARED", "NONSHARED"};
    while (m_tok.kind == Tok::Ident &&
           std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&](const char* o) { return upper(m_tok.text) == o; })) {
      advance();
    }
  }

  void statement() {
    if (isIdent("STRINGTABLE")) {
      advance();
      skipMemoryOptions();
      stringTable();
      return;
    }
    if (isIdent("LANGUAGE")) {
      advance();
      number();
      optionalComma();
      number();
      return;
    }
    ResName name = resName(false);
    if (m_tok.kind != Tok::Ident && m_tok.kind != Tok::Number && m_tok.kind != Tok::String) {
      fail("expected a resource type");
    }
    const std::string type = m_tok.kind == Tok::Ident ? upper(m_tok.text) : "";
    if (type == "DIALOG") {
      advance();
      skipMemoryOptions();
      dialog(name);
    } else if (type == "BITMAP" || type == "ICON") {
      advance();
      skipMemoryOptions();
      image(name, type == "ICON");
    } else if (type == "DIALOGEX" || type == "MENU" || type == "ACCELERATORS") {
      fail(type + " is not supported");
    } else {
      ResName t = type == "RCDATA" ? ResName{kRtRcdata, {}} : resName(true);
      if (type == "RCDATA") {
        advance();
      }
      skipMemoryOptions();
      m_out.push_back(Resource{t, name, rawData()});
    }
  }

  void stringTable() {
    expectBegin();
    while (!isEnd()) {
      if (m_tok.kind == Tok::End) {
        fail("STRINGTABLE without END");
      }
      const auto id = static_cast<uint32_t>(number());
      if (id > 0xFFFF) {
        fail("string id out of range");
      }
      optionalComma();
      std::u16string s = text();
      auto& block = m_strings[(id >> 4) + 1];
      if (!block[id & 15].empty()) {
        fail("string " + std::to_string(id) + " defined twice");
      }
      if (s.size() > 0xFFFF) {
        fail("string too long");
      }
      block[id & 15] = s;
    }
    advance();
  }

  std::vector<uint8_t> readFile(const std::string& name) {
    auto path = m_pre.locate(name, m_lex.file());
    if (!path) {
      fail("cannot find " + name);
    }
    std::error_code ec;
    if (std::filesystem::file_size(*path, ec) > kMaxFileSize) {
      fail(name + " is too large");
    }
    m_inputs.push_back(*path);
    std::ifstream f(*path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }

  std::vector<uint8_t> rawData() {
    if (m_tok.kind == Tok::String) {
      const std::string file = m_tok.bytes;
      advance();
      return readFile(file);
    }
    expectBegin();
    Bytes b;
    while (!isEnd()) {
      if (m_tok.kind == Tok::End) {
        fail("data without END");
      }
      if (m_tok.kind == Tok::String) {
        if (m_tok.wide) {
          for (char16_t c : utf8ToUtf16(m_tok.bytes)) {
            b.u16(c);
          }
        } else {
          for (char c : m_tok.bytes) {
            b.u8(static_cast<unsigned char>(c));
          }
        }
        advance();
      } else {
        const bool isLong = m_tok.kind == Tok::Number && m_tok.isLong;
        const auto v = static_cast<uint32_t>(number());
        if (isLong) {
          b.u32(v);
        } else {
          b.u16(v);
        }
      }
      optionalComma();
    }
    advance();
    return std::move(b.v);
  }

  // BITMAP / ICON: a .bmp file or pixel art (palette entries "c=#RRGGBB" or
  // "c=none", then rows of palette characters).
  void image(const ResName& name, bool icon) {
    std::vector<uint8_t> dib;
    if (m_tok.kind == Tok::String) {
      const std::string file = m_tok.bytes;
      advance();
      auto bytes = readFile(file);
      if (bytes.size() < 14 + 40 || bytes[0] != 'B' || bytes[1] != 'M') {
        fail(file + " is not a BMP file");
      }
      dib.assign(bytes.begin() + 14, bytes.end());
    } else {
      dib = pixelArt(icon);
    }
    if (vel::platform::createBitmapFromPackedDib(dib.data(), dib.size()) == nullptr) {
      fail("the image is not a bitmap the package can read");
    }
    m_out.push_back(Resource{ResName{icon ? kRtGroupIcon : kRtBitmap, {}}, name, std::move(dib)});
  }

  std::vector<uint8_t> pixelArt(bool icon) {
    expectBegin();
    std::map<char, std::optional<uint32_t>> palette;
    std::vector<std::string> rows;
    while (!isEnd()) {
      if (m_tok.kind != Tok::String) {
        fail("expected a palette entry or a row");
      }
      const std::string s = m_tok.bytes;
      advance();
      optionalComma();
      if (rows.empty() && s.size() >= 3 && s[1] == '=') {
        const std::string v = s.substr(2);
        if (v == "none") {
          palette[s[0]] = std::nullopt;
        } else if (v.size() == 7 && v[0] == '#') {
          palette[s[0]] = static_cast<uint32_t>(std::stoul(v.substr(1), nullptr, 16));
        } else {
          fail("bad palette entry " + s);
        }
        continue;
      }
      if (!rows.empty() && s.size() != rows.front().size()) {
        fail("rows differ in length");
      }
      for (char c : s) {
        if (!palette.count(c)) {
          fail(std::string("character '") + c + "' is not in the palette");
        }
      }
      rows.push_back(s);
    }
    advance();
    if (rows.empty() || rows.front().empty()) {
      fail("an image without pixels");
    }
    const int w = static_cast<int>(rows.front().size()), h = static_cast<int>(rows.size());
    // Bitmaps: 24-bit bottom-up (transparent reads as white); icons: 32-bit
    // top-down with alpha.
    Bytes b;
    const int bpp = icon ? 32 : 24;
    const uint32_t rowBytes = static_cast<uint32_t>(((w * bpp + 31) / 32) * 4);
    b.u32(40);
    b.u32(static_cast<uint32_t>(w));
    b.u32(static_cast<uint32_t>(icon ? -h : h));
    b.u16(1);
    b.u16(static_cast<uint32_t>(bpp));
    b.u32(0);
    b.u32(rowBytes * static_cast<uint32_t>(h));
    b.u32(3780);
    b.u32(3780);
    b.u32(0);
    b.u32(0);
    for (int i = 0; i < h; ++i) {
      const std::string& row = rows[static_cast<size_t>(icon ? i : h - 1 - i)];
      const size_t start = b.v.size();
      for (char c : row) {
        const auto colour = palette[c];
        const uint32_t rgb = colour.value_or(0xFFFFFF);
        b.u8(rgb & 0xFF);
        b.u8((rgb >> 8) & 0xFF);
        b.u8((rgb >> 16) & 0xFF);
        if (icon) {
          b.u8(colour ? 255 : 0);
        }
      }
      while (b.v.size() - start < rowBytes) {
        b.u8(0);
      }
    }
    return std::move(b.v);
  }

  // A name or ordinal field of a dialog template.
  static void nameOrOrdinal(Bytes& b, const ResName& n) {
    if (n.isText()) {
      b.wstr(n.text);
    } else {
      b.u16(0xFFFF);
      b.u16(n.id);
    }
  }

  struct Item {
    uint32_t style = 0, exStyle = 0;
    int64_t x = 0, y = 0, cx = 0, cy = 0;
    int64_t id = 0;
    ResName cls;          // atom or class name
    bool textIsOrdinal = false;
    uint32_t textOrdinal = 0;
    std::u16string text;
  };

  void dialog(const ResName& name) {
    const int64_t x = number();
    optionalComma();
    const int64_t y = number();
    optionalComma();
    const int64_t cx = number();
    optionalComma();
    const int64_t cy = number();
    uint32_t styleValue = kWsPopup | kWsBorder | kWsSysmenu;
    uint32_t exStyle = 0;
    bool styleGiven = false;
    std::u16string caption, fontFace;
    bool hasCaption = false, hasFont = false;
    int64_t fontSize = 0;
    ResName menu, cls;
    bool hasMenu = false, hasClass = false;
    while (!isBegin()) {
      if (isIdent("STYLE")) {
        advance();
        styleValue = style(0);
        styleGiven = true;
      } else if (isIdent("EXSTYLE")) {
        advance();
        exStyle = style(0);
      } else if (isIdent("CAPTION")) {
        advance();
        caption = text();
        hasCaption = true;
      } else if (isIdent("FONT")) {
        advance();
        fontSize = number();
        optionalComma();
        fontFace = text();
        hasFont = true;
      } else if (isIdent("MENU")) {
        advance();
        menu = resName(false);
        hasMenu = true;
      } else if (isIdent("CLASS")) {
        advance();
        cls = resName(false);
        hasClass = true;
      } else if (isIdent("LANGUAGE") || isIdent("CHARACTERISTICS") || isIdent("VERSION")) {
        advance();
        number();
        optionalComma();
        if (m_tok.kind == Tok::Number) {
          number();
        }
      } else {
        fail("unexpected " + m_tok.text + " in a DIALOG header");
      }
    }
    if (hasCaption && !styleGiven) {
      styleValue |= kWsCaption;
    }
    if (hasFont) {
      styleValue |= kDsSetfont;
    }
    advance(); // BEGIN
    std::vector<Item> items;
    while (!isEnd()) {
      if (m_tok.kind != Tok::Ident) {
        fail("expected a control statement");
      }
      items.push_back(control());
    }
    advance();
    if (items.size() > 0xFFFF) {
      fail("too many controls");
    }
    Bytes b;
    b.u32(styleValue);
    b.u32(exStyle);
    b.u16(static_cast<uint32_t>(items.size()));
    for (int64_t v : {x, y, cx, cy}) {
      b.u16(static_cast<uint32_t>(v));
    }
    if (hasMenu) {
      nameOrOrdinal(b, menu);
    } else {
      b.u16(0);
    }
    if (hasClass) {
      nameOrOrdinal(b, cls);
    } else {
      b.u16(0);
    }
    b.wstr(caption);
    if (hasFont) {
      b.u16(static_cast<uint32_t>(fontSize));
      b.wstr(fontFace);
    }
    for (const Item& it : items) {
      b.align(4);
      b.u32(it.style);
      b.u32(it.exStyle);
      for (int64_t v : {it.x, it.y, it.cx, it.cy}) {
        b.u16(static_cast<uint32_t>(v));
      }
      b.u16(static_cast<uint32_t>(it.id));
      nameOrOrdinal(b, it.cls);
      if (it.textIsOrdinal) {
        b.u16(0xFFFF);
        b.u16(it.textOrdinal);
      } else {
        b.wstr(it.text);
      }
      b.u16(0); // no creation data
    }
    m_out.push_back(Resource{ResName{kRtDialog, {}}, name, std::move(b.v)});
  }

  ResName classOf(const std::u16string& cls) {
    static const std::pair<const char16_t*, uint32_t> kAtoms[] = {
        {u"BUTTON", 0x80}, {u"EDIT", 0x81}, {u"STATIC", 0x82},
        {u"LISTBOX", 0x83}, {u"SCROLLBAR", 0x84}, {u"COMBOBOX", 0x85}};
    std::u16string u;
    for (char16_t c : cls) {
      u.push_back((c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c);
    }
    for (const auto& [n, atom] : kAtoms) {
      if (u == n) {
        return ResName{atom, {}};
      }
    }
    return ResName{0, cls};
  }

  // Control text: a string, or a number / name meaning a resource ordinal
  // (images on statics).
  void controlText(Item& it) {
    if (m_tok.kind == Tok::String) {
      it.text = text();
      return;
    }
    ResName n = resName(false);
    if (n.isText()) {
      it.text = n.text;
    } else {
      it.textIsOrdinal = true;
      it.textOrdinal = n.id;
    }
  }

  Item control() {
    const std::string keyword = upper(m_tok.text);
    advance();
    Item it;
    if (keyword == "CONTROL") {
      controlText(it);
      optionalComma();
      it.id = number();
      optionalComma();
      if (m_tok.kind == Tok::String) {
        it.cls = classOf(text());
      } else if (m_tok.kind == Tok::Ident) {
        it.cls = classOf(utf8ToUtf16(m_tok.text));
        advance();
      } else {
        fail("expected a control class");
      }
      optionalComma();
      it.style = style(kWsChild | kWsVisible);
      optionalComma();
      it.x = number();
      optionalComma();
      it.y = number();
      optionalComma();
      it.cx = number();
      optionalComma();
      it.cy = number();
      if (isPunct(',')) {
        advance();
        it.exStyle = style(0);
      }
      return it;
    }
    const ControlDefaults* d = nullptr;
    for (const auto& c : kControls) {
      if (keyword == c.keyword) {
        d = &c;
      }
    }
    if (d == nullptr) {
      fail("unknown control statement " + keyword);
    }
    if (d->hasText) {
      controlText(it);
      optionalComma();
    }
    it.id = number();
    optionalComma();
    it.x = number();
    optionalComma();
    it.y = number();
    it.cls = ResName{d->classAtom, {}};
    uint32_t defaults = kWsChild | kWsVisible | d->style;
    if (keyword == "ICON") {
      // ICON name, id, x, y [, cx, cy [, style [, exstyle]]]
      if (isPunct(',')) {
        advance();
        it.cx = number();
        optionalComma();
        it.cy = number();
      }
    } else {
      optionalComma();
      it.cx = number();
      optionalComma();
      it.cy = number();
    }
    it.style = defaults;
    if (isPunct(',')) {
      advance();
      it.style = style(defaults);
      if (isPunct(',')) {
        advance();
        it.exStyle = style(0);
      }
    }
    return it;
  }

  Lexer& m_lex;
  Lexer* m_sub = nullptr;
  const std::map<std::string, std::string>& m_defines;
  Preprocessor& m_pre;
  std::vector<std::filesystem::path>& m_inputs;
  Token m_tok;
  std::vector<Resource> m_out;
  std::map<uint32_t, std::array<std::u16string, 16>> m_strings;
};

} // namespace

CompileResult compileText(const std::string& text, const std::filesystem::path& origin,
                          const Options& options) {
  CompileResult result;
  try {
    std::map<std::string, std::string> defines;
    Preprocessor pre(options, defines, result.inputs);
    std::vector<SourceLine> lines;
    pre.run(text, origin, false, 0, lines);
    Lexer lexer(lines);
    Parser parser(lexer, defines, pre, result.inputs);
    result.resources = parser.run();
    // Two resources of one type and name would shadow each other.
    for (size_t i = 0; i < result.resources.size(); ++i) {
      for (size_t j = i + 1; j < result.resources.size(); ++j) {
        const auto& a = result.resources[i];
        const auto& b = result.resources[j];
        if (a.type.id == b.type.id && a.type.text == b.type.text && a.name.id == b.name.id &&
            a.name.text == b.name.text) {
          throw ScriptError{origin.string() + ": resource defined twice"};
        }
      }
    }
  } catch (const ScriptError& e) {
    result.resources.clear();
    result.error = e.message.empty() ? origin.string() + ": bad script" : e.message;
  }
  return result;
}

CompileResult compileScript(const std::filesystem::path& script, const Options& options) {
  std::ifstream f(script, std::ios::binary);
  if (!f) {
    CompileResult r;
    r.error = script.string() + ": cannot read";
    return r;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  auto r = compileText(ss.str(), script, options);
  r.inputs.insert(r.inputs.begin(), script);
  return r;
}

std::vector<uint8_t> buildBlob(const std::vector<Resource>& resources) {
  // Layout: header, entries, names, data (each 4-byte aligned).
  const size_t count = resources.size();
  std::vector<uint8_t> out(12 + count * 24, 0);
  auto put32 = [&](size_t at, uint32_t v) { vel::storeLE32(out.data() + at, v); };
  put32(0, 0x53455256);
  put32(4, 1);
  put32(8, static_cast<uint32_t>(count));
  auto appendName = [&](const ResName& n) -> uint32_t {
    if (!n.isText()) {
      return 0;
    }
    while (out.size() % 2) {
      out.push_back(0);
    }
    const auto at = static_cast<uint32_t>(out.size());
    for (char16_t c : n.text) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return at;
  };
  for (size_t i = 0; i < count; ++i) {
    const auto& r = resources[i];
    const size_t e = 12 + i * 24;
    put32(e, r.type.isText() ? 0 : r.type.id);
    const uint32_t typeAt = appendName(r.type);
    put32(e + 4, typeAt);
    put32(e + 8, r.name.isText() ? 0 : r.name.id);
    const uint32_t nameAt = appendName(r.name);
    put32(e + 12, nameAt);
  }
  for (size_t i = 0; i < count; ++i) {
    while (out.size() % 4) {
      out.push_back(0);
    }
    const size_t e = 12 + i * 24;
    put32(e + 16, static_cast<uint32_t>(out.size()));
    put32(e + 20, static_cast<uint32_t>(resources[i].data.size()));
    out.insert(out.end(), resources[i].data.begin(), resources[i].data.end());
  }
  return out;
}

std::string generateSource(const std::vector<uint8_t>& blob, const std::string& origin) {
  std::ostringstream s;
  s << "// Resources compiled by rescomp from " << origin << "; do not edit.\n"
    << "#include <cstddef>\n\n"
    << "extern \"C\" void vel_register_resources(const void* blob, size_t size);\n"
    << "extern \"C\" void vel_unregister_resources(const void* blob);\n\n"
    << "namespace {\n\n"
    << "alignas(8) const unsigned char kResourceBlob[" << std::max<size_t>(blob.size(), 1)
    << "] = {";
  for (size_t i = 0; i < blob.size(); ++i) {
    s << (i % 16 == 0 ? "\n    " : " ") << static_cast<int>(blob[i]) << ",";
  }
  s << "\n};\n\n"
    << "struct ResourceRegistration {\n"
    << "  ResourceRegistration() { vel_register_resources(kResourceBlob, " << blob.size()
    << "); }\n"
    << "  ~ResourceRegistration() { vel_unregister_resources(kResourceBlob); }\n"
    << "} registration;\n\n"
    << "} // namespace\n";
  return s.str();
}

} // namespace vel::rescomp
