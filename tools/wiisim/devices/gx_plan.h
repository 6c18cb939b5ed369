// Texture sampling shared by the graphics engine's rasterizer and its draw
// plans, and the records a plan and a copy memo keep (see gx.h).
#pragma once

#include <sys/mman.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "devices/gx.h"

namespace wiisim {
namespace gx {

inline int wrap_coord(int c, int size, unsigned mode) {
    // Powers of two (the lookup texture's sizes) wrap with a mask.
    if (mode == 1 && !(size & (size - 1))) return c & (size - 1);
    if (mode == 2 && !(size & (size - 1))) {
        c &= 2 * size - 1;
        return c < size ? c : 2 * size - 1 - c;
    }
    if (mode == 1) {
        c %= size;
        return c < 0 ? c + size : c;
    }
    if (mode == 2) {
        int period = 2 * size;
        c %= period;
        if (c < 0) c += period;
        return c < size ? c : period - 1 - c;
    }
    return c < 0 ? 0 : c >= size ? size - 1 : c;
}

// int(std::floor(f)), without the library call for the values that fit.
inline int floor_int(float f) {
    if (!(f > -2147483520.0f && f < 2147483520.0f)) return int(std::floor(f));
    int i = int(f);
    return float(i) > f ? i - 1 : i;
}

// Memory for the plans' large arrays: resize() leaves new elements as they
// are (each is written before it is read) and an array of half a megabyte
// or more lies in huge pages, so that a plan for a new video mode takes a
// few page faults where it would take hundreds.
template <typename T> struct BigAlloc {
    using value_type = T;
    static constexpr size_t kHuge = size_t(2) << 20;
    BigAlloc() = default;
    template <typename U> BigAlloc(const BigAlloc<U>&) {}
    static bool huge(size_t n) { return n * sizeof(T) >= kHuge / 4; }
    T* allocate(size_t n) {
        if (!huge(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
        const size_t rounded = (n * sizeof(T) + kHuge - 1) & ~(kHuge - 1);
        void* p = std::aligned_alloc(kHuge, rounded);
        if (!p) throw std::bad_alloc();
        madvise(p, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (huge(n))
            std::free(p);
        else
            ::operator delete(p);
    }
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... A> void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <typename U> bool operator==(const BigAlloc<U>&) const { return true; }
    template <typename U> bool operator!=(const BigAlloc<U>&) const { return false; }
};
template <typename T> using BigVector = std::vector<T, BigAlloc<T>>;

struct Texture {
    const uint8_t* base = nullptr;
    unsigned w = 0, h = 0, format = 0, wrap_s = 0, wrap_t = 0;
    uint32_t addr = 0, bytes = 0;  // where base points, and how far
};

// The offset of a texel that reads as opaque black (no texture, or a
// format that is not modelled).
constexpr uint32_t kBlackTexel = UINT32_MAX;

// Byte offset of texel (s, u) in the texture's memory: RGB565 tiles are 32
// bytes of big-endian texels, RGBA8 tiles 32 bytes of alpha/red pairs
// followed by 32 bytes of green/blue pairs.
inline uint32_t texel_offset(const Texture& t, int s, int u) {
    if (!t.base || (t.format != 4 && t.format != 6)) return kBlackTexel;
    int x = wrap_coord(s, int(t.w), t.wrap_s), y = wrap_coord(u, int(t.h), t.wrap_t);
    unsigned tiles_per_row = (t.w + 3) / 4;
    unsigned tile = unsigned(y / 4) * tiles_per_row + unsigned(x / 4);
    unsigned in = unsigned(y % 4) * 4 + unsigned(x % 4);
    return t.format == 4 ? tile * 32 + in * 2 : tile * 64 + in * 2;
}

// Texel (A, R, G, B) at an offset texel_offset() gave, in memory `base`.
inline void texel_at(unsigned format, const uint8_t* base, uint32_t off, uint8_t out[4]) {
    out[0] = 255;
    out[1] = out[2] = out[3] = 0;
    if (off == kBlackTexel) return;
    const uint8_t* p = base + off;
    if (format == 4) {
        uint16_t v = uint16_t(p[0] << 8 | p[1]);
        unsigned r = v >> 11, g = (v >> 5) & 63, b = v & 31;
        out[1] = uint8_t(r << 3 | r >> 2);
        out[2] = uint8_t(g << 2 | g >> 4);
        out[3] = uint8_t(b << 3 | b >> 2);
    } else {
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[32];
        out[3] = p[33];
    }
}

inline void texel(const Texture& t, int s, int u, uint8_t out[4]) {
    texel_at(t.format, t.base, texel_offset(t, s, u), out);
}

}  // namespace gx

// What one draw did, and what it depended on.  The draw's output depends on
// the command (its vertex bytes), the engine's registers and the indirect
// texture's bytes (which choose the texels); given those, each pixel it
// wrote is one texel of the colour texture through the colour stage.
struct Gx::Plan {
    // What the draw depended on.
    std::vector<uint8_t> vertices;
    std::array<uint32_t, 256> bp{}, cpr{};
    std::vector<uint32_t> xf;
    std::vector<uint8_t> itex_bytes;  // with `indirect` and an indirect texture in RAM
    bool recordable = true;  // false: something the plan cannot replay
    // What it did: the frame-buffer pixels (ascending, each once, with the
    // texel the last write took) and the pixels of each triangle in order.
    gx::BigVector<uint32_t> pixel, texel;
    std::vector<int64_t> triangles;
    // While the draw runs: the texel each frame-buffer pixel took last
    // (kUnwritten: none), from which `pixel` and `texel` are made; the
    // engine's scratch, kept between draws.
    static constexpr uint32_t kUnwritten = UINT32_MAX - 1;
    uint32_t* texel_of = nullptr;  // null: nothing recorded there
    // The draw listed `pixel` and `texel` itself (one rectangle, whose
    // pixels come in ascending order) and left the frame buffer to replay().
    bool listed = false;
    gx::Texture tex, itex;  // the colour texture (base null: none) and the indirect one
    bool indirect = false;
    bool tex_known = false;
    // The colour texture's bytes when the plan last wrote the frame buffer,
    // and the frame buffer's generation then.
    gx::BigVector<uint8_t> tex_seen;
    bool tex_seen_valid = false;
    uint64_t generation = 0;
    // The entries (indexes into `pixel` and `texel`) by the 32-byte chunk
    // of the colour texture their texel starts in: those of chunk c are
    // by_chunk[by_chunk_start[c] .. by_chunk_start[c + 1]).  Made when a
    // replay first needs it.
    bool indexed = false;
    // With an RGB565 texture and no black texel: the entries in runs
    // whose pixels and texels are consecutive, when there are few.
    struct Run {
        uint32_t first, length;
    };
    std::vector<Run> runs;
    std::vector<uint32_t> by_chunk_start, by_chunk;
};

// What a draw reads from the registers: the textures, the indirect stage,
// the colour stage as a table and the scissor (moved by its offset).
struct Gx::Setup {
    gx::Texture tex, itex;
    bool tex_on = false, indirect = false;
    bool itab = false;  // the indirect offsets are in `ioff`
    unsigned coord = 0, icoord = 0;
    uint32_t ind = 0;
    float iscale_s = 1, iscale_t = 1;
    float mtx[2][3] = {};
    uint8_t stage[256] = {};
    int off_x = 0, off_y = 0, sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0;
    // With `itab`: per texel of the indirect texture, its offsets (s, t).
    std::vector<float> ioff;
};

// The last copy to the display buffer: its settings and the bytes it wrote
// to each row.
struct Gx::CopyMemo {
    std::array<uint32_t, 8> regs{};
    uint32_t dest = 0, stride = 0, row_bytes = 0, rows = 0;
    gx::BigVector<uint8_t> out;
};

}  // namespace wiisim
