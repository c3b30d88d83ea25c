// The settings store: prefixes, composite sections, the hex codec, the
// retrieve-or-store rules, sections, DefMap and a second process.
#include "base/settings_store.h"

#include "platform/folders.h"
#include "platform/message_box.h"
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads the file through the platform's profile function instead of the store, so a test sees the
// raw text on disk and an error in the store's own codec cannot cancel itself out. The marker
// default tells a missing key from one with an empty value. The returned count leaves out the
// terminator, and a value above 511 characters would come back cut.
std::u16string Ini(const WCHAR* file, const WCHAR* section, const WCHAR* key) {
  WCHAR buffer[512];
  DWORD n = GetPrivateProfileStringW(section, key, u"<missing>", buffer, 512, file);
  return std::u16string(buffer, n);
}

} // namespace

TEST(CrossInstanceStore, PrefixesFollowTheObjectId) {
  struct Case {
    BYTE id;
    const char16_t* prefix;
  };
  // The prefix is the object id in lower-case hexadecimal without leading zeros: 26 is 1 * 16 + 10
  // and gives "1a".
  const Case cases[] = {{0, u"0"}, {9, u"9"}, {10, u"a"}, {15, u"f"}, {16, u"10"}, {26, u"1a"}, {255, u"ff"}};
  for (const Case& c : cases) {
    // Starting at a non-zero value makes the check for 0 prove that the constructor wrote its
    // result.
    CISErr err = 1;
    CrossInstanceStore store(&err, u"Common", c.id, CISTypeFile, u"prefix.ini");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(std::u16string(store.Prefix()), c.prefix);
  }
  CISErr err = 1;
  // Without an object id the prefix is empty, so keys stand in the file under their own names.
  CrossInstanceStore plain(&err, u"Printer", CISTypeFile, u"prefix.ini");
  EXPECT_EQ(std::u16string(plain.Prefix()), u"");
}

// One StoreStr leaves two records: the value itself and a DefMap entry in velsettings.INI that
// names the file holding it. Both use the prefixed key, so ErrorLineNumber for object 0 appears as
// 0ErrorLineNumber.
TEST(CrossInstanceStore, TypeZeroWritesVelpanelWithThePrefix) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"Common", 0, CISTypePanel, u"");
  ASSERT_EQ(err, 0);
  EXPECT_EQ(std::u16string(store.FileName()), u"velpanel.INI");
  ASSERT_EQ(store.StoreStr(u"ErrorLineNumber", u"12"), 0);
  EXPECT_EQ(Ini(u"velpanel.INI", u"Common", u"0ErrorLineNumber"), u"12");
  // The side record says where the key lives.
  EXPECT_EQ(Ini(u"velsettings.INI", u"DefMap;Common", u"0ErrorLineNumber"), u"velpanel.INI");
  // Delete has to take out both records; a DefMap entry left behind would point at a key that is
  // gone.
  EXPECT_EQ(store.Delete(u"ErrorLineNumber"), 0);
  EXPECT_EQ(Ini(u"velpanel.INI", u"Common", u"0ErrorLineNumber"), u"<missing>");
  EXPECT_EQ(Ini(u"velsettings.INI", u"DefMap;Common", u"0ErrorLineNumber"), u"<missing>");
}

// An unusable section name is reported through err, yet the store keeps working: it switches to
// Common and later writes succeed there. A caller that ignores err still writes, only under
// Common.
TEST(CrossInstanceStore, EmptySectionFallsBackToCommon) {
  CISErr err = 0;
  CrossInstanceStore store(&err, u"", 0, CISTypeFile, u"fallback.ini");
  EXPECT_EQ(err, CISErrFailed);
  EXPECT_EQ(std::u16string(store.Section()), u"Common");
  EXPECT_EQ(store.StoreStr(u"k", u"v"), 0);
  EXPECT_EQ(Ini(u"fallback.ini", u"Common", u"0k"), u"v");
  CrossInstanceStore nullSection(&err, nullptr, CISTypeFile, u"fallback.ini");
  EXPECT_EQ(err, CISErrFailed);
}

TEST(CrossInstanceStore, CompositeSectionNames) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    const char16_t* name;
  };
  // With a second part, backslashes become commas, the colon ending the first part is dropped, and
  // a comma joins the two: \\SERVER\Printer: with LPT1: gives ,,SERVER,Printer,LPT1:. A blank
  // second part still converts the first but adds nothing to it, while a null one leaves the first
  // exactly as it was.
  const Case cases[] = {
      {u"\\\\SERVER\\Printer:", u"LPT1:", u",,SERVER,Printer,LPT1:"},
      {u"Printer:", u" ", u"Printer"},
      {u"A\\B", u"", u"A\\B"},
      {u"A\\B", nullptr, u"A\\B"},
      {u"A\\B", u" ", u"A,B"},
      {u"Model", u"FILE:", u"Model,FILE:"},
  };
  for (const Case& c : cases) {
    WCHAR out[CrossInstanceStore::kSectionChars];
    CrossInstanceStore::CompositeSectionName(c.a, c.b, out);
    EXPECT_EQ(std::u16string(out), c.name) << std::string(c.a, c.a + std::char_traits<char16_t>::length(c.a));
  }
  // Both parts are too long on purpose. The first is cut to 129 characters, the comma makes 130,
  // and 62 characters remain for the second, 192 in all, so a long first part cannot push out the
  // second.
  std::u16string longA(300, u'x');
  std::u16string longB(300, u'y');
  WCHAR out[CrossInstanceStore::kSectionChars];
  CrossInstanceStore::CompositeSectionName(longA.c_str(), longB.c_str(), out);
  std::u16string cut(out);
  EXPECT_EQ(cut.size(), 192u);
  EXPECT_EQ(cut.substr(0, 130), std::u16string(129, u'x') + u",");
}

// Numbers are stored as hex digits of their bytes, lowest byte first: 0x1234 becomes "3412" and
// the DWORD 1 becomes "01000000". Anyone reading the file by eye has to swap the bytes.
TEST(CrossInstanceStore, HexCodecOfNumbers) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"Numbers", 2, CISTypeFile, u"numbers.ini");
  ASSERT_EQ(err, 0);
  WORD word = 0x1234;
  ASSERT_EQ(store.StoreWord(u"W", word), 0);
  EXPECT_EQ(Ini(u"numbers.ini", u"Numbers", u"2W"), u"3412");
  EXPECT_EQ(store.RetrieveWord(u"W"), 0x1234);
  DWORD one = 1;
  ASSERT_EQ(store.StoreDWord(u"D", one), 0);
  EXPECT_EQ(Ini(u"numbers.ini", u"Numbers", u"2D"), u"01000000");
  BYTE byte = 0xA5;
  ASSERT_EQ(store.StoreOneByte(u"B", byte), 0);
  EXPECT_EQ(store.RetrieveOneByte(u"B"), 0xA5);

  struct Case {
    const WCHAR* text;
    WORD word;
  };
  // The decoder skips characters that are not hex digits, so "3z4g1x2" yields the bytes 34 12 and
  // the word 0x1234. A semicolon ends the value, bytes that are not supplied stay zero, and a lone
  // digit fills the high half of its byte, which turns "3" into 0x30.
  const Case cases[] = {{u"ff", 0x00FF}, {u"FF;3412", 0x00FF}, {u"34 12", 0x1234}, {u"3z4g1x2", 0x1234}, {u"3", 0x0030}};
  for (const Case& c : cases) {
    // The text is written past the store, so the key needs its prefix by hand: the store looks up
    // T as 2T.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Numbers", u"2T", c.text, u"numbers.ini"));
    EXPECT_EQ(store.RetrieveWord(u"T"), c.word);
  }
  // A missing number reads as 0, so this call alone cannot tell it from a stored 0.
  EXPECT_EQ(store.RetrieveDWord(u"Missing"), 0u);
  DWORD five = 5;
  // The first call finds nothing, returns 5 and writes it. The second call offers 9 but still gets
  // 5, which shows that a stored value wins over the default.
  EXPECT_EQ(store.RetrieveOrStoreDWord(u"Fresh", five), 5u);
  EXPECT_EQ(Ini(u"numbers.ini", u"Numbers", u"2Fresh"), u"05000000");
  DWORD other = 9;
  EXPECT_EQ(store.RetrieveOrStoreDWord(u"Fresh", other), 5u);
}

TEST(CrossInstanceStore, GenericBytesStopAtTheBuffer) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"Bytes", CISTypeFile, u"bytes.ini");
  ASSERT_TRUE(WritePrivateProfileStringW(u"Bytes", u"K", u"0102030405", u"bytes.ini"));
  // The 0xEE filler makes a write beyond the two bytes offered visible.
  BYTE buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  WORD count = 0;
  EXPECT_EQ(store.RetrieveGenericBytes(u"K", buffer, 2, &count, nullptr), CISErrTruncated);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 2);
  EXPECT_EQ(buffer[2], 0xEE); // nothing beyond the 2 bytes
  // The size query reports the whole stored value, ten digits or 5 bytes, whatever an earlier read
  // had room for.
  EXPECT_EQ(store.RetrieveSizeBytes(u"K"), 5);

  // Without defaults a missing key is an error and count is reset to 0, so the 2 from the earlier
  // read does not linger.
  EXPECT_EQ(store.RetrieveGenericBytes(u"None", buffer, 2, &count, nullptr), CISErrMissing);
  EXPECT_EQ(count, 0);
  const BYTE defaults[2] = {0xAB, 0xCD};
  // With defaults the same missing key succeeds: the buffer receives them, and they are also
  // written to the file, in lower-case digits.
  EXPECT_EQ(store.RetrieveGenericBytes(u"None", buffer, 2, &count, defaults), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Ini(u"bytes.ini", u"Bytes", u"None"), u"abcd");
  EXPECT_EQ(store.StoreGenericBytes(u"Zero", defaults, 0), CISErrFailed);
  EXPECT_EQ(store.StoreGenericBytes(u"", defaults, 2), CISErrFailed);
}

TEST(CrossInstanceStore, StringsAndTheEmptyValueRule) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"Strings", CISTypeFile, u"strings.ini");
  WCHAR buffer[8];
  // A key that is present with an empty value counts as missing. RetrieveStr says so and leaves an
  // empty string, and RetrieveOrStoreStr replaces the empty value with its default.
  ASSERT_TRUE(WritePrivateProfileStringW(u"Strings", u"Empty", u"", u"strings.ini"));
  buffer[0] = u'x';
  EXPECT_EQ(store.RetrieveStr(u"Empty", buffer, 8), CISErrMissing);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(store.RetrieveOrStoreStr(u"Empty", buffer, 8, u"dflt"), 0);
  EXPECT_EQ(std::u16string(buffer), u"dflt");
  EXPECT_EQ(Ini(u"strings.ini", u"Strings", u"Empty"), u"dflt");

  // Only the caller's copy is cut: four characters hold "abc" and the terminator, while the file
  // receives the full default. The size query confirms this with 6, a count without the
  // terminator.
  EXPECT_EQ(store.RetrieveOrStoreStr(u"Cut", buffer, 4, u"abcdef"), CISErrTruncated);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(Ini(u"strings.ini", u"Strings", u"Cut"), u"abcdef");
  EXPECT_EQ(store.RetrieveSizeStr(u"Cut"), 6);
  std::u16string longValue(1000, u'v');
  ASSERT_EQ(store.StoreStr(u"Long", longValue.c_str()), 0);
  EXPECT_EQ(store.RetrieveSizeStr(u"Long"), 1000);

  buffer[0] = u'x';
  EXPECT_EQ(store.RetrieveStr(u"Cut", buffer, 0), CISErrMissing);
  EXPECT_EQ(buffer[0], u'x'); // nothing written for size 0
  // A key of 257 characters is refused on writing and simply reads as missing. A null key has an
  // error code of its own, CISErrInvalid.
  std::u16string longKey(257, u'k');
  EXPECT_EQ(store.StoreStr(longKey.c_str(), u"v"), CISErrFailed);
  EXPECT_EQ(store.RetrieveStr(longKey.c_str(), buffer, 8), CISErrMissing);
  EXPECT_EQ(store.StoreStr(u"", u"v"), CISErrFailed);
  EXPECT_EQ(store.StoreStr(nullptr, u"v"), CISErrInvalid);

  ASSERT_EQ(store.StoreStr(u"Port65535", u"LPT1:"), 0);
  // The number is appended to the name in decimal, so Port and 65535, the largest WORD, look up
  // Port65535.
  EXPECT_EQ(store.FindStringEnum(u"Port", 65535, buffer, 8), 0);
  EXPECT_EQ(std::u16string(buffer), u"LPT1:");
}

TEST(CrossInstanceStore, SectionListsAndCounts) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"List", CISTypeFile, u"list.ini");
  WCHAR list[64];
  // The two calls answer differently for a section that does not exist: the list reports an error,
  // the count is just 0.
  EXPECT_EQ(store.RetrieveSection(list, 64), CISErrMissing);
  EXPECT_EQ(store.QuerySection(), 0);
  store.StoreStr(u"one", u"1");
  store.StoreStr(u"two", u"2");
  store.StoreStr(u"three", u"3");
  EXPECT_EQ(store.QuerySection(), 3);
  ASSERT_EQ(store.RetrieveSection(list, 64), 0);
  WORD count = 0;
  EXPECT_EQ(store.NumSectionEntries(list, 64, &count), 0);
  EXPECT_EQ(count, 3);
  // The names lie one after another, each with its terminator: "one" fills positions 0 to 3 and
  // "two" would need 4 to 7. A limit of 6 therefore counts only the first and reports the cut.
  EXPECT_EQ(store.NumSectionEntries(list, 6, &count), CISErrTruncated); // "one", then "two" runs past
  EXPECT_EQ(count, 1);
  EXPECT_EQ(store.DeleteSection(u"List"), 0);
  EXPECT_EQ(store.QuerySection(), 0);
}

// Fixed fault: the source section was deleted even when copying it had
// failed, losing the keys that were not copied.
TEST(CrossInstanceStore, MoveSectionCopiesEverythingBeforeDeleting) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"Any", CISTypeFile, u"move.ini");
  for (int i = 0; i < 400; ++i) { // more names than the 4096-character list holds
    // The last two letters encode i % 26 and i / 26, so all 400 names differ. A name has 16 to 25
    // characters plus a terminator, about 8600 characters in total, so one list cannot hold them
    // and the move has to cope with that.
    std::u16string key = u"LongKeyName_" + std::u16string(i % 10 + 1, u'x') + u"_";
    key += static_cast<char16_t>(u'a' + i % 26);
    key += static_cast<char16_t>(u'a' + i / 26);
    // MoveSection joins each of its first two arguments with the third, so the source must exist
    // under the composite name Old,LPT1:.
    ASSERT_TRUE(WritePrivateProfileStringW(u"Old,LPT1:", key.c_str(), u"value", u"move.ini"));
  }
  // Copying a section onto itself and then deleting the source would wipe it out, so this case
  // must succeed without touching the file.
  EXPECT_EQ(store.MoveSection(u"Old", u"old", u"LPT1:"), 0); // same ignoring case: nothing
  EXPECT_EQ(store.MoveSection(u"Old", u"New", u"LPT1:"), 0);
  CrossInstanceStore moved(&err, u"New,LPT1:", CISTypeFile, u"move.ini");
  EXPECT_EQ(moved.QuerySection(), 400);
  CrossInstanceStore old(&err, u"Old,LPT1:", CISTypeFile, u"move.ini");
  EXPECT_EQ(old.QuerySection(), 0);

  // A target name the profile functions refuse: nothing may be lost.
  ASSERT_TRUE(WritePrivateProfileStringW(u"Keep", u"k", u"v", u"move.ini"));
  // A closing bracket ends a section header in an INI file, so this name cannot be written. The
  // null third argument leaves both names without a second part.
  EXPECT_EQ(store.MoveSection(u"Keep", u"Bad]Name", nullptr), CISErrFailed);
  EXPECT_EQ(Ini(u"move.ini", u"Keep", u"k"), u"v");
}

TEST(CrossInstanceStore, ObsoleteFileWarningGoesThroughTheResponder) {
  int boxes = 0;
  std::u16string text;
  // The responder answers the box in place of a user and captures locals by reference. The
  // previous one must be put back before the test returns, or a later box would use variables that
  // no longer exist.
  auto previous = vel::platform::setMessageBoxResponder([&](const vel::platform::MessageBoxRequest& r) {
    ++boxes;
    text = r.text;
    return IDOK;
  });
  CISErr err = 1;
  { CrossInstanceStore quiet(&err, u"Common", 1, CISTypeProfile, u""); }
  EXPECT_EQ(boxes, 0);
  // The Windows path is mapped to its place in the state folder, where an empty file is enough:
  // its presence alone brings up the warning.
  auto obsolete = vel::platform::resolveInStateFolder("C:\\WINNT\\velprofile.INI");
  ASSERT_TRUE(obsolete.has_value());
  std::filesystem::create_directories(obsolete->parent_path());
  std::ofstream(*obsolete).close();
  // The warning does not make the constructor fail: err is still 0 after the box.
  CrossInstanceStore warned(&err, u"Common", 1, CISTypeProfile, u"");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(text, u"Obsolete Corvane file C:\\WINNT\\velprofile.INI was detected.\nPlease remove or rename it.");
  vel::platform::setMessageBoxResponder(previous);
}

TEST(CrossInstanceStore, ProfileStyleFunctions) {
  EXPECT_TRUE(CISWritePrivateProfileString(u"S", u"name", u"value", u"flat.ini"));
  WCHAR buffer[16];
  EXPECT_EQ(CISGetPrivateProfileString(u"S", u"name", u"d", buffer, 16, u"flat.ini"), 5u);
  // The result counts the characters copied without the terminator, so a buffer of 4 gives 3 and
  // "def".
  EXPECT_EQ(CISGetPrivateProfileString(u"S", u"none", u"default", buffer, 4, u"flat.ini"), 3u);
  EXPECT_EQ(std::u16string(buffer), u"def");
  // Integers use the byte-wise hex form here too, not decimal text, so 0x01020304 is stored as
  // "04030201".
  EXPECT_TRUE(CISWritePrivateProfileInt(u"S", u"n", 0x01020304, u"flat.ini"));
  EXPECT_EQ(Ini(u"flat.ini", u"S", u"n"), u"04030201");
  EXPECT_EQ(CISGetPrivateProfileInt(u"S", u"n", 7, u"flat.ini"), 0x01020304);
  EXPECT_EQ(CISGetPrivateProfileInt(u"S", u"none", 7, u"flat.ini"), 7);
  // A null value removes the key instead of storing an empty one.
  EXPECT_TRUE(CISWritePrivateProfileString(u"S", u"name", nullptr, u"flat.ini"));
  EXPECT_EQ(Ini(u"flat.ini", u"S", u"name"), u"<missing>");
  EXPECT_TRUE(CISWriteProfileString(u"Windows", u"Device", u"x"));
  EXPECT_EQ(CISGetProfileString(u"Windows", u"Device", u"", buffer, 16), 1u);
  EXPECT_EQ(CISGetProfileString(u"Windows", u"Device", u"", nullptr, 16), 0u);
}

TEST(CrossInstanceStore, AnotherProcessReadsAValueAtOnce) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"Shared", 8, CISTypePanel, u"");
  WORD value = 0xBEEF;
  ASSERT_EQ(store.StoreWord(u"Value", value), 0);
  // The child opens its own store and reports by exit code, since a failed expectation in it would
  // not reach the parent: 1 means a wrong value, 2 a failed write.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CISErr childErr = 1;
    CrossInstanceStore own(&childErr, u"Shared", 8, CISTypePanel, u"");
    int code = own.RetrieveWord(u"Value") == 0xBEEF ? 0 : 1;
    WORD reply = 0x1234;
    if (own.StoreWord(u"Reply", reply) != 0) {
      code = 2;
    }
    // Leaving with _exit keeps the child from running the parent's exit handlers and from
    // continuing with the remaining tests.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // This store was opened before the child wrote Reply, so the read succeeds only if values are
  // fetched from the file on each request and not kept from construction.
  EXPECT_EQ(store.RetrieveWord(u"Reply"), 0x1234);
}

TEST(CrossInstanceStore, SelectSectionAndTheObsoleteByteForm) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"First", 2, CISTypeFile, u"select.ini");
  EXPECT_EQ(store.SelectSection(u""), 1); // ignored
  EXPECT_EQ(std::u16string(store.Section()), u"First");
  EXPECT_EQ(store.SelectSection(u"\\\\SERVER\\Printer:", u"LPT1:"), 1);
  EXPECT_EQ(std::u16string(store.Section()), u",,SERVER,Printer,LPT1:");
  // Refused selections leave the section alone: the key stored below still lands under the
  // composite name selected above.
  EXPECT_EQ(store.SelectSection(u"", u"LPT1:"), 0);
  EXPECT_EQ(store.SelectSection(nullptr), 0);

  // A shorter default than the buffer: the buffer is zeroed, the default stored.
  BYTE buffer[4] = {9, 9, 9, 9};
  const BYTE defaults[2] = {0x12, 0x34};
  WORD count = 0;
  // count reports the two default bytes, not the buffer's four, and the file likewise gets only
  // "1234" without the zero padding.
  EXPECT_EQ(store.RetrieveOrStoreBytesObsolete(u"Old", buffer, 4, &count, defaults, 2), 0);
  EXPECT_EQ(count, 2);
  const BYTE expected[4] = {0x12, 0x34, 0, 0};
  EXPECT_EQ(std::memcmp(buffer, expected, 4), 0);
  EXPECT_EQ(Ini(u"select.ini", u",,SERVER,Printer,LPT1:", u"2Old"), u"1234");
}


TEST(CrossInstanceStore, AnswersNeverClaimASuccessThatDidNotHappen) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"Answers", CISTypeFile, u"answers.ini");
  ASSERT_EQ(store.StoreStr(u"Keep", u"value"), 0);
  // A null inBuffer means the buffer must stay untouched. With size 1 only the terminator fits, so
  // the text is empty and the result is a cut; with size 3 the stored value is shortened to "va"
  // and the result is still 0.
  struct Row {
    WORD size;
    CISErr result;
    const char16_t* inBuffer;  // for size > 0
  };
  // Guards a fault: a buffer too small to show the value (size 0 or 1) made
  // the value look missing, and the default was written over it.
  const Row rows[] = {{0, CISErrTruncated, nullptr}, {1, CISErrTruncated, u""},
                      {3, 0, u"va"}, {6, 0, u"value"}};  // cut by the platform, as RetrieveStr
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    WCHAR buffer[8] = {u'x', u'x', 0};
    EXPECT_EQ(store.RetrieveOrStoreStr(u"Keep", buffer, row.size, u"dflt"), row.result);
    if (row.inBuffer != nullptr) {
      EXPECT_EQ(std::u16string(buffer), row.inBuffer);
    } else {
      EXPECT_EQ(buffer[0], u'x');
    }
    // Checked for each size: no failed or shortened read may change the stored value.
    EXPECT_EQ(Ini(u"answers.ini", u"Answers", u"Keep"), u"value");
  }
  // A missing value with no room to show the default still gets it stored.
  WCHAR none[1] = {u'x'};
  // Storing the default and showing it are separate steps, so the error here concerns only the
  // caller's buffer.
  EXPECT_EQ(store.RetrieveOrStoreStr(u"Fresh", none, 0, u"dflt"), CISErrTruncated);
  EXPECT_EQ(Ini(u"answers.ini", u"Answers", u"Fresh"), u"dflt");

  // A key of blanks names nothing the file can hold: it is refused, not
  // answered with success while nothing is stored.
  for (const char16_t* key : {u" ", u"\t", u"  \t "}) {
    // This store has no prefix, so the key would reach the file as blanks alone. Both the string
    // and the byte path must refuse it.
    EXPECT_EQ(store.StoreStr(key, u"v"), CISErrFailed);
    BYTE one = 1;
    EXPECT_EQ(store.StoreOneByte(key, one), CISErrFailed);
  }
  // Moving a section that does not exist moves nothing: a failure.
  EXPECT_EQ(store.MoveSection(u"Missing", u"Other", nullptr), CISErrFailed);
  // Keep exists in the store's own section, so this also shows that the failed move did not copy
  // from there.
  EXPECT_EQ(Ini(u"answers.ini", u"Other", u"Keep"), u"<missing>");
}
