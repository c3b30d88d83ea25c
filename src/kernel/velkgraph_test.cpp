// velkgraph through the stand-in engine: every hook's calls decoded from the
// recorded writes by the tests' own reader of the block format.
#include "block_reader_test_util.h"
#include "engine/engine.h"
#include "pdev.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vel::kernel {
namespace {

using namespace vel::engine;
using testing::ReadBlock;
using testing::ReadCall;
using testing::readStream;
using testing::ReadStream;

// Rectangles 5 pixels wide, 10 apart, so neighbours never touch and the region keeps n rectangles.
// Rectangle i has its left edge at 10 * i, which lets a test check the order.
std::vector<RECTL> separateRects(int n) {
  std::vector<RECTL> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(RECTL{i * 10, 0, i * 10 + 5, 5});
  }
  return out;
}

// A default kernel-mode devmode in which only the text switch varies; it decides whether
// DrvTextOut considers the text packet at all.
NTDEVMODE devmode(bool userModeText) {
  NTDEVMODE dm;
  SetDefaultDevMode(&dm, u"vel", 1, DevModeBuilder::KernelMode);
  dm.UserModeText = userModeText ? 1 : 0;
  return dm;
}

// Corners are (x, 10), (x + 100, 10) and (x + 50, 90) in fixed-point units. Only two lines are
// drawn; closeFigure supplies the third side.
std::shared_ptr<Path> triangle(LONG x = 10) {
  auto p = std::make_shared<Path>();
  p->moveTo({fixOf(x), fixOf(10)});
  p->lineTo({fixOf(x + 100), fixOf(10)});
  p->lineTo({fixOf(x + 50), fixOf(90)});
  p->closeFigure();
  return p;
}

// Each test gets an open device with a started document and a recording channel that is already
// emptied, so the writes it sees are its own. The hooks are called directly or through playPage,
// and stream() decodes what they wrote.
class Kernel : public ::testing::Test {
protected:
  void SetUp() override { open(nullptr); }
  // Also called by tests that need another devmode. The old device is closed first, and the
  // channel is cleared last so that neither the closing nor the new document's start shows up in
  // the test's stream.
  void open(const NTDEVMODE* dm) {
    device.reset();
    PrinterDevice::Options o;
    o.devmode = dm ? &dm->dmPublic : nullptr;
    device = PrinterDevice::open(&DrvEnableDriver, &channel, o);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->startDoc(u"test", 1));
    channel.clear();
  }
  PDEV* pdev() { return reinterpret_cast<PDEV*>(device->pdev()); }
  SURFOBJ* so() { return device->surface(); }
  ReadStream stream() { return readStream(channel.writes()); }
  // For tests that expect exactly one call. Any other count is recorded as a failure without
  // stopping the test, and an empty stream yields an empty ReadCall instead of an out-of-range
  // access.
  ReadCall onlyCall() {
    ReadStream s = stream();
    EXPECT_EQ(s.calls.size(), 1u);
    return s.calls.empty() ? ReadCall{} : s.calls[0];
  }

  // Declared before the device, so it is destroyed after it and remains valid while the device
  // closes.
  RecordingChannel channel;
  std::unique_ptr<PrinterDevice> device;
};

// Checks both refusals before the success: a version just below 0x20000 gives error 119, and a
// record size of 11 gives error 87.
TEST(KernelEntry, EnableDriverChecksVersionAndRecord) {
  DRVENABLEDATA data{};
  EngSetLastError(0);
  EXPECT_FALSE(DrvEnableDriver(0x1FFFF, sizeof data, &data));
  EXPECT_EQ(EngGetLastError(), 119u);
  EXPECT_FALSE(DrvEnableDriver(0x20000, 11, &data));
  EXPECT_EQ(EngGetLastError(), 87u);
  ASSERT_TRUE(DrvEnableDriver(0x20000, sizeof data, &data));
  EXPECT_EQ(data.iDriverVersion, 0x20000u);
  ASSERT_EQ(data.c, 22u);
  // The function table is compared position by position, so reordering the driver's entries fails
  // here even if the set is the same.
  const ULONG order[] = {0, 1, 7, 2, 3, 4, 57, 58, 35, 34, 33, 32, 18, 20, 19, 31, 17, 14, 15, 16, 12, 23};
  for (ULONG i = 0; i < 22; ++i) {
    EXPECT_EQ(data.pdrvfn[i].iFunc, order[i]);
  }
}

// No devmode is passed, so the paper must come from the printer's MetricSystem value: 1 selects
// paper 9 (A4), while 0 or a missing value selects paper 1 (Letter).
TEST_F(Kernel, DefaultDevmodeFollowsTheMetricSystemValue) {
  struct Case {
    std::vector<BYTE> metric;
    SHORT paper;
    ULONG width, height;
  } cases[] = {{{1, 0, 0, 0}, 9, 203, 281}, {{0, 0, 0, 0}, 1, 203, 265}, {{}, 1, 203, 265}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paper);
    // Each case needs its own channel because the value has to be in place before the device
    // opens.
    RecordingChannel ch;
    if (!c.metric.empty()) {
      ch.setPrinterData(u"MetricSystem", c.metric);
    }
    auto d = PrinterDevice::open(&DrvEnableDriver, &ch, {});
    ASSERT_TRUE(d);
    auto* p = reinterpret_cast<PDEV*>(d->pdev());
    EXPECT_EQ(p->devmode.dmPublic.dmPaperSize, c.paper);
    EXPECT_EQ(p->devmode.UserModeText, 0);
    EXPECT_EQ(d->gdiInfo().ulHorzSize, c.width);
    EXPECT_EQ(d->gdiInfo().ulVertSize, c.height);
    EXPECT_EQ(d->gdiInfo().ulTechnology, 2u);
    EXPECT_EQ(d->gdiInfo().ulHTOutputFormat, 6u);
    EXPECT_EQ(d->devInfo().flGraphicsCaps, 0x10u);
    EXPECT_EQ(d->hooks(), 0x5FBu);
    EXPECT_EQ(d->surface()->iBitmapFormat, ULONG{BMF_1BPP});
    EXPECT_LT(d->surface()->lDelta, 0) << "the banding surface is bottom-up";
  }
}

// The page holds one paint, yet it appears twice in the stream, each time followed by a 0x20000
// band block: the engine replays the page for each of the two passes.
TEST_F(Kernel, PageIsTwoPassesBetweenBandBlocks) {
  Page page;
  page.push_back(PaintCall{nullptr, Brush::solid(0x0000FF), std::nullopt, 0x0D0D});
  ASSERT_TRUE(device->playPage(page));
  ReadStream s = stream();
  EXPECT_EQ(s.firstIds(), (std::vector<uint32_t>{0x8000, 0x10000, 0x800, 0x20000, 0x800, 0x20000}));
  for (const ReadCall& c : s.calls) {
    EXPECT_EQ(c.writes, 1u);
  }
  // DrvNextBand's origins: (0, 0), then (-1, -1); a third call has no band.
  POINTL origin{5, 5};
  // The origin starts at (5, 5), so the zero below shows that the hook really wrote it.
  EXPECT_TRUE(DrvStartPage(so()));
  EXPECT_TRUE(DrvStartBanding(so(), &origin));
  EXPECT_EQ(origin.x, 0);
  EXPECT_TRUE(DrvNextBand(so(), &origin));
  EXPECT_EQ(origin.x, 0);
  EXPECT_TRUE(DrvNextBand(so(), &origin));
  EXPECT_EQ(origin.x, -1);
  EXPECT_EQ(origin.y, -1);
  EXPECT_FALSE(DrvNextBand(so(), &origin));
}

// The second call succeeds but neither sends a block nor raises the page count.
TEST_F(Kernel, StartPageTwiceSendsOneBlock) {
  EXPECT_TRUE(DrvStartPage(so()));
  EXPECT_TRUE(DrvStartPage(so()));
  EXPECT_EQ(pdev()->pageCount, 1u);
  EXPECT_EQ(stream().calls.size(), 1u);
}

// The name has 100 characters, and only 63 may survive: the last one kept sits at byte 800 + 2 *
// 62 = 924 and the terminator at 926. The flag is the block's final DWORD, at 1316.
TEST_F(Kernel, StartDocCarriesDevmodeNameAndResetFlag) {
  std::u16string name(100, u'd');
  ASSERT_TRUE(DrvStartDoc(so(), name.data(), 2));
  ReadCall c = onlyCall();
  ASSERT_EQ(c.ids(), std::vector<uint32_t>{0x4000});
  const ReadBlock& b = c.blocks[0];
  ASSERT_EQ(b.bytes.size(), 1320u);
  EXPECT_EQ(b.u32(4 + 220), kNtDevModeSignature);
  EXPECT_EQ(b.u16(4 + 796 + 2 * 62), u'd');
  EXPECT_EQ(b.u16(4 + 796 + 2 * 63), 0) << "the name is cut to 63 characters";
  EXPECT_EQ(b.u32(1316), 0u);

  // A reset in the middle of the document: flag 8, the page count goes on.
  EXPECT_TRUE(DrvStartPage(so()));
  auto next = std::make_unique<NTDEVMODE>(devmode(false));
  ASSERT_TRUE(device->reset(&next->dmPublic));
  EXPECT_EQ(pdev()->pageCount, 1u);
  // Drops everything sent before and during the reset, so the block decoded next is the second
  // start of the document.
  channel.clear();
  ASSERT_TRUE(DrvStartDoc(so(), nullptr, 2));
  EXPECT_EQ(onlyCall().blocks[0].u32(1316), 8u);
  EXPECT_EQ(pdev()->pageCount, 1u);
}

// The largest combination for one call: an API block, two clip blocks, then the mask and source
// surfaces in that order. In 0xAACC the low byte copies the source where the mask is set, and the
// high byte keeps the destination elsewhere.
TEST_F(Kernel, BitBltWithMaskSourceAndComplexClipIsOneCall) {
  auto source = Surface::make(16, 4, BMF_8BPP);
  auto mask = Surface::make(16, 4, BMF_1BPP);
  auto clip = Clip::region(separateRects(25));
  auto xlate = Xlate::indexed(std::vector<ULONG>(256, 0x808080));
  RECTL target{1, 2, 17, 6};
  POINTL sp{0, 0}, mp{0, 0};
  ASSERT_TRUE(DrvBitBlt(so(), source->obj(), mask->obj(), clip->obj(), xlate->obj(), &target, &sp, &mp,
                        nullptr, nullptr, 0xAACC));
  ReadCall c = onlyCall();
  ASSERT_EQ(c.ids(), (std::vector<uint32_t>{0x1, 0x10, 0x10, 0x80, 0x80}));
  const ReadBlock& api = c.blocks[0];
  EXPECT_EQ(api.u32(4), 1u);
  EXPECT_EQ(api.u32(8), 1u);
  EXPECT_EQ(api.u32(12), 1u);
  EXPECT_EQ(api.i32(20), 1);
  EXPECT_EQ(api.i32(32), 6);
  EXPECT_EQ(api.u32(80), 0xAACCu);
  // Clip blocks hold at most 20 rectangles, so 25 split into 20 and 5. At 17 bytes plus 16 per
  // rectangle that makes 337 and 97 bytes.
  EXPECT_EQ(c.blocks[1].u32(13), 20u);
  EXPECT_EQ(c.blocks[1].bytes.size(), 337u);
  EXPECT_EQ(c.blocks[2].u32(13), 5u);
  EXPECT_EQ(c.blocks[2].bytes.size(), 97u);
  EXPECT_EQ(c.blocks[3].u32(24), 1u) << "mask is one bit per pixel";
  EXPECT_EQ(c.blocks[4].bytes.size(), 40u + 4 * 256);
  EXPECT_EQ(c.blocks[4].bits, source->bits());
  // The API block and the clip blocks coalesce; each surface header and its
  // bits are writes of their own: 1 + (1 + 1) + (1 + 1).
  EXPECT_EQ(c.writes, 5u);
}

// A trivial clip leaves the clip field at zero and adds no block. A one-rectangle region adds a
// 33-byte block (17 + 16), which shares a single write with the 56-byte API block.
TEST_F(Kernel, TrivialClipSendsNoClipBlockAndSmallCallsTakeOneWrite) {
  auto clip = Clip::trivial({0, 0, 100, 100});
  RECTL bounds{0, 0, 10, 10};
  ASSERT_TRUE(DrvLineTo(so(), clip->obj(), Brush::solid(0x112233)->obj(), 1, 2, 3, 4, &bounds, 0x0D0D));
  ReadCall c = onlyCall();
  ASSERT_EQ(c.ids(), std::vector<uint32_t>{0x1000});
  EXPECT_EQ(c.blocks[0].u32(4), 0u);
  EXPECT_EQ(c.blocks[0].u32(8), 1u);
  EXPECT_EQ(c.blocks[0].u32(12), 0x112233u);
  channel.clear();
  auto rect = Clip::region({{5, 5, 50, 50}});
  ASSERT_TRUE(DrvLineTo(so(), rect->obj(), Brush::solid(0)->obj(), 1, 2, 3, 4, &bounds, 0x0D0D));
  ASSERT_EQ(channel.writes().size(), 1u);
  EXPECT_EQ(channel.writes()[0].size(), 56u + 33u);
  EXPECT_EQ(loadLE32(channel.writes()[0].data()), 0x80001000u) << "bit 31 on the API block";
}

// Drives SendPacketToUserMode directly with chosen sizes around the 4096-byte buffer. A block that
// is not the last stays in the buffer if it fits, so the writes show when the buffer was flushed.
TEST_F(Kernel, CoalescingRulesOfTheTransportBuffer) {
  // In the second case 4000 bytes leave room for 96, so the last 200 go out alone. In the third,
  // 5000 exceeds the whole buffer and is written directly after the pending 100. In the fourth,
  // 2000 does not fit behind 3000, starts a new buffer and is joined by the last 50.
  struct Case {
    const char* name;
    std::vector<std::pair<DWORD, DWORD>> blocks; // size, remaining (all bufferable)
    std::vector<size_t> writes;
  } cases[] = {
      {"everything fits", {{100, 2}, {200, 1}, {300, 0}}, {600}},
      {"last block does not fit", {{4000, 1}, {200, 0}}, {4000, 200}},
      {"large block alone after a flush", {{100, 2}, {5000, 1}, {50, 0}}, {100, 5000, 50}},
      {"middle block starts a fresh buffer", {{3000, 2}, {2000, 1}, {50, 0}}, {3000, 2050}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel.clear();
    for (auto [size, remaining] : c.blocks) {
      std::vector<BYTE> block(size, 0);
      // The block needs an identifier because the last-block bit is set in its first DWORD.
      storeLE32(block.data(), 0x8000);
      ASSERT_EQ(SendPacketToUserMode(pdev(), block.data(), size, remaining, TRUE), 0);
    }
    std::vector<size_t> sizes;
    for (const auto& w : channel.writes()) {
      sizes.push_back(w.size());
    }
    EXPECT_EQ(sizes, c.writes);
    // Bit 31 must be set on the final write and on no earlier one, since it marks the end of the
    // call.
    for (size_t i = 0; i < channel.writes().size(); ++i) {
      EXPECT_EQ((loadLE32(channel.writes()[i].data()) >> 31) != 0, i + 1 == channel.writes().size());
    }
  }
}

// The limit is 0x40000 bytes per chunk. One byte more makes a second chunk of length 1, while
// exactly 0x40000 must not produce an empty second one.
TEST_F(Kernel, SurfaceBitsTravelInChunks) {
  struct Case {
    ULONG bytes;
    std::vector<size_t> chunks;
  } cases[] = {{0x40001, {0x40000, 1}}, {0x40000, {0x40000}}, {100, {100}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    channel.clear();
    std::vector<BYTE> bits(c.bytes);
    for (size_t i = 0; i < bits.size(); ++i) {
      // Neighbouring bytes differ, so a lost or shifted byte shows in the comparison with the
      // rejoined bits.
      bits[i] = static_cast<BYTE>(i * 7);
    }
    SURFOBJ s{};
    // One row at 8 bits per pixel makes the width, the stride and the byte count the same number.
    s.sizlBitmap = {static_cast<LONG>(c.bytes), 1};
    s.cjBits = c.bytes;
    s.pvBits = s.pvScan0 = bits.data();
    s.lDelta = static_cast<LONG>(c.bytes);
    s.iBitmapFormat = BMF_8BPP;
    auto xlate = Xlate::indexed({0x000000, 0xFFFFFF});
    ASSERT_EQ(SendSurfObj(pdev(), &s, xlate->obj(), 0, FALSE), 0);
    ASSERT_EQ(channel.writes().size(), 1 + c.chunks.size());
    EXPECT_EQ(channel.writes()[0].size(), 48u);
    // The header announces the number of chunks at offset 36, and that many writes must follow it.
    EXPECT_EQ(loadLE32(channel.writes()[0].data() + 36), c.chunks.size());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(channel.writes()[1 + i].size(), c.chunks[i]);
    }
    EXPECT_EQ(onlyCall().blocks[0].bits, bits);
  }
}

// The header is 40 bytes plus four per palette entry, with room for at least two entries. One
// colour, two colours and no palette therefore all give 48 bytes, 16 colours give 104 and 256 give
// 1064.
TEST_F(Kernel, SurfaceHeaderForEachDepthAndPalette) {
  struct Case {
    ULONG format;
    std::vector<ULONG> palette; // empty: an RGB source
    size_t header;
    DWORD swap;
  } cases[] = {
      {BMF_1BPP, {0x000000}, 48, 0},
      {BMF_1BPP, {0x000000, 0xFFFFFF}, 48, 0},
      {BMF_4BPP, std::vector<ULONG>(16, 0x102030), 40 + 64, 0},
      {BMF_8BPP, std::vector<ULONG>(256, 0x203040), 40 + 1024, 0},
      {BMF_24BPP, {}, 48, 0},
      {BMF_32BPP, {}, 48, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    channel.clear();
    auto s = Surface::make(9, 3, c.format);
    for (size_t i = 0; i < s->bits().size(); ++i) {
      s->bits()[i] = static_cast<BYTE>(i);
    }
    auto x = c.palette.empty() ? Xlate::rgb() : Xlate::indexed(c.palette);
    ASSERT_EQ(SendSurfObj(pdev(), s->obj(), x->obj(), 0, FALSE), 0);
    ReadCall call = onlyCall();
    ASSERT_EQ(call.blocks.size(), 1u);
    const ReadBlock& h = call.blocks[0];
    EXPECT_EQ(h.bytes.size(), c.header);
    EXPECT_EQ(h.u32(4), 9u);
    EXPECT_EQ(h.u32(8), 3u);
    EXPECT_EQ(h.u32(12), s->bits().size());
    EXPECT_EQ(h.u32(16), static_cast<uint32_t>(s->stride()));
    EXPECT_EQ(h.u32(24), c.format);
    EXPECT_EQ(h.u16(28), 0) << "bottom-up rows";
    EXPECT_EQ(h.u32(30), c.swap);
    // The count field gives the real number of entries, so it can be 0 or 1 although the header
    // has room for two.
    EXPECT_EQ(h.u16(34), c.palette.size());
    if (c.palette.size() == 1) {
      EXPECT_EQ(h.u32(44), 0u) << "the unused second entry";
    }
    for (size_t i = 0; i < c.palette.size(); ++i) {
      EXPECT_EQ(h.u32(40 + 4 * i), c.palette[i]);
    }
    EXPECT_EQ(h.bits, s->bits());
  }
}

// A red picture must arrive red from every blit hook: the spooler side
// swaps bytes 0 and 2 of the palette when the swap flag is set and then
// reads entries as 0x00RRGGBB.
TEST_F(Kernel, SameColoursFromEveryBlitHook) {
  auto source = Surface::make(4, 4, BMF_8BPP);
  auto xlate = Xlate::indexed({0xFF0000, 0x00FF00});
  RECTL target{0, 0, 4, 4};
  POINTL origin{0, 0};
  RECTL sourceRect{0, 0, 4, 4};
  ASSERT_TRUE(DrvBitBlt(so(), source->obj(), nullptr, nullptr, xlate->obj(), &target, &origin, nullptr,
                        nullptr, nullptr, 0xCCCC));
  ASSERT_TRUE(DrvStretchBlt(so(), source->obj(), nullptr, nullptr, xlate->obj(), nullptr, nullptr, &target,
                            &sourceRect, nullptr, 3));
  ASSERT_TRUE(DrvCopyBits(so(), source->obj(), nullptr, xlate->obj(), &target, &origin));
  ReadStream s = stream();
  ASSERT_EQ(s.calls.size(), 3u);
  for (const ReadCall& c : s.calls) {
    SCOPED_TRACE(c.blocks[0].id);
    // With no clip in play the source surface is the last block of each of the three calls.
    const ReadBlock& h = c.blocks.back();
    uint32_t entry0 = h.u32(40);
    // Does the reader's part of the work: with the flag set, a stored 0x0000FF becomes 0xFF0000. A
    // hook may therefore use either byte order as long as its flag agrees.
    if (h.u32(30)) {
      entry0 = ((entry0 & 0xFF) << 16) | (entry0 & 0xFF00) | ((entry0 >> 16) & 0xFF);
    }
    EXPECT_EQ(entry0, 0xFF0000u) << "red as 0x00RRGGBB";
  }
}

// The counts sit around the limit: 20 fills one block exactly, 21 becomes 20 and 1, and 45 becomes
// 20, 20 and 5.
TEST_F(Kernel, ClipBlocksOfTwentyRectangles) {
  for (int n : {1, 20, 21, 45}) {
    SCOPED_TRACE(n);
    channel.clear();
    auto clip = Clip::region(separateRects(n));
    ASSERT_EQ(SendClipObj(pdev(), clip->obj(), 0), 0);
    ReadCall c = onlyCall();
    std::vector<uint32_t> counts;
    uint32_t total = 0;
    for (const ReadBlock& b : c.blocks) {
      EXPECT_EQ(b.id, 0x10u);
      EXPECT_EQ(b.bytes.size(), 17u + 16 * b.u32(13));
      EXPECT_EQ(b.u32(4), clip->obj()->iUniq);
      // The running total carries over from earlier blocks, so rectangle 21 must continue at left
      // edge 200 and not start again at zero.
      for (uint32_t i = 0; i < b.u32(13); ++i) {
        EXPECT_EQ(b.i32(17 + 16 * i), static_cast<int32_t>(10 * (total + i)));
      }
      total += b.u32(13);
      counts.push_back(b.u32(13));
    }
    EXPECT_EQ(total, static_cast<uint32_t>(n));
    EXPECT_LE(counts.back(), 20u);
    EXPECT_GT(counts.back(), 0u) << "no empty final block";
  }
}

// Fixes the block order of each hook: API block, line attributes, path, clip. A fill has no line
// attributes, and the third call passes no clip, so it ends with the path.
TEST_F(Kernel, PathHooksAndTheirSubBlocks) {
  auto clip = Clip::region({{0, 0, 60, 100}});
  // A styled line that is not geometric takes its dash lengths as integers, hence the use of the l
  // member.
  LINEATTRS la{};
  FLOAT_LONG style[2] = {{}, {}};
  style[0].l = 3;
  style[1].l = 5;
  la.fl = LA_STYLED;
  la.cstyle = 2;
  la.pstyle = style;
  auto path = triangle();
  auto brush = Brush::solid(0x00FF00);
  ASSERT_EQ(DrvStrokePath(so(), path->obj(), clip->obj(), nullptr, brush->obj(), nullptr, &la, 0x0D0D), TRUE);
  ASSERT_EQ(DrvFillPath(so(), path->obj(), clip->obj(), brush->obj(), nullptr, 0x0D0D, FP_WINDINGMODE), TRUE);
  ASSERT_EQ(DrvStrokeAndFillPath(so(), path->obj(), nullptr, nullptr, brush->obj(), &la, brush->obj(), nullptr,
                                 0x0D0D, FP_ALTERNATEMODE),
            TRUE);
  ReadStream s = stream();
  ASSERT_EQ(s.calls.size(), 3u);
  EXPECT_EQ(s.calls[0].ids(), (std::vector<uint32_t>{0x4, 0x100, 0x20, 0x10}));
  EXPECT_EQ(s.calls[1].ids(), (std::vector<uint32_t>{0x8, 0x20, 0x10}));
  EXPECT_EQ(s.calls[2].ids(), (std::vector<uint32_t>{0x2, 0x100, 0x20}));
  const ReadBlock& line = s.calls[0].blocks[1];
  // Sixteen fixed bytes and two four-byte style entries.
  EXPECT_EQ(line.bytes.size(), 24u);
  EXPECT_EQ(line.u32(8), 2u);
  EXPECT_EQ(line.u32(16), 3u);
  EXPECT_EQ(line.u32(20), 5u);
  EXPECT_EQ(s.calls[1].blocks[0].u32(36), ULONG{FP_WINDINGMODE});
  // Three records, one per side, closing side included; the clip at x = 60
  // cuts the sides' runs.
  const ReadBlock& p = s.calls[1].blocks[1];
  ASSERT_EQ(p.u32(4), 3u);
  // Walks records of varying length: 24 bytes each plus 8 per run, with the run count at offset 20
  // of the record. The block's declared and actual size are both 32 bytes more than the offset
  // where the walk ends.
  size_t off = 12, bytes = 44;
  for (int i = 0; i < 3; ++i) {
    const uint32_t runs = p.u32(off + 20);
    bytes += 24 + 8 * runs;
    off += 24 + 8 * runs;
  }
  EXPECT_EQ(p.u32(8), bytes);
  EXPECT_EQ(p.bytes.size(), bytes);
  EXPECT_EQ(p.i32(12), fixOf(10)) << "first record starts at the first point";
}

// The second figure starts at (300, 300), away from the end of the first, which makes the path
// disconnected. The hook returns FALSE before sending anything, so there is no call to abort and
// the job stays usable.
TEST_F(Kernel, DisconnectedFillIsRefusedWithoutFailingTheJob) {
  auto path = triangle(0);
  path->moveTo({fixOf(300), fixOf(300)});
  path->lineTo({fixOf(400), fixOf(300)});
  path->lineTo({fixOf(400), fixOf(400)});
  EXPECT_EQ(DrvFillPath(so(), path->obj(), nullptr, Brush::solid(0)->obj(), nullptr, 0x0D0D, FP_ALTERNATEMODE),
            FALSE);
  EXPECT_EQ(pdev()->jobFlags & kJobError, 0u);
  EXPECT_TRUE(channel.writes().empty());
  // A segment split by the clip into several records is no gap.
  auto clip = Clip::region({{0, 0, 20, 200}, {40, 0, 60, 200}, {80, 0, 90, 200}});
  // The counterpart: three clip bands cut the sides of a single closed triangle into pieces, and
  // the check must still see one connected figure.
  EXPECT_FALSE(IsPathDisconnected(triangle(0)->obj(), clip->obj(), so(), nullptr));
}

// The API block and line attributes are already pending when the curve is found, so the call ends
// with the abort block 0x00100000. FALSE without kJobError lets the engine try again, and the
// following line must not be mixed into the aborted call.
TEST_F(Kernel, BezierStrokeIsAbortedAloneAndTheNextCallIsIntact) {
  auto curve = std::make_shared<Path>();
  curve->moveTo({0, 0});
  curve->bezierTo({fixOf(10), fixOf(50)}, {fixOf(40), fixOf(50)}, {fixOf(50), 0});
  LINEATTRS la{};
  EXPECT_EQ(DrvStrokePath(so(), curve->obj(), nullptr, nullptr, Brush::solid(0)->obj(), nullptr, &la, 0x0D0D),
            FALSE);
  EXPECT_EQ(pdev()->jobFlags & kJobError, 0u);
  RECTL b{0, 0, 1, 1};
  ASSERT_TRUE(DrvLineTo(so(), nullptr, Brush::solid(0)->obj(), 0, 0, 5, 5, &b, 0x0D0D));
  ReadStream s = stream();
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_TRUE(s.calls[0].aborted);
  EXPECT_EQ(s.calls[0].ids(), (std::vector<uint32_t>{0x4, 0x100, 0x00100000}));
  EXPECT_EQ(s.calls[1].ids(), std::vector<uint32_t>{0x1000});

  // The engine flattens the path and the second try goes through.
  channel.clear();
  Page page;
  page.push_back(StrokePathCall{curve, nullptr, Brush::solid(0), std::nullopt, {}, 0x0D0D});
  ASSERT_TRUE(device->playPage(page));
  // Aborted tries are skipped in the count. The two strokes left are one for each pass over the
  // page.
  size_t strokes = 0;
  for (const ReadCall& c : stream().calls) {
    if (c.blocks[0].id == 0x4 && !c.aborted) {
      ++strokes;
      EXPECT_EQ(c.ids(), (std::vector<uint32_t>{0x4, 0x100, 0x20}));
    }
  }
  EXPECT_EQ(strokes, 2u);
}

// Identifiers are handed out in order of first use: the patterns get 0 to 2 and the hatch gets 3.
// Two pages of two passes with four paints each give 16 paints but only four realizations.
TEST_F(Kernel, RealizedBrushIdsAndColours) {
  // Three pattern brushes: the third gets id 2.
  auto pat = Surface::make(8, 8, BMF_1BPP);
  auto px = Xlate::indexed({0x000000, 0xFFFFFF});
  std::vector<std::shared_ptr<Brush>> brushes;
  for (int i = 0; i < 3; ++i) {
    brushes.push_back(Brush::pattern(pat, px));
  }
  auto hatch = Brush::hatch(HS_CROSS, 0x0000FF, 0x00FF00);
  Page page;
  for (auto& b : brushes) {
    page.push_back(PaintCall{nullptr, b, std::nullopt, 0x0D0D});
  }
  page.push_back(PaintCall{nullptr, hatch, std::nullopt, 0x0D0D});
  ASSERT_TRUE(device->playPage(page));
  ASSERT_TRUE(device->playPage(page));
  // These pointers refer into s, which must stay alive and unchanged while they are used.
  std::vector<const ReadCall*> realize, paints;
  ReadStream s = stream();
  for (const ReadCall& c : s.calls) {
    if (c.blocks[0].id == 0x200) {
      realize.push_back(&c);
    } else if (c.blocks[0].id == 0x800) {
      paints.push_back(&c);
    }
  }
  ASSERT_EQ(realize.size(), 4u) << "realized once, kept across passes and pages";
  EXPECT_EQ(realize[0]->ids(), (std::vector<uint32_t>{0x200, 0x80}));
  // A pattern brush is sent as type 6 with its bitmap in a surface block behind it. A hatch brush
  // sends its own style number and two colours, and needs no surface.
  EXPECT_EQ(realize[0]->blocks[0].u32(4), 6u);
  EXPECT_EQ(realize[3]->ids(), std::vector<uint32_t>{0x200});
  EXPECT_EQ(realize[3]->blocks[0].u32(4), ULONG{HS_CROSS});
  EXPECT_EQ(realize[3]->blocks[0].u32(8), 0x0000FFu) << "foreground";
  EXPECT_EQ(realize[3]->blocks[0].u32(12), 0x00FF00u) << "background";
  ASSERT_EQ(paints.size(), 16u);
  // The brush number must cycle 0, 1, 2, 3 through all passes, which shows that later uses refer
  // to the first realization.
  for (size_t i = 0; i < paints.size(); ++i) {
    EXPECT_EQ(paints[i]->blocks[0].u32(8), 4u);
    EXPECT_EQ(paints[i]->blocks[0].u32(12), i % 4);
  }
}

// Both an outright failure and a short write must raise kJobError and error 29. After that,
// drawing hooks report success without sending, while the page and band hooks report failure.
TEST_F(Kernel, FailedOrShortWriteStopsTheJob) {
  for (auto fault : {RecordingChannel::Fault::Fail, RecordingChannel::Fault::Short}) {
    SCOPED_TRACE(static_cast<int>(fault));
    RecordingChannel ch;
    auto d = PrinterDevice::open(&DrvEnableDriver, &ch, {});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->startDoc(u"x", 1));
    // The current number of writes is the index of the next one, so the fault hits the first write
    // of the line below.
    ch.injectFault(ch.writes().size(), fault);
    RECTL b{0, 0, 1, 1};
    EngSetLastError(0);
    EXPECT_FALSE(DrvLineTo(d->surface(), nullptr, Brush::solid(0)->obj(), 0, 0, 1, 1, &b, 0x0D0D));
    EXPECT_EQ(EngGetLastError(), 29u);
    const size_t writes = ch.writes().size();
    EXPECT_TRUE(DrvLineTo(d->surface(), nullptr, Brush::solid(0)->obj(), 0, 0, 1, 1, &b, 0x0D0D));
    EXPECT_TRUE(DrvPaint(d->surface(), nullptr, Brush::solid(0)->obj(), nullptr, 0x0D0D));
    EXPECT_EQ(ch.writes().size(), writes) << "nothing sent after the failure";
    EXPECT_FALSE(DrvStartPage(d->surface()));
    POINTL o;
    EXPECT_FALSE(DrvNextBand(d->surface(), &o));
    // Even on failure the hook stores -1 in the origin, which starts out uninitialized here.
    EXPECT_EQ(o.x, -1);
  }
}

// The pending blocks must go out first and the error block must be a separate write of 12 bytes.
// DDI_ERROR, unlike the FALSE of a refused curve, reports that the call has failed.
TEST_F(Kernel, AllocationFailureSendsKernelErrorAlone) {
  auto path = triangle();
  LINEATTRS la{};
  // The stroke's line attributes allocate first, then the path block: fail
  // the path block, after the API and line attributes are pending.
  failAllocationsAfter(1);
  const BOOL r = DrvStrokePath(so(), path->obj(), nullptr, nullptr, Brush::solid(0)->obj(), nullptr, &la, 0x0D0D);
  // Allocation is switched back to normal before the checks, so a failed assertion cannot leave it
  // broken for later tests.
  failAllocationsAfter(-1);
  EXPECT_EQ(r, static_cast<BOOL>(DDI_ERROR));
  EXPECT_NE(pdev()->jobFlags & kJobError, 0u);
  ASSERT_EQ(channel.writes().size(), 2u);
  EXPECT_EQ(channel.writes()[0].size(), 40u + 20u) << "the pending blocks, flushed";
  // The flushed part lacks the last-block bit because its call was never completed.
  EXPECT_EQ(loadLE32(channel.writes()[0].data()) >> 31, 0u);
  EXPECT_EQ(channel.writes()[1].size(), 12u);
  EXPECT_EQ(readStream({channel.writes()[1]}).kernelErrors, std::vector<int32_t>{-3});
  EXPECT_EQ(pdev()->kernelError.code, -3);
}

// A missing source is a bad argument, reported to the reader as a kernel error block with code -16
// besides the FALSE result.
TEST_F(Kernel, CopyBitsWithoutSourceSendsBadArgument) {
  RECTL r{0, 0, 1, 1};
  POINTL p{0, 0};
  EXPECT_FALSE(DrvCopyBits(so(), nullptr, nullptr, nullptr, &r, &p));
  EXPECT_EQ(stream().kernelErrors, std::vector<int32_t>{-16});
}

TEST_F(Kernel, BrushThatCannotBeRealizedFailsTheCall) {
  // A realization the engine cannot allocate: the call is not carried out
  // and the hook says so.
  auto pattern = Brush::pattern(Surface::make(8, 8, BMF_1BPP), Xlate::indexed({0, 0xFFFFFF}));
  // Zero makes the very first allocation fail, so the brush is never realized and not even the
  // paint's API block may be written.
  failAllocationsAfter(0);
  const BOOL r = DrvPaint(so(), nullptr, pattern->obj(), nullptr, 0x0D0D);
  failAllocationsAfter(-1);
  EXPECT_FALSE(r);
  EXPECT_EQ(stream().firstIds(), std::vector<uint32_t>{}) ;
}

// ---------------------------------------------------------------------
// Text.

std::shared_ptr<Font> sansFont(LONG height, float stretch = 1.0f, LONG escapement = 0) {
  // Family and size are fixed by the spec; stretch and escapement are varied to steer the choice
  // between the text packet and kernel drawing.
  Font::Spec spec;
  spec.family = u"DejaVu Sans";
  spec.height = height;
  spec.stretch = stretch;
  spec.escapement = escapement;
  return Font::make(spec);
}

TEST_F(Kernel, TextGoesUserModeOrKernelMode) {
  auto dm = devmode(true);
  open(&dm);
  struct Case {
    const char* name;
    float stretch;
    LONG escapement;
    bool complexClip;
    uint32_t expected;
  } cases[] = {
      {"plain", 1.0f, 0, false, 0x200000},
      {"stretched 4%", 1.04f, 0, false, 0x200000},
      {"stretched 10%", 1.10f, 0, false, 0x1},
      {"rotated", 1.0f, 900, false, 0x1},
      {"complex clip", 1.0f, 0, true, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel.clear();
    auto font = sansFont(40, c.stretch, c.escapement);
    ASSERT_TRUE(font);
    auto text = Text::make(font, u"Hello", {200, 300});
    // The two rectangles differ in height, so they cannot merge into one and the clip stays
    // complex.
    auto clip = c.complexClip ? Clip::region({{0, 0, 300, 400}, {300, 0, 600, 310}}) : nullptr;
    ASSERT_TRUE(DrvTextOut(so(), text->obj(), font->obj(), clip ? clip->obj() : nullptr, nullptr, nullptr,
                           Brush::solid(0x0000FF)->obj(), nullptr, nullptr, 0x0D0D));
    ReadStream s = stream();
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].blocks[0].id, c.expected);
  }
}

// Two glyphs and a rectangular clip give a packet followed by one clip block. Expected offsets
// depend on n, the face name's length in bytes, because the name precedes the string and the
// positions.
TEST_F(Kernel, TextPacketLayout) {
  auto dm = devmode(true);
  open(&dm);
  auto font = sansFont(50);
  ASSERT_TRUE(font);
  auto text = Text::make(font, u"Ab", {100, 200});
  auto clip = Clip::region({{0, 0, 500, 500}});
  ASSERT_TRUE(DrvTextOut(so(), text->obj(), font->obj(), clip->obj(), nullptr, nullptr,
                         Brush::solid(0x123456)->obj(), nullptr, nullptr, 0x0D0D));
  ReadCall c = onlyCall();
  ASSERT_EQ(c.ids(), (std::vector<uint32_t>{0x200000, 0x10}));
  const ReadBlock& t = c.blocks[0];
  const std::u16string face = ifiFamilyName(FONTOBJ_pifi(font->obj()));
  const size_t n = 2 * face.size();
  // Each glyph costs ten bytes, two for its character and eight for its position, so two glyphs
  // add 20.
  EXPECT_EQ(t.u32(4), 140 + n + 20);
  EXPECT_EQ(t.u32(8), 1u);
  EXPECT_EQ(t.u32(88), 2u);
  EXPECT_EQ(t.u32(96), 0x123456u);
  EXPECT_EQ(t.u32(124), 136u);
  EXPECT_EQ(t.u32(128), 138 + n);
  EXPECT_EQ(t.u32(132), 140 + n + 4);
  for (size_t i = 0; i < face.size(); ++i) {
    EXPECT_EQ(t.u16(136 + 2 * i), face[i]);
  }
  // The two bytes between name and string are the name's terminator, which is why the string
  // starts at 138 + n and not at 136 + n.
  EXPECT_EQ(t.u16(136 + n), 0);
  EXPECT_EQ(t.u16(138 + n), u'A');
  EXPECT_EQ(t.u16(140 + n), u'b');
  EXPECT_EQ(t.u16(142 + n), 0);
  EXPECT_EQ(t.i32(144 + n), 100) << "first glyph at the origin";
  EXPECT_EQ(t.i32(148 + n), 200);
  float m11;
  std::memcpy(&m11, t.bytes.data() + 64, 4);
  EXPECT_FLOAT_EQ(m11, font->transform().eM11);
}

// The same font object is drawn twice but queried once, because the first answer is kept in
// pvConsumer.
TEST_F(Kernel, RestrictedEmbeddingFontIsAskedOnce) {
  auto dm = devmode(true);
  open(&dm);
  auto font = sansFont(30);
  ASSERT_TRUE(font);
  // Sets the embedding bit by hand; without it the font would pass with no query and go out as a
  // text packet.
  FONTOBJ_pifi(font->obj())->fsType = FM_READONLY_EMBED;
  auto text = Text::make(font, u"x", {10, 50});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(DrvTextOut(so(), text->obj(), font->obj(), nullptr, nullptr, nullptr, Brush::solid(0)->obj(),
                           nullptr, nullptr, 0x0D0D));
  }
  EXPECT_EQ(channel.fontQueries(), 1u);
  // Not installed (the recording channel knows no face): drawn in the
  // kernel, and the FALSE of the query did not fail the job.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(font->obj()->pvConsumer), uintptr_t{0x524E0001});
  EXPECT_EQ(pdev()->jobFlags & kJobError, 0u);
  EXPECT_EQ(stream().firstIds(), (std::vector<uint32_t>{0x1, 0x1}));
}

// Builds a metrics record by hand with the name right behind it. A name of 31 characters is
// queried with one write, while 32 characters send nothing. The unused places are zero, so both
// names are terminated.
TEST_F(Kernel, LongFaceNamesAreNeverQueried) {
  std::vector<BYTE> ifi(sizeof(IFIMETRICS) + 2 * 40, 0);
  IFIMETRICS head{};
  head.dpwszFamilyName = sizeof(IFIMETRICS);
  std::memcpy(ifi.data(), &head, sizeof head);
  for (int len : {31, 32}) {
    for (int i = 0; i < 40; ++i) {
      storeLE16(ifi.data() + sizeof(IFIMETRICS) + 2 * i, i < len ? u'f' : 0);
    }
    channel.clear();
    IsInstalledFont(pdev(), reinterpret_cast<IFIMETRICS*>(ifi.data()));
    EXPECT_EQ(channel.writes().size(), len < 32 ? 1u : 0u) << len;
  }
}

// Transparent text arrives as a one-bit surface whose black pixels take the brush colour. That is
// why the palette is plain black and white while the red 0x0000FF travels in the API block.
TEST_F(Kernel, KernelTextIsABitBltOfTheScratchSurface) {
  auto font = sansFont(40);
  ASSERT_TRUE(font);
  auto text = Text::make(font, u"Hi", {45, 100});
  ASSERT_TRUE(DrvTextOut(so(), text->obj(), font->obj(), nullptr, nullptr, nullptr, Brush::solid(0x0000FF)->obj(),
                         nullptr, nullptr, 0x0D0D));
  ReadCall c = onlyCall();
  ASSERT_EQ(c.ids(), (std::vector<uint32_t>{0x1, 0x80}));
  const ReadBlock& api = c.blocks[0];
  EXPECT_EQ(api.u32(84), 1u) << "text flag";
  EXPECT_EQ(api.u32(80), 0xB8B8u);
  EXPECT_EQ(api.u32(60), 1u);
  EXPECT_EQ(api.u32(64), 0x0000FFu);
  const ReadBlock& h = c.blocks[1];
  EXPECT_EQ(h.u32(24), 1u);
  EXPECT_EQ(h.u32(30), 1u) << "text colours are device colours";
  EXPECT_EQ(h.u16(34), 2);
  EXPECT_EQ(h.u32(40), 0x000000u);
  EXPECT_EQ(h.u32(44), 0xFFFFFFu);
  EXPECT_EQ(h.u32(36), 1u) << "one chunk";
  // The copy is widened to whole 32-pixel columns, so its width is a multiple of 32 and the text
  // starts at column 13 inside it.
  EXPECT_EQ(h.u32(4) % 32, 0u);
  EXPECT_EQ(api.i32(40), 45 % 32) << "source point inside the copy";
  // White is 0xFF, so any other byte is drawn ink. Without this check an all-white copy would
  // pass.
  bool ink = false;
  for (BYTE b : h.bits) {
    ink |= b != 0xFF;
  }
  EXPECT_TRUE(ink) << "the glyphs are in the copy";
  // The scratch surface is white again.
  for (ULONG i = 0; i < pdev()->text.byteCount; ++i) {
    ASSERT_EQ(pdev()->text.bits[i], 0xFF) << i;
  }
}

TEST_F(Kernel, ModifySurfObjWidensToWholeWords) {
  // Transparent text at x = 45, 20 pixels wide: columns 32 to 95.
  std::memset(pdev()->text.bits, 0xFF, pdev()->text.byteCount);
  // The surface is bottom-up, so row 7 is reached from pvScan0 with the negative stride. Byte 4 of
  // a row holds columns 32 to 39, and 0x0F blackens the first four of them.
  BYTE* row7 = static_cast<BYTE*>(so()->pvScan0) + ptrdiff_t{7} * so()->lDelta;
  row7[4] = 0x0F; // columns 32..35 black on row 7
  SURFOBJ copy{};
  RECTL target{45, 7, 65, 10};
  POINTL source{45, 7}, out{};
  ASSERT_EQ(ModifySurfObj(pdev(), so(), &copy, &target, &source, &out), 0);
  EXPECT_EQ(copy.sizlBitmap.cx, 64);
  EXPECT_EQ(copy.sizlBitmap.cy, 3);
  // Column 45 lies 13 pixels into a copy that begins at column 32.
  EXPECT_EQ(out.x, 13);
  EXPECT_EQ(out.y, 0);
  EXPECT_EQ(copy.cjBits, 3u * 8);
  // Bottom-up: the copy's last row is source row 7.
  EXPECT_EQ(static_cast<BYTE*>(copy.pvBits)[2 * 8], 0x0F);
  EXPECT_EQ(static_cast<BYTE*>(copy.pvScan0)[0], 0x0F);
  // ModifySurfObj allocated these bits and left them to its caller.
  EngFreeMem(copy.pvBits);
}

// Starting 20 pixels from the right edge and 2 from the bottom pushes the box over both. The
// clamped box must end exactly at width and height; stopping one short would lose the last column
// and row.
TEST_F(Kernel, TextAtTheSurfaceEdgeKeepsItsLastColumnAndRow) {
  auto font = sansFont(60);
  ASSERT_TRUE(font);
  const LONG w = so()->sizlBitmap.cx, h = so()->sizlBitmap.cy;
  // The string's box runs past the right and bottom edges.
  auto text = Text::make(font, u"W", {w - 20, h - 2});
  ASSERT_TRUE(DrvTextOut(so(), text->obj(), font->obj(), nullptr, nullptr, nullptr, Brush::solid(0)->obj(), nullptr,
                         nullptr, 0x0D0D));
  ReadCall c = onlyCall();
  ASSERT_FALSE(c.blocks.empty());
  EXPECT_EQ(c.blocks[0].i32(28), w) << "exclusive right edge at the width";
  EXPECT_EQ(c.blocks[0].i32(32), h) << "exclusive bottom edge at the height";
}

} // namespace
} // namespace vel::kernel
