// Tests of the resource-script compiler: the layouts it writes, the
// preprocessor, and the errors it reports for bad scripts.
#include "script.h"

#include "platform/byte_order.h"
#include "platform/dialogs.h"
#include "platform/message_box.h"
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using vel::rescomp::compileText;
using vel::rescomp::Options;
using vel::rescomp::Resource;

// Matches numeric types and names only; text ones are skipped because their id carries no meaning.
// The pointer refers into the vector, so it is valid only while the compile result lives.
const Resource* findRes(const std::vector<Resource>& all, uint32_t type, uint32_t id) {
  for (const auto& r : all) {
    if (!r.type.isText() && r.type.id == type && !r.name.isText() && r.name.id == id) {
      return &r;
    }
  }
  return nullptr;
}

// Reads a zero-terminated UTF-16LE string at p and leaves p just past the terminator, so calls can
// walk consecutive fields. The data must contain that terminator, as nothing here checks the end.
std::u16string wideAt(const std::vector<uint8_t>& d, size_t& p) {
  std::u16string s;
  for (;;) {
    const char16_t c = vel::loadLE16(d.data() + p);
    p += 2;
    if (c == 0) {
      return s;
    }
    s.push_back(c);
  }
}

TEST(Rescomp, DialogTemplateLayout) {
  const auto r = compileText(R"(
#define IDD_X 130
#define IDC_B (300 + 1)
IDD_X DIALOG 10, 20, 200, 100
STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION
CAPTION "Title"
FONT 8, "MS Sans Serif"
BEGIN
  AUTORADIOBUTTON "&B", IDC_B, 1, 2, 30, 10, WS_GROUP | NOT WS_VISIBLE
  EDITTEXT 400, 5, 6, 7, 8
  CONTROL "", 500, "msctls_trackbar32", TBS_AUTOTICKS, 9, 10, 11, 12, WS_EX_STATICEDGE
  ICON 102, 501, 40, 50
END
)", "x.rc", Options{});
  ASSERT_TRUE(r.ok()) << r.error;
  const Resource* d = findRes(r.resources, 5, 130);
  ASSERT_NE(d, nullptr);
  const auto& b = d->data;
  // The script's STYLE gives 0x80C00080; the FONT statement adds 0x40, which tells a reader that a
  // point size and face name follow the title.
  EXPECT_EQ(vel::loadLE32(b.data()), 0x80u | 0x80000000u | 0x00C00000u | 0x40u) << "DS_SETFONT added";
  EXPECT_EQ(vel::loadLE16(b.data() + 8), 4) << "item count";
  EXPECT_EQ(vel::loadLE16(b.data() + 10), 10);
  EXPECT_EQ(vel::loadLE16(b.data() + 16), 100);
  // The fixed header takes 18 bytes: style 4, extended style 4, item count 2, and four 16-bit
  // coordinates 8. From here on the fields vary in length, so p has to be walked.
  size_t p = 18;
  EXPECT_EQ(vel::loadLE16(b.data() + p), 0) << "no menu";
  EXPECT_EQ(vel::loadLE16(b.data() + p + 2), 0) << "no class";
  p += 4;
  EXPECT_EQ(wideAt(b, p), u"Title");
  EXPECT_EQ(vel::loadLE16(b.data() + p), 8);
  p += 2;
  EXPECT_EQ(wideAt(b, p), u"MS Sans Serif");

  // What one control should look like in the template. A textOrdinal of -1 means the text is
  // stored as a string rather than as a resource number.
  struct Expected {
    uint32_t style;
    uint32_t exStyle;
    uint16_t id;
    uint16_t atom; // 0: a class name follows
    std::u16string className;
    std::u16string text;
    int textOrdinal;
  };
  // Styles are the keyword's defaults combined with the script's own. For the radio button,
  // 0x50000009 gains WS_GROUP to become 0x50020009, and NOT WS_VISIBLE then clears 0x10000000,
  // leaving 0x40020009. Its id 301 comes from evaluating the macro text (300 + 1).
  const Expected items[] = {
      {0x40000000u | 0x00020000u | 0x9u, 0, 301, 0x80, u"", u"&B", -1},
      {0x50000000u | 0x00800000u | 0x00010000u, 0, 400, 0x81, u"", u"", -1},
      {0x50000000u | 0x1u, 0x20000, 500, 0, u"msctls_trackbar32", u"", -1},
      {0x50000000u | 0x3u, 0, 501, 0x82, u"", u"", 102},
  };
  for (const auto& e : items) {
    SCOPED_TRACE(e.id);
    // Each item starts on a 4-byte boundary counted from the start of the template, so p is
    // rounded up first: 45 becomes 48, while 48 stays.
    p = (p + 3) & ~size_t{3};
    EXPECT_EQ(vel::loadLE32(b.data() + p), e.style);
    EXPECT_EQ(vel::loadLE32(b.data() + p + 4), e.exStyle);
    EXPECT_EQ(vel::loadLE16(b.data() + p + 16), e.id);
    // Skips the item's fixed part: two 32-bit styles, four 16-bit coordinates and the 16-bit id.
    p += 18;
    // A predefined class is stored as the marker 0xFFFF and an atom, any other class as a
    // terminated string. The text field below uses the same marker for ordinals.
    if (e.atom) {
      EXPECT_EQ(vel::loadLE16(b.data() + p), 0xFFFF);
      EXPECT_EQ(vel::loadLE16(b.data() + p + 2), e.atom);
      p += 4;
    } else {
      EXPECT_EQ(wideAt(b, p), e.className);
    }
    if (e.textOrdinal >= 0) {
      EXPECT_EQ(vel::loadLE16(b.data() + p), 0xFFFF);
      EXPECT_EQ(vel::loadLE16(b.data() + p + 2), e.textOrdinal);
      p += 4;
    } else {
      EXPECT_EQ(wideAt(b, p), e.text);
    }
    EXPECT_EQ(vel::loadLE16(b.data() + p), 0) << "no creation data";
    p += 2;
  }
  // Ending exactly at the size shows that no padding follows the last item.
  EXPECT_EQ(p, b.size());
}

TEST(Rescomp, StringBlocksAndData) {
  const auto r = compileText(R"(
STRINGTABLE BEGIN
  0x201 "Plain"
  0x20F, "Tab\there ""quoted"" \u00e9"
  16 "ü"
END
7 300 BEGIN 0x0102, 0x03040506L, "ab", L"c" END
NAMED PCLDATA BEGIN 1 END
)", "x.rc", Options{});
  ASSERT_TRUE(r.ok()) << r.error;
  // 0x201 and 0x20F share block 0x21; 16 is in block 2.
  const Resource* block = findRes(r.resources, 6, 0x21);
  ASSERT_NE(block, nullptr);
  size_t p = 0;
  // A block always holds 16 strings, each a 16-bit length and then that many UTF-16 units without
  // a terminator. The slot is the id's low four bits, so 0x201 is slot 1 and 0x20F slot 15; unused
  // slots still take up a zero length.
  for (int i = 0; i < 16; ++i) {
    const uint16_t n = vel::loadLE16(block->data.data() + p);
    if (i == 1) {
      EXPECT_EQ(n, 5);
    } else if (i == 15) {
      EXPECT_EQ(n, std::u16string(u"Tab\there \"quoted\" \\u00e9").size());
    } else {
      EXPECT_EQ(n, 0) << i;
    }
    p += 2 + n * 2u;
  }
  EXPECT_EQ(p, block->data.size());
  const Resource* two = findRes(r.resources, 6, 2);
  ASSERT_NE(two, nullptr);
  // Id 16 is slot 0 of block (16 >> 4) + 1 = 2, so its first character comes right after the
  // 2-byte length.
  EXPECT_EQ(vel::loadLE16(two->data.data() + 2), u'\u00fc') << "UTF-8 source text";

  const Resource* table = findRes(r.resources, 300, 7);
  ASSERT_NE(table, nullptr);
  // Plain numbers take two bytes and those with an L suffix four, low byte first. Narrow strings
  // add one byte per character and wide ones two, and neither gets a terminator.
  EXPECT_EQ(table->data, (std::vector<uint8_t>{2, 1, 6, 5, 4, 3, 'a', 'b', 'c', 0}));
  bool named = false;
  for (const auto& res : r.resources) {
    named |= res.type.text == u"PCLDATA" && res.name.text == u"NAMED";
  }
  EXPECT_TRUE(named);

  const auto blob = vel::rescomp::buildBlob(r.resources);
  EXPECT_TRUE(vel::platform::resblob::validate(blob));
  // Truncated blobs must be refused. The header is 12 bytes, so 11 cuts inside it, and the last
  // case loses a single byte of the final resource's data.
  for (size_t cut : {size_t{0}, size_t{11}, blob.size() / 2, blob.size() - 1}) {
    EXPECT_FALSE(vel::platform::resblob::validate(std::span(blob.data(), cut))) << cut;
  }
}

TEST(Rescomp, PixelArtBecomesDibs) {
  const auto r = compileText(R"(
1 BITMAP BEGIN ".=#FFFFFF" "r=#FF0000" "r." ".r" "rr" END
2 ICON BEGIN " =none" "k=#000000" "k " END
)", "x.rc", Options{});
  ASSERT_TRUE(r.ok()) << r.error;
  const Resource* bmp = findRes(r.resources, 2, 1);
  ASSERT_NE(bmp, nullptr);
  // Offsets 4, 8 and 14 of the 40-byte bitmap header hold the width, height and bit depth. A
  // positive height means the rows are stored from the bottom up.
  EXPECT_EQ(vel::loadLE32(bmp->data.data() + 4), 2u);
  EXPECT_EQ(static_cast<int32_t>(vel::loadLE32(bmp->data.data() + 8)), 3) << "bottom-up";
  EXPECT_EQ(vel::loadLE16(bmp->data.data() + 14), 24);
  // Bottom row first: "rr" -> red red (B, G, R).
  EXPECT_EQ(bmp->data[40 + 2], 0xFF);
  EXPECT_EQ(bmp->data[40 + 0], 0x00);
  const Resource* icon = findRes(r.resources, 14, 2);
  ASSERT_NE(icon, nullptr);
  // Icons use four bytes per pixel with alpha last, so the alphas of the two pixels in "k " are at
  // 40 + 3 and 40 + 7.
  EXPECT_EQ(vel::loadLE16(icon->data.data() + 14), 32);
  EXPECT_EQ(icon->data[40 + 3], 255) << "opaque";
  EXPECT_EQ(icon->data[40 + 7], 0) << "transparent";
}

TEST(Rescomp, IncludesAndFiles) {
  const auto dir = std::filesystem::path(std::getenv("VEL_ROOT"));
  std::filesystem::create_directories(dir / "inc");
  // Headers contribute only their preprocessor directives, so the function declaration must not
  // reach the parser. The trailing comment must also be dropped from the macro's value for IDT_X
  // to evaluate to 42.
  std::ofstream(dir / "inc" / "ids.h") << "#pragma once\n#define IDT_X 42 // the table\n"
                                       << "int notParsed(void);\n";
  std::ofstream(dir / "inc" / "table.bin", std::ios::binary) << "XYZ";
  // The word in the #else branch would be a syntax error if it were not skipped. The data file
  // exists only in the include directory, so finding it proves that resource files are searched
  // for there too.
  std::ofstream(dir / "main.rc") << "#include \"ids.h\"\n#ifdef IDT_X\nIDT_X 300 \"table.bin\"\n#else\n"
                                 << "broken\n#endif\n";
  Options o;
  o.includeDirs.push_back(dir / "inc");
  const auto r = vel::rescomp::compileScript(dir / "main.rc", o);
  ASSERT_TRUE(r.ok()) << r.error;
  const Resource* t = findRes(r.resources, 300, 42);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->data, (std::vector<uint8_t>{'X', 'Y', 'Z'}));
  EXPECT_EQ(r.inputs.size(), 3u) << "script, header and data file for the depfile";
}

TEST(Rescomp, BadScriptsAreReportedWithTheirLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message is a fragment that the reported error must contain; the first two also pin the
  // file and line prefix.
  const Case cases[] = {
      {"1 DIALOG 0, 0, 10, 10\nBEGIN\n  LTEXT \"a\", IDC_UNKNOWN, 1, 2, 3, 4\nEND\n", "x.rc:3: unknown name IDC_UNKNOWN"},
      {"STRINGTABLE BEGIN\n 1 \"open\n END", "x.rc:2: unterminated string"},
      {"STRINGTABLE BEGIN 1 \"a\" 1 \"b\" END", "defined twice"},
      {"1 300 BEGIN 1 END\n1 300 BEGIN 2 END\n", "resource defined twice"},
      {"1 BITMAP BEGIN \".=#FFFFFF\" \"..\" \".\" END", "rows differ"},
      {"1 BITMAP BEGIN \".=#FFFFFF\" \".x\" END", "not in the palette"},
      {"1 300 \"missing.bin\"", "cannot find missing.bin"},
      {"1 DIALOG 0, 0, 10, 10\nBEGIN\n  SLIDER 1, 2, 3, 4, 5\nEND", "unknown control statement SLIDER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = compileText(c.text, "x.rc", Options{});
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    // A failed compile hands back no partial results. In the duplicate resource case both entries
    // had already been built before the clash was found.
    EXPECT_TRUE(r.resources.empty());
  }
}

TEST(Rescomp, PredefinedNamesAgreeWithTheHeaders) {
  // Every name the compiler knows has the value the stand-in's headers give.
#define VEL_NAME(n) {#n, static_cast<int64_t>(static_cast<int32_t>(n))}
  const std::pair<const char*, int64_t> names[] = {
      VEL_NAME(WS_POPUP), VEL_NAME(WS_CHILD), VEL_NAME(WS_VISIBLE), VEL_NAME(WS_DISABLED),
      VEL_NAME(WS_CAPTION), VEL_NAME(WS_BORDER), VEL_NAME(WS_SYSMENU), VEL_NAME(WS_GROUP),
      VEL_NAME(WS_TABSTOP), VEL_NAME(WS_VSCROLL), VEL_NAME(WS_EX_CLIENTEDGE), VEL_NAME(WS_EX_STATICEDGE),
      VEL_NAME(DS_MODALFRAME), VEL_NAME(DS_SETFONT), VEL_NAME(DS_CENTER), VEL_NAME(DS_3DLOOK),
      VEL_NAME(BS_PUSHBUTTON), VEL_NAME(BS_DEFPUSHBUTTON), VEL_NAME(BS_AUTOCHECKBOX),
      VEL_NAME(BS_AUTORADIOBUTTON), VEL_NAME(BS_GROUPBOX), VEL_NAME(BS_OWNERDRAW), VEL_NAME(BS_ICON),
      VEL_NAME(BS_BITMAP), VEL_NAME(ES_NUMBER), VEL_NAME(ES_AUTOHSCROLL), VEL_NAME(ES_READONLY),
      VEL_NAME(SS_LEFT), VEL_NAME(SS_ICON), VEL_NAME(SS_BITMAP), VEL_NAME(SS_OWNERDRAW),
      VEL_NAME(SS_ETCHEDFRAME), VEL_NAME(SS_CENTERIMAGE), VEL_NAME(CBS_DROPDOWNLIST),
      VEL_NAME(CBS_SORT), VEL_NAME(LBS_NOTIFY), VEL_NAME(LBS_SORT), VEL_NAME(TBS_AUTOTICKS),
      VEL_NAME(UDS_SETBUDDYINT), VEL_NAME(UDS_ALIGNRIGHT), VEL_NAME(UDS_AUTOBUDDY),
      VEL_NAME(UDS_ARROWKEYS), VEL_NAME(PBS_SMOOTH), VEL_NAME(IDOK), VEL_NAME(IDCANCEL),
      VEL_NAME(IDRETRY), VEL_NAME(IDNO),
  };
#undef VEL_NAME
  const auto& table = vel::rescomp::predefinedConstants();
  for (const auto& [name, value] : names) {
    SCOPED_TRACE(name);
    auto it = table.find(name);
    ASSERT_NE(it, table.end());
    // Compared as 32-bit patterns because the macro casts through int32_t: WS_POPUP, 0x80000000,
    // turns into a negative 64-bit value and would differ from a table entry stored as positive.
    EXPECT_EQ(static_cast<uint32_t>(it->second), static_cast<uint32_t>(value));
  }
}

TEST(Rescomp, GeneratedSourceEmbedsTheBlob) {
  // These bytes are not a valid blob, which is fine because the generator prints them in decimal
  // without interpreting them. The 3 in the registration call is the blob's size.
  const std::vector<uint8_t> blob{1, 2, 255};
  const auto src = vel::rescomp::generateSource(blob, "a.rc");
  EXPECT_NE(src.find("1, 2, 255,"), std::string::npos);
  EXPECT_NE(src.find("vel_register_resources(kResourceBlob, 3)"), std::string::npos);
}

} // namespace
