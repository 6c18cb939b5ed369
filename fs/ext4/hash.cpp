// Directory name hashes: the legacy hash, half-MD4 and TEA, each over
// signed or unsigned name bytes, by which hashed directories order and
// find their entries.
#include <orvex/errno.h>
#include <orvex/string.h>

#include "ext4.h"

// Turns a directory entry name into a major and a minor 32-bit hash. __ext4fs_dirhash picks the
// method by hash_version: the legacy hash runs over the bytes directly, while half-MD4 and TEA
// take the name in chunks of 32 or 16 bytes. For those two, hash_words packs each chunk into words
// and a transform mixes them into a four-word state that carries over to the next chunk. That
// state starts from built-in constants or from the caller's seed. The results become the ordering
// keys of hashed directories, so a change in any step would make existing entries unfindable.
static u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// Runs 16 mixing cycles on the first two state words, with the input words as key, then adds the
// outcome to their old values. The last two words of buf are left alone, so they have no effect on
// a TEA hash.
static void tea_transform(u32 buf[4], const u32 in[4]) {
    u32 sum = 0, b0 = buf[0], b1 = buf[1];
    u32 a = in[0], b = in[1], c = in[2], d = in[3];
    for (int n = 16; n > 0; n--) {
        sum += 0x9E3779B9u;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    }
    buf[0] += b0;
    buf[1] += b1;
}

#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
// Updates the first argument alone; callers rotate the order of the four variables instead of
// moving values. The shift must lie between 1 and 31, since rol32 would otherwise shift by 32.
#define ROUND(f, a, b, c, d, x, s) (a += f(b, c, d) + (x), a = rol32(a, s))
#define K1 0u
#define K2 0x5A827999u
#define K3 0x6ED9EBA1u

// Three passes of eight steps, each pass using every input word once in its own order. The working
// copy is finally added to buf, which chains one chunk of the name to the next.
static void half_md4_transform(u32 buf[4], const u32 in[8]) {
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    ROUND(F, a, b, c, d, in[0] + K1, 3);
    ROUND(F, d, a, b, c, in[1] + K1, 7);
    ROUND(F, c, d, a, b, in[2] + K1, 11);
    ROUND(F, b, c, d, a, in[3] + K1, 19);
    ROUND(F, a, b, c, d, in[4] + K1, 3);
    ROUND(F, d, a, b, c, in[5] + K1, 7);
    ROUND(F, c, d, a, b, in[6] + K1, 11);
    ROUND(F, b, c, d, a, in[7] + K1, 19);
    ROUND(G, a, b, c, d, in[1] + K2, 3);
    ROUND(G, d, a, b, c, in[3] + K2, 5);
    ROUND(G, c, d, a, b, in[5] + K2, 9);
    ROUND(G, b, c, d, a, in[7] + K2, 13);
    ROUND(G, a, b, c, d, in[0] + K2, 3);
    ROUND(G, d, a, b, c, in[2] + K2, 5);
    ROUND(G, c, d, a, b, in[4] + K2, 9);
    ROUND(G, b, c, d, a, in[6] + K2, 13);
    ROUND(H, a, b, c, d, in[3] + K3, 3);
    ROUND(H, d, a, b, c, in[7] + K3, 9);
    ROUND(H, c, d, a, b, in[2] + K3, 11);
    ROUND(H, b, c, d, a, in[6] + K3, 15);
    ROUND(H, a, b, c, d, in[1] + K3, 3);
    ROUND(H, d, a, b, c, in[5] + K3, 9);
    ROUND(H, c, d, a, b, in[0] + K3, 11);
    ROUND(H, b, c, d, a, in[4] + K3, 15);
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

static u32 ext4_legacy_name_hash(const char* name, int len, bool unsigned_chars) {
    u32 h0 = 0x12A3FE2Du, h1 = 0x37ABE8F9u, hash;
    for (int k = 0; k < len; k++) {
        // Signedness changes the hash of bytes from 0x80 up: 0xE9 counts as 233 or as -23. The
        // product below still fits an int, as 255 * 7152373 is 1823855115.
        int c = unsigned_chars ? (int)(unsigned char)name[k] : (int)(signed char)name[k];
        hash = h1 + (h0 ^ (u32)(c * 7152373));
        // Folds the top bit back into the low ones: 0x80000005 becomes 6.
        if (hash & 0x80000000u) hash -= 0x7FFFFFFFu;
        h1 = h0;
        h0 = hash;
    }
    return h0 << 1;
}

// Frames the next words of the name: big-endian groups of four bytes, a
// trailing group started from the padding word, the rest padding.
static void hash_words(const char* msg, int len, u32* buf, int num, bool unsigned_chars);
static void ext4_hash_words_signed(const char* msg, int len, u32* buf, int num) { hash_words(msg, len, buf, num, false); }
static void ext4_hash_words_unsigned(const char* msg, int len, u32* buf, int num) { hash_words(msg, len, buf, num, true); }
static void hash_words(const char* msg, int len, u32* buf, int num, bool unsigned_chars) {
    // The padding repeats the low byte of the remaining length, taken before the clamp below. With
    // "abcde" and num 4 the words are 0x61626364, 0x05050565, 0x05050505, 0x05050505.
    u32 pad = (u32)len | ((u32)len << 8);
    pad |= pad << 16;
    u32 val = pad;
    if (len > num * 4) len = num * 4;
    for (int k = 0; k < len; k++) {
        int c = unsigned_chars ? (int)(unsigned char)msg[k] : (int)(signed char)msg[k];
        val = (u32)c + (val << 8);
        if ((k % 4) == 3) {
            *buf++ = val;
            val = pad;
            num--;
        }
    }
    // If the name filled the whole buffer, num is 0 here and neither line writes past its end.
    if (--num >= 0) *buf++ = val;
    while (--num >= 0) *buf++ = pad;
}

int __ext4fs_dirhash(const inode* dir, const char* name, int len, ext4_hash_info* hinfo) {
    u32 buf[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    u32 in[8];
    u32 hash = 0, minor_hash = 0;
    // One nonzero seed word is enough to replace the whole default state; a null or all-zero seed
    // keeps the defaults.
    if (hinfo->seed) {
        for (int k = 0; k < 4; k++)
            if (hinfo->seed[k]) {
                memcpy(buf, hinfo->seed, sizeof(buf));
                break;
            }
    }
    switch (hinfo->hash_version) {
    case DX_HASH_LEGACY_UNSIGNED:
    case DX_HASH_LEGACY: hash = ext4_legacy_name_hash(name, len, hinfo->hash_version == DX_HASH_LEGACY_UNSIGNED); break;
    case DX_HASH_HALF_MD4_UNSIGNED:
    case DX_HASH_HALF_MD4: {
        const char* p = name;
        bool uns = hinfo->hash_version == DX_HASH_HALF_MD4_UNSIGNED;
        // The packing gets the remaining length, not the chunk size, so a 40-byte name pads from
        // 40 and then from 8. An empty name skips the loop and hashes to the starting state.
        for (int r = len; r > 0; r -= 32, p += 32) {
            if (uns) ext4_hash_words_unsigned(p, r, in, 8);
            else ext4_hash_words_signed(p, r, in, 8);
            half_md4_transform(buf, in);
        }
        minor_hash = buf[2];
        hash = buf[1];
        break;
    }
    case DX_HASH_TEA_UNSIGNED:
    case DX_HASH_TEA: {
        const char* p = name;
        bool uns = hinfo->hash_version == DX_HASH_TEA_UNSIGNED;
        for (int r = len; r > 0; r -= 16, p += 16) {
            if (uns) ext4_hash_words_unsigned(p, r, in, 4);
            else ext4_hash_words_signed(p, r, in, 4);
            tea_transform(buf, in);
        }
        hash = buf[0];
        minor_hash = buf[1];
        break;
    }
    case DX_HASH_SIPHASH:
        if (dir) ext4_warning_inode((inode*)dir, "Siphash requires key");
        return -EINVAL;
    default:
        hinfo->hash = 0;
        hinfo->minor_hash = 0;
        if (dir) ext4_warning(dir->i_sb, "invalid/unsupported hash tree version %u", (unsigned)hinfo->hash_version);
        return -EINVAL;
    }
    // The low bit is kept out of the hash because the directory index uses it to mark a collision
    // run that continues in the next block.
    hash &= ~1u;
    // This value is reserved as the end-of-directory position, so a name that lands on it is moved
    // to the next lower even hash.
    if (hash == (EXT4_HTREE_EOF_32BIT << 1)) hash = (u32)((EXT4_HTREE_EOF_32BIT - 1) << 1);
    hinfo->hash = hash;
    hinfo->minor_hash = minor_hash;
    return 0;
}
