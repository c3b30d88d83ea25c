/*
 * Checks the Win32-style string calls and their UTF-8 helpers: length and bounded copy, case
 * folding, code page conversion, wsprintf formatting and the escaping of control characters. The
 * table-driven tests loop over a local array and use SCOPED_TRACE to tell which row failed. Where
 * a call must leave memory alone, the buffer holds a marker character beforehand and is read again
 * afterwards. The tests build their own buffers and do not depend on one another's order.
 */
#include "platform/strings.h"

#include "platform/win_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string w(const WCHAR* s) { return std::u16string(s, static_cast<size_t>(lstrlenW(s))); }

} // namespace

TEST(Strings, LengthAndBoundedCopy) {
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  WCHAR buf[4] = {u'x', u'x', u'x', u'x'};
  // The bound counts the terminator: 4 leaves room for three characters, so abcdef becomes abc.
  EXPECT_EQ(lstrcpynW(buf, u"abcdef", 4), buf);
  EXPECT_EQ(w(buf), u"abc");  // truncated, always terminated
  lstrcpynW(buf, u"zz", 1);
  EXPECT_EQ(buf[0], 0);
  buf[0] = u'q';
  lstrcpynW(buf, u"zz", 0);  // nothing written
  EXPECT_EQ(buf[0], u'q');
  EXPECT_EQ(lstrcpynW(nullptr, u"a", 3), nullptr);
  char nb[3];
  lstrcpynA(nb, "hello", sizeof nb);
  EXPECT_STREQ(nb, "he");
}

TEST(Strings, CaseInsensitiveCompareFoldsAsciiAndLatin1) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    int sign;
  } cases[] = {
      {u"WIN.INI", u"win.ini", 0},
      {u"\u00C4rger", u"\u00E4RGER", 0},  // A and a with diaeresis
      {u"\u00D7", u"\u00F7", -1},         // multiply and divide signs are not a pair
      {u"abc", u"abd", -1},
      {u"ab", u"abc", -1},
      {u"b", u"A", 1},
      {nullptr, u"", -1},
  };
  for (const Case& c : cases) {
    // Rows are told apart by the code of their first character, with -1 for the null row.
    SCOPED_TRACE(testing::Message() << (c.a ? static_cast<int>(c.a[0]) : -1));
    int r = lstrcmpiW(c.a, c.b);
    // Only the sign of the result is compared, not its size: 5 gives 1 - 0 = 1 and -3 gives 0 - 1
    // = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  EXPECT_EQ(lstrcmpiA("Common", "COMMON"), 0);
  EXPECT_LT(lstrcmpW(u"A", u"a"), 0);
}

TEST(Strings, CharUpperInPlaceAndSingleCharacter) {
  // The tail holds the odd cases: the capital of U+00FF is U+0178, outside Latin-1, and U+00F7 is
  // no letter, so it must stay.
  WCHAR s[] = u"velprofile.ini \u00e9\u00ff\u00f7";
  EXPECT_EQ(CharUpperW(s), s);
  EXPECT_EQ(w(s), u"VELPROFILE.INI \u00c9\u0178\u00f7");
  // A value that is a bare character code, not an address, is upper-cased and returned in the
  // pointer itself.
  auto single = reinterpret_cast<uintptr_t>(CharUpperW(reinterpret_cast<LPWSTR>(uintptr_t{u'q'})));
  EXPECT_EQ(single, uintptr_t{u'Q'});
}

TEST(Strings, CodePageConversionsRoundTripAllBytes) {
  std::string all;
  // Starts at 1 because a zero byte would end the -1 (terminated) conversion early.
  for (int i = 1; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  WCHAR wide[256];
  int n = MultiByteToWideChar(CP_ACP, 0, all.c_str(), -1, wide, 256);
  ASSERT_EQ(n, 256);  // with the terminator
  for (int i = 0; i < 255; ++i) {
    // Each byte becomes the code of the same number, 0x80 to 0x9F included: index 127 holds
    // U+0080, not the euro sign.
    ASSERT_EQ(wide[i], static_cast<WCHAR>(i + 1));
  }
  char back[256];
  // Starts as TRUE so that the check below proves the call cleared it.
  BOOL usedDefault = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, back, 256, nullptr, &usedDefault), 256);
  EXPECT_FALSE(usedDefault);
  EXPECT_EQ(std::string(back), all);
}

TEST(Strings, ConversionSizesAndFailures) {
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);  // size query
  WCHAR small[2];
  SetLastError(0);
  // With -1 the terminator counts too, so abc needs 4 places and 2 are too few.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  char out[8];
  BOOL usedDefault = FALSE;
  // The euro sign has no byte in this one-to-one mapping, so the default character replaces it and
  // the flag reports that.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\u20acb", 3, out, 8, nullptr, &usedDefault), 3);
  EXPECT_EQ(std::string(out, 3), "a?b");
  EXPECT_TRUE(usedDefault);

  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xe2\x82\xac", 3, small, 2), 1);
  EXPECT_EQ(small[0], u'\u20ac');
  // 0xC3 announces a two-byte sequence, so alone it is incomplete, and the flag turns that into an
  // error.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xc3", 1, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // The last character needs four bytes in UTF-8 and a surrogate pair in UTF-16, so both helpers
  // must handle pairs.
  EXPECT_EQ(vel::platform::narrowUtf8(vel::platform::widenUtf8("h\xc3\xa9 \xf0\x9f\x96\xa8")),
            "h\xc3\xa9 \xf0\x9f\x96\xa8");
}

TEST(Wsprintf, WideFormsOfTheSystem) {
  struct Case {
    std::u16string expected;
    std::u16string got;
  };
  WCHAR b[1100];
  // Returns a copy, because the next call overwrites the shared buffer.
  auto f = [&](auto... args) {
    wsprintfW(b, args...);
    return std::u16string(b);
  };
  const Case cases[] = {
      {u"TVNERROR-LPT1:", f(u"TVNERROR-%s", u"LPT1:")},
      {u"narrow abc", f(u"narrow %S", "abc")},
      {u"hs abc ls xyz", f(u"hs %hs ls %ls", "abc", u"xyz")},
      {u"-5 4294967295 7", f(u"%d %u %ld", -5, 0xffffffffu, 7)},
      {u"-2147483648", f(u"%ld", INT32_MIN)},
      {u"0000002A 2a 0x2a", f(u"%08lX %x %#x", 42u, 42u, 42u)},
      {u"[  ab][ab  ][007]", f(u"[%4s][%-4s][%03d]", u"ab", u"ab", 7)},
      {u"[abc]", f(u"[%.3s]", u"abcdef")},
      {u"(null)", f(u"%s", static_cast<const WCHAR*>(nullptr))},
      {u"100% z", f(u"100%% %c", u'z')},
      {u"-1 65535", f(u"%hd %hu", 0xffff, 0xffffu)},
      {u"big 12345678901", f(u"big %I64d", int64_t{12345678901})},
      {u"f", f(u"%f")},  // no floating point: the type prints itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vel::platform::narrowUtf8(c.expected));
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(Wsprintf, NarrowFormSwapsStringWidths) {
  char b[64];
  EXPECT_EQ(wsprintfA(b, "%s/%S/%c", "port", u"wide", 'x'), 11);
  EXPECT_STREQ(b, "port/wide/x");
}

TEST(Wsprintf, UnsizedStopsAtTheLimitAndSizedTruncates) {
  std::u16string big(2000, u'a');
  WCHAR b[1100];
  std::fill(std::begin(b), std::end(b), u'#');
  EXPECT_EQ(wsprintfW(b, u"%s", big.c_str()), vel::platform::kWsprintfMax);
  EXPECT_EQ(b[1024], 0);
  EXPECT_EQ(b[1025], u'#');  // nothing beyond the limit and its terminator

  char s[6];
  std::fill(std::begin(s), std::end(s), '#');
  // Size 5 holds four characters and the terminator, so 1234-xyz is cut to 1234 and the result
  // counts what was written.
  EXPECT_EQ(wnsprintfA(s, 5, "%d-%s", 1234, "xyz"), 4);
  EXPECT_STREQ(s, "1234");
  EXPECT_EQ(s[5], '#');
  EXPECT_EQ(wnsprintfA(s, 0, "abc"), 0);
  EXPECT_EQ(s[0], '1');  // size 0 writes nothing
  WCHAR ws[3];
  EXPECT_EQ(wnsprintfW(ws, 3, u"%S", "abc"), 2);
  EXPECT_EQ(std::u16string(ws), u"ab");
}

TEST(Strings, QuotableTextEscapesControlCharacters) {
  EXPECT_EQ(vel::platform::quotableText("plain name"), "plain name");
  EXPECT_EQ(vel::platform::quotableText("a\nb\r\t\x1b[31m\x7f"), "a\\nb\\r\\t\\x1b[31m\\x7f");
  EXPECT_EQ(vel::platform::quotableText("caf\xc3\xa9 \xc2\x9b"), "caf\xc3\xa9 \\u009b");
}
