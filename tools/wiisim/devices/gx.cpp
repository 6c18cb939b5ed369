// The graphics engine's pipeline, as far as the registers below go.
//
// Interpreted registers (all others are stored and otherwise ignored):
//   command processor 0x50 / 0x60 (vertex descriptor: position and texture
//     coordinate 0 sent directly), 0x70 (vertex format 0: position xy or xyz,
//     texture coordinate s or st, as 32-bit floats);
//   transform unit: matrix memory 0x000-0x0ff (position and texture
//     matrices, four words a row) and 0x500-0x5ff (post-transform
//     matrices), 0x1012 bit 0 (post-transform on), 0x1018 (matrix indexes:
//     position bits 0-5, texture coordinate n bits 6n+6..6n+11), 0x101a-
//     0x101f (viewport: scale x, y, z, offset x, y, z), 0x1020-0x1026
//     (projection: six values and the kind, 1 orthographic), 0x103f (number
//     of texture coordinates), 0x1040+n (coordinate n's source row in bits
//     7-11: 5 + k is texture coordinate k of the vertex), 0x1050+n (its
//     post-transform matrix in bits 0-5);
//   pixel/texture: 0x00 (numbers of texture coordinates, TEV stages in bits
//     10-13 less one, indirect stages in bits 16-18), 0x06-0x0e (indirect
//     matrices: 11-bit signed elements / 1024, scale 2^(s - 17) from the
//     three 2-bit fields), 0x10 (stage 0's indirect command: stage, format
//     8-bit, bias of -128 for s/t/u in bits 4-6, matrix in bits 9-12), 0x20 /
//     0x21 (scissor: y in bits 0-11, x in bits 12-23, both corners
//     inclusive), 0x25 (indirect coordinate scales), 0x27 (indirect stage
//     texture map and coordinate), 0x28 (stage 0's texture map and
//     coordinate), 0x30-0x3f (coordinate n's size: bits 0-15 + 1 in s for
//     0x30 + 2n and in t for 0x31 + 2n), 0x45 (value 2: draw done), 0x49 /
//     0x4a (copy source corner and size - 1: x bits 0-9, y bits 10-19), 0x4b
//     (destination >> 5), 0x4d (destination stride in 32-byte units), 0x4e
//     (vertical scale, 256 = 1), 0x52 (copy: bit 14 to the display buffer,
//     bit 10 vertical scale, bits 0-1 clamp at the top / bottom), 0x53 / 0x54
//     (seven 6-bit vertical filter coefficients, c0 in the low bits of
//     0x53), 0x59 (scissor offset: x and y in 2-pixel units, bits 0-9 and
//     10-19), 0x80-0x83 / 0xa0-0xa3 (texture mode: wrap s bits 0-1, t bits
//     2-3: 0 clamp, 1 repeat, 2 mirror), 0x88-0x8b / 0xa8-0xab (width - 1
//     bits 0-9, height - 1 bits 10-19, format bits 20-23: 4 RGB565, 6 RGBA8;
//     others read as black), 0x94-0x97 / 0xb4-0xb7 (address >> 5), 0xc0
//     (stage 0's colour: a + (b - a) c + d over the inputs 8 texture colour,
//     12 one, 15 zero, others zero).
// Textures are stored in 4x4 texel tiles, tiles in rows; an RGB565 tile
// is 32 bytes of big-endian texels, an RGBA8 tile 32 bytes of alpha/red
// pairs followed by 32 bytes of green/blue pairs.  Sampling is nearest,
// at the floor of the coordinate in texels.  An indirect stage reads its
// texture's (alpha, blue, green) as (s, t, u), biases them, multiplies them
// with its matrix and adds the result, in texels, to the stage's
// coordinate.  Quads are two triangles; each pixel whose centre is inside
// one is drawn with its interpolated coordinates into the embedded frame
// buffer (640 x 528, kept as planes of red, green and blue).
//
// The copy to the display buffer filters each column vertically with the
// seven coefficients (rows clamped to the source rectangle), (sum + 32) >> 6,
// and converts pixel pairs to YCbCr 4:2:2 (Y0 Cb Y1 Cr):
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16
//   Cb = ((-38 R - 74 G + 112 B + 128) >> 8) + 128
//   Cr = ((112 R - 94 G - 18 B + 128) >> 8) + 128
// with Cb and Cr from the pair's mean (R0 + R1 + 1) >> 1 (and so on).
// With vertical scaling, output row r takes source row (r * scale) >> 8 of
// ((height - 1) * 256 / scale) + 1 rows.
#include "devices/gx.h"

#include "devices/gx_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace wiisim {

namespace {

float f32(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

uint32_t rd_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// A row of pixels (R, G and B planes) as YCbCr 4:2:2 pairs (Y0 Cb Y1 Cr);
// an odd last pixel is left out.  In planes of 16-bit values first, which
// the compiler turns into vector arithmetic.
void to_ycbcr(const uint8_t* R, const uint8_t* G, const uint8_t* B, unsigned w, uint8_t* row) {
    constexpr unsigned kMaxPairs = 512;
    int16_t r0[kMaxPairs], g0[kMaxPairs], b0[kMaxPairs], r1[kMaxPairs], g1[kMaxPairs], b1[kMaxPairs];
    uint8_t y0[kMaxPairs], y1[kMaxPairs], cb[kMaxPairs], cr[kMaxPairs];
    for (unsigned done = 0; done + 1 < w; done += 2 * kMaxPairs) {
        const unsigned n = std::min((w - done) / 2, kMaxPairs);
        const uint8_t *r = R + done, *g = G + done, *b = B + done;
        for (unsigned j = 0; j < n; j++) {
            r0[j] = r[2 * j];
            r1[j] = r[2 * j + 1];
            g0[j] = g[2 * j];
            g1[j] = g[2 * j + 1];
            b0[j] = b[2 * j];
            b1[j] = b[2 * j + 1];
        }
        for (unsigned j = 0; j < n; j++) {
            int Rm = (r0[j] + r1[j] + 1) >> 1, Gm = (g0[j] + g1[j] + 1) >> 1, Bm = (b0[j] + b1[j] + 1) >> 1;
            // Luma stays within 16..235 and the colour differences within
            // 16..240: no clamping needed.
            y0[j] = uint8_t(((66 * r0[j] + 129 * g0[j] + 25 * b0[j] + 128) >> 8) + 16);
            y1[j] = uint8_t(((66 * r1[j] + 129 * g1[j] + 25 * b1[j] + 128) >> 8) + 16);
            cb[j] = uint8_t(((-38 * Rm - 74 * Gm + 112 * Bm + 128) >> 8) + 128);
            cr[j] = uint8_t(((112 * Rm - 94 * Gm - 18 * Bm + 128) >> 8) + 128);
        }
        uint8_t* out = row + done * 2;
        for (unsigned j = 0; j < n; j++) {
            out[4 * j] = y0[j];
            out[4 * j + 1] = cb[j];
            out[4 * j + 2] = y1[j];
            out[4 * j + 3] = cr[j];
        }
    }
}

}  // namespace

Gx::Gx(MachineServices& m) : m_(m), cp_(*this), pe_(*this), pi_(*this), fifo_(*this) {
    xf_.assign(0x1100, 0);
    efb_.assign(size_t(kEfbPlane) * 3, 0);
    efb_dirty_.assign(kEfbHeight, 1);
    cp_regs_[0] = 0x000c;  // idle
}

Gx::~Gx() = default;

// ---- registers ----

uint32_t Gx::CpRegs::read32(uint32_t off) {
    return uint32_t(g.cp_regs_[off / 2]) << 16 | g.cp_regs_[off / 2 + 1];
}

namespace {
// Calls fn(register index, value) for each 16-bit half the lanes write.
template <typename F> void for_written_halves(uint32_t off, uint32_t v, uint32_t lanes, F fn) {
    for (unsigned half = 0; half < 2; half++)
        if (lanes & (half ? 0x0000ffffu : 0xffff0000u)) fn(off / 2 + half, uint16_t(half ? v : v >> 16));
}
}  // namespace

void Gx::CpRegs::write32(uint32_t off, uint32_t v, uint32_t lanes) {
    for_written_halves(off, v, lanes, [this](unsigned idx, uint16_t nv) {
        if (idx != 0) g.cp_regs_[idx] = nv;  // status is read only
    });
    if (g.cp16(0x02) & 1) g.run_ring();
}

uint32_t Gx::PeRegs::read32(uint32_t off) { return uint32_t(g.pe_regs_[off / 2]) << 16 | g.pe_regs_[off / 2 + 1]; }

void Gx::PeRegs::write32(uint32_t off, uint32_t v, uint32_t lanes) {
    for_written_halves(off, v, lanes, [this](unsigned idx, uint16_t nv) {
        if (idx == 0x0a / 2) {
            // Bit 3 is the finish status: writing 1 clears it.
            uint16_t status = uint16_t(g.pe_regs_[idx] & 0x8);
            if (nv & 0x8) status = 0;
            g.pe_regs_[idx] = uint16_t((nv & 0x7) | status);
        } else {
            g.pe_regs_[idx] = nv;
        }
    });
    g.update_pe_irq();
}

uint32_t Gx::PiFifo::read32(uint32_t off) {
    switch (off) {
    case 0x0c: return g.pi_base_;
    case 0x10: return g.pi_end_;
    default: return g.pi_wp_;
    }
}

void Gx::PiFifo::write32(uint32_t off, uint32_t v, uint32_t lanes) {
    uint32_t* r = off == 0x0c ? &g.pi_base_ : off == 0x10 ? &g.pi_end_ : &g.pi_wp_;
    merge_lanes(*r, v, lanes);
}

void Gx::FifoPort::write32(uint32_t, uint32_t v, uint32_t lanes) {
    for (int b = 3; b >= 0; b--)
        if (lanes & (0xffu << (8 * b))) g.gather_.push_back(uint8_t(v >> (8 * b)));
    while (g.gather_.size() >= 32) {
        g.burst(g.gather_.data());
        g.gather_.erase(g.gather_.begin(), g.gather_.begin() + 32);
    }
}

void Gx::drain() {
    if (gather_.empty()) return;
    gather_.resize(32, 0);
    burst(gather_.data());
    gather_.clear();
}

void Gx::update_pe_irq() {
    uint16_t v = pe_regs_[0x0a / 2];
    pe_irq_.set((v & 0x8) && (v & 0x2));
}

// ---- the ring ----

void Gx::burst(const uint8_t* bytes) {
    uint8_t* dst = m_.dma_pointer(pi_wp_ & 0x1fffffe0u, 32);
    if (dst) {
        std::memcpy(dst, bytes, 32);
        m_.dma_written(pi_wp_ & 0x1fffffe0u, 32);
    }
    pi_wp_ += 32;
    if (pi_wp_ > pi_end_) pi_wp_ = pi_base_;
    // The command processor follows the processor interface.
    set_cp32(0x34, pi_wp_);
    uint32_t dist = cp32(0x30) + 32;
    set_cp32(0x30, dist);
    cp_regs_[0] = 0x0000;
    if (cp16(0x02) & 1) run_ring();
}

void Gx::run_ring() {
    uint32_t rp = cp32(0x38), wp = cp32(0x34), base = cp32(0x20), end = cp32(0x24);
    unsigned guard = 0;
    while (rp != wp && guard++ < 4096) {
        const uint8_t* src = m_.dma_pointer(rp & 0x1fffffe0u, 32);
        if (src) pending_.insert(pending_.end(), src, src + 32);
        rp += 32;
        if (rp > end) rp = base;
    }
    set_cp32(0x38, rp);
    set_cp32(0x30, 0);
    parse();
    cp_regs_[0] = 0x000c;
}

void Gx::feed(const uint8_t* bytes, size_t n) {
    pending_.insert(pending_.end(), bytes, bytes + n);
    parse();
}

void Gx::parse() {
    size_t i = 0;
    auto have = [&](size_t n) { return pending_.size() - i >= n; };
    while (i < pending_.size()) {
        uint8_t op = pending_[i];
        if (op == 0x00 || op == 0x48) {
            i++;
            continue;
        }
        if (op == 0x61) {
            if (!have(5)) break;
            uint32_t w = rd_be32(&pending_[i + 1]);
            bp_write(w >> 24, w & 0xffffff);
            i += 5;
        } else if (op == 0x08) {
            if (!have(6)) break;
            cpr_[pending_[i + 1]] = rd_be32(&pending_[i + 2]);
            i += 6;
        } else if (op == 0x10) {
            if (!have(5)) break;
            uint32_t h = rd_be32(&pending_[i + 1]);
            unsigned n = (h >> 16) + 1, a = h & 0xffff;
            if (!have(5 + 4 * size_t(n))) break;
            for (unsigned k = 0; k < n; k++)
                if (a + k < xf_.size()) xf_[a + k] = rd_be32(&pending_[i + 5 + 4 * k]);
            if (a == 0x101a && n == 6 && trace_) {
                char line[128];
                std::snprintf(line, sizeof line, "gx: viewport %.1f %.1f %.1f %.1f %.1f %.1f", double(f32(xf_[0x101a])),
                              double(f32(xf_[0x101b])), double(f32(xf_[0x101c])), double(f32(xf_[0x101d])),
                              double(f32(xf_[0x101e])), double(f32(xf_[0x101f])));
                trace_(line);
            }
            i += 5 + 4 * size_t(n);
        } else if (op == 0x80) {
            if (!have(3)) break;
            unsigned count = unsigned(pending_[i + 1]) << 8 | pending_[i + 2];
            uint32_t vat = cpr_[0x70];
            unsigned pos_n = (vat & 1) ? 3 : 2, tex_n = ((vat >> 21) & 1) ? 2 : 1;
            bool tex = (cpr_[0x60] & 3) == 1;
            size_t vsize = 4 * (pos_n + (tex ? tex_n : 0));
            if (!have(3 + vsize * count)) break;
            draw_quads(&pending_[i + 3], count);
            i += 3 + vsize * count;
        } else {
            unknown_++;
            i++;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(i));
}

void Gx::bp_write(unsigned reg, uint32_t v) {
    bp_[reg] = v;
    if (reg == 0x52 && trace_) {
        char line[48];
        std::snprintf(line, sizeof line, "gx: copy 0x%06x", v);
        trace_(line);
    }
    if (reg == 0x45 && (v & 0xff) == 2) finish();
    if (reg == 0x52) efb_copy(v);
}

void Gx::finish() {
    if (m_.clock().now() >= hang_from_) return;
    uint64_t at = busy_until_ > m_.clock().now() ? busy_until_ : m_.clock().now();
    m_.schedule(at, [this] {
        pe_regs_[0x0a / 2] |= 0x8;
        update_pe_irq();
    });
}

// ---- drawing ----

void Gx::draw_quads(const uint8_t* data, unsigned count) {
    uint32_t vat = cpr_[0x70];
    unsigned pos_n = (vat & 1) ? 3 : 2, tex_n = ((vat >> 21) & 1) ? 2 : 1;
    bool tex = (cpr_[0x60] & 3) == 1;
    size_t vsize = 4 * (pos_n + (tex ? tex_n : 0));
    bool floats = ((vat >> 1) & 7) == 4 && (!tex || ((vat >> 22) & 7) == 4);
    if ((cpr_[0x50] >> 9 & 3) != 1 || !floats) {
        unknown_++;
        return;
    }
    size_t bytes = vsize * count;
    Plan* plan = nullptr;
    std::unique_ptr<Plan> fresh;
    if (fast_) {
        for (size_t k = 0; k < plans_.size(); k++)
            if (plan_fits(*plans_[k], data, bytes)) {
                // The latest first: a mode's frames find their plan at once.
                std::rotate(plans_.begin(), plans_.begin() + long(k), plans_.begin() + long(k) + 1);
                replay(*plans_[0]);
                return;
            }
        fresh = std::make_unique<Plan>();
        if (plans_.size() == kPlansKept) {
            // The new plan takes over the memory of the oldest.
            Plan& old = *plans_.back();
            fresh->pixel = std::move(old.pixel);
            fresh->texel = std::move(old.texel);
            fresh->tex_seen = std::move(old.tex_seen);
            plans_.pop_back();
        }
        start_plan(*fresh, data, bytes);
        plan = fresh.get();
    }
    work_.drawn++;
    efb_generation_++;
    uint32_t mi = xf_[0x1018];
    const uint32_t* pm = &xf_[(mi & 63) * 4];
    unsigned kind = xf_[0x1026];
    float p[6];
    for (int k = 0; k < 6; k++) p[k] = f32(xf_[0x1020 + k]);
    float vp[6];
    for (int k = 0; k < 6; k++) vp[k] = f32(xf_[0x101a + k]);
    unsigned ntex = xf_[0x103f] & 0xf;
    if (ntex > 2) ntex = 2;
    // Per vertex: screen x, y, then s, t of up to two coordinates.
    Setup su;
    load_setup(su);
    float verts[4][6];
    for (unsigned q = 0; q + 4 <= count; q += 4) {
        for (unsigned k = 0; k < 4; k++) {
            const uint8_t* v = data + (q + k) * vsize;
            float x = f32(rd_be32(v)), y = f32(rd_be32(v + 4)), z = pos_n == 3 ? f32(rd_be32(v + 8)) : 0.0f;
            float s = tex ? f32(rd_be32(v + 4 * pos_n)) : 0.0f;
            float t = tex && tex_n == 2 ? f32(rd_be32(v + 4 * pos_n + 4)) : 0.0f;
            float ex = f32(pm[0]) * x + f32(pm[1]) * y + f32(pm[2]) * z + f32(pm[3]);
            float ey = f32(pm[4]) * x + f32(pm[5]) * y + f32(pm[6]) * z + f32(pm[7]);
            float ez = f32(pm[8]) * x + f32(pm[9]) * y + f32(pm[10]) * z + f32(pm[11]);
            float xc, yc, w = 1.0f;
            if (kind == 1) {
                xc = p[0] * ex + p[1];
                yc = p[2] * ey + p[3];
            } else {
                xc = p[0] * ex + p[1] * ez;
                yc = p[2] * ey + p[3] * ez;
                w = -ez;
                if (w == 0.0f) w = 1.0f;
            }
            verts[k][0] = xc / w * vp[0] + vp[3];
            verts[k][1] = yc / w * vp[1] + vp[4];
            for (unsigned n = 0; n < 2; n++) {
                float os = 0, ot = 0;
                if (n < ntex) {
                    uint32_t gen = xf_[0x1040 + n];
                    unsigned row = (gen >> 7) & 31;
                    float is = row == 5 ? s : 0.0f, it = row == 5 ? t : 0.0f;
                    const uint32_t* tm = &xf_[((mi >> (6 + 6 * n)) & 63) * 4];
                    os = f32(tm[0]) * is + f32(tm[1]) * it + f32(tm[2]) + f32(tm[3]);
                    ot = f32(tm[4]) * is + f32(tm[5]) * it + f32(tm[6]) + f32(tm[7]);
                    if (xf_[0x1012] & 1) {
                        const uint32_t* post = &xf_[0x500 + (xf_[0x1050 + n] & 63) * 4];
                        float ps = f32(post[0]) * os + f32(post[1]) * ot + f32(post[2]) + f32(post[3]);
                        float pt = f32(post[4]) * os + f32(post[5]) * ot + f32(post[6]) + f32(post[7]);
                        os = ps;
                        ot = pt;
                    }
                    os *= float((bp_[0x30 + 2 * n] & 0xffff) + 1);
                    ot *= float((bp_[0x31 + 2 * n] & 0xffff) + 1);
                }
                verts[k][2 + 2 * n] = os;
                verts[k][3 + 2 * n] = ot;
            }
        }
        const float tri1[3][6] = {{verts[0][0], verts[0][1], verts[0][2], verts[0][3], verts[0][4], verts[0][5]},
                                  {verts[1][0], verts[1][1], verts[1][2], verts[1][3], verts[1][4], verts[1][5]},
                                  {verts[2][0], verts[2][1], verts[2][2], verts[2][3], verts[2][4], verts[2][5]}};
        const float tri2[3][6] = {{verts[0][0], verts[0][1], verts[0][2], verts[0][3], verts[0][4], verts[0][5]},
                                  {verts[2][0], verts[2][1], verts[2][2], verts[2][3], verts[2][4], verts[2][5]},
                                  {verts[3][0], verts[3][1], verts[3][2], verts[3][3], verts[3][4], verts[3][5]}};
        int64_t rect[2];
        if (plan && draw_rectangle(verts, *plan, su, rect, count == 4)) {
            work_.rectangles++;
            for (int64_t pixels : rect) {
                account_pixels(pixels);
                plan->triangles.push_back(pixels);
            }
            continue;
        }
        if (plan && !plan->texel_of) record_texels(*plan);
        for (const auto* tri : {tri1, tri2}) {
            int64_t pixels = rasterize(tri, plan, su);
            account_pixels(pixels);
            if (plan) plan->triangles.push_back(pixels);
        }
    }
    if (plan) {
        finish_plan(*plan);
        if (plan->listed) replay(*plan, true);
        if (plan->recordable) plans_.insert(plans_.begin(), std::move(fresh));
    }
}

void Gx::account_pixels(int64_t pixels) {
    if (pixels < 0) return;
    uint64_t start = busy_until_ > m_.clock().now() ? busy_until_ : m_.clock().now();
    busy_until_ = start + uint64_t(pixels) * 3 / 2;
}

void Gx::load_setup(Setup& su) {
    using gx::Texture;
    auto load_tex = [this](unsigned map) {
        Texture t;
        unsigned m0 = map < 4 ? 0x80 + map : 0xa0 + map - 4;
        unsigned i0 = map < 4 ? 0x88 + map : 0xa8 + map - 4;
        unsigned i3 = map < 4 ? 0x94 + map : 0xb4 + map - 4;
        t.w = (bp_[i0] & 0x3ff) + 1;
        t.h = ((bp_[i0] >> 10) & 0x3ff) + 1;
        t.format = (bp_[i0] >> 20) & 0xf;
        t.wrap_s = bp_[m0] & 3;
        t.wrap_t = (bp_[m0] >> 2) & 3;
        unsigned bytes = t.format == 6 ? 4 : 2;
        t.addr = (bp_[i3] & 0xffffff) << 5;
        t.bytes = ((t.w + 3) & ~3u) * ((t.h + 3) & ~3u) * bytes;
        t.base = m_.dma_pointer(t.addr, t.bytes);
        return t;
    };
    uint32_t order = bp_[0x28];
    su.tex_on = (order >> 6) & 1;
    su.tex = load_tex(order & 7);
    su.coord = (order >> 3) & 7;
    const uint32_t ind = su.ind = bp_[0x10];
    unsigned n_ind = (bp_[0x00] >> 16) & 7;
    unsigned mid = (ind >> 9) & 0xf;
    const bool indirect = su.indirect = n_ind > 0 && mid >= 1 && mid <= 3;
    unsigned bt = ind & 3;
    uint32_t iref = bp_[0x27];
    su.itex = load_tex((iref >> (6 * bt)) & 7);
    const Texture& itex = su.itex;
    su.icoord = (iref >> (6 * bt + 3)) & 7;
    unsigned ss = (bp_[bt < 2 ? 0x25 : 0x26] >> (8 * (bt & 1))) & 0xff;
    su.iscale_s = std::ldexp(1.0f, -int(ss & 0xf));
    su.iscale_t = std::ldexp(1.0f, -int(ss >> 4));
    float (&mtx)[2][3] = su.mtx;
    mtx[0][0] = mtx[0][1] = mtx[0][2] = mtx[1][0] = mtx[1][1] = mtx[1][2] = 0;
    if (indirect) {
        unsigned k = mid - 1;
        uint32_t a = bp_[0x06 + 3 * k], b = bp_[0x07 + 3 * k], c = bp_[0x08 + 3 * k];
        auto el = [](uint32_t w, unsigned sh) {
            int e = int((w >> sh) & 0x7ff);
            if (e & 0x400) e -= 0x800;
            return float(e) / 1024.0f;
        };
        int scale = int(((a >> 22) & 3) | ((b >> 22) & 3) << 2 | ((c >> 22) & 3) << 4) - 17;
        float mul = std::ldexp(1.0f, scale);
        mtx[0][0] = el(a, 0) * mul;
        mtx[1][0] = el(a, 11) * mul;
        mtx[0][1] = el(b, 0) * mul;
        mtx[1][1] = el(b, 11) * mul;
        mtx[0][2] = el(c, 0) * mul;
        mtx[1][2] = el(c, 11) * mul;
    }
    uint32_t env = bp_[0xc0];
    unsigned in_d = env & 0xf, in_c = (env >> 4) & 0xf, in_b = (env >> 8) & 0xf, in_a = (env >> 12) & 0xf;
    // Scissor, moved by the offset, in frame-buffer pixels.
    const int off_x = su.off_x = int(bp_[0x59] & 0x3ff) * 2, off_y = su.off_y = int((bp_[0x59] >> 10) & 0x3ff) * 2;
    su.sx0 = int((bp_[0x20] >> 12) & 0xfff) - off_x;
    su.sy0 = int(bp_[0x20] & 0xfff) - off_y;
    su.sx1 = int((bp_[0x21] >> 12) & 0xfff) - off_x;
    su.sy1 = int(bp_[0x21] & 0xfff) - off_y;
    // The colour stage of each channel as a table of the texel's value.
    uint8_t* stage = su.stage;
    for (int tv = 0; tv < 256; tv++) {
        auto input = [&](unsigned sel) -> int { return sel == 8 ? tv : sel == 12 ? 255 : 0; };
        int a = input(in_a), b = input(in_b), c = input(in_c), d = input(in_d);
        stage[tv] = clamp8(d + ((255 - c) * a + c * b) / 255);
    }
    // The indirect stage's offsets (s, t) for each texel of its texture,
    // computed as the stage computes them for a pixel.
    const bool itab = su.itab = indirect && itex.w * itex.h <= 4096;
    std::vector<float>& ioff = su.ioff;
    ioff.clear();
    if (itab) {
        ioff.resize(size_t(itex.w) * itex.h * 2);
        for (unsigned yy = 0; yy < itex.h; yy++)
            for (unsigned xx = 0; xx < itex.w; xx++) {
                uint8_t ar[4];
                gx::texel(itex, int(xx), int(yy), ar);
                int comp[3] = {ar[0], ar[3], ar[2]};  // alpha, blue, green
                for (int k = 0; k < 3; k++)
                    if ((ind >> (4 + k)) & 1) comp[k] = int(int8_t(uint8_t(comp[k] - 128)));
                float* o = &ioff[(size_t(yy) * itex.w + xx) * 2];
                o[0] = mtx[0][0] * float(comp[0]) + mtx[0][1] * float(comp[1]) + mtx[0][2] * float(comp[2]);
                o[1] = mtx[1][0] * float(comp[0]) + mtx[1][1] * float(comp[1]) + mtx[1][2] * float(comp[2]);
            }
    }
}

int64_t Gx::rasterize(const float (*v)[6], Plan* plan, const Setup& su) {
    const gx::Texture &tex = su.tex, &itex = su.itex;
    const bool tex_on = su.tex_on, indirect = su.indirect, itab = su.itab;
    const unsigned coord = su.coord, icoord = su.icoord;
    const uint32_t ind = su.ind;
    const float iscale_s = su.iscale_s, iscale_t = su.iscale_t;
    const float (&mtx)[2][3] = su.mtx;
    const uint8_t* stage = su.stage;
    const std::vector<float>& ioff = su.ioff;
    const int off_x = su.off_x, off_y = su.off_y, sx0 = su.sx0, sy0 = su.sy0, sx1 = su.sx1, sy1 = su.sy1;
    float x[3], y[3];
    for (int k = 0; k < 3; k++) {
        x[k] = v[k][0] - float(off_x);
        y[k] = v[k][1] - float(off_y);
    }
    if (plan && !plan->tex_known) {
        plan->tex = tex;
        plan->itex = itex;
        plan->indirect = indirect;
        plan->tex_known = true;
        // The plan keeps the texels' offsets in this texture only.
        if (!tex_on) plan->tex.base = nullptr;
    }
    float area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    if (area == 0.0f) return -1;
    int minx = int(std::floor(std::fmin(x[0], std::fmin(x[1], x[2]))));
    int maxx = int(std::ceil(std::fmax(x[0], std::fmax(x[1], x[2]))));
    int miny = int(std::floor(std::fmin(y[0], std::fmin(y[1], y[2]))));
    int maxy = int(std::ceil(std::fmax(y[0], std::fmax(y[1], y[2]))));
    if (minx < sx0) minx = sx0;
    if (miny < sy0) miny = sy0;
    if (maxx > sx1) maxx = sx1;
    if (maxy > sy1) maxy = sy1;
    if (minx < 0) minx = 0;
    if (miny < 0) miny = 0;
    if (maxx > int(kEfbWidth) - 1) maxx = int(kEfbWidth) - 1;
    if (maxy > int(kEfbHeight) - 1) maxy = int(kEfbHeight) - 1;
    if (minx > maxx) return 0;
    const unsigned n = unsigned(maxx - minx + 1);
    // Per row in passes over the span: the weights, the coverage and the
    // coordinates first (the same arithmetic for each pixel, which the
    // compiler turns into vector code), then the indirect stage and the
    // texels of the covered pixels.
    const bool want_st = coord < 2, want_i = indirect && icoord < 2;
    const unsigned ca = want_st ? 2 + 2 * coord : 2, ia = want_i ? 2 + 2 * icoord : 2;
    const float s0 = v[0][ca], s1 = v[1][ca], s2 = v[2][ca], t0 = v[0][ca + 1], t1 = v[1][ca + 1], t2 = v[2][ca + 1];
    const float is0 = v[0][ia], is1 = v[1][ia], is2 = v[2][ia];
    const float it0 = v[0][ia + 1], it1 = v[1][ia + 1], it2 = v[2][ia + 1];
    float S[kEfbWidth], T[kEfbWidth], IS[kEfbWidth], IT[kEfbWidth];
    uint8_t covered[kEfbWidth];
    uint64_t pixels = 0;
    for (int py = miny; py <= maxy; py++) {
        const float cy = float(py) + 0.5f;
        const float dy0 = y[0] - cy, dy1 = y[1] - cy, dy2 = y[2] - cy;
        for (unsigned i = 0; i < n; i++) {
            const float cx = float(minx + int(i)) + 0.5f;
            const float w0 = ((x[1] - cx) * dy2 - (x[2] - cx) * dy1) / area;
            const float w1 = ((x[2] - cx) * dy0 - (x[0] - cx) * dy2) / area;
            const float w2 = 1.0f - w0 - w1;
            covered[i] = !(w0 < 0) & !(w1 < 0) & !(w2 < 0);
            S[i] = w0 * s0 + w1 * s1 + w2 * s2;
            T[i] = w0 * t0 + w1 * t1 + w2 * t2;
            IS[i] = (w0 * is0 + w1 * is1 + w2 * is2) * iscale_s;
            IT[i] = (w0 * it0 + w1 * it1 + w2 * it2) * iscale_t;
        }
        if (!want_st) std::fill(S, S + n, 0.0f), std::fill(T, T + n, 0.0f);
        if (indirect && !want_i) std::fill(IS, IS + n, 0.0f), std::fill(IT, IT + n, 0.0f);
        if (indirect) {
            for (unsigned i = 0; i < n; i++) {
                if (!covered[i]) continue;
                int fs = gx::floor_int(IS[i]), ft = gx::floor_int(IT[i]);
                if (itab) {
                    unsigned xx = unsigned(gx::wrap_coord(fs, int(itex.w), itex.wrap_s));
                    unsigned yy = unsigned(gx::wrap_coord(ft, int(itex.h), itex.wrap_t));
                    const float* o = &ioff[(size_t(yy) * itex.w + xx) * 2];
                    S[i] += o[0];
                    T[i] += o[1];
                    continue;
                }
                uint8_t ar[4];
                gx::texel(itex, fs, ft, ar);
                int comp[3] = {ar[0], ar[3], ar[2]};  // alpha, blue, green
                for (int k = 0; k < 3; k++)
                    if ((ind >> (4 + k)) & 1) comp[k] = int(int8_t(uint8_t(comp[k] - 128)));
                S[i] += mtx[0][0] * float(comp[0]) + mtx[0][1] * float(comp[1]) + mtx[0][2] * float(comp[2]);
                T[i] += mtx[1][0] * float(comp[0]) + mtx[1][1] * float(comp[1]) + mtx[1][2] * float(comp[2]);
            }
        }
        const uint32_t row = uint32_t(py) * kEfbWidth + uint32_t(minx);
        for (unsigned i = 0; i < n; i++) {
            if (!covered[i]) continue;
            uint32_t off =
                tex_on ? gx::texel_offset(tex, gx::floor_int(S[i]), gx::floor_int(T[i])) : gx::kBlackTexel;
            uint8_t texc[4];
            gx::texel_at(tex.format, tex.base, off, texc);
            if (plan) plan->texel_of[row + i] = off;
            uint8_t* out = &efb_[row + i];
            out[0] = stage[texc[1]];
            out[kEfbPlane] = stage[texc[2]];
            out[2 * kEfbPlane] = stage[texc[3]];
            pixels++;
        }
    }
    mark_rows(unsigned(miny), unsigned(maxy));
    return int64_t(pixels);
}

void Gx::efb_copy(uint32_t cmd) {
    copies_++;
    unsigned x0 = bp_[0x49] & 0x3ff, y0 = (bp_[0x49] >> 10) & 0x3ff;
    unsigned w = (bp_[0x4a] & 0x3ff) + 1, h = ((bp_[0x4a] >> 10) & 0x3ff) + 1;
    uint32_t dest = (bp_[0x4b] & 0xffffff) << 5;
    uint32_t stride = (bp_[0x4d] & 0x3ff) * 32;
    if (!(cmd & 0x4000)) return;  // copies into textures are not modelled
    unsigned coef[7];
    for (int k = 0; k < 4; k++) coef[k] = (bp_[0x53] >> (6 * k)) & 63;
    for (int k = 0; k < 3; k++) coef[4 + k] = (bp_[0x54] >> (6 * k)) & 63;
    unsigned scale = bp_[0x4e] & 0x1ff;
    unsigned out_h = h;
    if ((cmd & 0x400) && scale) out_h = (h - 1) * 256 / scale + 1;
    // Each pair of pixels gives 4 bytes; an odd last pixel is left out.
    const unsigned row_bytes = (w & ~1u) * 2;
    const std::array<uint32_t, 8> regs = {bp_[0x49], bp_[0x4a], bp_[0x4b], bp_[0x4d], bp_[0x4e], bp_[0x53], bp_[0x54], cmd};
    // With the settings of the last copy, only rows whose source rows were
    // drawn since are computed again; the others are in the memo.
    CopyMemo* memo = copy_memo_.get();
    const bool reuse = fast_ && memo && memo->regs == regs;
    if (fast_ && !reuse) {
        // The memo of other settings gives its memory: every row of the new
        // one is computed below before it is kept.
        if (!copy_memo_) copy_memo_ = std::make_unique<CopyMemo>();
        memo = copy_memo_.get();
        memo->regs = regs;
        memo->dest = dest;
        memo->stride = stride;
        memo->row_bytes = row_bytes;
        memo->rows = out_h;
        memo->out.resize(size_t(row_bytes) * out_h);
    }
    if (!fast_) memo = nullptr;
    // The source rows of output row r, clamped to the source rectangle.
    auto tap_rows = [&](unsigned r, int rows[7]) {
        unsigned sr = (cmd & 0x400) && scale ? r * scale >> 8 : r;
        int top = int(y0), bottom = int(y0 + h - 1);
        for (int k = 0; k < 7; k++) {
            int yy = int(y0 + sr) + k - 3;
            if (yy < top) yy = top;
            if (yy > bottom) yy = bottom;
            if (yy >= int(kEfbHeight)) yy = int(kEfbHeight) - 1;
            rows[k] = yy;
        }
    };
    // The source columns, clamped to the frame buffer's width.
    std::vector<unsigned> cols(w);
    for (unsigned xx = 0; xx < w; xx++) cols[xx] = x0 + xx < kEfbWidth ? x0 + xx : kEfbWidth - 1;
    const bool contiguous = x0 + w <= kEfbWidth;
    std::vector<uint8_t> line(size_t(w) * 3);
    std::vector<uint8_t> row(row_bytes);
    unsigned coef_sum = 0;
    for (unsigned c : coef) coef_sum += c;
    const bool narrow = coef_sum * 255 + 32 <= 0xffff;
    std::vector<uint16_t> acc16(w);
    bool computed = false, rewritten = false;
    for (unsigned r = 0; r < out_h; r++) {
        int rows[7];
        tap_rows(r, rows);
        bool todo = !reuse;
        for (int k = 0; k < 7 && !todo; k++) todo = coef[k] && efb_dirty_[unsigned(rows[k])];
        uint8_t* mine = memo ? &memo->out[size_t(r) * row_bytes] : row.data();
        if (todo) {
            computed = true;
            work_.rows_copied++;
            for (unsigned ch = 0; ch < 3; ch++) {
                const uint8_t* plane = &efb_[ch * kEfbPlane];
                uint8_t* L = &line[ch * w];
                const uint8_t* src[7];
                for (int k = 0; k < 7; k++) src[k] = plane + size_t(rows[k]) * kEfbWidth;
                if (contiguous && narrow) {
                    // Row by row over the taps that count, in 16 bits.
                    std::fill(acc16.begin(), acc16.end(), uint16_t(32));
                    for (int k = 0; k < 7; k++) {
                        if (!coef[k]) continue;
                        const uint8_t* in = src[k] + x0;
                        const uint16_t c = uint16_t(coef[k]);
                        for (unsigned i = 0; i < w; i++) acc16[i] = uint16_t(acc16[i] + c * in[i]);
                    }
                    for (unsigned i = 0; i < w; i++) {
                        unsigned v = acc16[i] >> 6;
                        L[i] = uint8_t(v > 255 ? 255 : v);
                    }
                } else {
                    for (unsigned xx = 0; xx < w; xx++) {
                        unsigned sum = 0;
                        for (int k = 0; k < 7; k++) sum += coef[k] * src[k][cols[xx]];
                        sum = (sum + 32) >> 6;
                        L[xx] = uint8_t(sum > 255 ? 255 : sum);
                    }
                }
            }
            to_ycbcr(&line[0], &line[w], &line[2 * w], w, mine);
        }
        uint32_t addr = dest + r * stride;
        uint8_t* out = m_.dma_pointer(addr, w * 2);
        if (!out) continue;
        // The destination keeps what it already holds.
        if (memo && std::memcmp(out, mine, row_bytes) == 0) continue;
        rewritten = true;
        std::memcpy(out, mine, row_bytes);
        m_.dma_written(addr, w * 2);
    }
    std::fill(efb_dirty_.begin(), efb_dirty_.end(), uint8_t(0));
    if (computed)
        work_.copied++;
    else if (rewritten)
        work_.recopied++;
    else
        work_.kept++;
    uint64_t start = busy_until_ > m_.clock().now() ? busy_until_ : m_.clock().now();
    busy_until_ = start + uint64_t(w) * out_h * 3 / 2;
}



// ---- rectangles ----
//
// The video driver's conversion is one quad that is a rectangle on the grid
// with s running along x and t along y.  In exact arithmetic such a quad's
// coordinates at a pixel depend only on its column (s, and the indirect s)
// or only on its row (t, the indirect t), and which triangle covers a pixel
// only on which side of the edges its centre lies.  The rasterizer's
// floating-point weights differ from the exact ones by at most a bound
// computed from the triangle's size (`weight_error` below), and its
// coordinates by at most the coordinates' size times that.  So a pixel whose
// exact weights are all farther than the bound from zero, and whose exact
// coordinates are farther than their bound from an integer, gets from the
// rasterizer exactly the texel the per-column and per-row values give; the
// few others (on an edge, on the diagonal, a coordinate next to an integer)
// are computed with the rasterizer's own arithmetic.

namespace {

constexpr double kUlp = 1.0 / 16777216.0;  // 2^-24: single precision's unit roundoff

// A triangle as the rasterizer sees it, and its exact barycentric weights
// as affine functions w_j = a_j cx + b_j cy + c_j of the pixel centre.
struct RectTriangle {
    float x[3], y[3], area;
    int minx, maxx, miny, maxy;
    double a[3], b[3], c[3];
    double weight_error;
};

// floor(v) when all of [v - e, v + e] has the same floor; else false.
bool robust_floor(double v, double e, int& out) {
    double lo = std::floor(v - e), hi = std::floor(v + e);
    if (lo != hi || !(std::fabs(v) < 1e9)) return false;
    out = int(lo);
    return true;
}

}  // namespace

bool Gx::draw_rectangle(const float (*v)[6], Plan& plan, const Setup& su, int64_t pixels[2], bool list) {
    const gx::Texture& tex = su.tex;
    const bool want_st = su.coord < 2, want_i = su.indirect && su.icoord < 2;
    if (!su.tex_on || !tex.base || (tex.format != 4 && tex.format != 6) || !want_st) return false;
    if (su.indirect && (!su.itab || !want_i || su.itex.w > 64 || su.itex.h > 64)) return false;
    float x[4], y[4];
    for (int k = 0; k < 4; k++) {
        x[k] = v[k][0] - float(su.off_x);
        y[k] = v[k][1] - float(su.off_y);
        if (!std::isfinite(x[k]) || !std::isfinite(y[k])) return false;
    }
    // A rectangle: consecutive corners share x or y, alternately.
    const bool h01 = y[0] == y[1] && x[1] == x[2] && y[2] == y[3] && x[3] == x[0];
    const bool v01 = x[0] == x[1] && y[1] == y[2] && x[2] == x[3] && y[3] == y[0];
    if (!(h01 || v01) || x[0] == x[2] || y[0] == y[2]) return false;
    const float xa = x[0], xb = x[2], ya = y[0], yb = y[2];
    // The coordinate columns: s (and the indirect s) equal where x is, t
    // (and the indirect t) where y is.
    const unsigned ca = 2 + 2 * su.coord, ia = 2 + 2 * (want_i ? su.icoord : 0);
    for (int k = 0; k < 4; k++)
        for (int j = 0; j < 4; j++) {
            if (x[k] == x[j] && (v[k][ca] != v[j][ca] || (want_i && v[k][ia] != v[j][ia]))) return false;
            if (y[k] == y[j] && (v[k][ca + 1] != v[j][ca + 1] || (want_i && v[k][ia + 1] != v[j][ia + 1])))
                return false;
        }
    for (int k = 0; k < 4; k++)
        for (unsigned a : {ca, ca + 1, ia, ia + 1})
            if (!std::isfinite(v[k][a]) || std::fabs(v[k][a]) > 1e6f) return false;
    // Exact values along the sides: s at the column's centre, t at the row's.
    auto along = [](double va, double vb, double pa, double pb, double p) { return va + (vb - va) * (p - pa) / (pb - pa); };
    const double sa = v[0][ca], sb = v[2][ca], ta = v[0][ca + 1], tb = v[2][ca + 1];
    const double isa = v[0][ia], isb = v[2][ia], ita = v[0][ia + 1], itb = v[2][ia + 1];

    RectTriangle tri[2];
    const int order[2][3] = {{0, 1, 2}, {0, 2, 3}};
    double r_max = 0, we = 0;  // the largest d^2 / area and weight error
    for (int n = 0; n < 2; n++) {
        RectTriangle& t = tri[n];
        for (int k = 0; k < 3; k++) t.x[k] = x[order[n][k]], t.y[k] = y[order[n][k]];
        // The rasterizer's area and bounding box.
        t.area = (t.x[1] - t.x[0]) * (t.y[2] - t.y[0]) - (t.x[2] - t.x[0]) * (t.y[1] - t.y[0]);
        if (t.area == 0.0f) return false;
        t.minx = int(std::floor(std::fmin(t.x[0], std::fmin(t.x[1], t.x[2]))));
        t.maxx = int(std::ceil(std::fmax(t.x[0], std::fmax(t.x[1], t.x[2]))));
        t.miny = int(std::floor(std::fmin(t.y[0], std::fmin(t.y[1], t.y[2]))));
        t.maxy = int(std::ceil(std::fmax(t.y[0], std::fmax(t.y[1], t.y[2]))));
        t.minx = std::max({t.minx, su.sx0, 0});
        t.miny = std::max({t.miny, su.sy0, 0});
        t.maxx = std::min({t.maxx, su.sx1, int(kEfbWidth) - 1});
        t.maxy = std::min({t.maxy, su.sy1, int(kEfbHeight) - 1});
        const double X[3] = {t.x[0], t.x[1], t.x[2]}, Y[3] = {t.y[0], t.y[1], t.y[2]};
        const double area = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
        // num_j = (x_{j+1} - cx)(y_{j+2} - cy) - (x_{j+2} - cx)(y_{j+1} - cy)
        for (int j = 0; j < 2; j++) {
            const int p = (j + 1) % 3, q = (j + 2) % 3;
            t.a[j] = (Y[p] - Y[q]) / area;
            t.b[j] = (X[q] - X[p]) / area;
            t.c[j] = (X[p] * Y[q] - X[q] * Y[p]) / area;
        }
        t.a[2] = -t.a[0] - t.a[1];
        t.b[2] = -t.b[0] - t.b[1];
        t.c[2] = 1.0 - t.c[0] - t.c[1];
        // The rasterizer's weights: two differences of products of
        // differences at most d in size, the area likewise, a division and
        // for w2 two subtractions; each step rounds by at most kUlp.
        double d = std::max(double(t.maxx - t.minx), double(t.maxy - t.miny)) + 2;
        for (int k = 0; k < 3; k++)
            d = std::max({d, std::fabs(X[k] - t.minx) + 2, std::fabs(X[k] - t.maxx) + 2, std::fabs(Y[k] - t.miny) + 2,
                          std::fabs(Y[k] - t.maxy) + 2});
        const double r = d * d / std::fabs(area);
        t.weight_error = (128 * (r + r * r) + 16) * kUlp;
        r_max = std::max(r_max, r);
        we = std::max(we, t.weight_error);
    }
    // A coordinate c interpolated with such weights: three products with
    // weights at most 1 + 4r in size and two sums.
    auto coord_error = [&](double m) { return m * (4 * we + 16 * kUlp * (1 + 4 * r_max)) + 1e-9; };
    const double es = coord_error(std::max(std::fabs(sa), std::fabs(sb)));
    const double et = coord_error(std::max(std::fabs(ta), std::fabs(tb)));
    const double eis = coord_error(std::max(std::fabs(isa), std::fabs(isb))) * su.iscale_s;
    const double eit = coord_error(std::max(std::fabs(ita), std::fabs(itb))) * su.iscale_t;

    const int x0 = std::min(tri[0].minx, tri[1].minx), x1 = std::max(tri[0].maxx, tri[1].maxx);
    const int y0 = std::min(tri[0].miny, tri[1].miny), y1 = std::max(tri[0].maxy, tri[1].maxy);
    pixels[0] = pixels[1] = 0;
    if (!plan.tex_known) {
        plan.tex = tex;
        plan.itex = su.itex;
        plan.indirect = su.indirect;
        plan.tex_known = true;
    }
    if (x0 > x1 || y0 > y1) {
        if (list) {
            plan.pixel.clear();
            plan.texel.clear();
            plan.listed = true;
        }
        for (const RectTriangle& t : tri)
            if (t.minx <= t.maxx) mark_rows(unsigned(t.miny), unsigned(t.maxy));
        return true;
    }
    // Per column: the indirect texel's column and, per row of the indirect
    // texture, the texel offset's column part (ok: robust); per row the
    // same the other way round.
    const unsigned iw = su.indirect ? su.itex.w : 1, ih = su.indirect ? su.itex.h : 1;
    const unsigned tile_bytes = tex.format == 4 ? 32 : 64, tiles_per_row = (tex.w + 3) / 4;
    const unsigned ncol = unsigned(x1 - x0 + 1), nrow = unsigned(y1 - y0 + 1);
    std::vector<uint32_t> col_part(size_t(ih) * ncol), row_part(size_t(iw) * nrow);
    std::vector<uint8_t> col_ok(size_t(ih) * ncol), row_ok(size_t(iw) * nrow);
    std::vector<uint8_t> col_key(ncol), row_key(nrow);  // the indirect texel's column / row
    std::vector<uint8_t> key_ok_c(ncol, 1), key_ok_r(nrow, 1);
    auto offset_of = [&](int xx, int yy) { return std::pair<uint32_t, uint32_t>(unsigned(xx / 4) * tile_bytes + unsigned(xx % 4) * 2,
                                                                               unsigned(yy / 4) * tiles_per_row * tile_bytes + unsigned(yy % 4) * 8); };
    for (unsigned i = 0; i < ncol; i++) {
        const double cx = double(x0 + int(i)) + 0.5;
        unsigned key = 0;
        if (su.indirect) {
            int f;
            const double is = along(isa, isb, xa, xb, cx) * su.iscale_s;
            if (robust_floor(is, eis, f))
                key = unsigned(gx::wrap_coord(f, int(su.itex.w), su.itex.wrap_s));
            else
                key_ok_c[i] = 0;
        }
        col_key[i] = uint8_t(key);
        const double s = along(sa, sb, xa, xb, cx);
        for (unsigned yy = 0; yy < ih; yy++) {
            const double o = su.indirect ? su.ioff[(size_t(yy) * su.itex.w + key) * 2] : 0.0;
            int f;
            const bool ok = key_ok_c[i] && robust_floor(s + o, es * 1.01 + 2 * kUlp * (std::fabs(s) + std::fabs(o) + 1), f);
            col_ok[yy * ncol + i] = ok;
            if (ok) col_part[yy * ncol + i] = offset_of(gx::wrap_coord(f, int(tex.w), tex.wrap_s), 0).first;
        }
    }
    for (unsigned j = 0; j < nrow; j++) {
        const double cy = double(y0 + int(j)) + 0.5;
        unsigned key = 0;
        if (su.indirect) {
            int f;
            const double it = along(ita, itb, ya, yb, cy) * su.iscale_t;
            if (robust_floor(it, eit, f))
                key = unsigned(gx::wrap_coord(f, int(su.itex.h), su.itex.wrap_t));
            else
                key_ok_r[j] = 0;
        }
        row_key[j] = uint8_t(key);
        const double t = along(ta, tb, ya, yb, cy);
        for (unsigned xx = 0; xx < iw; xx++) {
            const double o = su.indirect ? su.ioff[(size_t(key) * su.itex.w + xx) * 2 + 1] : 0.0;
            int f;
            const bool ok = key_ok_r[j] && robust_floor(t + o, et * 1.01 + 2 * kUlp * (std::fabs(t) + std::fabs(o) + 1), f);
            row_ok[xx * nrow + j] = ok;
            if (ok) row_part[xx * nrow + j] = offset_of(0, gx::wrap_coord(f, int(tex.h), tex.wrap_t)).second;
        }
    }
    // A pixel the rectangle cannot answer for: the rasterizer's arithmetic
    // for triangle n (false: not covered).
    auto rasterizer_pixel = [&](int n, int px, int py, uint32_t& off) {
        const RectTriangle& t = tri[n];
        const float* w[3] = {v[order[n][0]], v[order[n][1]], v[order[n][2]]};
        const float cy = float(py) + 0.5f;
        const float dy0 = t.y[0] - cy, dy1 = t.y[1] - cy, dy2 = t.y[2] - cy;
        const float cx = float(px) + 0.5f;
        const float w0 = ((t.x[1] - cx) * dy2 - (t.x[2] - cx) * dy1) / t.area;
        const float w1 = ((t.x[2] - cx) * dy0 - (t.x[0] - cx) * dy2) / t.area;
        const float w2 = 1.0f - w0 - w1;
        if (!(!(w0 < 0) & !(w1 < 0) & !(w2 < 0))) return false;
        float S = w0 * w[0][ca] + w1 * w[1][ca] + w2 * w[2][ca];
        float T = w0 * w[0][ca + 1] + w1 * w[1][ca + 1] + w2 * w[2][ca + 1];
        if (su.indirect) {
            const float IS = (w0 * w[0][ia] + w1 * w[1][ia] + w2 * w[2][ia]) * su.iscale_s;
            const float IT = (w0 * w[0][ia + 1] + w1 * w[1][ia + 1] + w2 * w[2][ia + 1]) * su.iscale_t;
            unsigned xx = unsigned(gx::wrap_coord(gx::floor_int(IS), int(su.itex.w), su.itex.wrap_s));
            unsigned yy = unsigned(gx::wrap_coord(gx::floor_int(IT), int(su.itex.h), su.itex.wrap_t));
            const float* o = &su.ioff[(size_t(yy) * su.itex.w + xx) * 2];
            S += o[0];
            T += o[1];
        }
        off = gx::texel_offset(tex, gx::floor_int(S), gx::floor_int(T));
        return true;
    };
    // The columns of a row whose centres are inside a triangle by more than
    // its weights' error (`in`), and those not outside by more (`maybe`).
    auto spans = [&](const RectTriangle& t, int py, int in[2], int maybe[2]) {
        in[0] = maybe[0] = t.minx;
        in[1] = maybe[1] = t.maxx;
        if (py < t.miny || py > t.maxy) {
            in[0] = maybe[0] = 1;
            in[1] = maybe[1] = 0;
            return;
        }
        const double cy = double(py) + 0.5;
        for (int j = 0; j < 3; j++) {
            const double a = t.a[j], d = t.b[j] * cy + t.c[j];
            for (int pass = 0; pass < 2; pass++) {
                // a cx + d > e (in) or >= -e (maybe), cx = px + 0.5
                const double e = pass ? -t.weight_error : t.weight_error;
                int* span = pass ? maybe : in;
                if (a == 0) {
                    if (!(pass ? d >= e : d > e)) span[0] = 1, span[1] = 0;
                    continue;
                }
                const double at = (e - d) / a - 0.5;  // the boundary in px
                if (!std::isfinite(at) || std::fabs(at) > 1e7) {
                    // No column is sure: the rasterizer's arithmetic decides.
                    in[0] = 1, in[1] = 0;
                    maybe[0] = t.minx, maybe[1] = t.maxx;
                    return;
                }
                if (a > 0) {
                    const int lo = pass ? int(std::floor(at)) - 1 : int(std::floor(at)) + 2;
                    span[0] = std::max(span[0], lo);
                } else {
                    const int hi = pass ? int(std::ceil(at)) + 1 : int(std::ceil(at)) - 2;
                    span[1] = std::min(span[1], hi);
                }
            }
        }
    };
    const uint8_t* base = tex.base;
    const uint8_t* stage = su.stage;
    uint64_t general = 0;
    if (!list && !plan.texel_of) record_texels(plan);
    size_t listed = 0;
    if (list) {
        plan.pixel.resize(size_t(ncol) * nrow);
        plan.texel.resize(size_t(ncol) * nrow);
    }
    // A pixel's texel: to the frame buffer and the plan, or to the list.
    auto put = [&](uint32_t idx, uint32_t off) {
        if (list) {
            plan.pixel[listed] = idx;
            plan.texel[listed++] = off;
            return;
        }
        uint8_t texc[4];
        gx::texel_at(tex.format, base, off, texc);
        plan.texel_of[idx] = off;
        uint8_t* out = &efb_[idx];
        out[0] = stage[texc[1]];
        out[kEfbPlane] = stage[texc[2]];
        out[2 * kEfbPlane] = stage[texc[3]];
    };
    // The column parts with the robustness folded in (kUnsure: not robust).
    constexpr uint32_t kUnsure = 0x80000000u;
    for (size_t k = 0; k < col_part.size(); k++)
        if (!col_ok[k]) col_part[k] = kUnsure;
    std::vector<uint32_t> rp(iw);
    for (int py = y0; py <= y1; py++) {
        int in[2][2], maybe[2][2];
        spans(tri[0], py, in[0], maybe[0]);
        spans(tri[1], py, in[1], maybe[1]);
        const unsigned j = unsigned(py - y0);
        const unsigned yy = row_key[j];
        for (unsigned xx = 0; xx < iw; xx++) rp[xx] = key_ok_r[j] && row_ok[xx * nrow + j] ? row_part[xx * nrow + j] : kUnsure;
        const uint32_t* cpart = &col_part[size_t(yy) * ncol];
        const uint32_t row = uint32_t(py) * kEfbWidth;
        // Where the coverage changes: the spans' ends cut the row into
        // segments each covered alike.
        int cut[10] = {x0, x1 + 1};
        int ncut = 2;
        for (int n = 0; n < 2; n++) {
            const bool inside = py >= tri[n].miny && py <= tri[n].maxy;
            maybe[n][0] = std::max(maybe[n][0], tri[n].minx);
            maybe[n][1] = std::min(maybe[n][1], tri[n].maxx);
            if (!inside) maybe[n][0] = 1, maybe[n][1] = 0;
            for (int e : {in[n][0], in[n][1] + 1, maybe[n][0], maybe[n][1] + 1})
                if (e > x0 && e <= x1) cut[ncut++] = e;
        }
        std::sort(cut, cut + ncut);
        for (int c = 0; c + 1 < ncut; c++) {
            const int lo = cut[c], hi = cut[c + 1] - 1;
            if (lo > hi) continue;
            bool cov[2], sure = true;
            for (int n = 0; n < 2; n++) {
                const bool i_n = lo >= in[n][0] && lo <= in[n][1];
                const bool m_n = lo >= maybe[n][0] && lo <= maybe[n][1];
                cov[n] = i_n;
                if (m_n && !i_n) sure = false;
            }
            if (!sure) {
                for (int px = lo; px <= hi; px++) {
                    general++;
                    uint32_t off = 0;
                    bool drawn = false;
                    for (int n = 0; n < 2; n++) {
                        const RectTriangle& t = tri[n];
                        if (px < t.minx || px > t.maxx || py < t.miny || py > t.maxy) continue;
                        uint32_t o;
                        if (!rasterizer_pixel(n, px, py, o)) continue;
                        pixels[n]++;
                        off = o;
                        drawn = true;
                    }
                    if (drawn) put(row + unsigned(px), off);
                }
                continue;
            }
            if (!cov[0] && !cov[1]) continue;
            pixels[0] += cov[0] ? hi - lo + 1 : 0;
            pixels[1] += cov[1] ? hi - lo + 1 : 0;
            const int last = cov[1] ? 1 : 0;
            int px = lo;
            if (list) {
                // The common case in one tight loop.
                uint32_t* pix = plan.pixel.data() + listed;
                uint32_t* txl = plan.texel.data() + listed;
                const unsigned i0 = unsigned(lo - x0);
                size_t k = 0;
                for (; px <= hi; px++, k++) {
                    const unsigned i = i0 + unsigned(k);
                    const uint32_t off = cpart[i] + rp[col_key[i]];
                    if (__builtin_expect((cpart[i] | rp[col_key[i]]) & kUnsure, 0)) break;
                    pix[k] = row + unsigned(px);
                    txl[k] = off;
                }
                listed += k;
            }
            for (; px <= hi; px++) {
                const unsigned i = unsigned(px - x0);
                uint32_t off = cpart[i] + rp[col_key[i]];
                if ((cpart[i] | rp[col_key[i]]) & kUnsure) {
                    rasterizer_pixel(last, px, py, off);
                    general++;
                }
                put(row + unsigned(px), off);
            }
        }
    }
    for (const RectTriangle& t : tri)
        if (t.minx <= t.maxx) mark_rows(unsigned(t.miny), unsigned(t.maxy));
    work_.pixels_rasterized += general;
    if (list) {
        plan.pixel.resize(listed);
        plan.texel.resize(listed);
        plan.listed = true;
    }
    return true;
}

}  // namespace wiisim
