// A bounded text buffer for assembling reports.  len > size marks an
// overflow (len is then size + 1); the used length is min(len, size).
#pragma once

#include <stdarg.h>
#include <orvex/compiler.h>
#include <orvex/kernel.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct path;

struct seq_buf {
    char* buffer;
    size_t size;
    size_t len;
};

static inline void seq_buf_init(seq_buf* s, char* buf, size_t size) {
    s->buffer = buf;
    s->size = size;
    s->len = 0;
    if (size) buf[0] = '\0';
}
static inline bool seq_buf_has_overflowed(const seq_buf* s) { return s->len > s->size; }
static inline void seq_buf_set_overflow(seq_buf* s) { s->len = s->size + 1; }
static inline size_t seq_buf_used(const seq_buf* s) { return min(s->len, s->size); }
static inline size_t seq_buf_buffer_left(const seq_buf* s) {
    return seq_buf_has_overflowed(s) ? 0 : s->size - s->len;
}
// The contents as a NUL-terminated string (the last byte gives way).
const char* seq_buf_str(seq_buf* s);

int seq_buf_append_char(seq_buf* s, unsigned char c);
int seq_buf_append_str(seq_buf* s, const char* str);
int seq_buf_format_va(seq_buf* s, const char* fmt, va_list args) __printf(2, 0);
int seq_buf_format(seq_buf* s, const char* fmt, ...) __printf(2, 3);
int seq_buf_append_mem(seq_buf* s, const void* mem, size_t len);
int seq_buf_append_hex(seq_buf* s, const void* mem, size_t len);
int seq_buf_append_path(seq_buf* s, const path* path, const char* esc);
int seq_buf_copy_to_user(seq_buf* s, user_ptr<char> ubuf, size_t start, int cnt);
