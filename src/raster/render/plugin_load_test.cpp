// Tests of binding a render plug-in by name: veldeep drawing a list, and the
// refusals of libraries that are missing or lack the entries.
#include <gtest/gtest.h>

#include <vector>

#include "platform/module.h"
#include "render/playback_page.h"
#include "render/render_context.h"
#include "testing/spool_builder.h"

using rastertest::BandBitmap;
using rastertest::ListBuilder;

namespace {

RenderType pluginName(const char16_t* name) { return reinterpret_cast<RenderType>(name); }

struct PluginPage {
  TestHost host;
  rastertest::SpoolWriter writer{host};
  RLPageContext page{};
  PAGESTUFFtag stuff = rastertest::pageStuff(40, 32, 16);
  SHORT open(RenderType type) {
    return RLOpenPage(&page, &stuff, type, nullptr, host.callbacks(), host.context(), host.spoolFile(),
                      writer.flushIndex());
  }
  ~PluginPage() { RLClosePage(&page); }
};

}  // namespace

TEST(RenderPlugin, VeldeepDrawsA24BitList) {
  PluginPage p;
  ListBuilder l;
  l.op(0x00).w(16);                                   // band 2 starts at line 16
  l.op(0x15).b(0xF0).op(0x10).d(0xFF123456);          // inline brush
  l.op(0x02).w(4).op(0x40).b(2).b(3);                 // 3 x 2 at (4, 16)
  l.op(0x1B).w(1).d(0x0000FF).d(0xFFFFFF);
  l.op(0x00).w(20).op(0x02).w(0).op(0x20).w(20).w(10); // solid line on line 20
  l.op(0x14);
  p.writer.add(l.chunk(2, 16, 31, kRplChunk, 1));
  ASSERT_EQ(p.open(pluginName(u"veldeep.DLL")), 0);
  ASSERT_NE(p.page.renderContext, nullptr);
  EXPECT_NE(p.page.renderContext->plugin, nullptr);
  BandBitmap band(40, 16, 3, 8);
  ASSERT_EQ(RLRenderRPL(&p.page, 2, &band.header, 0, 15), 0);
  EXPECT_EQ(band.row(0, 0)[4], 0x56);
  EXPECT_EQ(band.row(1, 2)[6], 0x12);
  EXPECT_EQ(band.row(0, 0)[7], 0x00);
  EXPECT_EQ(band.row(2, 0)[4], 0x00);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(band.row(4, 0)[x], 0xFF) << x;
  EXPECT_EQ(band.row(4, 0)[10], 0x00);
  EXPECT_EQ(band.row(4, 1)[3], 0x00);
}

TEST(RenderPlugin, RefusedLibraries) {
  {
    PluginPage p;
    EXPECT_EQ(p.open(pluginName(u"velnothere.DLL")), -5);
    EXPECT_EQ(p.host.liveBlocks(), 0u);
  }
  {
    // velos has no RPGetCapabilities.
    PluginPage p;
    EXPECT_EQ(p.open(pluginName(u"velos.DLL")), -1);
    EXPECT_EQ(p.host.liveBlocks(), 0u);
  }
  {
    PluginPage p;
    EXPECT_EQ(p.open(pluginName(u"velraster_nobrush.DLL")), -1);
    EXPECT_EQ(p.host.liveBlocks(), 0u);
    EXPECT_EQ(GetModuleHandleW(u"velraster_nobrush.DLL"), nullptr);  // unloaded again
  }
}

TEST(RenderPlugin, GlyphsAndBitmapsReachThePlugin) {
  PluginPage p;
  // A glyph set of one 5 x 2 glyph: pixels 0 and 2, then 1 and 3.
  std::vector<uint8_t> glyphs(28, 0);
  ListBuilder::header(glyphs.data(), 90, kRplGlyphSet, 2, 28);
  vel::storeLE16(&glyphs[12], 1);
  vel::storeLE16(&glyphs[16], 2);
  vel::storeLE16(&glyphs[18], 5);
  glyphs[20] = 0xA0;
  glyphs[24] = 0x50;
  p.writer.add(glyphs);
  auto bitmap = rastertest::bitmapRecord(60, 8, 1, 1, 1);
  bitmap[raster::bitmapBitsOffset(0)] = 0xF0;
  p.writer.add(bitmap);
  ListBuilder l;
  l.op(0x00).w(16).op(0x02).w(3);
  l.op(0x10).d(0xFF0000FF).op(0x12).b(90);
  l.op(0x60).b(0);                                   // at (3, 16)
  l.op(0x64).b(1).s(4).s(-5).b(0);                   // at (-2, 20): cut on the left
  l.op(0x1B).w(2).d(0x0000FF).d(0xFFFFFF);
  l.op(0x00).w(24).op(0x02).w(20).op(0x12).b(60).op(0x51);  // source copy at (20, 24)
  l.op(0x14);
  p.writer.add(l.chunk(2, 16, 31, kRplChunk, 1));
  ASSERT_EQ(p.open(pluginName(u"veldeep.DLL")), 0);
  BandBitmap band(40, 16, 3, 8);
  ASSERT_EQ(RLRenderRPL(&p.page, 2, &band.header, 0, 15), 0);
  auto red = [&](int x, int row) { return band.row(row, 0)[x] == 0xFF && band.row(row, 1)[x] == 0; };
  EXPECT_TRUE(red(3, 0));
  EXPECT_FALSE(red(4, 0));
  EXPECT_TRUE(red(5, 0));
  EXPECT_TRUE(red(4, 1));
  EXPECT_TRUE(red(6, 1));
  EXPECT_TRUE(red(0, 4));
  EXPECT_FALSE(red(1, 4));
  EXPECT_TRUE(red(1, 5));
  EXPECT_FALSE(red(0, 5));
  // The 1-bit bitmap: set bits take the background (white), clear bits the
  // foreground (red).
  for (int x = 20; x < 24; ++x) EXPECT_EQ(band.row(8, 1)[x], 0xFF) << x;
  for (int x = 24; x < 28; ++x) EXPECT_TRUE(red(x, 8)) << x;
  EXPECT_EQ(band.row(8, 0)[28], 0x00);
}

TEST(RenderPlugin, VeldeepHatchedBrushes) {
  // A horizontal hatch in an 8 x 8 tile: tile row 4 takes source row 32, on
  // the hatch line; the others are background. Opaque fills paint the
  // background, transparent ones leave it.
  for (WORD mode : {WORD{2}, WORD{1}}) {
    SCOPED_TRACE(mode);
    PluginPage p;
    p.writer.add(rastertest::brushRecord(70, 2, 0x0000FF, 0));
    ListBuilder l;
    l.op(0x00).w(16).op(0x1B).w(mode).d(0).d(0xFFFFFF);
    l.op(0x15).b(0xF0).op(0x12).b(70).op(0x40).b(8).b(8).op(0x14);
    p.writer.add(l.chunk(2, 16, 31, kRplChunk, 1));
    ASSERT_EQ(p.open(pluginName(u"veldeep.DLL")), 0);
    BandBitmap band(40, 16, 3, 8);
    ASSERT_EQ(RLRenderRPL(&p.page, 2, &band.header, 0, 15), 0);
    for (int row = 0; row < 8; ++row) {
      const bool line = row == 4;
      EXPECT_EQ(band.row(row, 0)[3], line || mode == 2 ? 0xFF : 0x00) << row;
      EXPECT_EQ(band.row(row, 1)[3], !line && mode == 2 ? 0xFF : 0x00) << row;
    }
    EXPECT_EQ(band.row(9, 0)[3], 0x00);
  }
}
