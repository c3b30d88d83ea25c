// The string families and the converters.
#include "base/cs_strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Turns a string into a value, so tests compare text and not pointers; null gets a visible form
// because std::u16string cannot be built from it.
std::u16string W(const WCHAR* s) {
  return s == nullptr ? u"(null)" : std::u16string(s);
}

} // namespace

TEST(CSStrings, EightBitCompareIsUnsignedAndExact) {
  // 0xE9 is 233 unsigned and must sort after 'a' (97); as a signed char it would sort before it.
  const char e9[] = {static_cast<char>(0xE9), 0};
  EXPECT_EQ(CSStrcmp("a", e9), -1);
  EXPECT_EQ(CSStrcmp(e9, "a"), 1);
  EXPECT_EQ(CSStrcmp("abc", "abc"), 0);
  // The third character decides, although the first string is longer.
  EXPECT_EQ(CSStrcmp("abcz", "abd"), -1);
  EXPECT_LT(CSStrcmpi("ABC", "abd"), 0);
  EXPECT_EQ(CSStrcmpi("HeLLo", "hello"), 0);
  EXPECT_EQ(CSStrncmp("abcX", "abcY", 3), 0);
  EXPECT_EQ(CSStrncmpi("ABcX", "abCY", 3), 0);
  // With a count of 4 the last letters, X and Y, are reached and differ even after folding.
  EXPECT_NE(CSiStrncmpi(u"ABcX", u"abCY", 4), 0);
}

// Fixed fault: bytes above 127 reached the C classification sign-extended.
TEST(CSStrings, ClassificationTakesEveryByte) {
  // The counter is an int because a char could not reach 256 to end the loop.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    EXPECT_EQ(CSIsalpha(c), letter ? 1 : 0) << b;
    EXPECT_EQ(CSIsalnum(c), letter || (b >= '0' && b <= '9') ? 1 : 0) << b;
    if (b > 127) {
      EXPECT_EQ(CSToupper(c), c);
    }
  }
  EXPECT_EQ(CSToupper('q'), 'Q');
  EXPECT_EQ(CSiTolower(u'Q'), u'q');
  EXPECT_EQ(CSwIsupper(u'Q'), 1);
  EXPECT_EQ(CSIslower('Q'), 0);
}

TEST(CSStrings, NumbersAndText) {
  struct Case {
    int32_t value;
    const char* text;
  };
  const Case cases[] = {{0, "0"}, {7, "7"}, {-42, "-42"}, {2147483647, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char narrow[16];
    WCHAR wide[16];
    EXPECT_STREQ(CSInttotext(c.value, narrow), c.text);
    CSiInttotext(c.value, wide);
    // Only the lengths are compared across the two character types; reading the wide text back
    // below checks its digits.
    EXPECT_EQ(CSiStrlen(wide), CSStrlen(c.text));
    EXPECT_EQ(CSTexttoint(c.text), c.value);
    EXPECT_EQ(CSwTexttoint(wide), c.value);
  }
  EXPECT_EQ(CSTexttoint("  \t+12abc"), 12);
  EXPECT_EQ(CSTexttoint("99999999999"), 2147483647); // saturates
  EXPECT_EQ(CSTexttoint("x1"), 0);
}

TEST(CSStrings, CopyConcatAndSearch) {
  WCHAR buffer[16];
  CSiStrcpy(buffer, u"ab");
  CSiStrcat(buffer, u"cab");
  EXPECT_EQ(W(buffer), u"abcab");
  EXPECT_EQ(CSiStrrchr(buffer, u'a') - buffer, 3);
  EXPECT_EQ(CSwStrchr(buffer, u'b') - buffer, 1);
  EXPECT_EQ(CSiStrchr(buffer, u'z'), nullptr);
  // The terminator counts as part of the searched string.
  EXPECT_EQ(CSiStrchr(buffer, 0) - buffer, 5);

  char padded[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  CSStrncpy(padded, "ab", 5);
  // The length is given because the text holds zeros inside. The last 'x' shows that nothing
  // beyond n = 5 was written.
  EXPECT_EQ(std::string(padded, 6), std::string("ab\0\0\0x", 6));
  CSStrncpy(padded, "abcdefg", 3);
  EXPECT_EQ(padded[2], 'c');
  // This zero is left from the padding of the call before; copying three of seven characters adds
  // no terminator.
  EXPECT_EQ(padded[3], 0);
}

TEST(CSStrings, SizedFormsNeverPassTheBuffer) {
  struct Case {
    int32_t size;
    const char* expected;
  };
  // Size 7 is the exact fit for six characters and the terminator, 6 loses one character, and 1
  // has room only for the terminator.
  const Case cases[] = {{1, ""}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {20, "abcdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Longer than the largest size tested, so that buffer[c.size] is a marker inside the array.
    char buffer[24];
    std::memset(buffer, '#', sizeof buffer);
    CSStrcpyS(buffer, c.size, "abcdef");
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(buffer[c.size], '#');

    std::memset(buffer, '#', sizeof buffer);
    buffer[0] = 0;
    CSStrcatS(buffer, c.size, "abc");
    // At size 4 the first call has already filled the buffer and this one adds nothing; at size 6
    // it adds "de".
    CSStrcatS(buffer, c.size, "def");
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(buffer[c.size], '#');

    WCHAR wide[24];
    std::fill(std::begin(wide), std::end(wide), u'#');
    int32_t n = CSiSprintfS(wide, c.size, u"%s%d", u"abc", 123);
    // The full text "abc123" has six characters; when it is cut, the result must be the length
    // actually written.
    EXPECT_EQ(n, CSiStrlen(wide));
    EXPECT_EQ(wide[c.size], u'#');
  }
  char untouched[2] = {'#', '#'};
  CSStrcpyS(untouched, 0, "abc");
  EXPECT_EQ(untouched[0], '#');
}

TEST(CSStrings, SprintfFormsTheSystemsConversions) {
  WCHAR wide[64];
  EXPECT_EQ(CSiSprintf(wide, u"%s=%d", u"Port", -3), 7);
  EXPECT_EQ(W(wide), u"Port=-3");
  CSwSprintf(wide, u"SHRMUT_%s", u"x");
  EXPECT_EQ(W(wide), u"SHRMUT_x");
  char narrow[32];
  // The value is above INT32_MAX, so a signed conversion would print a negative number.
  EXPECT_EQ(CSSprintf(narrow, "%s %lu", "n", 4000000000u), 12);
  EXPECT_STREQ(narrow, "n 4000000000");
}

TEST(CSStrings, StrtokPositionIsPerThread) {
  // An array and not a literal, because the scan writes zeros into it.
  char text[] = "a,b;;c";
  EXPECT_STREQ(CSStrtok(text, ",;"), "a");
  char other[] = "x y";
  // The other thread runs its own scan to the end and is joined before this one continues. With a
  // shared position the next call would return null instead of "b".
  std::thread([&] {
    EXPECT_STREQ(CSStrtok(other, " "), "x");
    EXPECT_STREQ(CSStrtok(nullptr, " "), "y");
    EXPECT_EQ(CSStrtok(nullptr, " "), nullptr);
  }).join();
  EXPECT_STREQ(CSStrtok(nullptr, ",;"), "b");
  EXPECT_STREQ(CSStrtok(nullptr, ",;"), "c");
  EXPECT_EQ(CSStrtok(nullptr, ",;"), nullptr);
  WCHAR wide[] = u"  one two";
  EXPECT_EQ(W(CSiStrtok(wide, u" ")), u"one");
  // Continues the scan CSiStrtok began, which works because both wide families use the same
  // position.
  EXPECT_EQ(W(CSwStrtok(nullptr, u" ")), u"two");
}

TEST(CSStrings, WideFamiliesAgree) {
  const WCHAR* samples[] = {u"", u"a", u"Hello World", u"\u00e9t\u00e9"};
  for (const WCHAR* s : samples) {
    EXPECT_EQ(CSwStrlen(s), CSiStrlen(s));
    EXPECT_EQ(CSwStrcmp(s, u"a"), CSiStrcmp(s, u"a"));
    EXPECT_EQ(CSwStrcmpi(s, u"HELLO WORLD"), CSiStrcmpi(s, u"HELLO WORLD"));
  }
  // Agreement alone would also hold if both families were wrong in the same way, so one result is
  // checked outright.
  EXPECT_EQ(CSiStrcmpi(u"Hello World", u"HELLO WORLD"), 0);
}

TEST(CSStrings, Converters) {
  WCHAR wide[8];
  std::fill(std::begin(wide), std::end(wide), u'#');
  EXPECT_EQ(CSChar2iChar(wide, "abc"), 4);
  EXPECT_EQ(W(wide), u"abc");
  // Four characters were written, terminator included, and the marker behind them must survive.
  EXPECT_EQ(wide[4], u'#');

  std::fill(std::begin(wide), std::end(wide), u'#');
  EXPECT_EQ(CSChar2iCharL(wide, "abcdef", 3), 3);
  EXPECT_EQ(W(wide), u"abc");
  WCHAR all[12];
  EXPECT_EQ(CSChar2iCharL(all, "abcdef", 10), 6);
  EXPECT_EQ(W(all), u"abcdef");
  EXPECT_EQ(CSChar2iChar(nullptr, "abc"), 1); // nothing writable: nothing written

  const char e9[] = {static_cast<char>(0xE9), 0};
  EXPECT_EQ(CSChar2iChar(wide, e9), 2);
  // Sign extension would give 0xFFE9.
  EXPECT_EQ(wide[0], 0xE9); // zero extension

  char narrow[8];
  EXPECT_EQ(CSiChar2Char(narrow, u"ab\u00e9"), 3);
  EXPECT_EQ(static_cast<unsigned char>(narrow[2]), 0xE9);
  // The euro sign is 0x20AC, above 0xFF, so the conversion is refused.
  EXPECT_EQ(CSiChar2Char(narrow, u"a\u20ac"), -1);
}
