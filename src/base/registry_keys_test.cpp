// The string list and registry keys.
#include "base/registry_keys.h"

#include "base/settings_store.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Comparing as std::u16string checks the characters instead of the pointers. A null from Find
// becomes "(null)", so a miss fails the expectation and no string is built from a null pointer.
std::u16string S(const WCHAR* s) {
  return s == nullptr ? u"(null)" : std::u16string(s);
}

// ASSERT_EQ returns only from this helper, so after a refused Add the calling test carries on with
// a partly filled list and the failure recorded.
void Fill(CISStringList& list, std::initializer_list<const WCHAR*> elements) {
  for (const WCHAR* e : elements) {
    ASSERT_EQ(list.Add(e), 0);
  }
}

} // namespace

TEST(CISStringList, AddFindAndReplace) {
  CISStringList list;
  EXPECT_TRUE(list.IsListInvariant());
  EXPECT_EQ(list.Find(1), nullptr);
  Fill(list, {u"one", u"two", u"three"});
  EXPECT_EQ(list.Count(), 3);
  // 3 + 3 + 5 characters: neither separators nor terminators are counted.
  EXPECT_EQ(list.Length(), 11);
  // Entries are numbered from 1; index 0 stands for the last one, and an index past the end gives
  // null.
  EXPECT_EQ(S(list.Find(0)), u"three");
  EXPECT_EQ(list.Find(4), nullptr);
  // The second round goes back from 3 to 1, and the lookup after the loop jumps straight to 2, so
  // the result must not depend on walking forward.
  for (int round = 0; round < 2; ++round) { // sequential walks, twice
    EXPECT_EQ(S(list.Find(1)), u"one");
    EXPECT_EQ(S(list.Find(2)), u"two");
    EXPECT_EQ(S(list.Find(3)), u"three");
  }
  EXPECT_EQ(S(list.Find(2)), u"two");
  EXPECT_EQ(list.Replace(u"drei"), 0);
  EXPECT_EQ(S(list.Find(0)), u"drei");
  // Replace works on the last entry. With null it removes that entry, taking the count from 3 to
  // 2, whereas Add refuses null with an error.
  EXPECT_EQ(list.Replace(nullptr), 0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Add(nullptr), CISStrErrUnreadable);
  EXPECT_TRUE(list.IsListInvariant());
}

TEST(CISStringList, HoldsAtMost255Entries) {
  CISStringList list;
  for (int i = 0; i < 255; ++i) {
    ASSERT_EQ(list.Add(u"x"), 0) << i;
  }
  // The refused entry must leave the count and the last element as they were.
  EXPECT_EQ(list.Add(u"256th"), CISStrErrFull);
  EXPECT_EQ(list.Count(), 255);
  EXPECT_EQ(S(list.Find(255)), u"x");
}

TEST(CISReg, RootNamesAndMalformedPaths) {
  CISStringList path;
  Fill(path, {u"SOFTWARE"});
  CISRegErr err = 0;
  // The path is well formed, so the error comes from the root name: the lower-case spelling is not
  // accepted.
  CISReg lower(&err, u"hkey_local_machine", &path);
  EXPECT_EQ(err, CISRegErrRoot);
  CISStringList trailing;
  // A backslash at the end of an element makes the path malformed, and so does a list with no
  // elements at all.
  Fill(trailing, {u"SOFTWARE", u"Bad\\"});
  CISReg bad(&err, u"HKEY_CURRENT_USER", &trailing);
  EXPECT_EQ(err, CISRegErrPath);
  CISStringList empty;
  CISReg none(&err, u"HKEY_CURRENT_USER", &empty);
  EXPECT_EQ(err, CISRegErrPath);
  CISReg unreadable(&err, nullptr, &path);
  EXPECT_EQ(err, CISRegErrArgument);
}

TEST(CISReg, IniFileMappingKeyBelowAnExistingParent) {
  CISStringList parentPath;
  Fill(parentPath, {u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion", u"IniFileMapping"});
  HKEY parent = nullptr;
  DWORD disposition = 0;
  // RegCreateKeyExW opens the key if it is there and creates it otherwise, so the test runs the
  // same on a fresh or a used registry. Each handle is closed before the variable is used again.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent,
                            &disposition),
            ERROR_SUCCESS);
  RegCloseKey(parent);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\IniFileMapping",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent, &disposition),
            ERROR_SUCCESS);
  RegCloseKey(parent);

  CISStringList path;
  Fill(path, {u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion", u"IniFileMapping", u"velprofile.INI"});
  // Starting from a nonzero value proves that the constructor itself writes the 0.
  CISRegErr err = 1;
  CISReg reg(&err, u"HKEY_LOCAL_MACHINE", &path);
  ASSERT_EQ(err, 0);
  // Constructing the object does not create the key. The first Store does, and its null name
  // addresses the key's default value.
  EXPECT_FALSE(CISReg::KeyExists(u"HKEY_LOCAL_MACHINE", &path));
  EXPECT_EQ(reg.Store(nullptr, u"USR:Printers\\velprofile.INI", 0), 0);
  EXPECT_TRUE(CISReg::KeyExists(u"HKEY_LOCAL_MACHINE", &path));
  WCHAR value[64];
  EXPECT_EQ(reg.Retrieve(nullptr, value, 64, 0), 0);
  EXPECT_EQ(S(value), u"USR:Printers\\velprofile.INI");
  EXPECT_EQ(reg.Retrieve(nullptr, value, 4, 0), CISRegErrMissing); // longer than the buffer

  // Walking the tree by changing the last element.
  CISStringList subkeys;
  // reg follows this change without being rebuilt: it works on the list it was given, which
  // therefore has to outlive it. With the last entry gone it stands on IniFileMapping and lists
  // the subkeys there.
  path.Replace(nullptr);
  EXPECT_EQ(reg.Retrieve(&subkeys), 0);
  ASSERT_EQ(subkeys.Count(), 1);
  EXPECT_EQ(S(subkeys.Find(1)), u"velprofile.INI");
}

TEST(CISReg, ValuesOfEveryType) {
  CISStringList path;
  Fill(path, {u"Printers"});
  CISRegErr err = 1;
  CISReg reg(&err, u"HKEY_CURRENT_USER", &path);
  ASSERT_EQ(err, 0);
  // Four different bytes, so that a swapped or shortened copy would show in the comparison.
  DWORD number = 0x01020304;
  EXPECT_EQ(reg.Store(u"Number", &number, sizeof number, u"REG_DWORD", 0), 0);
  DWORD back = 0;
  WORD got = 0;
  EXPECT_EQ(reg.Retrieve(u"Number", &back, sizeof back, &got, u"REG_DWORD", nullptr, 0), 0);
  EXPECT_EQ(back, number);
  EXPECT_EQ(got, 4);
  // The value exists, but a read that names another type is refused instead of converted.
  EXPECT_EQ(reg.Retrieve(u"Number", &back, sizeof back, &got, u"REG_BINARY", nullptr, 0), CISRegErrType);
  const BYTE blob[3] = {1, 2, 3};
  // Here an error does not mean that nothing was stored: the unknown type name is reported, yet
  // the next read finds the three bytes as REG_BINARY.
  EXPECT_EQ(reg.Store(u"Blob", blob, 3, u"REG_WHATEVER", 0), CISRegErrType); // written as binary
  BYTE blobBack[3] = {};
  EXPECT_EQ(reg.Retrieve(u"Blob", blobBack, 3, &got, u"REG_BINARY", nullptr, 0), 0);
  EXPECT_EQ(blobBack[2], 3);
  EXPECT_EQ(reg.Retrieve(u"None", blobBack, 3, &got, u"REG_BINARY", nullptr, 0), CISRegErrMissing);
  WCHAR text[8];
  EXPECT_EQ(reg.Retrieve(u"Number", text, 8, 0), CISRegErrType);
  EXPECT_EQ(reg.Delete(u"Number", 0), 0);
  EXPECT_EQ(reg.Retrieve(u"Number", &back, sizeof back, &got, u"REG_DWORD", nullptr, 0), CISRegErrMissing);
}

TEST(CISReg, DeleteOnlyLeafKeys) {
  CISStringList child;
  Fill(child, {u"Printers", u"Tree", u"Leaf"});
  CISRegErr err = 1;
  CISStringList tree;
  Fill(tree, {u"Printers", u"Tree"});
  CISReg makeTree(&err, u"HKEY_CURRENT_USER", &tree);
  CISStringList printers;
  Fill(printers, {u"Printers"});
  CISReg makePrinters(&err, u"HKEY_CURRENT_USER", &printers);
  // Null name and null value create just the key. The keys are made from the top down, Printers,
  // Tree, then Leaf, so that each store finds its parent in place.
  ASSERT_EQ(makePrinters.Store(nullptr, nullptr, 0), 0);
  ASSERT_EQ(makeTree.Store(nullptr, nullptr, 0), 0);
  CISReg leaf(&err, u"HKEY_CURRENT_USER", &child);
  ASSERT_EQ(leaf.Store(u"v", u"1", 0), 0);

  // This Delete takes its own root and path, so the leaf object can remove other keys than the one
  // it was built for.
  EXPECT_EQ(leaf.Delete(u"HKEY_CURRENT_USER", &tree), CISRegErrFailed); // has a subkey
  EXPECT_TRUE(CISReg::KeyExists(u"HKEY_CURRENT_USER", &child));
  EXPECT_EQ(leaf.Delete(u"HKEY_CURRENT_USER", &child), 0);
  EXPECT_FALSE(CISReg::KeyExists(u"HKEY_CURRENT_USER", &child));
  EXPECT_EQ(leaf.Delete(u"HKEY_CURRENT_USER", &child), 0); // missing: 0
  // Tree can go now because its only subkey has been deleted.
  EXPECT_EQ(leaf.Delete(u"HKEY_CURRENT_USER", &tree), 0);
}

// A store on velprofile.INI registers the file for the INI-file mapping.
TEST(CISReg, SettingsStoreRegistersTheIniFileMapping) {
  CISErr err = 1;
  CrossInstanceStore store(&err, u"Common", 1, CISTypeProfile, u"");
  ASSERT_EQ(err, 0);
  CISStringList path;
  Fill(path, {u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion", u"IniFileMapping", u"velprofile.INI"});
  CISRegErr regErr = 1;
  CISReg reg(&regErr, u"HKEY_LOCAL_MACHINE", &path);
  WCHAR value[64];
  // Nothing in this test writes the value itself, so finding it shows that constructing the store
  // was enough.
  ASSERT_EQ(reg.Retrieve(nullptr, value, 64, 0), 0);
  EXPECT_EQ(S(value), u"USR:Printers\\velprofile.INI");
  CISStringList printers;
  Fill(printers, {u"Printers"});
  EXPECT_TRUE(CISReg::KeyExists(u"HKEY_CURRENT_USER", &printers));
}
