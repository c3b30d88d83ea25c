// UTF-16 helpers, code-page conversions and wsprintf.
#include "platform/strings.h"

#include "platform/win_error.h"

#include <cstring>
#include <type_traits>

namespace vel::platform {
namespace {

// These code pages share one mapping: each byte becomes the code unit of the same value, and back.
// The two conversion functions test this first, then CP_UTF8, and reject any other page with
// ERROR_INVALID_PARAMETER.
bool isSingleByteCodePage(UINT cp) {
  return cp == CP_ACP || cp == CP_OEMCP || cp == CP_MACCP || cp == CP_THREAD_ACP ||
         cp == CP_LATIN1 || cp == CP_WINLATIN1;
}

// Decodes UTF-8; returns false at the first malformed sequence when strict.
bool decodeUtf8(std::string_view in, std::u16string& out, bool strict) {
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xc2 && b < 0xe0) {
      cp = b & 0x1f;
      extra = 1;
    } else if (b >= 0xe0 && b < 0xf0) {
      cp = b & 0x0f;
      extra = 2;
    } else if (b >= 0xf0 && b < 0xf5) {
      cp = b & 0x07;
      extra = 3;
    } else {
      // Stray continuation bytes land here, and so do C0 and C1, which could only begin overlong
      // forms, and F5 to FF, which lie beyond U+10FFFF.
      if (strict) {
        return false;
      }
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; ok && k <= extra; ++k) {
      if (i + k >= in.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xc0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3f);
    }
    // The lead byte ranges cannot rule out everything: E0 80 80 would decode to 0, an overlong
    // form, and ED A0 80 to a surrogate. Two-byte sequences need no check, since leads start at
    // C2.
    if (ok && ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp < 0xe000))) ||
               (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)))) {
      ok = false;
    }
    if (!ok) {
      if (strict) {
        return false;
      }
      // Only the lead byte is consumed, so the bytes after it are examined again. E2 82 41 gives
      // U+FFFD for E2, another for 82, then the letter A.
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves F600 here. Its top ten bits, 3D, give D83D and its low ten, 200, give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

// The code point is not checked. narrowUtf8 replaces lone surrogates before it calls, and a pair
// cannot exceed U+10FFFF.
void appendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Orders by code unit value and returns exactly -1, 0 or 1. A null string sorts before any other,
// even an empty one, and two nulls are equal.
template <class Ch>
int compareFolded(const Ch* a, const Ch* b, bool fold) {
  if (a == nullptr || b == nullptr) {
    return a == b ? 0 : (a == nullptr ? -1 : 1);
  }
  for (;; ++a, ++b) {
    // Going through the unsigned type keeps a char such as E9 from being sign-extended to FFE9,
    // which would sort wrongly and miss the range that lowerLatin1 folds.
    auto ca = static_cast<WCHAR>(static_cast<std::make_unsigned_t<Ch>>(*a));
    auto cb = static_cast<WCHAR>(static_cast<std::make_unsigned_t<Ch>>(*b));
    if (fold) {
      ca = lowerLatin1(ca);
      cb = lowerLatin1(cb);
    }
    if (ca != cb) {
      return ca < cb ? -1 : 1;
    }
    // The units are equal here, so a zero means both strings end together. A shorter string has
    // already returned -1, because its terminator is below any other unit.
    if (ca == 0) {
      return 0;
    }
  }
}

// max counts the terminator: copying "abcdef" with max 4 stores "abc" and a zero.
template <class Ch>
Ch* copyBounded(Ch* dst, const Ch* src, int max) {
  if (dst == nullptr || src == nullptr) {
    return nullptr;
  }
  // With no room even for a terminator, dst is returned untouched and may be unterminated.
  if (max <= 0) {
    return dst;
  }
  int i = 0;
  for (; i < max - 1 && src[i] != 0; ++i) {
    dst[i] = src[i];
  }
  dst[i] = 0;
  return dst;
}

// ---- wsprintf ----

template <class Ch>
class BoundedWriter {
public:
  // capacity leaves out the terminator. formatInto passes its size less one, which keeps the index
  // length() valid for the closing zero.
  BoundedWriter(Ch* out, size_t capacity) : m_out(out), m_capacity(capacity) {}
  void put(WCHAR c) {
    if (m_length < m_capacity) {
      m_out[m_length++] = static_cast<Ch>(c);
    }
  }
  void fill(WCHAR c, int n) {
    for (int i = 0; i < n; ++i) {
      put(c);
    }
  }
  // Counts what was stored, not what the full text would have needed, because put drops characters
  // once the buffer is full.
  size_t length() const { return m_length; }

private:
  Ch* m_out;
  size_t m_capacity;
  size_t m_length = 0;
};

struct Spec {
  bool left = false;
  bool zero = false;
  bool alt = false;
  int width = 0;
  // -1 means that no precision was given. That differs from 0, which a bare dot gives and which
  // prints no characters of a string.
  int precision = -1;
  enum class Size { Default, Short, Long, Int64 } size = Size::Default;
};

// The pad character is used on the left only. Left-aligned text is filled with spaces, as other
// characters after it would read as content.
template <class Ch>
void putPadded(BoundedWriter<Ch>& w, const Spec& spec, const WCHAR* body, int length, WCHAR pad) {
  int padding = spec.width > length ? spec.width - length : 0;
  if (!spec.left) {
    w.fill(pad, padding);
  }
  for (int i = 0; i < length; ++i) {
    w.put(body[i]);
  }
  if (spec.left) {
    w.fill(u' ', padding);
  }
}

template <class Ch>
void putNumber(BoundedWriter<Ch>& w, const Spec& spec, uint64_t magnitude, bool negative,
               unsigned base, bool upper) {
  // Digits are collected lowest first and written out backwards. A 64-bit value needs at most 20
  // in base 10, and the precision loop stops at 30, so the array cannot overflow.
  WCHAR digits[32];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = static_cast<WCHAR>(set[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  int precision = spec.precision < 0 ? 1 : spec.precision;
  while (n < precision && n < 30) {
    digits[n++] = u'0';
  }
  // An explicit precision of 0 prints no digit for the value 0, but the width still holds: "%5.0d"
  // gives five spaces.
  if (precision == 0 && n == 1 && digits[0] == u'0') {
    n = 0;
  }
  WCHAR prefix[2];
  int prefixLength = 0;
  // The sign or hex prefix is kept apart from the digits so that zero padding can go between them,
  // and it counts towards the width: "%#06x" of AB gives 0x00ab.
  if (negative) {
    prefix[prefixLength++] = u'-';
  } else if (spec.alt && base == 16 && n > 0) {
    prefix[prefixLength++] = u'0';
    prefix[prefixLength++] = upper ? u'X' : u'x';
  }
  int total = prefixLength + n;
  int padding = spec.width > total ? spec.width - total : 0;
  // Left alignment and an explicit precision both cancel the zero flag. For -42, "%05d" gives
  // -0042, while "%-05d" gives -42 and two spaces.
  bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
  if (!spec.left && !zeroPad) {
    w.fill(u' ', padding);
  }
  for (int i = 0; i < prefixLength; ++i) {
    w.put(prefix[i]);
  }
  if (zeroPad) {
    w.fill(u'0', padding);
  }
  while (n > 0) {
    w.put(digits[--n]);
  }
  if (spec.left) {
    w.fill(u' ', padding);
  }
}

template <class Src, class Ch>
void putString(BoundedWriter<Ch>& w, const Spec& spec, const Src* s) {
  static const Src kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  // The substitute text obeys width and precision like any other string, so "%.3s" of a null
  // pointer prints "(nu".
  if (s == nullptr) {
    s = kNull;
  }
  int length = 0;
  // The precision is tested before the character is read, so a buffer without a terminator can be
  // printed if the precision does not exceed its length.
  while ((spec.precision < 0 || length < spec.precision) && s[length] != 0) {
    ++length;
  }
  int padding = spec.width > length ? spec.width - length : 0;
  // The zero flag works on strings too: "%05s" of "ab" gives 000ab.
  WCHAR pad = spec.zero && !spec.left ? u'0' : u' ';
  if (!spec.left) {
    w.fill(pad, padding);
  }
  for (int i = 0; i < length; ++i) {
    w.put(static_cast<WCHAR>(static_cast<std::make_unsigned_t<Src>>(s[i])));
  }
  if (spec.left) {
    w.fill(u' ', padding);
  }
}

// Wide characters written into a narrow buffer keep their low byte; callers
// of the A form pass only text of the system's code page.
template <class Ch>
int formatInto(Ch* out, size_t size, const Ch* format, va_list args) {
  // Nothing can be written here, not even a terminator. Past this point the output is always
  // terminated.
  if (out == nullptr || size == 0) {
    return 0;
  }
  if (format == nullptr) {
    out[0] = 0;
    return 0;
  }
  constexpr bool kWide = std::is_same_v<Ch, WCHAR>;
  BoundedWriter<Ch> w(out, size - 1);
  for (const Ch* p = format; *p != 0; ++p) {
    if (*p != '%') {
      w.put(static_cast<WCHAR>(static_cast<std::make_unsigned_t<Ch>>(*p)));
      continue;
    }
    ++p;
    // A lone percent sign at the end of the format prints nothing. Stopping here also keeps the
    // loop's increment from stepping over the terminator.
    if (*p == 0) {
      break;
    }
    if (*p == '%') {
      w.put(u'%');
      continue;
    }
    Spec spec;
    // Zeros are taken as flags here, before the width is read, so "%08x" means the zero flag and
    // width 8.
    for (;; ++p) {
      if (*p == '-') {
        spec.left = true;
      } else if (*p == '0') {
        spec.zero = true;
      } else if (*p == '#') {
        spec.alt = true;
      } else {
        break;
      }
    }
    while (*p >= '0' && *p <= '9') {
      // Digits are ignored once the value reaches 10000, so it stays below 100000 and cannot
      // overflow: 123456 is read as 12345.
      spec.width = spec.width < 10000 ? spec.width * 10 + (*p - '0') : spec.width;
      ++p;
    }
    if (*p == '.') {
      ++p;
      spec.precision = 0;
      while (*p >= '0' && *p <= '9') {
        spec.precision = spec.precision < 10000 ? spec.precision * 10 + (*p - '0') : spec.precision;
        ++p;
      }
    }
    if (*p == 'l') {
      spec.size = Spec::Size::Long;
      ++p;
    } else if (*p == 'h') {
      spec.size = Spec::Size::Short;
      ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      spec.size = Spec::Size::Int64;
      p += 3;
    }
    if (*p == 0) {
      break;
    }
    switch (*p) {
    case 'd':
    case 'i': {
      // Every size but I64 takes a 32-bit argument, including the l form, since LONG has 32 bits
      // on Windows. Callers must not pass a 64-bit long for "%ld".
      int64_t v = spec.size == Spec::Size::Int64 ? va_arg(args, int64_t) : va_arg(args, int32_t);
      if (spec.size == Spec::Size::Short) {
        v = static_cast<int16_t>(v);
      }
      // Negating in unsigned arithmetic gives the most negative 64-bit value its magnitude of 2 to
      // the 63rd, where a signed negation would overflow.
      uint64_t mag = v < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      putNumber(w, spec, mag, v < 0, 10, false);
      break;
    }
    case 'u':
    case 'x':
    case 'X': {
      uint64_t v = spec.size == Spec::Size::Int64 ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
      if (spec.size == Spec::Size::Short) {
        v = static_cast<uint16_t>(v);
      }
      putNumber(w, spec, v, false, *p == 'u' ? 10 : 16, *p == 'X');
      break;
    }
    case 'p': {
      Spec ps = spec;
      // The precision forces all digits of the pointer, 16 on a 64-bit build, and so makes the
      // zero flag ineffective.
      ps.precision = static_cast<int>(2 * sizeof(void*));
      putNumber(w, ps, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, true);
      break;
    }
    case 'c':
    case 'C': {
      // Promoted through int either way.
      WCHAR c = static_cast<WCHAR>(va_arg(args, int));
      // An h or l decides the width. Otherwise the lower-case letter means the format's own
      // character type and the upper-case letter the other one, so "%c" is narrow in the A form
      // and wide in the W form.
      bool narrow = spec.size == Spec::Size::Short ||
                    (spec.size != Spec::Size::Long && ((*p == 'c') != kWide));
      if (narrow) {
        // A negative char arrives sign-extended through int. Keeping the low byte turns FFE9 back
        // into E9.
        c = static_cast<WCHAR>(static_cast<unsigned char>(c));
      }
      putPadded(w, spec, &c, 1, u' ');
      break;
    }
    case 's':
    case 'S': {
      // Same choice as for characters, but here it also decides how the pointer is read, so a
      // mismatched argument would be walked in the wrong unit size.
      bool wide = spec.size == Spec::Size::Long ||
                  (spec.size != Spec::Size::Short && ((*p == 's') == kWide));
      if (wide) {
        putString(w, spec, va_arg(args, const WCHAR*));
      } else {
        putString(w, spec, va_arg(args, const char*));
      }
      break;
    }
    default:
      // An unknown letter is printed without its percent sign and flags, and no argument is
      // consumed, so later conversions still line up.
      w.put(static_cast<WCHAR>(static_cast<std::make_unsigned_t<Ch>>(*p)));
      break;
    }
  }
  out[w.length()] = 0;
  return static_cast<int>(w.length());
}

// The caller's buffer size is unknown, so the buffer must hold kWsprintfMax characters and a
// terminator unless the result is known to be shorter. Longer output is cut there.
template <class Ch>
int formatUnsized(Ch* out, const Ch* format, va_list args) {
  return formatInto(out, static_cast<size_t>(kWsprintfMax) + 1, format, args);
}

template <class Ch>
int formatSized(Ch* out, int size, const Ch* format, va_list args) {
  // This must come before the cast, which would turn a negative size into a huge capacity.
  if (size <= 0) {
    return 0;
  }
  return formatInto(out, static_cast<size_t>(size), format, args);
}

} // namespace

std::u16string widenLatin1(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    out.push_back(static_cast<unsigned char>(c));
  }
  return out;
}

// Works per code unit, so a surrogate pair becomes two question marks.
std::string narrowLatin1(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    out.push_back(c < 256 ? static_cast<char>(c) : '?');
  }
  return out;
}

// Lenient decoding cannot fail, so the result is ignored: malformed input shows up as U+FFFD.
std::u16string widenUtf8(std::string_view bytes) {
  std::u16string out;
  decodeUtf8(bytes, out, false);
  return out;
}

// Spells out control characters so that the text stays on one line. Other UTF-8 bytes, quotes and
// backslashes pass through unchanged.
std::string quotableText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += "\\u00";  // a C1 control character, as UTF-8
      out += kHex[next >> 4];
      out += kHex[next & 15];
      ++i;
    } else if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string narrowUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
        text[i + 1] < 0xe000) {
      // Reverses the split in decodeUtf8: D83D DE00 gives 10000 + F400 + 200, which is U+1F600.
      // The increment steps over the low half.
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00u);
      ++i;
    } else if (c >= 0xd800 && c < 0xe000) {
      // A surrogate without its partner has no UTF-8 form, so it is written as the three bytes of
      // U+FFFD.
      c = 0xfffd;
    }
    appendUtf8(c, out);
  }
  return out;
}

size_t wideLength(const WCHAR* s, size_t max) {
  if (s == nullptr) {
    return 0;
  }
  size_t n = 0;
  // The limit is tested first, so at most max units are read and a full buffer needs no
  // terminator.
  while (n < max && s[n] != 0) {
    ++n;
  }
  return n;
}

// Lower case sits 20 hex above upper case in Latin-1. F7 is the division sign and is left alone,
// as is DF, which has no single capital here. FF is the exception, its capital being U+0178.
WCHAR upperLatin1(WCHAR c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7)) {
    return static_cast<WCHAR>(c - 0x20);
  }
  if (c == 0xff) {
    return 0x178;
  }
  return c;
}

// The inverse of upperLatin1, leaving out the multiplication sign D7. Letters beyond Latin-1 are
// not folded, so case-insensitive comparison still tells Greek capitals from small letters.
WCHAR lowerLatin1(WCHAR c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7)) {
    return static_cast<WCHAR>(c + 0x20);
  }
  if (c == 0x178) {
    return 0xff;
  }
  return c;
}

} // namespace vel::platform

namespace vp = vel::platform;

int lstrlenW(LPCWSTR s) { return static_cast<int>(vp::wideLength(s)); }
int lstrlenA(LPCSTR s) { return s == nullptr ? 0 : static_cast<int>(std::strlen(s)); }

LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) { return vp::copyBounded(dst, src, max); }
LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int max) { return vp::copyBounded(dst, src, max); }

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) {
  if (dst == nullptr || src == nullptr) {
    return nullptr;
  }
  size_t n = vp::wideLength(src);
  // The length is measured first and memmove allows overlap, which lets lstrcatW append a string
  // to itself. The extra unit is the terminator; dst must have room for it.
  std::memmove(dst, src, (n + 1) * sizeof(WCHAR));
  return dst;
}

LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src) {
  if (dst == nullptr || src == nullptr) {
    return nullptr;
  }
  lstrcpyW(dst + vp::wideLength(dst), src);
  return dst;
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) { return vp::compareFolded(a, b, false); }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return vp::compareFolded(a, b, true); }
int lstrcmpiA(LPCSTR a, LPCSTR b) { return vp::compareFolded(a, b, true); }

LPWSTR CharUpperW(LPWSTR s) {
  auto v = reinterpret_cast<uintptr_t>(s);
  // A value that fits in 16 bits is a single character passed in place of a pointer, and comes
  // back the same way. A null pointer takes this path too and returns null. Real strings are
  // changed in place.
  if ((v >> 16) == 0) {
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(vp::upperLatin1(static_cast<WCHAR>(v))));
  }
  for (WCHAR* p = s; *p != 0; ++p) {
    *p = vp::upperLatin1(*p);
  }
  return s;
}

LPWSTR CharLowerW(LPWSTR s) {
  auto v = reinterpret_cast<uintptr_t>(s);
  // As in CharUpperW, a value below 10000 hex is a character and must not be dereferenced.
  if ((v >> 16) == 0) {
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(vp::lowerLatin1(static_cast<WCHAR>(v))));
  }
  for (WCHAR* p = s; *p != 0; ++p) {
    *p = vp::lowerLatin1(*p);
  }
  return s;
}

DWORD CharUpperBuffW(LPWSTR s, DWORD length) {
  if (s == nullptr) {
    return 0;
  }
  // The count alone ends the loop: embedded zeros do not stop it, so s must have length valid
  // units.
  for (DWORD i = 0; i < length; ++i) {
    s[i] = vp::upperLatin1(s[i]);
  }
  return length;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR bytes, int byteCount, LPWSTR wide,
                        int wideCount) {
  if (bytes == nullptr || byteCount < -1 || wideCount < 0 || (wide == nullptr && wideCount != 0) ||
      byteCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted, so "abc" gives 4. With an explicit count of 3
  // the result is 3 and wide gets no terminator.
  size_t n = byteCount == -1 ? std::strlen(bytes) + 1 : static_cast<size_t>(byteCount);
  std::string_view in(bytes, n);
  std::u16string converted;
  if (vp::isSingleByteCodePage(codePage)) {
    converted = vp::widenLatin1(in);
  } else if (codePage == CP_UTF8) {
    if (!vp::decodeUtf8(in, converted, (flags & MB_ERR_INVALID_CHARS) != 0)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A zero wideCount asks for the size needed. The whole conversion has run by now, so malformed
  // input is reported for a size query too.
  if (wideCount == 0) {
    return static_cast<int>(converted.size());
  }
  // A buffer that is too small is left untouched rather than partly filled.
  if (converted.size() > static_cast<size_t>(wideCount)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, converted.data(), converted.size() * sizeof(WCHAR));
  return static_cast<int>(converted.size());
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int wideCount, LPSTR bytes,
                        int byteCount, LPCSTR defaultChar, LPBOOL usedDefault) {
  if (usedDefault != nullptr) {
    *usedDefault = FALSE;
  }
  if (wide == nullptr || wideCount < -1 || byteCount < 0 || (bytes == nullptr && byteCount != 0) ||
      wideCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = wideCount == -1 ? vp::wideLength(wide) + 1 : static_cast<size_t>(wideCount);
  std::u16string_view in(wide, n);
  std::string converted;
  if (vp::isSingleByteCodePage(codePage)) {
    // Only the first byte of defaultChar is used. It replaces each unit above FF, so a surrogate
    // pair yields it twice.
    char fallback = defaultChar != nullptr ? *defaultChar : '?';
    converted.reserve(n);
    for (char16_t c : in) {
      if (c < 256) {
        converted.push_back(static_cast<char>(c));
      } else {
        converted.push_back(fallback);
        if (usedDefault != nullptr) {
          *usedDefault = TRUE;
        }
      }
    }
  } else if (codePage == CP_UTF8) {
    // UTF-8 can encode all input, with U+FFFD for lone surrogates, so a default character is
    // refused, as on Windows.
    if (defaultChar != nullptr || usedDefault != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    converted = vp::narrowUtf8(in);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (byteCount == 0) {
    return static_cast<int>(converted.size());
  }
  if (converted.size() > static_cast<size_t>(byteCount)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(bytes, converted.data(), converted.size());
  return static_cast<int>(converted.size());
}

int wvsprintfA(LPSTR out, LPCSTR format, va_list args) { return vp::formatUnsized(out, format, args); }
int wvsprintfW(LPWSTR out, LPCWSTR format, va_list args) { return vp::formatUnsized(out, format, args); }

// size counts characters, not bytes, and includes the terminator.
int wvnsprintfA(LPSTR out, int size, LPCSTR format, va_list args) {
  return vp::formatSized(out, size, format, args);
}
int wvnsprintfW(LPWSTR out, int size, LPCWSTR format, va_list args) {
  return vp::formatSized(out, size, format, args);
}

int wsprintfA(LPSTR out, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = vp::formatUnsized(out, format, args);
  va_end(args);
  return n;
}

int wsprintfW(LPWSTR out, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = vp::formatUnsized(out, format, args);
  va_end(args);
  return n;
}

int wnsprintfA(LPSTR out, int size, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = vp::formatSized(out, size, format, args);
  va_end(args);
  return n;
}

int wnsprintfW(LPWSTR out, int size, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  int n = vp::formatSized(out, size, format, args);
  va_end(args);
  return n;
}

// Tells whether a byte begins a two-byte character. In 932 the bytes A0 to DF do not, hence the
// two ranges. Pages not listed here have no lead bytes.
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE byte) {
  switch (codePage) {
  case 932: return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
  case 936:
  case 949:
  case 950: return byte >= 0x81 && byte <= 0xFE;
  default: return FALSE;
  }
}

// CP_ACP matches no case above, so the answer is FALSE for every byte, in line with the
// conversions, which treat that page as single-byte.
BOOL IsDBCSLeadByte(BYTE byte) { return IsDBCSLeadByteEx(CP_ACP, byte); }
