// LZO1X decompressor for plain and versioned (LZO-RLE) streams.  Every read
// and write is checked first: a malformed stream is refused without
// touching memory outside the two buffers.
#include <orvex/endian.h>
#include <orvex/lzo.h>
#include <orvex/string.h>

#include "lzodefs.h"

// Decodes a stream one instruction at a time, choosing the kind of match or literal run by the
// size of the first byte and by what came before it. Each match carries in its two low bits the
// number of literals, 0 to 3, that follow it, and match_next copies them. The macros compare
// remaining lengths instead of advanced pointers, and jump to the exits at the end, which report
// how much was written.
#define HAVE_IP(x) ((size_t)(ip_end - ip) >= (size_t)(x))
#define HAVE_OP(x) ((size_t)(op_end - op) >= (size_t)(x))
#define NEED_IP(x) \
    if (!HAVE_IP(x)) goto input_overrun
#define NEED_OP(x) \
    if (!HAVE_OP(x)) goto output_overrun
#define TEST_LB(dist) \
    if ((size_t)(dist) > (size_t)(op - out)) goto lookbehind_overrun

namespace {

// Copies n bytes from dist back; an overlapping match repeats its own
// output.  With spare room after the copy, whole 16- or 8-byte units are
// moved and the overshoot is rewritten later (or lies unused in the
// buffer).
inline u8* copy_match(u8* op, size_t dist, size_t n, size_t op_spare) {
    const u8* m = op - dist;
    u8* end = op + n;
    // Whole units write at most 15 bytes past the end, so that much spare room is required.
    if (op_spare >= n + 15) {
        // A unit no longer than the distance never overlaps its own source, so each step reads
        // bytes already written.
        if (dist >= 16) {
            do {
                __builtin_memcpy(op, m, 16);
                op += 16;
                m += 16;
            } while (op < end);
            return end;
        }
        if (dist >= 8) {
            do {
                __builtin_memcpy(op, m, 8);
                op += 8;
                m += 8;
            } while (op < end);
            return end;
        }
    }
    // Past this test the source runs into the output, and only a bytewise copy repeats it:
    // distance 1 and n 5 give the last byte five times.
    if (dist >= n) {
        memcpy(op, m, n);
        return end;
    }
    while (op < end) *op++ = *m++;
    return end;
}

// Literal bytes; 16-byte units when both buffers have room to spare.
inline void copy_literals(u8* op, const u8* ip, size_t n, size_t op_spare, size_t ip_spare) {
    if (op_spare >= n + 15 && ip_spare >= n + 15) {
        for (size_t i = 0; i < n; i += 16) __builtin_memcpy(op + i, ip + i, 16);
    } else {
        memcpy(op, ip, n);
    }
}

// A length field of 0: zero bytes worth 255 each, then the byte that ends
// the run, added to base.
int count_extension(const u8** ipp, const u8* ip_end, size_t* t, size_t base) {
    const u8* ip = *ipp;
    const u8* ip_last = ip;
    while (*ip == 0) {
        ip++;
        if (ip == ip_end) return LZO_E_INPUT_OVERRUN;
    }
    size_t offset = (size_t)(ip - ip_last);
    // Bounds the count before it is multiplied by 255 as (n << 8) - n. For a literal run, the
    // bytes 0, 0, 90 give 510 + 15 + 90 = 615, and the caller adds 3 for 618.
    if (offset > MAX_255_COUNT) return LZO_E_ERROR;
    offset = (offset << 8) - offset;
    *t += offset + base + *ip++;
    *ipp = ip;
    return LZO_E_OK;
}

}  // namespace

int lzo1x_decompress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len) {
    u8* op = out;
    const u8* ip = in;
    const u8* const ip_end = in + in_len;
    u8* const op_end = out + *out_len;
    size_t t = 0, next = 0, dist = 0;
    // What came last: 0 for a match with no literals after it, 1 to 3 for a match followed by that
    // many, 4 for a literal run. It decides what a first byte below 16 means.
    size_t state = 0;
    int bitstream_version = 0;

    if (in_len < 3) goto input_overrun;
    // The length test separates the version header from an empty plain stream, which also starts
    // with 17 but has three bytes. At least three bytes remain after the skip.
    if (in_len >= 5 && *ip == 17) {
        bitstream_version = ip[1];
        ip += 2;
    }

    if (*ip > 17) {
        t = *ip++ - 17;
        // Up to three literals are handled like those after a match, so that state records their
        // number; longer runs leave state at 4.
        if (t < 4) {
            next = t;
            goto match_next;
        }
        goto copy_literal_run;
    }

    for (;;) {
        // Three input bytes are available here on every pass, which is why the short instructions
        // read their operands unchecked. The NEED_IP(t + 3) tests preserve this.
        t = *ip++;
        if (t < 16) {
            if (state == 0) {
                if (t == 0) {
                    int r = count_extension(&ip, ip_end, &t, 15);
                    if (r == LZO_E_INPUT_OVERRUN) goto input_overrun;
                    if (r) return r;
                }
                t += 3;
            copy_literal_run:
                NEED_OP(t);
                NEED_IP(t + 3);
                copy_literals(op, ip, t, (size_t)(op_end - op), (size_t)(ip_end - ip));
                op += t;
                ip += t;
                state = 4;
                continue;
            } else if (state != 4) {
                // After one to three literals this is a two-byte match at a distance of 1 to 1024.
                next = t & 3;
                dist = 1 + (t >> 2) + ((size_t)*ip++ << 2);
                TEST_LB(dist);
                NEED_OP(2);
                op = copy_match(op, dist, 2, (size_t)(op_end - op));
                goto match_next;
            } else {
                next = t & 3;
                // After a literal run the same byte means a three-byte match, just beyond the
                // reach of the M2 form.
                dist = 1 + M2_MAX_OFFSET + (t >> 2) + ((size_t)*ip++ << 2);
                t = 3;
            }
        } else if (t >= 64) {
            next = t & 3;
            // The bytes 0x64, 1 give distance 1 + 1 + 8 = 10 and length 3 + 1 = 4.
            dist = 1 + ((t >> 2) & 7) + ((size_t)*ip++ << 3);
            t = (t >> 5) + 1;
        } else if (t >= 32) {
            t = (t & 31) + 2;
            if (t == 2) {
                int r = count_extension(&ip, ip_end, &t, 31);
                if (r == LZO_E_INPUT_OVERRUN) goto input_overrun;
                if (r) return r;
                // The length bytes used up the input known to be there, so the distance needs its
                // own check.
                NEED_IP(2);
            }
            next = get_unaligned_le16(ip);
            ip += 2;
            dist = 1 + (next >> 2);
            next &= 3;
        } else {
            NEED_IP(2);
            next = get_unaligned_le16(ip);
            // This must be tested before the ordinary match, which shares the same first byte;
            // without a version header the bytes are a plain match.
            if ((next & 0xfffc) == 0xfffc && (t & 0xf8) == 0x18 && bitstream_version) {
                // A zero run: four instruction bytes, 4 to 2051 zeros.
                NEED_IP(3);
                t &= 7;
                t |= (size_t)ip[2] << 3;
                t += MIN_ZERO_RUN_LENGTH;
                NEED_OP(t);
                memset(op, 0, t);
                op += t;
                next &= 3;
                ip += 3;
                goto match_next;
            }
            dist = (t & 8) << 11;
            t = (t & 7) + 2;
            if (t == 2) {
                int r = count_extension(&ip, ip_end, &t, 7);
                if (r == LZO_E_INPUT_OVERRUN) goto input_overrun;
                if (r) return r;
                NEED_IP(2);
                // The value read earlier was part of the length bytes, so the distance is read
                // again from its real place.
                next = get_unaligned_le16(ip);
            }
            ip += 2;
            dist += next >> 2;
            next &= 3;
            // Tested before 0x4000 is added, since a zero distance field is the end marker and not
            // a match.
            if (dist == 0) goto eof_found;
            dist += 0x4000;
        }
        TEST_LB(dist);
        NEED_OP(t);
        op = copy_match(op, dist, t, (size_t)(op_end - op));
    match_next:
        state = next;
        t = next;
        // Besides the literals, this secures the next instruction's first three bytes, or the end
        // marker.
        NEED_IP(t + 3);
        NEED_OP(t);
        while (t--) *op++ = *ip++;
    }

eof_found:
    *out_len = (size_t)(op - out);
    // The end marker decodes to length 3; another length with a zero distance is an error.
    if (t != 3) return LZO_E_ERROR;
    if (ip == ip_end) return LZO_E_OK;
    return ip < ip_end ? LZO_E_INPUT_NOT_CONSUMED : LZO_E_INPUT_OVERRUN;

input_overrun:
    *out_len = (size_t)(op - out);
    return LZO_E_INPUT_OVERRUN;
output_overrun:
    *out_len = (size_t)(op - out);
    return LZO_E_OUTPUT_OVERRUN;
lookbehind_overrun:
    *out_len = (size_t)(op - out);
    return LZO_E_LOOKBEHIND_OVERRUN;
}
