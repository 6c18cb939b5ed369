// Network utility routines: the shared rate limit of network messages, the
// parsers of textual IPv4 and IPv6 addresses, and incremental checksum
// updates for rewritten addresses.
#include <orvex/endian.h>
#include <orvex/jiffies.h>
#include <orvex/ratelimit.h>
#include <orvex/skbuff.h>
#include <orvex/socket.h>
#include <orvex/string.h>

// Ten messages every five seconds.
static DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

// All callers draw on the one shared budget, so a burst from one source also silences the messages
// of others until the interval passes.
extern "C" int net_ratelimit() { return __ratelimit(&net_ratelimit_state); }

namespace {

// The low byte of a classified character holds its digit value, and the flags above it say what
// the character may serve as. in6_pton keeps its set of permitted next characters in the same
// flags, so one AND decides whether a character fits. A colon carries all three colon flags and
// thus matches whichever one the state holds.
constexpr u32 IN6PTON_XDIGIT = 0x00010000, IN6PTON_DIGIT = 0x00020000, IN6PTON_COLON_MASK = 0x00700000,
              IN6PTON_COLON_1 = 0x00100000, IN6PTON_COLON_2 = 0x00200000, IN6PTON_COLON_1_2 = 0x00400000,
              IN6PTON_DOT = 0x00800000, IN6PTON_DELIM = 0x10000000, IN6PTON_NULL = 0x20000000,
              IN6PTON_UNKNOWN = 0x40000000;

// '7' gives 0x00030007 and 'b' gives 0x0001000b, so in4_pton can refuse 'b' by the missing digit
// flag. The delimiter is tested first and wins even if it is a colon or a dot. With delim -1, a
// character that fits nowhere else also counts as the end of the address.
int xdigit2bin(char c, int delim) {
    if (c == delim || c == '\0') return (int)IN6PTON_DELIM;
    if (c == ':') return (int)IN6PTON_COLON_MASK;
    if (c == '.') return (int)IN6PTON_DOT;
    int val;
    if (c >= '0' && c <= '9') return (int)(IN6PTON_XDIGIT | IN6PTON_DIGIT | (u32)(c - '0'));
    if (c >= 'a' && c <= 'f') val = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') val = c - 'A' + 10;
    else return delim == -1 ? (int)IN6PTON_DELIM : (int)IN6PTON_UNKNOWN;
    return (int)(IN6PTON_XDIGIT | (u32)val);
}

u32 csum_add32(u32 a, u32 b) {
    // A wrapped sum is smaller than either operand, and the lost carry is added back at the
    // bottom, as one's-complement addition needs: 0xffffffff + 1 gives 0 and then 1.
    u32 r = a + b;
    return r + (r < a);
}
u16 fold(u32 s) {
    // The first round can carry again, hence the second: 0xffffffff becomes 0x1fffe and then
    // 0xffff.
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}

}  // namespace

extern "C" {

// Missing trailing parts become zero bytes, since the shift runs four times in any case: "10.1" is
// 10.1.0.0. Characters are taken as digits without a check, so the text must already be well
// formed. The result is in network order.
u32 inet_aton_lenient(const char* cp) {
    u32 addr = 0;
    for (int i = 0; i < 4; i++) {
        addr <<= 8;
        if (*cp) {
            u32 val = 0;
            while (*cp != '\0' && *cp != '.' && *cp != '\n') val = val * 10 + (u32)(*cp++ - '0');
            addr |= val;
            if (*cp) cp++;
        }
    }
    return kHostBigEndian ? addr : __builtin_bswap32(addr);
}

// Returns 1 and writes dst only for a complete address, else 0 with dst untouched. In both cases
// end receives the place where parsing stopped. A negative srclen means a NUL-terminated string,
// and running out of srclen counts as a delimiter.
int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end) {
    const char* s = src;
    u8 dbuf[4];
    u8* d = dbuf;
    int ret = 0;
    int w = 0, digits = 0;
    if (srclen < 0) srclen = (int)strlen(src);
    for (;;) {
        int c = xdigit2bin(srclen > 0 ? *s : '\0', delim);
        if (!(c & (int)(IN6PTON_DIGIT | IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK))) goto out;
        if (c & (int)(IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
            // A part needs at least one digit, which refuses "1..2.3" at its second dot.
            if (digits == 0) goto out;
            *d++ = (u8)w;
            w = 0;
            digits = 0;
            if (c & (int)(IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
                // The end is valid only after exactly four parts, so "192.168.0" fails here with
                // three.
                if (d != dbuf + 4) goto out;
                break;
            }
            goto cont;
        }
        w = (w * 10) + (c & 0xff);
        digits++;
        // Testing after each digit also keeps w from overflowing on long digit runs: 25 passes,
        // 256 stops.
        if (w > 255) goto out;
    cont:
        // A dot after the fourth part stops here, before a fifth byte could be written past dbuf.
        if (d >= dbuf + 4) goto out;
        s++;
        srclen--;
    }
    ret = 1;
    memcpy(dst, dbuf, 4);
out:
    if (end) *end = s;
    return ret;
}

int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end) {
    const char *s, *tok = nullptr;
    u8 dbuf[16];
    u8 *d, *dc = nullptr;
    // The state is the set of characters allowed next. The NULL flag means that no word is
    // pending, so a leading colon stores nothing.
    u32 state = IN6PTON_COLON_1_2 | IN6PTON_XDIGIT | IN6PTON_NULL;
    int w = 0, ret = 0;
    memset(dbuf, 0, sizeof(dbuf));
    s = src;
    d = dbuf;
    if (srclen < 0) srclen = (int)strlen(src);
    for (;;) {
        int c = xdigit2bin(srclen > 0 ? *s : '\0', delim);
        if (!((u32)c & state)) goto out;
        if ((u32)c & (IN6PTON_DELIM | IN6PTON_COLON_MASK)) {
            if (!(state & IN6PTON_NULL)) {
                *d++ = (u8)((w >> 8) & 0xff);
                *d++ = (u8)(w & 0xff);
            }
            w = 0;
            if ((u32)c & IN6PTON_DELIM) break;
            // This is the second colon of "::", and dc marks where the zeros will be inserted. The
            // first colon leaves COLON_2 set without NULL, so a zero word has just been stored
            // ahead of dc. If that filled the buffer, NULL keeps the delimiter from storing one
            // more.
            if (state & IN6PTON_COLON_2) {
                dc = d;
                state = IN6PTON_XDIGIT | IN6PTON_DELIM;
                if (dc - dbuf >= (int)sizeof(dbuf)) state |= IN6PTON_NULL;
            } else if (state & IN6PTON_COLON_1_2) {
                state = IN6PTON_XDIGIT | IN6PTON_COLON_2;
            } else if (state & IN6PTON_COLON_1) {
                state = IN6PTON_XDIGIT;
            } else {
                state = 0;
            }
            tok = s + 1;
            goto cont;
        }
        if ((u32)c & IN6PTON_DOT) {
            ret = in4_pton(tok ? tok : s, srclen + (int)(s - (tok ? tok : s)), d, delim, &s);
            if (ret > 0) {
                d += 4;
                break;
            }
            goto out;
        }
        w = (w << 4) | (0xff & c);
        state = IN6PTON_COLON_1 | IN6PTON_DELIM;
        // Further digits are allowed while the top nibble is empty: after 1234 a fifth is refused.
        if (!(w & 0xf000)) state |= IN6PTON_XDIGIT;
        // Without a "::" the text may not end before the eighth word, so "1:2:3:4" is refused at
        // its end. Once dc is set, COLON_1_2 is no longer offered, which rules out a second "::".
        if (!dc && d + 2 < dbuf + sizeof(dbuf)) {
            state |= IN6PTON_COLON_1_2;
            state &= ~IN6PTON_DELIM;
        }
        if (d + 2 >= dbuf + sizeof(dbuf)) state &= ~(IN6PTON_COLON_1 | IN6PTON_COLON_1_2);
    cont:
        // A dotted tail needs four free bytes: exactly four without "::", at least four after it.
        if ((dc && d + 4 < dbuf + sizeof(dbuf)) || d + 4 == dbuf + sizeof(dbuf)) state |= IN6PTON_DOT;
        if (d >= dbuf + sizeof(dbuf)) state &= ~(IN6PTON_XDIGIT | IN6PTON_COLON_MASK);
        s++;
        srclen--;
    }
    // The words after "::" move to the end, then the gap is cleared. For "fe80::1:2", dc is at 4
    // and d at 8: bytes 4 to 7 go to 12 to 15, and 4 to 11 become zero.
    if (dc) {
        long n = d - dc;
        memmove(dbuf + 16 - n, dc, (size_t)n);
        memset(dc, 0, (size_t)(16 - n - (dc - dbuf)));
    }
    ret = 1;
    memcpy(dst, dbuf, 16);
out:
    if (end) *end = s;
    return ret;
}

static u16 load16(const void* p) { return (u16)((((const u8*)p)[0] << 8) | ((const u8*)p)[1]); }
static void store16(void* p, u16 v) {
    ((u8*)p)[0] = (u8)(v >> 8);
    ((u8*)p)[1] = (u8)v;
}

// The one's-complement sum of acc, the complements of the old words and the new words.
static u32 replace_sum(u32 acc, const u8* from, const u8* to, int n) {
    for (int i = 0; i < n; i += 2) {
        // The cast drops the high bits that integer promotion sets in the complement. Bytes are
        // taken in pairs, so n must be even.
        acc = csum_add32(acc, (u16)~load16(from + i));
        acc = csum_add32(acc, load16(to + i));
    }
    return acc;
}

// A finished checksum field holds the complement of the sum, so it is complemented before and
// after the replacement. With CHECKSUM_PARTIAL the field holds the plain pudding of the
// pseudo-header sum: it is updated without complements, and only when the changed words belong to
// that header.
static void csum_fix(u16* sum, skbuff* skb, const u8* from, const u8* to, int n, bool pseudohdr, bool update_full) {
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        store16(sum, (u16)~fold(replace_sum((u16)~load16(sum), from, to, n)));
        if (update_full && skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~replace_sum(~skb->csum, from, to, n);
    } else if (pseudohdr) {
        store16(sum, fold(replace_sum(load16(sum), from, to, n)));
    }
}

// RFC 1624 incremental updates of a checksum field (network order).
void inet_csum_fix_4byte(u16* sum, skbuff* skb, u32 from, u32 to, bool pseudohdr) {
    csum_fix(sum, skb, (const u8*)&from, (const u8*)&to, 4, pseudohdr, true);
}

// Leaves skb->csum alone: where that sum covers both the address and the checksum field, their
// changes cancel out.
void inet_csum_fix_16byte(u16* sum, skbuff* skb, const u32* from, const u32* to, bool pseudohdr) {
    csum_fix(sum, skb, (const u8*)from, (const u8*)to, 16, pseudohdr, false);
}

}  // extern "C"
