// Draw plans and the copy memo: the graphics engine's way of not computing
// again what it computed for the last frame (see gx.h).
#include <algorithm>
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
    p.texel_of = nullptr;
    p.listed = false;
}

void Gx::record_texels(Plan& p) {
    texel_of_.assign(size_t(kEfbWidth) * kEfbHeight, Plan::kUnwritten);
    p.texel_of = texel_of_.data();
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
    const uint32_t* of = p.texel_of;
    if (p.listed) {
        // The pixels and texels are listed already.
    } else if (!of) {
        p.pixel.clear();
        p.texel.clear();
    } else {
    const uint32_t all = kEfbWidth * kEfbHeight;
    size_t count = 0;
    for (uint32_t idx = 0; idx < all; idx++) count += of[idx] != Plan::kUnwritten;
    p.pixel.resize(count);  // memory of the plan this one replaced, when there was one
    p.texel.resize(count);
    for (uint32_t idx = 0, k = 0; idx < all; idx++)
        if (of[idx] != Plan::kUnwritten) {
            p.pixel[k] = idx;
            p.texel[k++] = of[idx];
        }
    }
    p.texel_of = nullptr;
    // Runs of pixels whose texels follow each other in memory (the whole
    // picture is one when the texture is the linear screen).
    p.runs.clear();
    if (p.tex.format == 4) {
        const uint32_t *pix = p.pixel.data(), *tx = p.texel.data();
        const uint32_t n = uint32_t(p.pixel.size());
        const size_t most = n / 64;
        uint32_t start = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (tx[i] == gx::kBlackTexel) {
                p.runs.clear();
                break;
            }
            if (i + 1 < n && pix[i + 1] == pix[i] + 1 && tx[i + 1] == tx[i] + 2) continue;
            p.runs.push_back({start, i + 1 - start});
            start = i + 1;
            if (p.runs.size() > most) break;
        }
    }
    if (p.runs.size() > p.pixel.size() / 64) p.runs.clear();
    if (p.tex.base) p.tex_seen.assign(p.tex.base, p.tex.base + p.tex.bytes);
    p.tex_seen_valid = true;
    p.generation = efb_generation_;
}

namespace {

// The 32-byte chunks of `now` that differ from `seen`, in ascending order
// (whole pages compared first); false when there are more than `most`.
bool changed_chunks(const uint8_t* now, const uint8_t* seen, size_t bytes, size_t most, std::vector<uint32_t>& out) {
    out.clear();
    constexpr size_t kPage = 4096, kChunk = 32;
    for (size_t page = 0; page < bytes; page += kPage) {
        size_t len = std::min(kPage, bytes - page);
        if (std::memcmp(now + page, seen + page, len) == 0) continue;
        for (size_t c = page; c < page + len; c += kChunk)
            if (std::memcmp(now + c, seen + c, std::min(kChunk, bytes - c)) != 0) {
                if (out.size() == most) return false;
                out.push_back(uint32_t(c / kChunk));
            }
    }
    return true;
}

}  // namespace

// The plan's entries by the 32-byte chunk of the colour texture their texel
// starts in (entries of black texels left out).
void Gx::index_plan(Plan& p) {
    const size_t chunks = (size_t(p.tex.bytes) + 31) / 32 + 1;
    p.by_chunk_start.assign(chunks + 1, 0);
    for (uint32_t t : p.texel)
        if (t != gx::kBlackTexel) p.by_chunk_start[t / 32 + 1]++;
    for (size_t c = 0; c < chunks; c++) p.by_chunk_start[c + 1] += p.by_chunk_start[c];
    p.by_chunk.resize(p.by_chunk_start[chunks]);
    std::vector<uint32_t> fill(p.by_chunk_start.begin(), p.by_chunk_start.end() - 1);
    for (uint32_t i = 0; i < p.texel.size(); i++)
        if (p.texel[i] != gx::kBlackTexel) p.by_chunk[fill[p.texel[i] / 32]++] = i;
    p.indexed = true;
}

void Gx::replay(Plan& p, bool painting) {
    const uint8_t* base = p.tex.base ? m_.dma_pointer(p.tex.addr, p.tex.bytes) : nullptr;
    // Nothing else drew since the plan last wrote the frame buffer: only
    // the pixels of texels whose bytes changed need writing.
    const bool kept = !painting && p.tex_seen_valid && p.generation == efb_generation_;
    std::vector<uint32_t> entries;  // with `partial`: the entries to write
    bool partial = false;
    if (kept && (!p.tex.base || (base && p.tex.bytes == p.tex_seen.size()))) {
        // A few changed chunks (a cursor, a line of text): their pixels.
        std::vector<uint32_t> chunks;
        bool few = !base || changed_chunks(base, p.tex_seen.data(), p.tex_seen.size(), p.tex_seen.size() / 256, chunks);
        if (few && chunks.empty()) {
            work_.unchanged++;
            for (int64_t pixels : p.triangles) account_pixels(pixels);
            return;
        }
        if (few) {
            if (!p.indexed) index_plan(p);
            // An RGBA8 texel also reads the chunk after the one it starts in.
            std::vector<uint32_t> keys;
            for (uint32_t c : chunks) {
                if (p.tex.format == 6 && c > 0 && (keys.empty() || keys.back() != c - 1)) keys.push_back(c - 1);
                if (keys.empty() || keys.back() != c) keys.push_back(c);
            }
            for (uint32_t c : keys)
                if (c + 1 < p.by_chunk_start.size())
                    entries.insert(entries.end(), p.by_chunk.begin() + p.by_chunk_start[c],
                                   p.by_chunk.begin() + p.by_chunk_start[c + 1]);
            partial = true;
            for (uint32_t c : chunks) {
                size_t at = size_t(c) * 32;
                std::memcpy(&p.tex_seen[at], base + at, std::min<size_t>(32, p.tex_seen.size() - at));
            }
        }
    }
    if (!painting) work_.replayed++;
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
    const uint32_t* pix = p.pixel.data();
    const uint32_t* tx = p.texel.data();
    uint8_t* efb = efb_.data();
    auto write = [&](size_t i) {
        uint8_t* out = efb + pix[i];
        if (base && p.tex.format == 4 && identity) {
            uint32_t c = 0;
            if (__builtin_expect(tx[i] != gx::kBlackTexel, 1)) {
                uint16_t v;
                std::memcpy(&v, base + tx[i], 2);
                c = rgb565_table()[__builtin_bswap16(v)];
            }
            out[0] = uint8_t(c);
            out[kEfbPlane] = uint8_t(c >> 8);
            out[2 * kEfbPlane] = uint8_t(c >> 16);
        } else {
            uint8_t texc[4];
            gx::texel_at(p.tex.format, base, base ? tx[i] : gx::kBlackTexel, texc);
            out[0] = stage[texc[1]];
            out[kEfbPlane] = stage[texc[2]];
            out[2 * kEfbPlane] = stage[texc[3]];
        }
    };
    if (!painting) work_.pixels_replayed += partial ? entries.size() : p.pixel.size();
    if (partial) {
        for (uint32_t i : entries) {
            write(i);
            mark_rows(pix[i] / kEfbWidth, pix[i] / kEfbWidth);
        }
    } else {
        const size_t n = p.pixel.size();
        if (base && identity && !p.runs.empty()) {
            for (const Plan::Run& run : p.runs) {
                const uint8_t* in = base + tx[run.first];
                uint8_t* r = efb + pix[run.first];
                uint8_t* g = r + kEfbPlane;
                uint8_t* b = g + kEfbPlane;
                // In blocks of 16-bit lanes, which the compiler vectorizes.
                constexpr uint32_t kBlock = 256;
                uint16_t be[kBlock] = {};
                uint8_t rr[kBlock], gg[kBlock], bb[kBlock];
                for (uint32_t done = 0; done < run.length; done += kBlock) {
                    const uint32_t m = std::min(kBlock, run.length - done);
                    std::memcpy(be, in + 2 * done, 2 * m);
                    for (uint32_t k = 0; k < kBlock; k++) {
                        const uint16_t v = uint16_t(be[k] << 8 | be[k] >> 8);
                        rr[k] = uint8_t((v >> 8 & 0xf8) | v >> 13);
                        gg[k] = uint8_t((v >> 3 & 0xfc) | (v >> 9 & 3));
                        bb[k] = uint8_t((v << 3 & 0xf8) | (v >> 2 & 7));
                    }
                    std::memcpy(r + done, rr, m);
                    std::memcpy(g + done, gg, m);
                    std::memcpy(b + done, bb, m);
                }
            }
        } else if (base && p.tex.format == 4 && identity) {
            const uint32_t* rgb = rgb565_table();
            for (size_t i = 0; i < n; i++) {
                uint8_t* out = efb + pix[i];
                uint32_t c = 0;
                if (__builtin_expect(tx[i] != gx::kBlackTexel, 1)) {
                    uint16_t v;
                    std::memcpy(&v, base + tx[i], 2);
                    c = rgb[__builtin_bswap16(v)];
                }
                out[0] = uint8_t(c);
                out[kEfbPlane] = uint8_t(c >> 8);
                out[2 * kEfbPlane] = uint8_t(c >> 16);
            }
        } else {
            for (size_t i = 0; i < n; i++) write(i);
        }
        if (n) mark_rows(pix[0] / kEfbWidth, pix[n - 1] / kEfbWidth);
        // (A plan just made holds the texture's bytes already.)
        if (base && !painting) p.tex_seen.assign(base, base + p.tex.bytes);
    }
    efb_generation_++;
    p.generation = efb_generation_;
    p.tex_seen_valid = true;
    if (!painting)
        for (int64_t pixels : p.triangles) account_pixels(pixels);
}

}  // namespace wiisim
