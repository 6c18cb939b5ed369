// Sequence buffers: appends either fit whole or mark the buffer overflowed.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/dcache.h>
#include <orvex/seq_buf.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

// Builds text and raw bytes in a fixed-size buffer, with len marking the end of what has been
// written. The character, string, memory and format appends check the room themselves, while the
// path append borrows the free tail from get_buf and reports its result through commit. Failures
// pass through seq_buf_set_overflow and come back as -1. The content is then read as a C string
// with seq_buf_str or handed out in pieces with seq_buf_copy_to_user.
extern const char hex_asc[];

// Services of the file-system layer used to print a path.

namespace {

int overflow(seq_buf* s) {
    seq_buf_set_overflow(s);
    return -1;
}

size_t get_buf(seq_buf* s, char** bufp) {
    WARN_ON(s->len > s->size + 1);
    if (s->len < s->size) {
        *bufp = s->buffer + s->len;
        return s->size - s->len;
    }
    *bufp = nullptr;
    return 0;
}

void commit(seq_buf* s, int num) {
    if (num < 0) {
        seq_buf_set_overflow(s);
    } else {
        BUG_ON(s->len + (size_t)num > s->size);
        s->len += (size_t)num;
    }
}

}  // namespace

// Leaves len unchanged, so a later append overwrites the NUL. A full buffer gives up its last
// character: with size 8 and 8 bytes used, seven stay readable.
const char* seq_buf_str(seq_buf* s) {
    if (WARN_ON(s->size == 0)) return "";
    if (seq_buf_buffer_left(s))
        s->buffer[s->len] = '\0';
    else
        s->buffer[s->size - 1] = '\0';
    return s->buffer;
}

int seq_buf_append_char(seq_buf* s, unsigned char c) {
    WARN_ON(s->size == 0);
    if (s->len + 1 > s->size) return overflow(s);
    s->buffer[s->len++] = (char)c;
    return 0;
}

int seq_buf_append_str(seq_buf* s, const char* str) {
    size_t len = strlen(str);
    WARN_ON(s->size == 0);
    // The NUL needs room but is not counted in len: with size 8 and len 3, "abcd" fits (3 + 4 + 1
    // = 8) and leaves len at 7.
    if (s->len + len + 1 > s->size) return overflow(s);
    memcpy(s->buffer + s->len, str, len + 1);
    s->len += len;
    return 0;
}

int seq_buf_format_va(seq_buf* s, const char* fmt, va_list args) {
    WARN_ON(s->size == 0);
    if (s->len < s->size) {
        size_t len = (size_t)vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
        // vsnprintf returns the length the whole text needed, so a sum equal to size already means
        // the last character was cut off for the NUL.
        if (s->len + len < s->size) {
            s->len += len;
            return 0;
        }
    }
    return overflow(s);
}

int seq_buf_format(seq_buf* s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int ret = seq_buf_format_va(s, fmt, ap);
    va_end(ap);
    return ret;
}

int seq_buf_append_mem(seq_buf* s, const void* mem, size_t len) {
    WARN_ON(s->size == 0);
    if (s->len + len > s->size) return overflow(s);
    memcpy(s->buffer + s->len, mem, len);
    s->len += len;
    return 0;
}

int seq_buf_append_hex(seq_buf* s, const void* mem, size_t len) {
    // Eight bytes give 16 digits, and the separating space takes the seventeenth element of hex.
    constexpr size_t max_group = 8;
    char hex[max_group * 2 + 1];
    const u8* data = (const u8*)mem;
    WARN_ON(s->size == 0);
    while (len) {
        size_t group = min(len, max_group);
        size_t j = 0;
        for (size_t i = 0; i < group; ++i) {
            hex[j++] = hex_asc[data[i] >> 4];
            hex[j++] = hex_asc[data[i] & 0xf];
        }
        if (WARN_ON_ONCE(j == 0 || j / 2 > len)) break;
        data += group;
        len -= j / 2;
        hex[j++] = ' ';
        seq_buf_append_mem(s, hex, j);
        if (seq_buf_has_overflowed(s)) return -1;
    }
    return 0;
}

int seq_buf_append_path(seq_buf* s, const path* path, const char* esc) {
    char* buf;
    size_t size = get_buf(s, &buf);
    int res = -1;
    WARN_ON(s->size == 0);
    if (size) {
        char* p = d_path(path, buf, (int)size);
        if (!IS_ERR(p)) {
            // The text is rewritten from the start of the free tail, so end - buf is its length.
            // Unlike the other appends, success returns that length and not 0.
            char* end = mangle_path(buf, p, esc);
            if (end) res = (int)(end - buf);
        }
    }
    commit(s, res);
    return res;
}

int seq_buf_copy_to_user(seq_buf* s, user_ptr<char> ubuf, size_t start, int cnt) {
    if (!cnt) return 0;
    size_t len = seq_buf_used(s);
    if (len <= start) return -EBUSY;
    len -= start;
    if ((size_t)cnt > len) cnt = (int)len;
    unsigned long ret = copy_to_user(ubuf, s->buffer + start, (unsigned long)cnt);
    // copy_to_user returns the bytes it did not copy, so a partial copy still counts as progress:
    // 4 requested with 1 left over returns 3.
    if (ret == (unsigned long)cnt) return -EFAULT;
    return cnt - (int)ret;
}
