// Byte order.  The processor is big-endian; on-disk and wire formats are
// declared with these wrappers, so a field can only be read or written
// through a conversion and a missing one does not compile.
#pragma once

#include <orvex/types.h>

// Keeps integers in a stated byte order and converts them only on the way in or out. endian_value
// holds the stored form; from and set convert into it, get converts back, and bswap does the work
// when the stated order differs from the host's. The le and be typedefs and the cpu_to and to_cpu
// functions are thin names over that class. The unaligned helpers work apart from it, assembling
// values from single bytes, so they need neither alignment nor knowledge of the host order.
template <typename T> constexpr T bswap(T v) {
    if constexpr (sizeof(T) == 1) return v;
    else if constexpr (sizeof(T) == 2) return (T)__builtin_bswap16((u16)v);
    else if constexpr (sizeof(T) == 4) return (T)__builtin_bswap32((u32)v);
    else return (T)__builtin_bswap64((u64)v);
}

// The target is big-endian, but this header also builds in host tests.
constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Packing lowers the alignment to 1, so a record built of these fields gets no padding and may lie
// at any address.
template <typename T, bool BigEndian> class endian_value {
public:
    constexpr endian_value() = default;
    static constexpr endian_value from(T v) { endian_value e; e.raw_ = convert(v); return e; }
    constexpr T get() const { return convert(raw_); }
    constexpr void set(T v) { raw_ = convert(v); }
    // The stored form without conversion: on a big-endian host, le16::from(0x1234).raw() is
    // 0x3412.
    constexpr T raw() const { return raw_; }
    // Comparing stored forms suffices because both sides have the same order; less-than would not
    // work this way.
    constexpr bool operator==(const endian_value& o) const { return raw_ == o.raw_; }

private:
    // Swapping twice restores the value, so one function serves both directions.
    static constexpr T convert(T v) { return BigEndian == kHostBigEndian ? v : bswap(v); }
    T raw_ = 0;
} __attribute__((packed));

typedef endian_value<u16, false> le16;
typedef endian_value<u32, false> le32;
typedef endian_value<u64, false> le64;
typedef endian_value<u16, true> be16;
typedef endian_value<u32, true> be32;
typedef endian_value<u64, true> be64;

static_assert(sizeof(le16) == 2 && sizeof(le32) == 4 && sizeof(le64) == 8);

template <typename T, bool B> constexpr T get(endian_value<T, B> v) { return v.get(); }

constexpr u16 le16_to_cpu(le16 v) { return v.get(); }
constexpr u32 le32_to_cpu(le32 v) { return v.get(); }
constexpr u64 le64_to_cpu(le64 v) { return v.get(); }
constexpr u16 be16_to_cpu(be16 v) { return v.get(); }
constexpr u32 be32_to_cpu(be32 v) { return v.get(); }
constexpr u64 be64_to_cpu(be64 v) { return v.get(); }
constexpr le16 cpu_to_le16(u16 v) { return le16::from(v); }
constexpr le32 cpu_to_le32(u32 v) { return le32::from(v); }
constexpr le64 cpu_to_le64(u64 v) { return le64::from(v); }
constexpr be16 cpu_to_be16(u16 v) { return be16::from(v); }
constexpr be32 cpu_to_be32(u32 v) { return be32::from(v); }
constexpr be64 cpu_to_be64(u64 v) { return be64::from(v); }

// Unaligned little/big-endian loads and stores from byte buffers.
static inline u16 get_unaligned_le16(const void* p) { const u8* b = (const u8*)p; return (u16)(b[0] | b[1] << 8); }
// Bytes 78 56 34 12 give 0x12345678. The top byte is widened to u32 first, since as a promoted int
// a value of 0x80 or more would shift into the sign bit.
static inline u32 get_unaligned_le32(const void* p) { const u8* b = (const u8*)p; return b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24; }
static inline u16 get_unaligned_be16(const void* p) { const u8* b = (const u8*)p; return (u16)(b[0] << 8 | b[1]); }
static inline u32 get_unaligned_be32(const void* p) { const u8* b = (const u8*)p; return (u32)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]; }
// Writes exactly four bytes, lowest first; each cast keeps just the low eight bits of the shifted
// value.
static inline void put_unaligned_le32(u32 v, void* p) { u8* b = (u8*)p; b[0] = (u8)v; b[1] = (u8)(v >> 8); b[2] = (u8)(v >> 16); b[3] = (u8)(v >> 24); }
static inline void put_unaligned_be16(u16 v, void* p) { u8* b = (u8*)p; b[0] = (u8)(v >> 8); b[1] = (u8)v; }
static inline void put_unaligned_be32(u32 v, void* p) { u8* b = (u8*)p; b[0] = (u8)(v >> 24); b[1] = (u8)(v >> 16); b[2] = (u8)(v >> 8); b[3] = (u8)v; }
