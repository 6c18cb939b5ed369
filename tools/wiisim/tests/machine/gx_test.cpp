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

namespace wiisim {
namespace {

constexpr uint32_t kRing = 0x13f00000, kLut = 0x13f01000, kShadow = 0x13f10000, kDbuf = 0x13fa0000;
constexpr unsigned W = 640, H = 448;

uint32_t fbits(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

struct Stream {
    Gx& gx;
    Device& fifo;
    explicit Stream(Gx& g) : gx(g), fifo(g.fifo_device()) {}
    void u8(uint8_t v) { fifo.write32(0, uint32_t(v) << 24, 0xff000000u); }
    void u16(uint16_t v) { fifo.write32(0, uint32_t(v) << 16, 0xffff0000u); }
    void u32(uint32_t v) { fifo.write32(0, v, ~0u); }
    void bp(uint32_t w) { u8(0x61); u32(w); }
    void cp(uint8_t r, uint32_t v) { u8(0x08); u8(r); u32(v); }
    void xf(uint16_t a, std::vector<uint32_t> v) {
        u8(0x10);
        u32(uint32_t(v.size() - 1) << 16 | a);
        for (uint32_t w : v) u32(w);
    }
    void flush() {
        for (int i = 0; i < 8; i++) u32(0);
        gx.drain();
    }
};

void cp16(Gx& g, unsigned off, uint16_t v) {
    g.cp_device().write32(off & ~3u, off & 2 ? v : uint32_t(v) << 16, off & 2 ? 0x0000ffffu : 0xffff0000u);
}

// The bring-up's commands and the set-up stream for 640x448 (NTSC).
void setup(Gx& g, Stream& s) {
    g.pi_device().write32(0x0c, kRing, ~0u);
    g.pi_device().write32(0x10, kRing + 0xffc, ~0u);
    g.pi_device().write32(0x14, kRing, ~0u);
    cp16(g, 0x20, uint16_t(kRing));
    cp16(g, 0x22, uint16_t(kRing >> 16));
    cp16(g, 0x24, uint16_t(kRing + 0xffc));
    cp16(g, 0x26, uint16_t((kRing + 0xffc) >> 16));
    cp16(g, 0x34, uint16_t(kRing));
    cp16(g, 0x36, uint16_t(kRing >> 16));
    cp16(g, 0x38, uint16_t(kRing));
    cp16(g, 0x3a, uint16_t(kRing >> 16));
    cp16(g, 0x02, 0x0010);
    cp16(g, 0x02, 0x0011);
    for (uint8_t n = 0x70; n <= 0x77; n++) {
        s.cp(n, 0x40000000);
        s.cp(uint8_t(n + 0x10), 0x80000000);
        s.cp(uint8_t(n + 0x20), 0);
    }
    s.cp(0x20, 0);
    s.xf(0x1000, {0x3f});
    s.xf(0x1005, {0});
    s.xf(0x1012, {1});
    s.xf(0x1006, {0});
    for (uint32_t w : {0x00000001u, 0x01666666u, 0x02666666u, 0x03666666u, 0x04666666u, 0x22000606u, 0x23000000u,
                       0x24000000u, 0x69000400u | (243000000u / 1024000u), 0x46000200u | (243000000u / 2112000u),
                       0x42000000u, 0x44000003u, 0x43000000u, 0x53595000u, 0x54000015u, 0x550003ffu, 0x560003ffu,
                       0x5800000fu, 0x67000000u, 0x4f000000u, 0x50000000u, 0x51ffffffu})
        s.bp(w);
    s.xf(0x101a, {fbits(320), fbits(-224), fbits(16777215), fbits(662), fbits(566), fbits(16777215)});
    for (uint32_t w : {0x20156156u, 0x21000000u | ((W + 341) << 12) | (H + 341), 0x5902acabu, 0x4000001fu, 0x4e000100u,
                       0x410004bcu, 0x49000000u, 0x4a000000u | ((H - 1) << 10) | (W - 1), 0x4d000000u | (W >> 4),
                       0x4b000000u | (kDbuf >> 5), 0xf33f0000u})
        s.bp(w);
    s.cp(0x50, 0x200);
    s.cp(0x60, 1);
    s.cp(0x70, 0x41200008);
    s.cp(0x80, 0x80000000);
    s.cp(0x90, 0);
    s.xf(0x1008, {0x10});
    s.cp(0x30, 0x00021780);
    s.xf(0x1018, {0x00021780});
    s.xf(0x0000, {fbits(1), 0, 0, 0, 0, fbits(1), 0, 0, 0, 0, fbits(1), fbits(-5)});
    s.xf(0x103f, {2});
    s.xf(0x1009, {1});
    s.xf(0x100a, {0});
    s.xf(0x100c, {0xffffffff});
    s.xf(0x100e, {0x401});
    s.xf(0x1010, {0x401});
    s.xf(0x1040, {0x280});
    s.xf(0x1050, {0x3d});
    s.xf(0x1041, {0x280});
    s.xf(0x1051, {0x3d});
    s.xf(0x05f4, {fbits(1), 0, 0, 0, 0, fbits(1), 0, 0, 0, 0, fbits(1), 0});
    s.xf(0x0078, {fbits(0.25f), 0, 0, 0, 0, fbits(1), 0, 0});
    s.xf(0x0084, {fbits(40), 0, 0, 0, 0, fbits(112), 0, 0});
    s.xf(0x1020, {0x3b4d1ed9, 0xbf800000, 0xbb929cec, 0x3f800000, 0xbb5a740e, 0xbf800000, 1});
    for (uint32_t w : {0x80000100u, 0x84000000u, 0x88400000u | ((H - 1) << 10) | (W - 1), 0x8c0d8000u, 0x900dc000u,
                       0x94000000u | (kShadow >> 5), 0x81000105u, 0x85000000u, 0x89600c0fu, 0x8d0d8800u, 0x910dc800u,
                       0x95000000u | (kLut >> 5), 0x30000000u | (W - 1), 0x31000000u | (H - 1), 0x3201000fu,
                       0x33010003u, 0x00010012u, 0x28000040u, 0xc008fff8u, 0xc108ffc0u, 0x0f000000u, 0x27000009u,
                       0x25000000u, 0x06400140u, 0x07800001u, 0x08402000u, 0x10000270u, 0x30000000u | (W - 1),
                       0x31000000u | (H - 1), 0x3201000fu, 0x33010003u})
        s.bp(w);
    s.flush();
}

void frame(Stream& s) {
    for (uint32_t w : {0x0f000000u, 0x66001000u, 0x66001100u, 0x0f000000u}) s.bp(w);
    s.u8(0x48);
    s.u8(0x80);
    s.u16(4);
    const float w1 = float(W - 1), h1 = float(H - 1);
    for (float v : {0.f, 0.f, 0.f, 0.f, w1, 0.f, 1.f, 0.f, w1, h1, 1.f, 1.f, 0.f, h1, 0.f, 1.f}) s.u32(fbits(v));
    s.bp(0x45000002);
    s.flush();
    s.bp(0x52004002);
    s.bp(0x45000002);
    s.flush();
}

void fill_lut(uint8_t* lut) {
    for (unsigned i = 0; i < 4; i++)
        for (unsigned j = 0; j < 16; j++) {
            uint8_t* t = lut + (j / 4) * 64;
            unsigned texel = i * 4 + (j & 3);
            t[texel * 2] = uint8_t(128 + 2 * i);
            t[texel * 2 + 1] = 0;
            t[32 + texel * 2] = uint8_t((j >> 2) - 128 - i);
            t[32 + texel * 2 + 1] = uint8_t(3 * (j & 3) - 4 * (j >> 2) - 128);
        }
}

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
