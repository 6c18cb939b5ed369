// Gzip framing and windowed output around zlib's inflate: the caller gets
// `output_size` bytes of the decompressed stream starting at byte `skip`.
#include <zlib.h>

#include "ops.h"

namespace {

constexpr unsigned long OUT_CHUNK = 0x8000;
// zlib's inflate state plus its 32 KiB window, with room to spare.
constexpr unsigned long WORKSPACE = 0xc000;

struct window_state {
    unsigned long decompressed_bytes;  // bytes produced and taken so far
    unsigned long skip;
    unsigned long limit;
    char* output_buffer;
    // Verification of the whole stream against the gzip trailer.
    bool verify;
    unsigned long total;
    unsigned long crc;
};
window_state win;

struct workspace {
    char* base;
    unsigned long used;
};

void* ws_alloc(void* opaque, unsigned items, unsigned size) {
    auto* ws = static_cast<workspace*>(opaque);
    unsigned long n = (u64(items) * size + 7) & ~7ul;
    if (u64(items) * size > WORKSPACE || n > WORKSPACE - ws->used) return Z_NULL;
    void* p = ws->base + ws->used;
    ws->used += n;
    return p;
}

void ws_free(void*, void*) {}

unsigned long zlib_inflate_workspacesize() { return WORKSPACE; }

// The decompressor's input callback: the whole stream is given at once.
int nofill() { return -1; }

// The decompressor's output callback for a chunk inflated into the scratch
// buffer.
long flush(const char* data, unsigned long len) {
    if (win.verify) {
        win.crc = crc32(win.crc, reinterpret_cast<const Bytef*>(data), len);
        win.total += len;
    }
    if (win.decompressed_bytes >= win.limit) return win.verify ? long(len) : -1;
    unsigned long pos = win.decompressed_bytes;
    if (pos + len <= win.skip) {
        win.decompressed_bytes += len;
        return len;
    }
    unsigned long off = 0, n = len;
    if (pos < win.skip) {
        off = win.skip - pos;
        n -= off;
        pos = win.skip;
    }
    if (n > win.limit - pos) n = win.limit - pos;
    memcpy(win.output_buffer + (pos - win.skip), data + off, n);
    win.decompressed_bytes = pos + n;
    return len;
}

// Inflates into [dst, dst + len): Z_OK once it is full, Z_STREAM_END at the
// end of the stream, anything else on an error (with its message).
int inflate_into(z_stream* strm, Bytef* dst, unsigned long len, const char** error) {
    strm->next_out = dst;
    strm->avail_out = len;
    for (;;) {
        int rc = inflate(strm, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) return rc;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            *error = "uncompression error";
            return rc;
        }
        if (strm->avail_out == 0) return Z_OK;
        if (strm->avail_in == 0 && nofill() < 0) {
            *error = "read error";
            return Z_BUF_ERROR;
        }
    }
}

inline u32 get_le32(const unsigned char* p) {
    return p[0] | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

// The bytes before `skip` and, when verifying, those past the window are
// inflated into the scratch chunk and handed to `flush`; the window itself
// is inflated in place in `output_buffer`, whose bytes are then zlib's
// history, so no byte of it is copied twice.
long gunzip(void* inbuf, unsigned long input_size, void* outbuf, unsigned long output_size,
            unsigned long skip, bool verify) {
    win = window_state{0, skip, skip + output_size, static_cast<char*>(outbuf), verify, 0, 0};
    if (win.limit < skip) win.limit = ~0ul;  // no wrap-around

    const char* error = nullptr;
    long status = -1;
    auto* in = static_cast<unsigned char*>(inbuf);
    char* out = static_cast<char*>(boot_malloc(OUT_CHUNK));
    z_stream* strm = out ? static_cast<z_stream*>(boot_malloc(sizeof(z_stream))) : nullptr;
    char* wsbuf = strm ? static_cast<char*>(boot_malloc(zlib_inflate_workspacesize())) : nullptr;
    workspace ws{wsbuf, 0};

    if (!out) {
        error = "Out of memory while allocating output buffer";
    } else if (!strm) {
        error = "Out of memory while allocating z_stream";
    } else if (!wsbuf) {
        error = "Out of memory while allocating workspace";
    } else if (input_size < 10 || in[0] != 0x1f || in[1] != 0x8b || in[2] != Z_DEFLATED) {
        error = "Not a gzip file";
    } else {
        unsigned long pos = 10;
        if (in[3] & 0x08) {  // a file name, NUL-terminated
            while (pos < input_size && in[pos]) pos++;
            if (pos >= input_size) error = "header error";
            pos++;
        }
        if (!error) {
            memset(strm, 0, sizeof(*strm));
            strm->zalloc = ws_alloc;
            strm->zfree = ws_free;
            strm->opaque = &ws;
            strm->next_in = in + pos;
            strm->avail_in = input_size - pos;
            if (inflateInit2(strm, -MAX_WBITS) != Z_OK) {
                error = "uncompression error";
            } else {
                int rc = Z_OK;
                // One scratch chunk of at most `len` bytes, through flush.
                auto chunk = [&](unsigned long len) {
                    auto* at = reinterpret_cast<Bytef*>(out);
                    rc = inflate_into(strm, at, len < OUT_CHUNK ? len : OUT_CHUNK, &error);
                    unsigned long produced = reinterpret_cast<char*>(strm->next_out) - out;
                    if (produced && flush(out, produced) != long(produced)) {
                        error = "write error";
                        rc = Z_BUF_ERROR;
                    }
                };
                while (rc == Z_OK && win.decompressed_bytes < win.skip) chunk(win.skip - win.decompressed_bytes);
                // zlib takes a null output pointer for a missing buffer, and
                // the kernel's place is address 0: its first chunk goes
                // through the scratch one.
                if (rc == Z_OK && win.decompressed_bytes < win.limit && !win.output_buffer)
                    chunk(win.limit - win.decompressed_bytes);
                if (rc == Z_OK && win.decompressed_bytes < win.limit) {
                    auto* at = reinterpret_cast<Bytef*>(win.output_buffer + (win.decompressed_bytes - win.skip));
                    rc = inflate_into(strm, at, win.limit - win.decompressed_bytes, &error);
                    unsigned long produced = strm->next_out - at;
                    if (win.verify) {
                        win.crc = crc32(win.crc, at, produced);
                        win.total += produced;
                    }
                    win.decompressed_bytes += produced;
                }
                // Past the window only the trailer's check wants the bytes.
                if (rc == Z_OK && !win.verify) error = "write error";
                while (rc == Z_OK && win.verify) chunk(OUT_CHUNK);
                if (rc == Z_STREAM_END) status = 0;
                if (verify && status == 0) {
                    // The trailer: CRC-32 and length (mod 2^32) of the data.
                    if (strm->avail_in < 8)
                        error = "missing gzip trailer", status = -1;
                    else if (get_le32(strm->next_in) != u32(win.crc))
                        error = "CRC-32 mismatch", status = -1;
                    else if (get_le32(strm->next_in + 4) != u32(win.total))
                        error = "length mismatch", status = -1;
                }
                inflateEnd(strm);
            }
        }
    }

    if (error && (verify || win.decompressed_bytes < win.limit))
        printf("Decompression error: '%s'\n\r", error);

    boot_free(wsbuf);
    boot_free(strm);
    boot_free(out);

    if (verify && status < 0) return -1;
    if (win.decompressed_bytes >= win.limit) return win.decompressed_bytes - win.skip;
    return status;
}

}  // namespace

extern "C" {

long partial_decompress(void* inbuf, unsigned long input_size, void* outbuf,
                        unsigned long output_size, unsigned long skip) {
    return gunzip(inbuf, input_size, outbuf, output_size, skip, false);
}

long verified_decompress(void* inbuf, unsigned long input_size, void* outbuf,
                         unsigned long output_size, unsigned long skip) {
    return gunzip(inbuf, input_size, outbuf, output_size, skip, true);
}

}  // extern "C"
