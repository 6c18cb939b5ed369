// The video driver's command streams for the graphics engine, word for word
// through the gather pipe: the bring-up, the per-mode set-up stream and one
// frame's conversion (a full-screen quad of the RGB565 shadow with the 16x4
// lookup texture, then the copy to the display buffer).  For the engine's
// host tests and its benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/gx.h"

namespace wiisim {
namespace gx_streams {

// Shadow, table and display buffer addresses are sent shifted right by 5, so they must be 32-byte
// aligned. The shadow has 0xc0000 bytes before kDbuf; the largest mode, 640x574 at two bytes a
// pixel, needs 734720.
constexpr uint32_t kRing = 0x13f00000, kLut = 0x13f01000, kShadow = 0x13f10000, kDbuf = 0x13fd0000;

// A video mode: 640x448 (NTSC), 640x574 (PAL, tall: copied with vertical
// scaling) or 672x448 (wide).
struct Mode {
    unsigned w = 640, h = 448;
    // Modes are recognised by exact size; any other size falls through to the NTSC constants in
    // mode_setup.
    bool wide() const { return w == 672; }
    bool tall() const { return h == 574; }
};

// The float's bit pattern, not its value converted: fbits(1) is 0x3f800000.
inline uint32_t fbits(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

// Encodes commands as writes to the gather pipe. It holds references, so the Gx must outlive it.
struct Stream {
    Gx& gx;
    Device& fifo;
    explicit Stream(Gx& g) : gx(g), fifo(g.fifo_device()) {}
    // Narrow values are left-aligned and the mask names the bytes that count, so u8(0x61) writes
    // 0x61000000 under mask 0xff000000.
    void u8(uint8_t v) { fifo.write32(0, uint32_t(v) << 24, 0xff000000u); }
    void u16(uint16_t v) { fifo.write32(0, uint32_t(v) << 16, 0xffff0000u); }
    void u32(uint32_t v) { fifo.write32(0, v, ~0u); }
    void bp(uint32_t w) { u8(0x61); u32(w); }
    void cp(uint8_t r, uint32_t v) { u8(0x08); u8(r); u32(v); }
    void xf(uint16_t a, std::vector<uint32_t> v) {
        u8(0x10);
        // The header holds the count less one above the address: six words at 0x101a give
        // 0x0005101a. An empty vector would wrap the count.
        u32(uint32_t(v.size() - 1) << 16 | a);
        for (uint32_t w : v) u32(w);
    }
    void flush() {
        // The pipe forwards whole 32-byte bursts, so eight zero words, which are no-ops, push out
        // the end of the last command before the drain.
        for (int i = 0; i < 8; i++) u32(0);
        gx.drain();
    }
};

inline void cp16(Gx& g, unsigned off, uint16_t v) {
    // Two 16-bit registers share a word, the lower offset in the upper half. Offset 0x22 becomes
    // word 0x20 with mask 0x0000ffff, leaving its neighbour alone.
    g.cp_device().write32(off & ~3u, off & 2 ? v : uint32_t(v) << 16, off & 2 ? 0x0000ffffu : 0xffff0000u);
}

// The per-mode set-up stream.
inline void mode_setup(Stream& s, Mode m = {}) {
    const unsigned W = m.w, H = m.h;
    // Half the width, minus half the height, then a centre biased by 342: 320 + 342 = 662 and 224
    // + 342 = 566.
    s.xf(0x101a, {fbits(m.wide() ? 336 : 320), fbits(m.tall() ? -287 : -224), fbits(16777215),
                  fbits(m.wide() ? 678 : 662), fbits(m.tall() ? 629 : 566), fbits(16777215)});
    // The scissor uses the same bias of 342 with inclusive ends, so the right edge is 342 + 640 -
    // 1 = 981. The copy stride is in 32-byte units: W * 2 / 32 is W >> 4, or 40 for 640.
    for (uint32_t w : {0x20156156u, 0x21000000u | ((W + 341) << 12) | (H + 341), 0x5902acabu, 0x4000001fu,
                       m.tall() ? 0x4e000127u : 0x4e000100u, 0x410004bcu, 0x49000000u,
                       0x4a000000u | ((H - 1) << 10) | (W - 1), 0x4d000000u | (W >> 4), 0x4b000000u | (kDbuf >> 5),
                       0xf33f0000u})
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
    // The 16x4 table repeats over the screen once per 16 pixels across and 4 down: 640 / 16 = 40,
    // 448 / 4 = 112, 574 / 4 = 143.5.
    s.xf(0x0084, {fbits(m.wide() ? 42 : 40), 0, 0, 0, 0, fbits(m.tall() ? 143.5f : 112), 0, 0});
    // The first and third words depend on the mode's size, so a new size needs its own constants
    // here too.
    s.xf(0x1020, {m.wide() ? 0x3b43569bu : 0x3b4d1ed9u, 0xbf800000, m.tall() ? 0xbb64bf38u : 0xbb929cecu, 0x3f800000,
                  0xbb5a740e, 0xbf800000, 1});
    // Sizes are stored less one, height above width: 447 << 10 | 639 makes the shadow's size word
    // 0x8846fe7f.
    for (uint32_t w : {0x80000100u, 0x84000000u, 0x88400000u | ((H - 1) << 10) | (W - 1), 0x8c0d8000u, 0x900dc000u,
                       0x94000000u | (kShadow >> 5), 0x81000105u, 0x85000000u, 0x89600c0fu, 0x8d0d8800u, 0x910dc800u,
                       0x95000000u | (kLut >> 5), 0x30000000u | (W - 1), 0x31000000u | (H - 1), 0x3201000fu,
                       0x33010003u, 0x00010012u, 0x28000040u, 0xc008fff8u, 0xc108ffc0u, 0x0f000000u, 0x27000009u,
                       0x25000000u, m.wide() ? 0x06400150u : 0x06400140u, 0x07800001u, 0x08402000u, 0x10000270u,
                       0x30000000u | (W - 1), 0x31000000u | (H - 1), 0x3201000fu, 0x33010003u})
        s.bp(w);
    s.flush();
}

// The bring-up's commands, then the set-up stream.
inline void setup(Gx& g, Stream& s, Mode m = {}) {
    // The ring must be described to both the processor interface and the command processor before
    // any stream write. It is 0x1000 bytes long, its end given as the last word, and all pointers
    // start at the base, which means empty.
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
    // Bit 0 is added last, once the addresses are in place.
    cp16(g, 0x02, 0x0011);
    // Gives eight vertex formats the same defaults; mode_setup then replaces those of the first.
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
    // The divisions truncate: 243000000 / 1024000 gives 237 and 243000000 / 2112000 gives 115.
    for (uint32_t w : {0x00000001u, 0x01666666u, 0x02666666u, 0x03666666u, 0x04666666u, 0x22000606u, 0x23000000u,
                       0x24000000u, 0x69000400u | (243000000u / 1024000u), 0x46000200u | (243000000u / 2112000u),
                       0x42000000u, 0x44000003u, 0x43000000u, 0x53595000u, 0x54000015u, 0x550003ffu, 0x560003ffu,
                       0x5800000fu, 0x67000000u, 0x4f000000u, 0x50000000u, 0x51ffffffu})
        s.bp(w);
    // Must come last: it overrides some defaults, and its flush also sends the commands queued
    // above.
    mode_setup(s, m);
}

// The driver's quad: per corner x, y, s, t.
struct Quad {
    float v[16];
};
inline Quad screen_quad(Mode m = {}) {
    // Corners lie on the last pixel, not past it: 639 and 447 for NTSC.
    const float w1 = float(m.w - 1), h1 = float(m.h - 1);
    return {{0.f, 0.f, 0.f, 0.f, w1, 0.f, 1.f, 0.f, w1, h1, 1.f, 1.f, 0.f, h1, 0.f, 1.f}};
}

inline void frame(Stream& s, Mode m, const Quad& quad) {
    for (uint32_t w : {0x0f000000u, 0x66001000u, 0x66001100u, 0x0f000000u}) s.bp(w);
    s.u8(0x48);
    s.u8(0x80);
    // Four vertices of four floats match the 16 words that follow; with another count the engine
    // would misread what comes next.
    s.u16(4);
    for (float v : quad.v) s.u32(fbits(v));
    // Signals finish after drawing, and again below after the copy, which has to follow the
    // drawing it reads.
    s.bp(0x45000002);
    s.flush();
    s.bp(m.tall() ? 0x52004402u : 0x52004002u);
    s.bp(0x45000002);
    s.flush();
}

inline void frame(Stream& s, Mode m = {}) { frame(s, m, screen_quad(m)); }

// Fills 256 bytes: four 4x4 tiles of 64 bytes, each with two bytes per texel in its first half and
// two more in its second. Row 2, column 5 is texel 9 of tile 1, at bytes 82, 83, 114 and 115.
inline void fill_lut(uint8_t* lut) {
    for (unsigned i = 0; i < 4; i++)
        for (unsigned j = 0; j < 16; j++) {
            uint8_t* t = lut + (j / 4) * 64;
            unsigned texel = i * 4 + (j & 3);
            t[texel * 2] = uint8_t(128 + 2 * i);
            t[texel * 2 + 1] = 0;
            // The arithmetic is unsigned and wraps, and the cast keeps the low eight bits: row 2,
            // column 5 gives 1 - 128 - 2 = -129, stored as 127.
            t[32 + texel * 2] = uint8_t((j >> 2) - 128 - i);
            t[32 + texel * 2 + 1] = uint8_t(3 * (j & 3) - 4 * (j >> 2) - 128);
        }
}

}  // namespace gx_streams
}  // namespace wiisim
