// SipHash-2-4 (Aumasson and Bernstein): 64-bit results, 128-bit keys.
// Messages are read as 8-byte little-endian blocks; the final block
// carries the message length in its top byte.
#include <orvex/siphash.h>

namespace {

// Computes a keyed 64-bit hash over a byte string. siphash_bytes seeds a sip_state from the key,
// feeds it the whole 8-byte blocks, then one last block holding the leftover bytes and the length,
// and finish mixes the four words into the result. The u32 helpers pass their arguments through
// the same path as bytes in memory order.
inline u64 rotl64(u64 w, int s) { return (w << s) | (w >> (64 - s)); }

struct sip_state {
    u64 v0, v1, v2, v3;

    explicit sip_state(const siphash_key_t* key)
        : v0(0x736f6d6570736575ULL ^ key->key[0]), v1(0x646f72616e646f6dULL ^ key->key[1]),
          v2(0x6c7967656e657261ULL ^ key->key[0]), v3(0x7465646279746573ULL ^ key->key[1]) {}

    void round() {
        v0 += v1; v1 = rotl64(v1, 13); v1 ^= v0; v0 = rotl64(v0, 32);
        v2 += v3; v3 = rotl64(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl64(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl64(v1, 17); v1 ^= v2; v2 = rotl64(v2, 32);
    }
    // The block enters v3 before the two rounds and v0 after them; changing this order changes the
    // hash.
    void block(u64 m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    u64 finish() {
        v2 ^= 0xff;
        round();
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

inline u64 load_le64(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

u64 siphash_bytes(const void* data, size_t len, const siphash_key_t* key) {
    const u8* p = (const u8*)data;
    sip_state s(key);
    size_t full = len & ~(size_t)7;
    for (size_t i = 0; i < full; i += 8) s.block(load_le64(p + i));
    // The tail is at most 7 bytes, bits 0 to 55, so it cannot touch the length byte. For 12 bytes,
    // one full block is followed by bytes 8 to 11 in the low half and 12 on top; a 16-byte message
    // still gets this block, without tail bytes.
    u64 last = (u64)len << 56;
    for (size_t i = 0; i < (len & 7); ++i) last |= (u64)p[full + i] << (8 * i);
    s.block(last);
    return s.finish();
}

u64 siphash_one_u32(u32 a, const siphash_key_t* key) { return siphash_bytes(&a, sizeof(a), key); }

u64 siphash_three_u32(u32 a, u32 b, u32 c, const siphash_key_t* key) {
    const u32 msg[3] = {a, b, c};
    return siphash_bytes(msg, sizeof(msg), key);
}
