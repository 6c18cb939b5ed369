// The graphics engine and the video interface against the video driver's
// command streams: the bring-up, the per-mode set-up stream and one frame's
// conversion, word for word through the gather pipe and the ring, turn a
// linear RGB565 test pattern into the pattern in the YUV display buffer;
// the scan-out and the display interrupts of the video interface.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/gx.h"
#include "devices/video.h"
#include "fake_services.h"
#include "gx_streams.h"

namespace wiisim {
namespace {

using namespace gx_streams;
constexpr unsigned W = 640, H = 448;

uint16_t pattern(unsigned x, unsigned y) { return uint16_t((x & 31) << 11 | ((y / 8) & 63) << 5 | ((x >> 5) & 31)); }

uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

void rgb(uint16_t v, int out[3]) {
    int r = v >> 11, g = (v >> 5) & 63, b = v & 31;
    out[0] = r << 3 | r >> 2;
    out[1] = g << 2 | g >> 4;
    out[2] = b << 3 | b >> 2;
}

struct GxTest : ::testing::Test {
    FakeServices m;
    Gx gx{m};
    GxTest() { m.ram.assign(2u << 20, 0); }
    uint8_t* at(uint32_t a) { return m.dma_pointer(a, 1); }
    void run_events() {
        m.clk.advance_to(m.clk.now() + 100'000'000);
        m.clk.run_due();
    }
};

TEST_F(GxTest, TheFramesStreamsTurnTheLinearShadowIntoTheDisplayBuffer) {
    fill_lut(at(kLut));
    for (unsigned y = 0; y < H; y++)
        for (unsigned x = 0; x < W; x++) {
            uint16_t v = pattern(x, y);
            at(kShadow)[(y * W + x) * 2] = uint8_t(v >> 8);
            at(kShadow)[(y * W + x) * 2 + 1] = uint8_t(v);
        }
    Stream s(gx);
    setup(gx, s);
    EXPECT_EQ(gx.unknown_opcodes(), 0u);
    frame(s);
    run_events();
    EXPECT_EQ(gx.copies(), 1u);
    EXPECT_EQ(gx.unknown_opcodes(), 0u);
    // Rows whose neighbours share their colour are the pattern itself.
    unsigned checked = 0, wrong = 0;
    for (unsigned y = 0; y < H; y++) {
        if (y % 8 == 0 || y % 8 == 7) continue;
        const uint8_t* line = at(kDbuf) + y * W * 2;
        for (unsigned x = 0; x < W; x += 2) {
            int p0[3], p1[3];
            rgb(pattern(x, y), p0);
            rgb(pattern(x + 1, y), p1);
            int R = (p0[0] + p1[0] + 1) >> 1, G = (p0[1] + p1[1] + 1) >> 1, B = (p0[2] + p1[2] + 1) >> 1;
            uint8_t want[4] = {clamp8(((66 * p0[0] + 129 * p0[1] + 25 * p0[2] + 128) >> 8) + 16),
                               clamp8(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128),
                               clamp8(((66 * p1[0] + 129 * p1[1] + 25 * p1[2] + 128) >> 8) + 16),
                               clamp8(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128)};
            checked++;
            if (std::memcmp(line + x * 2, want, 4)) wrong++;
        }
    }
    EXPECT_EQ(wrong, 0u) << "of " << checked << " pixel pairs";
}

// A console whose engine draws every frame with the rasterizer and computes
// every copy, beside one that takes its fast paths, fed the same streams.
struct GxPair {
    FakeServices ref_m, fast_m;
    Gx ref{ref_m}, fast{fast_m};
    Stream ref_s{ref}, fast_s{fast};
    uint32_t seed = 1;
    GxPair() {
        ref.set_fast_paths(false);
        for (FakeServices* m : {&ref_m, &fast_m}) m->ram.assign(2u << 20, 0);
    }
    uint32_t next() { return seed = seed * 1103515245u + 12345u; }
    // The same bytes into both memories.
    void poke(uint32_t addr, uint8_t v) {
        *ref_m.dma_pointer(addr, 1) = v;
        *fast_m.dma_pointer(addr, 1) = v;
    }
    void noise(uint32_t addr, uint32_t len) {
        for (uint32_t i = 0; i < len; i++) poke(addr + i, uint8_t(next() >> 16));
    }
    template <typename F> void both(F f) {
        f(ref, ref_s);
        f(fast, fast_s);
    }
    // A frame on both; then the display buffers, the frame buffers and the
    // finish interrupt's time must be the same.
    void frame_and_compare(const char* what) {
        both([](Gx&, Stream& s) { frame(s); });
        EXPECT_EQ(ref_m.clk.next_event(), fast_m.clk.next_event()) << what;
        EXPECT_EQ(0, std::memcmp(ref_m.dma_pointer(kDbuf, W * H * 2), fast_m.dma_pointer(kDbuf, W * H * 2), W * H * 2))
            << what;
        EXPECT_TRUE(ref.efb() == fast.efb()) << what;
        for (FakeServices* m : {&ref_m, &fast_m}) {
            m->clk.advance_to(m->clk.now() + 100'000'000);
            m->clk.run_due();
        }
    }
};

// The fast paths against the rasterizer over the same inputs: the driver's
// frame on changing shadow contents, a changed indirect texture, another
// colour stage and an RGBA8 colour texture, with frames repeated unchanged
// in between.
TEST(GxFastPaths, GiveTheRasterizersPicturesAndTiming) {
    GxPair g;
    uint8_t lut[256];
    fill_lut(lut);
    for (unsigned i = 0; i < 256; i++) g.poke(kLut + i, lut[i]);
    g.noise(kShadow, W * H * 2);
    g.both([](Gx& gx, Stream& s) { setup(gx, s); });
    g.frame_and_compare("first frame");
    g.frame_and_compare("the same frame again");
    EXPECT_EQ(g.fast.work().unchanged, 1u);
    EXPECT_EQ(g.fast.work().kept, 1u);
    g.noise(kShadow + 1000, 5000);
    g.frame_and_compare("part of the shadow changed");
    g.noise(kShadow, W * H * 2);
    g.frame_and_compare("all of the shadow changed");
    g.noise(kLut, 256);
    g.frame_and_compare("another indirect texture");
    g.both([](Gx&, Stream& s) { s.bp(0xc0c8ff48u); s.flush(); });
    g.frame_and_compare("another colour stage");
    g.both([](Gx&, Stream& s) { s.bp(0x88600000u | ((H - 1) << 10) | (W / 2 - 1)); s.bp(0x80000106u); s.flush(); });
    g.frame_and_compare("an RGBA8 texture, mirrored and repeated");
    g.noise(kShadow, W * H * 2);
    g.frame_and_compare("its bytes changed");
    EXPECT_EQ(g.ref.work().drawn, 8u);
    EXPECT_EQ(g.ref.work().copied, 8u);
    EXPECT_EQ(g.fast.work().drawn, 4u);  // the first frame and three changes of state
    EXPECT_EQ(g.fast.work().replayed, 3u);
    EXPECT_EQ(g.fast.work().unchanged, 1u);
}

// A frame like the last one is not drawn or copied again; a guest write to
// the shadow makes the next one convert again, and a write into the display
// buffer gets the picture written back.
TEST(GxFastPaths, AnUnchangedFrameIsNotConvertedAgain) {
    GxPair g;
    uint8_t lut[256];
    fill_lut(lut);
    for (unsigned i = 0; i < 256; i++) g.poke(kLut + i, lut[i]);
    g.noise(kShadow, W * H * 2);
    g.both([](Gx& gx, Stream& s) { setup(gx, s); });
    g.frame_and_compare("first");
    for (int k = 0; k < 3; k++) g.frame_and_compare("unchanged");
    const Gx::WorkCounts& w = g.fast.work();
    EXPECT_EQ(w.drawn, 1u);
    EXPECT_EQ(w.unchanged, 3u);
    EXPECT_EQ(w.copied, 1u);
    EXPECT_EQ(w.kept, 3u);
    g.poke(kShadow + 2 * (100 * W + 321), 0xf8);  // one texel of the last page
    g.frame_and_compare("one shadow byte written");
    EXPECT_EQ(w.replayed, 1u);
    EXPECT_EQ(w.copied, 2u);
    g.poke(kDbuf + 4 * W + 8, 0x55);
    g.frame_and_compare("the display buffer written over");
    EXPECT_EQ(w.unchanged, 4u);
    EXPECT_EQ(w.recopied, 1u);
}

// A few changed texels (a cursor) are drawn again alone, and the copy
// computes only the rows whose filter taps reach the rows they are in.
TEST(GxFastPaths, AFewChangedTexelsRedrawTheirPixelsAndCopyTheirRows) {
    GxPair g;
    uint8_t lut[256];
    fill_lut(lut);
    for (unsigned i = 0; i < 256; i++) g.poke(kLut + i, lut[i]);
    g.noise(kShadow, W * H * 2);
    g.both([](Gx& gx, Stream& s) { setup(gx, s); });
    g.frame_and_compare("first");
    const Gx::WorkCounts& w = g.fast.work();
    EXPECT_EQ(w.rows_copied, H);
    // Pixels 320..335 of row 100 are one 32-byte chunk of the linear shadow.
    g.poke(kShadow + 2 * (100 * W + 325), 0x07);
    g.frame_and_compare("one texel of row 100");
    EXPECT_EQ(w.replayed, 1u);
    EXPECT_EQ(w.pixels_replayed, 16u);
    EXPECT_EQ(w.rows_copied, H + 3);  // rows 99, 100 and 101: taps -1, 0 and +1
    // The first row clamps its taps to the source: rows 0 and 1 take row 0.
    g.poke(kShadow + 2 * 5, 0x81);
    g.frame_and_compare("one texel of row 0");
    EXPECT_EQ(w.pixels_replayed, 32u);
    EXPECT_EQ(w.rows_copied, H + 5);
    g.noise(kShadow, W * H * 2);
    g.frame_and_compare("the whole shadow");
    EXPECT_EQ(w.pixels_replayed, 32u + W * H);
    EXPECT_EQ(w.rows_copied, 2 * H + 5);
    EXPECT_EQ(g.ref.work().rows_copied, 4 * H);
}

// Back in a mode shown before, the first frame takes that mode's plan.
TEST(GxFastPaths, AModeShownBeforeKeepsItsPlan) {
    GxPair g;
    uint8_t lut[256];
    fill_lut(lut);
    for (unsigned i = 0; i < 256; i++) g.poke(kLut + i, lut[i]);
    g.noise(kShadow, 640 * 574 * 2);
    const Mode ntsc{640, 448}, pal{640, 574};
    g.both([](Gx& gx, Stream& s) { setup(gx, s); });
    g.frame_and_compare("NTSC");
    for (Mode m : {pal, ntsc, pal}) {
        g.both([m](Gx&, Stream& s) { mode_setup(s, m); });
        g.both([m](Gx&, Stream& s) { frame(s, m); });
        EXPECT_EQ(0, std::memcmp(g.ref_m.dma_pointer(kDbuf, 640 * 574 * 2), g.fast_m.dma_pointer(kDbuf, 640 * 574 * 2),
                                 640 * 574 * 2));
        EXPECT_TRUE(g.ref.efb() == g.fast.efb());
    }
    EXPECT_EQ(g.fast.work().drawn, 2u);
    EXPECT_EQ(g.fast.work().replayed, 2u);
    EXPECT_EQ(g.ref.work().drawn, 4u);
}

// The rectangle path against the rasterizer, pixel for pixel and in the
// finish interrupt's time: the driver's quad in each of its modes (NTSC,
// PAL, wide, each with the driver's scissor offset and viewport), the quad
// moved by fractions of a pixel and stretched by a texel (still
// rectangles), and skewed or turned (which only the rasterizer draws).  A
// second frame on new shadow contents replays the plan the first made.
TEST(GxFastPaths, RectanglesDrawWhatTheRasterizerDraws) {
    struct Case {
        const char* what;
        Mode mode;
        float dx, dy, stretch, skew;
        bool turned, rectangle;
    };
    const Mode ntsc{640, 448}, pal{640, 574}, wide{672, 448};
    const Case cases[] = {
        {"NTSC", ntsc, 0, 0, 0, 0, false, true},
        {"PAL", pal, 0, 0, 0, 0, false, true},
        {"wide", wide, 0, 0, 0, 0, false, true},
        {"moved by a quarter pixel", ntsc, 0.25f, 0.25f, 0, 0, false, true},
        {"moved by half a pixel", pal, -0.5f, 0.5f, 0, 0, false, true},
        {"moved by 1/1024 pixel", wide, 1.0f / 1024, -1.0f / 1024, 0, 0, false, true},
        {"stretched by a texel", ntsc, 0, 0, 1, 0, false, true},
        {"PAL stretched by a texel", pal, 0, 0, 1, 0, false, true},
        {"shrunk by a texel", wide, 0, 0, -1, 0, false, true},
        {"moved by a tenth, stretched by a third", ntsc, 0.1f, 0.3f, 1.0f / 3, 0, false, true},
        {"moved by half a pixel and 2^-20", ntsc, 0.5f + 0x1p-20f, 0.5f - 0x1p-20f, 0, 0, false, true},
        {"moved by half a pixel and 2^-16", pal, 0.5f - 0x1p-16f, 0.5f + 0x1p-16f, 0, 0, false, true},
        {"moved by 2^-14, stretched by 2^-12", wide, 0x1p-14f, -0x1p-14f, 0x1p-12f, 0, false, true},
        {"PAL moved by 0.7, stretched by 2.5", pal, 0.7f, -0.2f, 2.5f, 0, false, true},
        {"moved by 1/3, shrunk by 1/7", wide, 1.0f / 3, 1.0f / 3, -1.0f / 7, 0, false, true},
        {"skewed by 1/16 pixel", ntsc, 0, 0, 0, 1.0f / 16, false, false},
        {"skewed by a pixel", pal, 0, 0, 0, 1, false, false},
        {"turned: t along x", ntsc, 0, 0, 0, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GxPair g;
        uint8_t lut[256];
        fill_lut(lut);
        for (unsigned i = 0; i < 256; i++) g.poke(kLut + i, lut[i]);
        const Mode m = c.mode;
        const uint32_t bytes = m.w * m.h * 2;
        Quad q = screen_quad(m);
        for (int k = 0; k < 4; k++) {
            q.v[4 * k] += c.dx + (q.v[4 * k] > 0 ? c.stretch : 0);
            q.v[4 * k + 1] += c.dy;
        }
        q.v[8] += c.skew;
        if (c.turned) std::swap(q.v[6], q.v[7]), std::swap(q.v[14], q.v[15]);
        g.both([m](Gx& gx, Stream& s) { setup(gx, s, m); });
        for (int f = 0; f < 2; f++) {
            g.noise(kShadow, bytes);
            g.both([&](Gx&, Stream& s) { frame(s, m, q); });
            EXPECT_EQ(g.ref_m.clk.next_event(), g.fast_m.clk.next_event()) << "frame " << f;
            EXPECT_EQ(0, std::memcmp(g.ref_m.dma_pointer(kDbuf, bytes), g.fast_m.dma_pointer(kDbuf, bytes), bytes))
                << "frame " << f;
            EXPECT_TRUE(g.ref.efb() == g.fast.efb()) << "frame " << f;
            for (FakeServices* fm : {&g.ref_m, &g.fast_m}) {
                fm->clk.advance_to(fm->clk.now() + 100'000'000);
                fm->clk.run_due();
            }
        }
        EXPECT_EQ(g.fast.work().drawn, 1u);
        EXPECT_EQ(g.fast.work().replayed, 1u);
        EXPECT_EQ(g.fast.work().rectangles, c.rectangle ? 1u : 0u);
        if (c.rectangle && c.dx == 0 && c.dy == 0 && c.stretch == 0) {
            // The driver's own quads leave only the pixels next to the edges
            // and the diagonal to the rasterizer's arithmetic (moved or
            // stretched ones many more: their coordinates fall on integers).
            EXPECT_LT(g.fast.work().pixels_rasterized, (m.w + m.h) * 8u);
        }
    }
}

// Small rectangles at random sub-pixel places with random texture
// coordinates, where the rasterizer's rounding meets texel borders and the
// diagonal far more often than on the driver's quad.
TEST(GxFastPaths, RandomRectanglesDrawWhatTheRasterizerDraws) {
    GxPair g;
    uint8_t lut[256];
    fill_lut(lut);
    for (unsigned i = 0; i < 256; i++) g.poke(kLut + i, lut[i]);
    g.noise(kShadow, W * H * 2);
    g.both([](Gx& gx, Stream& s) { setup(gx, s); });
    auto unit = [&g] { return float(g.next() >> 8) / 16777216.0f; };
    const unsigned kQuads = 300;
    for (unsigned n = 0; n < kQuads; n++) {
        const float x0 = 600 * unit(), y0 = 400 * unit(), x1 = x0 + 1 + 30 * unit(), y1 = y0 + 1 + 30 * unit();
        const float s0 = unit(), s1 = unit(), t0 = unit(), t1 = unit();
        const Quad q{{x0, y0, s0, t0, x1, y0, s1, t0, x1, y1, s1, t1, x0, y1, s0, t1}};
        g.both([&](Gx&, Stream& s) { frame(s, {}, q); });
        ASSERT_TRUE(g.ref.efb() == g.fast.efb()) << "quad " << n << " at " << x0 << "," << y0;
        ASSERT_EQ(g.ref_m.clk.next_event(), g.fast_m.clk.next_event()) << "quad " << n;
        for (FakeServices* fm : {&g.ref_m, &g.fast_m}) {
            fm->clk.advance_to(fm->clk.now() + 100'000'000);
            fm->clk.run_due();
        }
    }
    EXPECT_EQ(g.fast.work().rectangles, kQuads);
}

TEST_F(GxTest, DrawDoneRaisesTheFinishInterruptUntilAcknowledged) {
    Stream s(gx);
    setup(gx, s);
    gx.pe_device().write32(0x08, 0x0002, 0x0000ffffu);  // PE+0x0a: finish interrupt enabled
    s.bp(0x45000002);
    s.flush();
    run_events();
    EXPECT_TRUE(gx.pe_irq().level());
    EXPECT_EQ(gx.pe_device().read32(0x08) & 0x8, 0x8u);
    gx.pe_device().write32(0x08, 0x000a, 0x0000ffffu);  // acknowledge, stay enabled
    EXPECT_FALSE(gx.pe_irq().level());
    EXPECT_EQ(gx.pe_device().read32(0x08) & 0xf, 0x2u);
    // The command processor read everything the ring got: idle.
    EXPECT_EQ(gx.cp_device().read32(0x00) >> 16 & 0xc, 0xcu);
}

TEST_F(GxTest, AHungEngineNeverSignalsFinish) {
    Stream s(gx);
    setup(gx, s);
    gx.hang_from(0);
    gx.pe_device().write32(0x08, 0x0002, 0x0000ffffu);
    s.bp(0x45000002);
    s.flush();
    run_events();
    EXPECT_FALSE(gx.pe_irq().level());
}

TEST_F(GxTest, TheGatherPipeSendsWholeBurstsAndWrapsTheRing) {
    gx.pi_device().write32(0x0c, kRing, ~0u);
    gx.pi_device().write32(0x10, kRing + 0x5c, ~0u);  // room for three bursts
    gx.pi_device().write32(0x14, kRing, ~0u);
    Stream s(gx);
    for (uint32_t i = 0; i < 7; i++) s.u32(0x11111111u * (i + 1));
    EXPECT_EQ(gx.pi_device().read32(0x14), kRing);  // 28 bytes: nothing sent yet
    s.u32(0x88888888u);
    EXPECT_EQ(gx.pi_device().read32(0x14), kRing + 32);
    EXPECT_EQ(m.word(kRing + 28), 0x88888888u);
    s.u8(0xab);
    gx.drain();  // the partial burst goes out padded
    EXPECT_EQ(m.word(kRing + 32), 0xab000000u);
    EXPECT_EQ(gx.pi_device().read32(0x14), kRing + 64);
    for (int i = 0; i < 8; i++) s.u32(0);
    EXPECT_EQ(gx.pi_device().read32(0x14), kRing);  // past the end: back to the base
}

TEST(VideoInterface, ScansOutInterlacedFieldsAndRaisesDisplayInterrupts) {
    FakeServices m;
    m.ram.assign(2u << 20, 0);
    Video vi(m);
    uint32_t top = FakeServices::kRamBase, stride = 1280;
    // Frame line y: luma y, no colour.
    for (unsigned y = 0; y < 448; y++)
        for (unsigned x = 0; x < 640; x++) {
            uint8_t* p = m.dma_pointer(top + y * stride + x * 2, 2);
            p[0] = uint8_t(16 + y / 2);
            p[1] = 128;
        }
    vi.write32(0x00, 0x0e060000, 0xffff0000u);  // 224 active lines a field
    vi.write32(0x1c, 0x10000000 | (top >> 5), ~0u);
    vi.write32(0x24, 0x10000000 | ((top + stride) >> 5), ~0u);
    vi.write32(0x48, 0x28500000, 0xffff0000u);  // 640 wide, fetch 2560 bytes a field line
    vi.write32(0x34, 0x90e901ae, ~0u);          // interrupt 1 at line 233
    vi.write32(0x00, 0x00000001, 0x0000ffffu);  // DCR: enabled, NTSC
    Picture p = vi.scan_out();
    ASSERT_EQ(p.width, 640u);
    ASSERT_EQ(p.height, 448u);
    for (unsigned y : {0u, 1u, 2u, 447u}) {
        int c = int(y / 2);
        uint8_t want = clamp8((298 * c + 128) >> 8);
        EXPECT_EQ(p.rgb[(y * 640 + 5) * 3], want) << "line " << y;
        EXPECT_EQ(p.rgb[(y * 640 + 5) * 3 + 2], want) << "line " << y;
    }
    EXPECT_FALSE(vi.irq().level());
    uint64_t field = kCoreHz * 1001 / 60000;
    m.clk.run_due();  // the first field starts
    m.clk.advance_to(field / 2);
    m.clk.run_due();
    EXPECT_FALSE(vi.irq().level());  // line 233 of 262.5 is later
    m.clk.advance_to(field - 1);
    m.clk.run_due();
    EXPECT_TRUE(vi.irq().level());
    EXPECT_EQ(vi.word(0x34) >> 31, 1u);
    vi.write32(0x34, vi.word(0x34) | 0x80000000u, ~0u);  // writing 1 keeps the status
    EXPECT_TRUE(vi.irq().level());
    vi.write32(0x34, vi.word(0x34) & ~0x80000000u, ~0u);
    EXPECT_FALSE(vi.irq().level());
    EXPECT_EQ(vi.fields(), 1u);
}

TEST(VideoInterface, ThePictureIsAPng) {
    Picture p;
    p.width = 2;
    p.height = 1;
    p.rgb = {255, 0, 0, 0, 0, 255};
    std::string path = ::testing::TempDir() + "vi-picture.png";
    ASSERT_TRUE(write_png(path, p));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    uint8_t head[8];
    ASSERT_EQ(std::fread(head, 1, 8, f), 8u);
    std::fclose(f);
    EXPECT_EQ(std::memcmp(head, "\x89PNG\r\n\x1a\n", 8), 0);
}

}  // namespace
}  // namespace wiisim
