// The string families: one template per member, instantiated for the 8-bit
// family and shared by the two identical wide families.
#include "base/cs_strings.h"

#include "base/mem_object.h"
#include "platform/strings.h"

#include <cstdarg>
#include <cstring>

namespace {

// Picks the unsigned type of the same width, because plain char may be signed.
template <class T>
using Unsigned = std::conditional_t<sizeof(T) == 1, unsigned char, char16_t>;

// The numeric value of a character, never negative. Where char is signed, byte 0xE9 holds -23;
// going through unsigned char first gives 233, while a direct conversion to unsigned would give
// 4294967273. Classification and comparison both rest on this.
template <class T>
unsigned Code(T c) {
  return static_cast<Unsigned<T>>(c);
}

// Bytes 128 to 255 lie above 'z' once Code has widened them, so they fail this range test and the
// ones below.
template <class T>
bool IsLower(T c) {
  return Code(c) >= 'a' && Code(c) <= 'z';
}
template <class T>
bool IsUpper(T c) {
  return Code(c) >= 'A' && Code(c) <= 'Z';
}
template <class T>
bool IsDigit(T c) {
  return Code(c) >= '0' && Code(c) <= '9';
}
template <class T>
bool IsSpace(T c) {
  unsigned u = Code(c);
  // The range covers codes 9 to 13: tab, line feed, vertical tab, form feed and carriage return.
  return u == ' ' || (u >= '\t' && u <= '\r');
}
template <class T>
T ToUpper(T c) {
  // For 'q' this is 113 - 97 + 65 = 81, which is 'Q'. Anything but a lower-case ASCII letter comes
  // back unchanged.
  return IsLower(c) ? static_cast<T>(Code(c) - 'a' + 'A') : c;
}
template <class T>
T ToLower(T c) {
  return IsUpper(c) ? static_cast<T>(Code(c) - 'A' + 'a') : c;
}

// A null string counts as empty. The terminator is not counted, so callers that copy add one.
template <class T>
int32_t Length(const T* s) {
  if (s == nullptr) {
    return 0;
  }
  int32_t n = 0;
  while (s[n] != 0) {
    ++n;
  }
  return n;
}

// Collects the digits from the lowest up, then writes them out backwards behind the sign. The
// buffer needs up to 12 characters: "-2147483648" and its terminator.
template <class T>
T* IntToText(int32_t value, T* buffer) {
  if (buffer == nullptr) {
    return nullptr;
  }
  // Ten digits are the most a 32-bit magnitude has; the sign goes straight to the output.
  char digits[12];
  int n = 0;
  // Negates in unsigned arithmetic, because -INT32_MIN does not fit int32_t. Here it becomes 0 -
  // 0x80000000 = 0x80000000, the right magnitude 2147483648.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  // The body runs at least once, so that 0 yields "0" and not an empty string.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  T* out = buffer;
  if (value < 0) {
    *out++ = '-';
  }
  while (n > 0) {
    *out++ = static_cast<T>(digits[--n]);
  }
  *out = 0;
  return buffer;
}

// Skips leading white space, takes at most one sign and reads digits up to the first other
// character: "  +12abc" gives 12. Null, or text without digits at that point, gives 0.
template <class T>
int32_t TextToInt(const T* text) {
  if (text == nullptr) {
    return 0;
  }
  while (IsSpace(*text)) {
    ++text;
  }
  bool negative = false;
  if (*text == '-' || *text == '+') {
    negative = *text == '-';
    ++text;
  }
  // Saturates instead of overflowing.
  int64_t value = 0;
  for (; IsDigit(*text); ++text) {
    value = value * 10 + (Code(*text) - '0');
    // The cap is one above INT32_MAX, so that -2147483648 can still be reached. It also keeps the
    // next step small: at most 2147483648 * 10 + 9, far inside 64 bits.
    if (value > 0x80000000ll) {
      value = 0x80000000ll;
    }
  }
  if (negative) {
    return static_cast<int32_t>(-value);
  }
  // Only the positive side needs this second limit; the negated cap is exactly INT32_MIN.
  return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(value);
}

template <class T>
bool IsDelimiter(T c, const T* delimiters) {
  for (const T* d = delimiters; *d != 0; ++d) {
    if (*d == c) {
      return true;
    }
  }
  return false;
}

// There is one position per character type and thread. CSi and CSw are both instantiated for WCHAR
// and so share it: a scan begun with CSiStrtok can go on with CSwStrtok.
template <class T>
T*& TokenPosition() {
  thread_local T* position = nullptr;
  return position;
}

// A non-null string starts a new scan and null continues the last one. Tokens are cut in place by
// overwriting the delimiter with 0, so the string must be writable and stay alive until the scan
// ends. In "a,b;;c" with ",;" the calls return "a", "b", "c" and then null.
template <class T>
T* Tokenize(T* string, const T* delimiters) {
  T*& position = TokenPosition<T>();
  if (string != nullptr) {
    position = string;
  }
  if (position == nullptr || delimiters == nullptr) {
    return nullptr;
  }
  // Skips a whole run of delimiters, so ";;" yields no empty token between them.
  while (*position != 0 && IsDelimiter(*position, delimiters)) {
    ++position;
  }
  if (*position == 0) {
    // Ends the scan, so further calls with null return null and do not touch the string again.
    position = nullptr;
    return nullptr;
  }
  T* token = position;
  while (*position != 0 && !IsDelimiter(*position, delimiters)) {
    ++position;
  }
  // Steps past the delimiter just overwritten. A token that ran to the terminator has nothing
  // after it, so the scan ends instead.
  if (*position != 0) {
    *position++ = 0;
  } else {
    position = nullptr;
  }
  return token;
}

// The match is tested before the end, so searching for 0 finds the terminator: index 5 in "abcab".
template <class T>
T* FindFirst(const T* s, T c) {
  if (s == nullptr) {
    return nullptr;
  }
  for (;; ++s) {
    if (*s == c) {
      return const_cast<T*>(s);
    }
    if (*s == 0) {
      return nullptr;
    }
  }
}

template <class T>
T* FindLast(const T* s, T c) {
  if (s == nullptr) {
    return nullptr;
  }
  const T* found = nullptr;
  // Remembers the latest match until the terminator, which is itself compared first and can
  // therefore be the match.
  for (;; ++s) {
    if (*s == c) {
      found = s;
    }
    if (*s == 0) {
      return const_cast<T*>(found);
    }
  }
}

// Writes exactly n characters when n is positive. A source of n or more characters leaves the
// destination without a terminator. Neither pointer may be null when n is positive.
template <class T>
T* CopyN(T* d, const T* s, int32_t n) {
  int32_t i = 0;
  for (; i < n && s[i] != 0; ++i) {
    d[i] = s[i];
  }
  for (; i < n; ++i) {
    d[i] = 0;
  }
  return d;
}

template <class T>
T* Copy(T* d, const T* s) {
  if (d == nullptr || s == nullptr) {
    return d;
  }
  // The extra character is the terminator. memmove allows source and destination to overlap.
  std::memmove(d, s, (static_cast<size_t>(Length(s)) + 1) * sizeof(T));
  return d;
}

// Cuts the source to size - 1 characters and terminates. A null source gives an empty string; a
// size of 0 or less writes nothing.
template <class T>
T* CopySized(T* d, int32_t size, const T* s) {
  if (d == nullptr || size <= 0) {
    return d;
  }
  int32_t n = 0;
  if (s != nullptr) {
    // The bound is tested before the character, so no more than size - 1 characters of the source
    // are read.
    for (; n < size - 1 && s[n] != 0; ++n) {
    }
    std::memmove(d, s, static_cast<size_t>(n) * sizeof(T));
  }
  d[n] = 0;
  return d;
}

template <class T>
T* Concat(T* d, const T* s) {
  if (d == nullptr || s == nullptr) {
    return d;
  }
  Copy(d + Length(d), s);
  return d;
}

// The size is that of the whole destination, not of the room left in it.
template <class T>
T* ConcatSized(T* d, int32_t size, const T* s) {
  if (d == nullptr || size <= 0) {
    return d;
  }
  int32_t used = 0;
  while (used < size && d[used] != 0) {
    ++used;
  }
  if (used == size) {
    d[size - 1] = 0; // was not terminated inside its buffer
    return d;
  }
  // At least one character of room remains here, so CopySized terminates. With size 6 and "abc"
  // present, three are left: "def" goes in as "de" and the terminator.
  CopySized(d + used, size - used, s);
  return d;
}

enum class Fold { None, Case };

// Answers -1, 0 or 1. Null sorts before any string and equals another null; an n of 0 or less
// compares nothing and gives 0.
template <class T>
int32_t CompareN(const T* a, const T* b, int64_t n, Fold fold) {
  if (a == nullptr || b == nullptr) {
    return a == b ? 0 : (a == nullptr ? -1 : 1);
  }
  for (int64_t i = 0; i < n; ++i) {
    // Folding to lower case decides how letters sort against the characters between 'Z' and 'a':
    // '_' (95) comes before a letter in either case.
    unsigned x = Code(fold == Fold::Case ? ToLower(a[i]) : a[i]);
    unsigned y = Code(fold == Fold::Case ? ToLower(b[i]) : b[i]);
    if (x != y) {
      return x < y ? -1 : 1;
    }
    // x equals y here, so both strings end together. Without this stop an unbounded comparison
    // would read past their terminators.
    if (x == 0) {
      return 0;
    }
  }
  return 0;
}

// Larger than any int32_t count, so with it only a difference or the terminators end the loop.
constexpr int64_t kUnbounded = INT64_MAX;

// These overloads let the macro below use one name for both character types; the buffer type
// selects the formatter.
int32_t FormatV(char* buffer, const char* format, va_list args) {
  return wvsprintfA(buffer, format, args);
}
int32_t FormatV(WCHAR* buffer, const WCHAR* format, va_list args) {
  return wvsprintfW(buffer, format, args);
}
int32_t FormatSizedV(char* buffer, int32_t size, const char* format, va_list args) {
  return wvnsprintfA(buffer, size, format, args);
}
int32_t FormatSizedV(WCHAR* buffer, int32_t size, const WCHAR* format, va_list args) {
  return wvnsprintfW(buffer, size, format, args);
}

} // namespace

// P is the name prefix and T the character type. The definitions name no linkage and take it from
// the header's declarations, so both macros must change together.
#define VEL_CS_STRING_FAMILY_BODY(P, T)                                                      \
  T* P##Inttotext(int32_t value, T* buffer) { return IntToText(value, buffer); }             \
  int32_t P##Texttoint(const T* text) { return TextToInt(text); }                            \
  int32_t P##Sprintf(T* buffer, const T* format, ...) {                                      \
    va_list args;                                                                            \
    va_start(args, format);                                                                  \
    int32_t n = FormatV(buffer, format, args);                                               \
    va_end(args);                                                                            \
    return n;                                                                                \
  }                                                                                          \
  int32_t P##SprintfS(T* buffer, int32_t size, const T* format, ...) {                       \
    va_list args;                                                                            \
    va_start(args, format);                                                                  \
    int32_t n = FormatSizedV(buffer, size, format, args);                                    \
    va_end(args);                                                                            \
    return n;                                                                                \
  }                                                                                          \
  T P##Toupper(T c) { return ToUpper(c); }                                                   \
  T P##Tolower(T c) { return ToLower(c); }                                                   \
  T* P##Strtok(T* string, const T* delimiters) { return Tokenize(string, delimiters); }      \
  T* P##Strchr(const T* string, T c) { return FindFirst(string, c); }                        \
  T* P##Strrchr(const T* string, T c) { return FindLast(string, c); }                        \
  int32_t P##Strlen(const T* string) { return Length(string); }                              \
  T* P##Strncpy(T* destination, const T* source, int32_t n) {                                \
    return CopyN(destination, source, n);                                                    \
  }                                                                                          \
  T* P##Strcpy(T* destination, const T* source) { return Copy(destination, source); }        \
  T* P##StrcpyS(T* destination, int32_t size, const T* source) {                             \
    return CopySized(destination, size, source);                                             \
  }                                                                                          \
  int32_t P##Strcmpi(const T* a, const T* b) { return CompareN(a, b, kUnbounded, Fold::Case); } \
  int32_t P##Strncmpi(const T* a, const T* b, int32_t n) { return CompareN(a, b, n, Fold::Case); } \
  int32_t P##Strncmp(const T* a, const T* b, int32_t n) { return CompareN(a, b, n, Fold::None); } \
  int32_t P##Strcmp(const T* a, const T* b) { return CompareN(a, b, kUnbounded, Fold::None); } \
  T* P##Strcat(T* destination, const T* source) { return Concat(destination, source); }      \
  T* P##StrcatS(T* destination, int32_t size, const T* source) {                             \
    return ConcatSized(destination, size, source);                                           \
  }                                                                                          \
  int32_t P##Islower(T c) { return IsLower(c) ? 1 : 0; }                                     \
  int32_t P##Isupper(T c) { return IsUpper(c) ? 1 : 0; }                                     \
  int32_t P##Isalpha(T c) { return IsLower(c) || IsUpper(c) ? 1 : 0; }                       \
  int32_t P##Isalnum(T c) { return IsLower(c) || IsUpper(c) || IsDigit(c) ? 1 : 0; }

VEL_CS_STRING_FAMILY_BODY(CS, char)
VEL_CS_STRING_FAMILY_BODY(CSi, WCHAR)
VEL_CS_STRING_FAMILY_BODY(CSw, WCHAR)

int32_t CSChar2iChar(WCHAR* destination, const char* source) {
  // A return of 1 also arises from an empty source, whose terminator alone was written, so the
  // result by itself does not tell that case from a refusal.
  if (source == nullptr) {
    return 1;
  }
  int32_t length = Length(source);
  // The room is checked for the terminator too: "abc" needs 4 wide characters, 8 bytes.
  if (!CSIsValidWritePtr(destination, static_cast<DWORD>(length + 1) * sizeof(WCHAR))) {
    return 1;
  }
  for (int32_t i = 0; i <= length; ++i) {
    destination[i] = static_cast<unsigned char>(source[i]);
  }
  return length + 1;
}

int32_t CSChar2iCharL(WCHAR* destination, const char* source, int32_t n) {
  if (source == nullptr || n < 0) {
    return 1;
  }
  int32_t length = Length(source);
  if (n > length) {
    n = length;
  }
  if (!CSIsValidWritePtr(destination, static_cast<DWORD>(n + 1) * sizeof(WCHAR))) {
    return 1;
  }
  for (int32_t i = 0; i < n; ++i) {
    destination[i] = static_cast<unsigned char>(source[i]);
  }
  // The loop stops before the terminator, because a lowered count may end in the middle of the
  // source.
  destination[n] = 0;
  return n;
}

int32_t CSiChar2Char(char* destination, const WCHAR* source) {
  if (source == nullptr) {
    return -1;
  }
  int32_t length = Length(source);
  // Checks the whole source before writing, so a character that does not fit leaves the
  // destination untouched.
  for (int32_t i = 0; i < length; ++i) {
    if (source[i] > 0xFF) {
      return -1;
    }
  }
  if (!CSIsValidWritePtr(destination, static_cast<DWORD>(length + 1))) {
    return -1;
  }
  for (int32_t i = 0; i <= length; ++i) {
    destination[i] = static_cast<char>(source[i]);
  }
  return length;
}
