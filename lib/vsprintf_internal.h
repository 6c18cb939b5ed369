// Shared pieces of the formatted-output engine and its pointer extensions.
#pragma once

#include <orvex/sprintf.h>

#define SIGN 0x01
#define LEFT 0x02
#define PLUS 0x04
#define SPACE 0x08
#define ZEROPAD 0x10
#define SMALL 0x20
#define SPECIAL 0x40

struct format_spec {
    u8 flags;
    u8 base;
    s16 precision;  // -1: none
    s32 width;      // -1: none
};
static_assert(sizeof(format_spec) == 8, "two words");

#define FIELD_WIDTH_MAX 0x7fffff
#define PRECISION_MAX 0x7fff

extern const char hex_asc[];
extern const char hex_asc_upper[];

namespace vsprintf_impl {

// Every writer stores a byte only below `end` but always advances.
static inline char* put(char* buf, const char* end, char c) {
    if (buf < end) *buf = c;
    return buf + 1;
}

char* number(char* buf, char* end, unsigned long long num, format_spec field);
char* string(char* buf, char* end, const char* s, format_spec field);
char* string_nocheck(char* buf, char* end, const char* s, format_spec field);
char* error_string(char* buf, char* end, const char* s, format_spec field);
char* widen_string(char* buf, int n, char* end, format_spec field);
// Checks a pointer: prints "(null)" or "(efault)" and returns true when bad.
bool check_pointer(char** buf, char* end, const void* ptr, format_spec field);
// "0x" and `size` bytes' worth of zero-padded lowercase hex digits.
char* special_hex_number(char* buf, char* end, unsigned long long num, int size);
char* pointer_extension(const char* fmt, char* buf, char* end, void* ptr, format_spec field);

extern const format_spec default_dec_spec;
extern const format_spec default_dec02_spec;
extern const format_spec default_dec04_spec;
extern const format_spec default_flag_spec;
extern const format_spec default_str_spec;

}  // namespace vsprintf_impl
