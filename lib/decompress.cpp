// Choosing a decompressor by the magic bytes, and the legacy LZ4 frame
// reader (the block decoder is the LZ4 library's safe one).
#include <orvex/decompress.h>
#include <orvex/vmalloc.h>
#include <lz4.h>

namespace {
// Picks a decoder from the first two bytes of an image, and decodes legacy LZ4 streams, which are
// a magic word followed by length-prefixed blocks. Input comes from memory or through a fill
// callback, and output goes to a buffer or through a flush callback; the reader allocates whatever
// buffer the caller did not supply and frees only that. Blocks are decoded one by one until the
// input ends or a zero length appears, and each failure path returns -1.
struct compress_format {
    unsigned char magic[2];
    const char* name;
    decompress_fn decompressor;
};

// A null decompressor marks a format that is recognised by name but has no decoder here.
constexpr compress_format compressed_formats[] = {
    {{0x1f, 0x8b}, "gzip", nullptr}, {{0x1f, 0x9e}, "gzip", nullptr}, {{0x42, 0x5a}, "bzip2", nullptr},
    {{0x5d, 0x00}, "lzma", nullptr}, {{0xfd, 0x37}, "xz", nullptr},   {{0x89, 0x4c}, "lzo", nullptr},
    {{0x02, 0x21}, "lz4", lz4_legacy_decompress}, {{0x28, 0xb5}, "zstd", nullptr},
};

// Stored little-endian, so a stream begins with 0x02, 0x21, the pair in the table above.
constexpr unsigned long lz4_magic = 0x184c2102;
constexpr long lz4_block_max = 8 << 20;
// 8388608 + 8388608 / 255 + 16 = 8421520.
constexpr long lz4_chunk_max = 8421520;  // the bound of a compressed 8 MiB block

// The top byte is widened before the shift; as an int, a value of 0x80 or more would reach the
// sign bit.
unsigned long le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned long)p[3] << 24; }
}  // namespace

// A null result with a name set means a known format without a decoder; if name is null too, the
// bytes are unknown or fewer than two.
decompress_fn decompressor_find(const unsigned char* buf, long len, const char** name) {
    *name = nullptr;
    if (len < 2) return nullptr;
    for (const compress_format& f : compressed_formats)
        if (buf[0] == f.magic[0] && buf[1] == f.magic[1]) {
            *name = f.name;
            return f.decompressor;
        }
    return nullptr;
}

// Exactly one of in and fill must be given, and at least one of out and flush. No size comes with
// out, so it must have room for all the output when there is no flush.
int lz4_legacy_decompress(unsigned char* in, long len, decompress_fill_fn fill, decompress_flush_fn flush,
                          unsigned char* out, long* consumed, decompress_error_fn error) {
    if (in && fill) {
        error("Both input pointer and fill function provided,");
        return -1;
    }
    if (!in && !fill) {
        error("NULL input pointer and missing fill function");
        return -1;
    }
    if (!out && !flush) {
        error("NULL output pointer and no flush function provided");
        return -1;
    }
    if (consumed) *consumed = 0;
    int ret = -1;
    // The output buffer of a flushed stream starts small and doubles up to
    // a full block while a block does not fit: a small machine cannot
    // spare 8 MiB for a small archive.
    long cap = out ? lz4_block_max : 64 * 1024;
    unsigned char* outp = out ? out : (unsigned char*)vmalloc(cap);
    unsigned char* inbuf = in;
    if (!outp) {
        error("Could not allocate output buffer");
        return -1;
    }
    if (!in && !(inbuf = (unsigned char*)vmalloc(lz4_chunk_max))) {
        error("Could not allocate input buffer");
        goto exit_out;
    }
    if (fill) {
        len = fill(inbuf, 4);
        if (len < 4) {
            error("data corrupted");
            goto exit_in;
        }
    }
    if (len < 4 || le32(inbuf) != lz4_magic) {
        error("invalid header");
        goto exit_in;
    }
    {
        // The braces end the scope of p before the labels, since C++ does not let a goto jump past
        // an initialised variable into its scope.
        unsigned char* p = inbuf + 4;
        len -= 4;
        if (consumed) *consumed += 4;
        for (;;) {
            if (fill) {
                len = fill(p = inbuf, 4);
                // With fill, running out of input exactly between blocks is the normal end; a
                // partial length word is an error.
                if (len == 0) break;
                if (len < 4) {
                    error("data corrupted");
                    goto exit_in;
                }
            } else if (len < 4) {
                // A tail too short for a length word ends the frame.
                if (consumed) *consumed += len;
                break;
            }
            unsigned long chunk = le32(p);
            // A magic word where a length is expected starts another stream joined to this one, so
            // it is skipped.
            if (chunk == lz4_magic) {
                p += 4;
                len -= 4;
                if (consumed) *consumed += 4;
                continue;
            }
            if (chunk == 0) break;
            p += 4;
            len -= 4;
            if (fill) {
                // Tested before the read because inbuf holds no more than lz4_chunk_max bytes.
                if (chunk > (unsigned long)lz4_chunk_max) {
                    error("chunk length is longer than allocated");
                    goto exit_in;
                }
                if (fill(p = inbuf, chunk) != (long)chunk) {
                    error("data corrupted");
                    goto exit_in;
                }
                len = chunk;
            } else if ((long)chunk > len) {
                error("data corrupted");
                goto exit_in;
            }
            int n;
            // A negative result may mean too little room or bad data, so the block is tried again
            // from its start until cap reaches 8 MiB, seven doublings from 64 KiB. The larger
            // buffer is kept for later blocks.
            while ((n = LZ4_decompress_safe((const char*)p, (char*)outp, (int)chunk, (int)cap)) < 0 && !out &&
                   cap < lz4_block_max) {
                vfree(outp);
                cap = cap * 2 < lz4_block_max ? cap * 2 : lz4_block_max;
                if (!(outp = (unsigned char*)vmalloc(cap))) {
                    error("Could not allocate output buffer");
                    goto exit_in;
                }
            }
            if (n < 0) {
                error("Decoding failed");
                goto exit_in;
            }
            // A short flush stops decoding with ret still -1 and without an error message.
            if (flush && flush(outp, n) != n) goto exit_in;
            // With a flush, each block reuses the start of the buffer; without one, blocks are
            // laid end to end.
            if (!flush) outp += n;
            if (consumed) *consumed += 4 + chunk;
            if (fill) continue;
            len -= chunk;
            p += chunk;
            if (len == 0) break;
        }
        ret = 0;
    }
exit_in:
    // Falls through to exit_out. A failed input allocation jumps there directly, as only the
    // output buffer exists by then.
    if (!in) vfree(inbuf);
exit_out:
    if (!out) vfree(outp);
    return ret;
}
