// LZO1X-1 compressor: single pass, one hash probe per position, blocks of at
// most 48 KiB so that every match distance fits the format.  The bounded
// entry points check every write against the caller's capacity.
#include <orvex/endian.h>
#include <orvex/lzo.h>
#include <orvex/string.h>

#include "lzodefs.h"

namespace {

// Compresses a buffer into LZO1X instructions, each a match or zero run with the literals that
// precede it. The stream function cuts the input into blocks and hands each to lzo_compress_block,
// which returns how many trailing literals it left unwritten; that count is passed to the next
// block or flushed at the end. All output is appended through this writer, whose overrun flag,
// once set, stays set, ends the loops and becomes the return code.
struct writer {
    u8* op;
    u8* end;
    bool overrun;

    bool room(size_t n) {
        if ((size_t)(end - op) >= n) return true;
        overrun = true;
        return false;
    }
    void byte(u8 b) {
        if (room(1)) *op++ = b;
    }
    void bytes(const u8* p, size_t n) {
        if (!room(n)) return;
        memcpy(op, p, n);
        op += n;
    }
    // A length beyond what the instruction holds: zero bytes worth 255 each,
    // then the remainder.
    void count_extension(size_t n) {
        // The final byte must be 1 to 255, since a reader takes 0 as another 255; hence > and not
        // >=. A count of 600 is written as 0, 0, 90.
        while (n > 255) {
            n -= 255;
            byte(0);
        }
        byte((u8)n);
    }
};

// Compresses one block; returns the literals left pending at its end.
size_t lzo_compress_block(const u8* in, size_t in_len, writer& w, size_t ti, u16* dict, int* state_offset,
                          int version) {
    const u8* const in_end = in + in_len;
    // Matches start only before this point, which leaves room for the four-byte reads that run
    // ahead of ip. The block must be longer than 20 bytes, as the calling loop ensures.
    const u8* const ip_end = in + in_len - 20;
    const u8* ip = in;
    const u8* ii = ip;
    // With the step below, at least five literals, pending ones included, precede a block's first
    // match. The count then never has to go into an earlier instruction, which may not exist.
    ip += ti < 4 ? 4 - ti : 0;

    for (;;) {
        // The step grows by one for every 32 bytes without a match, so incompressible data is
        // passed over quickly.
        ip += 1 + ((ip - ii) >> 5);
    next:
        if (ip >= ip_end || w.overrun) break;
        u32 dv = get_unaligned_le32(ip);
        const u8* m_pos = nullptr;
        size_t run_length = 0;
        if (dv == 0 && version) {
            const u8* ir = ip + 4;
            const u8* limit = ip + MAX_ZERO_RUN_LENGTH + 1 < ip_end ? ip + MAX_ZERO_RUN_LENGTH + 1 : ip_end;
            while (ir < limit && *ir == 0) ++ir;
            run_length = (size_t)(ir - ip);
            if (run_length > MAX_ZERO_RUN_LENGTH) run_length = MAX_ZERO_RUN_LENGTH;
        } else {
            u32 t = ((dv * 0x1824429du) >> (32 - D_BITS)) & D_MASK;
            // Slots hold offsets from the block start. An unused slot is 0 and points at the first
            // byte, so the candidate is always compared with the real data.
            m_pos = in + dict[t];
            dict[t] = (u16)(ip - in);
            if (dv != get_unaligned_le32(m_pos)) continue;
        }

        // The literals since the last instruction (and those pending from
        // the previous block, which sit right before this one).
        ii -= ti;
        ti = 0;
        size_t t = (size_t)(ip - ii);
        if (t != 0) {
            if (t <= 3) {
                // One to three literals need no instruction of their own: the count goes into the
                // two low bits left clear in the previous instruction, state_offset bytes from the
                // end.
                w.op[*state_offset] |= (u8)t;
            } else if (t <= 18) {
                w.byte((u8)(t - 3));
            } else {
                w.byte(0);
                w.count_extension(t - 18);
            }
            w.bytes(ii, t);
        }

        if (run_length) {
            ip += run_length;
            // The low three bits go into the first byte and the rest into the fourth. A run of 20
            // gives l = 16, written as 0x18, 0xfc, 0xff, 2.
            size_t l = run_length - MIN_ZERO_RUN_LENGTH;
            w.byte((u8)(0x18 | (l & 7)));
            w.byte(0xfc);
            w.byte(0xff);
            w.byte((u8)(l >> 3));
            *state_offset = -3;
            ii = ip;
            goto next;
        }

        size_t m_len = 4;
        {
            u32 v = get_unaligned_be32(ip + m_len) ^ get_unaligned_be32(m_pos + m_len);
            if (v == 0) {
                for (;;) {
                    m_len += 4;
                    v = get_unaligned_be32(ip + m_len) ^ get_unaligned_be32(m_pos + m_len);
                    if (v != 0) break;
                    m_len += 4;
                    v = get_unaligned_be32(ip + m_len) ^ get_unaligned_be32(m_pos + m_len);
                    // Near the end the match is cut at a four-byte step. Leaving here also keeps a
                    // zero v away from __builtin_clz, which is undefined for 0.
                    if (ip + m_len >= ip_end) goto m_len_done;
                    if (v != 0) break;
                }
            }
            // Big-endian loads put the first byte on top, so leading zero bits count equal bytes:
            // a difference of 0x00001200 has 19, which adds 2.
            m_len += (size_t)__builtin_clz(v) / 8;
        }
    m_len_done:
        size_t m_off = (size_t)(ip - m_pos);
        ip += m_len;
        if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
            m_off -= 1;
            // Length 4 at distance 10 is written as 0x64, 1.
            w.byte((u8)(((m_len - 1) << 5) | ((m_off & 7) << 2)));
            w.byte((u8)(m_off >> 3));
        } else if (m_off <= M3_MAX_OFFSET) {
            m_off -= 1;
            if (m_len <= M3_MAX_LEN) {
                w.byte((u8)(M3_MARKER | (m_len - 2)));
            } else {
                w.byte(M3_MARKER);
                w.count_extension(m_len - M3_MAX_LEN);
            }
            w.byte((u8)(m_off << 2));
            w.byte((u8)(m_off >> 6));
        } else {
            // The reader adds 0x4000 back. The result here is never 0, which is kept for the end
            // marker. Bit 14 moves to bit 3 of the first byte.
            m_off -= 0x4000;
            if (m_len <= M4_MAX_LEN) {
                w.byte((u8)(M4_MARKER | ((m_off >> 11) & 8) | (m_len - 2)));
            } else {
                // In a versioned stream these lengths and distances would
                // read back as a zero run.
                if (version && (m_off & 0x403f) == 0x403f && m_len >= 261 && m_len <= 264) {
                    // Stepping ip back leaves the cut bytes to be compressed by the next
                    // instruction.
                    ip -= m_len - 260;
                    m_len = 260;
                }
                w.byte((u8)(M4_MARKER | ((m_off >> 11) & 8)));
                w.count_extension(m_len - M4_MAX_LEN);
            }
            w.byte((u8)(m_off << 2));
            w.byte((u8)(m_off >> 6));
        }
        *state_offset = -2;
        ii = ip;
        goto next;
    }
    return (size_t)(in_end - (ii - ti));
}

int lzo_compress_stream(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem, int version,
                        size_t capacity) {
    writer w = {out, out + capacity, false};
    const u8* ip = in;
    size_t l = in_len;
    size_t t = 0;
    int state_offset = -2;
    size_t m4_max_offset = version ? M4_MAX_OFFSET_V1 : M4_MAX_OFFSET_V0;
    if (version) {
        // A plain stream starts with 17 only when the input is empty, and is then just three bytes
        // long, so the reader can tell this header apart.
        w.byte(17);
        w.byte((u8)version);
    }
    u8* const data_start = w.op;

    while (l > 20 && !w.overrun) {
        size_t ll = l <= m4_max_offset + 1 ? l : m4_max_offset + 1;
        uintptr_t ll_end = (uintptr_t)ip + ll;
        // Stops if the skip step could wrap the address. It also stops when t + ll is below 32, as
        // the shift gives 0: a lone 25-byte input is stored as literals.
        if (ll_end + ((t + ll) >> 5) <= ll_end) break;
        memset(wrkmem, 0, D_SIZE * sizeof(u16));
        t = lzo_compress_block(ip, ll, w, t, (u16*)wrkmem, &state_offset, version);
        ip += ll;
        l -= ll;
    }
    t += l;

    if (t > 0 && !w.overrun) {
        const u8* ii = in + in_len - t;
        // Nothing has been written yet, so there is no earlier instruction to hold a short count;
        // 17 + 238 just fits a byte.
        if (w.op == data_start && t <= 238) {
            w.byte((u8)(17 + t));
        } else if (t <= 3) {
            w.op[state_offset] |= (u8)t;
        } else if (t <= 18) {
            w.byte((u8)(t - 3));
        } else {
            w.byte(0);
            w.count_extension(t - 18);
        }
        w.bytes(ii, t);
    }
    // The end marker: a match of length 3 whose distance field is 0.
    w.byte(M4_MARKER | 1);
    w.byte(0);
    w.byte(0);
    *out_len = (size_t)(w.op - out);
    return w.overrun ? LZO_E_OUTPUT_OVERRUN : LZO_E_OK;
}

}  // namespace

int lzo1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem) {
    // The capacity reaches to the top of the address space, so the checks do not limit the output;
    // the caller must supply a buffer big enough for the worst case.
    return lzo_compress_stream(in, in_len, out, out_len, wrkmem, 0, ~(size_t)0 - (uintptr_t)out);
}

int lzorle1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem) {
    return lzo_compress_stream(in, in_len, out, out_len, wrkmem, LZO_VERSION, ~(size_t)0 - (uintptr_t)out);
}

int lzo1x_1_compress_bounded(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem) {
    // *out_len is the capacity on entry and the number of bytes written on return.
    return lzo_compress_stream(in, in_len, out, out_len, wrkmem, 0, *out_len);
}

int lzorle1x_1_compress_bounded(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem) {
    return lzo_compress_stream(in, in_len, out, out_len, wrkmem, LZO_VERSION, *out_len);
}
