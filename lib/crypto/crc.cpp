// Table CRCs.  Every table is built at compile time from its polynomial:
// entry i is the register after shifting byte i through eight polynomial
// steps in the routine's bit order, starting from zero.  The 32-bit
// reflected CRCs (file-system metadata, journals, packets) run over whole
// words with four tables, a third of the byte-wise cost.
#include <orvex/crc.h>

namespace {

template <typename T>
struct crc_table {
    T entry[256];
};

// Least significant bit first, with the reflected polynomial.
template <typename T>
constexpr crc_table<T> reflected_table(T poly) {
    crc_table<T> t{};
    for (unsigned i = 0; i < 256; ++i) {
        T crc = (T)i;
        for (int bit = 0; bit < 8; ++bit) crc = (T)((crc & 1) ? (crc >> 1) ^ poly : crc >> 1);
        t.entry[i] = crc;
    }
    return t;
}

// Most significant bit first: the byte enters at the top of a width-bit register.
template <typename T, int width>
constexpr crc_table<T> normal_table(T poly) {
    crc_table<T> t{};
    const T top = (T)((T)1 << (width - 1));
    for (unsigned i = 0; i < 256; ++i) {
        T crc = (T)((T)i << (width - 8));
        for (int bit = 0; bit < 8; ++bit) crc = (T)((crc & top) ? (T)(crc << 1) ^ poly : (T)(crc << 1));
        t.entry[i] = crc;
    }
    return t;
}

// CRC-7 is kept left-aligned in a byte: polynomial 0x09 becomes 0x12.
constexpr crc_table<u8> crc7_table = normal_table<u8, 8>(0x12);
constexpr crc_table<u16> crc16_table = reflected_table<u16>(0xa001);
constexpr crc_table<u32> crc32_be_table = normal_table<u32, 32>(0x04c11db7);
constexpr crc_table<u16> itu_t = normal_table<u16, 16>(0x1021);

template <typename T>
inline T reflected_update(const crc_table<T>& t, T crc, const u8* p, size_t len) {
    while (len--) crc = (T)(t.entry[(crc ^ *p++) & 0xff] ^ (crc >> 8));
    return crc;
}

// Slice k of a 32-bit reflected table: the register after byte i and then
// k zero bytes, so one word's four bytes are looked up at once.
struct crc_slices {
    u32 slice[4][256];
};

constexpr crc_slices reflected_slices(u32 poly) {
    crc_slices s{};
    const crc_table<u32> t = reflected_table<u32>(poly);
    for (unsigned i = 0; i < 256; ++i) {
        s.slice[0][i] = t.entry[i];
        for (int k = 1; k < 4; ++k) s.slice[k][i] = (s.slice[k - 1][i] >> 8) ^ t.entry[s.slice[k - 1][i] & 0xff];
    }
    return s;
}

// The word at p (aligned) with its first byte lowest, as the register takes it.
inline u32 load_le_word(const u8* p) {
    u32 w;
    __builtin_memcpy(&w, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

inline u32 reflected_update_words(const crc_slices& s, u32 crc, const u8* p, size_t len) {
    const u32* t0 = s.slice[0];
    while (len && ((uintptr_t)p & 3)) {
        crc = t0[(crc ^ *p++) & 0xff] ^ (crc >> 8);
        --len;
    }
    for (; len >= 4; len -= 4, p += 4) {
        crc ^= load_le_word(p);
        crc = s.slice[3][crc & 0xff] ^ s.slice[2][(crc >> 8) & 0xff] ^ s.slice[1][(crc >> 16) & 0xff] ^
              t0[crc >> 24];
    }
    while (len--) crc = t0[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

constexpr crc_slices crc32_le_slices = reflected_slices(0xedb88320);
constexpr crc_slices crc32c_slices = reflected_slices(0x82f63b78);

}  // namespace

const u16 crc_itu_t_table[256] = {
#define E(i) itu_t.entry[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E64
#undef E8
#undef E
};

u8 crc7_mmc(u8 crc, const u8* buffer, size_t len) {
    while (len--) crc = crc7_table.entry[crc ^ *buffer++];
    return crc;
}

u16 crc16(u16 crc, const u8* buffer, size_t len) { return reflected_update(crc16_table, crc, buffer, len); }

u16 crc_itu_t(u16 crc, const u8* buffer, size_t len) {
    while (len--) crc = crc_itu_t_byte(crc, *buffer++);
    return crc;
}

u32 crc32_le(u32 crc, const void* buffer, size_t len) {
    return reflected_update_words(crc32_le_slices, crc, (const u8*)buffer, len);
}

u32 crc32c(u32 crc, const void* buffer, size_t len) {
    return reflected_update_words(crc32c_slices, crc, (const u8*)buffer, len);
}

u32 crc32_be(u32 crc, const void* buffer, size_t len) {
    const u8* p = (const u8*)buffer;
    while (len--) crc = (crc << 8) ^ crc32_be_table.entry[((crc >> 24) ^ *p++) & 0xff];
    return crc;
}
