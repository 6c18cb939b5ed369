// Draw plans and the copy memo: the graphics engine's way of not computing
// again what it computed for the last frame (see gx.h).
#include <cstring>

#include "devices/gx.h"
#include "devices/gx_plan.h"

namespace wiisim {

namespace {

// An indirect texture larger than this is not worth keeping a copy of: such
// draws are rasterized each time.
constexpr uint32_t kMaxIndirectBytes = 1u << 20;

bool same_bytes(const uint8_t* now, const std::vector<uint8_t>& seen) {
    return now && std::memcmp(now, seen.data(), seen.size()) == 0;
}

// The pixel registers a draw depends on: all but those that only start
// something (draw done, the copy, texture-cache invalidation).
std::array<uint32_t, 256> draw_state(const std::array<uint32_t, 256>& bp) {
    std::array<uint32_t, 256> s = bp;
    s[0x45] = s[0x52] = s[0x66] = 0;
    return s;
}

// RGB565 texels as R, G, B bytes (little-endian in the word).
const uint32_t* rgb565_table() {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(65536);
        for (unsigned v = 0; v < 65536; v++) {
            uint8_t texc[4], be[2] = {uint8_t(v >> 8), uint8_t(v)};
            gx::texel_at(4, be, 0, texc);
            t[v] = uint32_t(texc[1]) | uint32_t(texc[2]) << 8 | uint32_t(texc[3]) << 16;
        }
        return t;
    }();
    return table.data();
}

}  // namespace

void Gx::start_plan(Plan& p, const uint8_t* data, size_t bytes) {
    p.vertices.assign(data, data + bytes);
    p.bp = draw_state(bp_);
    p.cpr = cpr_;
    p.xf = xf_;
}

bool Gx::plan_fits(const Plan& p, const uint8_t* data, size_t bytes) const {
    if (bytes != p.vertices.size() || std::memcmp(data, p.vertices.data(), bytes) != 0) return false;
    if (p.bp != draw_state(bp_) || p.cpr != cpr_ || p.xf != xf_) return false;
    if (!p.itex_bytes.empty()) {
        const uint8_t* now = m_.dma_pointer(p.itex.addr, p.itex.bytes);
        if (!same_bytes(now, p.itex_bytes)) return false;
    }
    return true;
}

void Gx::finish_plan(Plan& p) {
    if (p.indirect && p.itex.base) {
        if (p.itex.bytes > kMaxIndirectBytes) {
            p.recordable = false;
            return;
        }
        p.itex_bytes.assign(p.itex.base, p.itex.base + p.itex.bytes);
    }
    // Each pixel once, with the texel of its last write.
    std::vector<uint32_t> last(size_t(kEfbWidth) * kEfbHeight, UINT32_MAX);
    for (size_t i = 0; i < p.pixel.size(); i++) last[p.pixel[i]] = uint32_t(i);
    std::vector<uint32_t> pixel, texel;
    pixel.reserve(p.pixel.size());
    texel.reserve(p.pixel.size());
    for (uint32_t idx = 0; idx < last.size(); idx++)
        if (last[idx] != UINT32_MAX) {
            pixel.push_back(idx);
            texel.push_back(p.texel[last[idx]]);
        }
    p.pixel = std::move(pixel);
    p.texel = std::move(texel);
    if (p.tex.base) p.tex_seen.assign(p.tex.base, p.tex.base + p.tex.bytes);
    p.tex_seen_valid = true;
    p.generation = efb_generation_;
}

void Gx::replay(Plan& p) {
    const uint8_t* base = p.tex.base ? m_.dma_pointer(p.tex.addr, p.tex.bytes) : nullptr;
    bool unchanged = p.tex_seen_valid && p.generation == efb_generation_ && (!p.tex.base || same_bytes(base, p.tex_seen));
    if (unchanged) {
        work_.unchanged++;
    } else {
        work_.replayed++;
        // The colour stage of each channel as a table of the texel's value.
        uint32_t env = bp_[0xc0];
        unsigned sel[4] = {(env >> 12) & 0xf, (env >> 8) & 0xf, (env >> 4) & 0xf, env & 0xf};  // a b c d
        uint8_t stage[256];
        bool identity = true;
        for (int v = 0; v < 256; v++) {
            int in[4];
            for (int k = 0; k < 4; k++) in[k] = sel[k] == 8 ? v : sel[k] == 12 ? 255 : 0;
            int o = in[3] + ((255 - in[2]) * in[0] + in[2] * in[1]) / 255;
            stage[v] = uint8_t(o < 0 ? 0 : o > 255 ? 255 : o);
            identity &= stage[v] == v;
        }
        const size_t n = p.pixel.size();
        const uint32_t* pix = p.pixel.data();
        const uint32_t* tx = p.texel.data();
        uint8_t* efb = efb_.data();
        if (base && p.tex.format == 4 && identity) {
            const uint32_t* rgb = rgb565_table();
            for (size_t i = 0; i < n; i++) {
                uint8_t* out = efb + size_t(pix[i]) * 3;
                uint32_t c = 0;
                if (__builtin_expect(tx[i] != gx::kBlackTexel, 1)) {
                    uint16_t v;
                    std::memcpy(&v, base + tx[i], 2);
                    c = rgb[__builtin_bswap16(v)];
                }
                std::memcpy(out, &c, 2);
                out[2] = uint8_t(c >> 16);
            }
        } else {
            for (size_t i = 0; i < n; i++) {
                uint8_t texc[4];
                gx::texel_at(p.tex.format, base, base ? tx[i] : gx::kBlackTexel, texc);
                uint8_t* out = efb + size_t(pix[i]) * 3;
                for (int ch = 0; ch < 3; ch++) out[ch] = stage[texc[1 + ch]];
            }
        }
        efb_generation_++;
        p.generation = efb_generation_;
        if (base) std::memcpy(p.tex_seen.data(), base, p.tex_seen.size());
        p.tex_seen_valid = true;
    }
    for (int64_t pixels : p.triangles) account_pixels(pixels);
}

// A copy with the settings of the last one, from the same frame buffer:
// the memo holds its result, which goes out again where the destination no
// longer holds it.
bool Gx::copy_kept(uint32_t cmd) {
    const CopyMemo* c = copy_memo_.get();
    if (!fast_ || !c || c->generation != efb_generation_) return false;
    std::array<uint32_t, 8> regs = {bp_[0x49], bp_[0x4a], bp_[0x4b], bp_[0x4d], bp_[0x4e], bp_[0x53], bp_[0x54], cmd};
    if (regs != c->regs) return false;
    unsigned w = (bp_[0x4a] & 0x3ff) + 1;
    bool rewritten = false;
    for (unsigned r = 0; r < c->rows; r++) {
        uint32_t addr = c->dest + r * c->stride;
        uint8_t* out = m_.dma_pointer(addr, w * 2);
        if (!out) continue;
        const uint8_t* mine = &c->out[size_t(r) * c->row_bytes];
        if (std::memcmp(out, mine, c->row_bytes) != 0) {
            std::memcpy(out, mine, c->row_bytes);
            rewritten = true;
        }
        m_.dma_written(addr, w * 2);
    }
    if (rewritten)
        work_.recopied++;
    else
        work_.kept++;
    return true;
}

}  // namespace wiisim
