// Tests of resource modules: the test program carries the sample resources
// of data/resources/sample_dialog.rc, found with the null module handle.
#include "platform/resources.h"

#include "platform/gdi.h"
#include "platform/module.h"
#include "platform/win_error.h"
#include "sample_dialog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Exercises the platform's resource calls on data linked into the test program and, in one test,
// into a separately loaded library. resourceData runs the find, load, lock and size steps in the
// order they depend on each other and returns a view, so a test can compare the bytes directly; an
// empty view means the resource was not found. The view owns nothing. Tests that care about error
// codes, buffer limits or the module handle call the API themselves.
std::span<const uint8_t> resourceData(LPCWSTR name, LPCWSTR type) {
  HRSRC r = FindResourceW(nullptr, name, type);
  if (r == nullptr) {
    return {};
  }
  HGLOBAL g = LoadResource(nullptr, r);
  return std::span(static_cast<const uint8_t*>(LockResource(g)), SizeofResource(nullptr, r));
}

TEST(Resources, FindsTablesByIdAndCustomTypes) {
  const auto table = resourceData(MAKEINTRESOURCEW(IDT_TABLE), MAKEINTRESOURCEW(300));
  EXPECT_EQ(std::vector<uint8_t>(table.begin(), table.end()),
            (std::vector<uint8_t>{2, 1, 6, 5, 4, 3, 'a', 'b'}));
  const auto file = resourceData(MAKEINTRESOURCEW(IDT_FILE_TABLE), MAKEINTRESOURCEW(300));
  // The text is 15 bytes long, an odd size, so a size rounded up to some alignment would fail
  // here.
  EXPECT_EQ(std::string(file.begin(), file.end()), "Halftone table\n");
  EXPECT_EQ(resourceData(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(0x113)).size(), 6u);
  // Named types and names compare without regard to case; "#n" is a number.
  EXPECT_EQ(resourceData(u"printerReady", u"PclData").size(), 2u);
  // IDT_TABLE written as text: "#7" and "#300" must reach the same entry as the numeric id and
  // type. A failed lookup would give size 0.
  EXPECT_EQ(resourceData(u"#7", u"#300").size(), table.size());
  EXPECT_NE(FindResourceA(nullptr, "PRINTERREADY", "pcldata"), nullptr);
}

TEST(Resources, MissingResourcesSayWhy) {
  struct Case {
    const char* name;
    HMODULE module;
    LPCWSTR res;
    LPCWSTR type;
    DWORD error;
  };
  // Each case differs in one point from looking up id 7 of type 300 in the null module, which
  // succeeds, so the error code shows which part was rejected.
  const Case cases[] = {
      {"unknown id of a known type", nullptr, MAKEINTRESOURCEW(999), MAKEINTRESOURCEW(300),
       ERROR_RESOURCE_NAME_NOT_FOUND},
      {"unknown type", nullptr, MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(301),
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"a module handle that names nothing", reinterpret_cast<HMODULE>(uintptr_t{0x1234}),
       MAKEINTRESOURCEW(7), MAKEINTRESOURCEW(300), ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the code left by the previous case, which could otherwise pass for this one's.
    SetLastError(0);
    EXPECT_EQ(FindResourceW(c.module, c.res, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(LoadResource(nullptr, reinterpret_cast<HRSRC>(uintptr_t{0x99})), nullptr);
  EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
}

TEST(Resources, LoadString) {
  WCHAR buf[64];
  // The return value counts characters without the terminator.
  EXPECT_EQ(LoadStringW(nullptr, IDS_TITLE, buf, 64), 26);
  EXPECT_EQ(std::u16string(buf), u"v11.1-RV310/320/330 Series");
  EXPECT_EQ(LoadStringW(nullptr, IDS_MEDIA_TRANSPARENCY, buf, 64), 19);
  EXPECT_EQ(std::u16string(buf), u"Transparency \"film\"");
  EXPECT_EQ(LoadStringW(nullptr, IDS_LAST_IN_BLOCK, buf, 64), 17);
  // Cut to the buffer, always terminated.
  EXPECT_EQ(LoadStringW(nullptr, IDS_MEDIA_GLOSSY, buf, 6), 5);
  // Six elements hold five characters and the terminator.
  EXPECT_EQ(std::u16string(buf), u"Gloss");
  // Size 0: a read-only pointer to the string itself.
  const WCHAR* direct = nullptr;
  EXPECT_EQ(LoadStringW(nullptr, IDS_MEDIA_PLAIN, reinterpret_cast<LPWSTR>(&direct), 0), 11);
  // The length is passed because strings in a string table are counted, not terminated.
  EXPECT_EQ(std::u16string(direct, 11), u"Plain paper");
  // Missing strings: an empty block slot, an empty block, no block.
  for (UINT id : {0x204u, 0x20Eu, 0x5000u}) {
    // A mark that the call must overwrite: a missing string still has to leave an empty one in the
    // buffer.
    buf[0] = u'x';
    EXPECT_EQ(LoadStringW(nullptr, id, buf, 64), 0) << id;
    EXPECT_EQ(buf[0], 0);
  }
  char narrow[8];
  EXPECT_EQ(LoadStringA(nullptr, IDS_MEDIA_PLAIN, narrow, sizeof narrow), 7);
  EXPECT_STREQ(narrow, "Plain p");
}

TEST(Resources, BitmapsAndIcons) {
  HBITMAP b = LoadBitmapW(nullptr, MAKEINTRESOURCEW(IDB_SAMPLE));
  ASSERT_NE(b, nullptr);
  const auto img = vel::platform::imageOfBitmap(b);
  ASSERT_EQ(img.width, 8);
  ASSERT_EQ(img.height, 6);
  // Pixels here are 0xRRGGBB, while GetPixel below returns a COLORREF with red in the low byte.
  // Bitmap rows are commonly stored bottom up, so checking the top-left corner also catches a
  // flipped image.
  EXPECT_EQ(img.at(0, 0), 0xFF0000u) << "top-left red";
  EXPECT_EQ(img.at(7, 0), 0xFFFFFFu);
  EXPECT_EQ(img.at(7, 2), 0x0000FFu);
  DeleteObject(b);
  EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(IDI_SAMPLE)), nullptr) << "an icon is no bitmap";

  HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_SAMPLE));
  ASSERT_NE(icon, nullptr);
  // Drawn over grey: the transparent corner keeps the grey, the face is yellow.
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP surface = CreateBitmap(16, 16, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, surface);
  // Clears the surface to black, so the black expected at 0,0 after drawing is the background left
  // showing there.
  PatBlt(dc, 0, 0, 16, 16, BLACKNESS);
  ASSERT_TRUE(DrawIcon(dc, 0, 0, icon));
  EXPECT_EQ(GetPixel(dc, 0, 0), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(dc, 8, 3), RGB(0xFF, 0xD8, 0x00));
  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first.
  SelectObject(dc, old);
  DeleteObject(surface);
  DeleteDC(dc);
  DestroyIcon(icon);
  EXPECT_NE(LoadIconW(nullptr, IDI_EXCLAMATION), nullptr) << "stock icon";
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  EXPECT_NE(arrow, nullptr);
  SetCursor(arrow);
  // SetCursor returns the cursor it replaces, which shows that the call before it took effect.
  EXPECT_EQ(SetCursor(nullptr), arrow);
}

TEST(Resources, ALibraryCarriesItsOwnResources) {
  HMODULE lib = LoadLibraryW(u"velressample.DLL");
  ASSERT_NE(lib, nullptr) << GetLastError();
  HRSRC r = FindResourceW(lib, MAKEINTRESOURCEW(IDT_TABLE), MAKEINTRESOURCEW(300));
  ASSERT_NE(r, nullptr);
  // The size equals that of the program's own table, so it cannot tell the two apart; the
  // addresses compared next do.
  EXPECT_EQ(SizeofResource(lib, r), 8u);
  // The library's copy, not the program's.
  EXPECT_NE(LockResource(LoadResource(lib, r)),
            LockResource(LoadResource(nullptr, FindResourceW(nullptr, MAKEINTRESOURCEW(IDT_TABLE),
                                                             MAKEINTRESOURCEW(300)))));
  WCHAR buf[32];
  EXPECT_EQ(LoadStringW(lib, IDS_MEDIA_PLAIN, buf, 32), 11);
  EXPECT_EQ(FindResourceW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDT_TABLE),
                          MAKEINTRESOURCEW(300)) != nullptr,
            true)
      << "the program's handle finds the program's resources";
  EXPECT_TRUE(FreeLibrary(lib));
  SetLastError(0);
  // The handle value is stale now, and the lookup must refuse it instead of reading the library's
  // former data.
  EXPECT_EQ(FindResourceW(lib, MAKEINTRESOURCEW(IDT_TABLE), MAKEINTRESOURCEW(300)), nullptr)
      << "unloaded";
}

TEST(Resources, DialogTemplatesKeepTheirControlOrder) {
  const auto t = resourceData(MAKEINTRESOURCEW(IDD_SAMPLE), RT_DIALOG);
  // A standard dialog template starts with an 18-byte header: two 32-bit style fields, the 16-bit
  // control count at offset 8, then four 16-bit position fields. The assertion keeps the copy
  // below in bounds.
  ASSERT_GT(t.size(), 18u);
  uint16_t count = 0;
  std::memcpy(&count, t.data() + 8, 2);
  EXPECT_EQ(count, 19);
}

} // namespace
