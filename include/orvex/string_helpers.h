// Text helpers: white space, sysfs comparisons, sizes, escaping, hex.
#pragma once

#include <orvex/types.h>

// string_unescape flags
#define UNESCAPE_SPACE 0x01
#define UNESCAPE_OCTAL 0x02
#define UNESCAPE_HEX 0x04
#define UNESCAPE_SPECIAL 0x08
#define UNESCAPE_ANY (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

// string_escape_mem flags
#define ESCAPE_SPACE 0x01
// These bits are not the UNESCAPE_ ones: 0x02 means special here but octal there, and 0x08 the
// reverse, so the two flag sets can't be shared.
#define ESCAPE_SPECIAL 0x02
#define ESCAPE_NULL 0x04
#define ESCAPE_OCTAL 0x08
// Comes to 0x0f; ESCAPE_HEX (0x20) is left out and has to be asked for separately.
#define ESCAPE_ANY (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP 0x10
#define ESCAPE_ANY_NP (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX 0x20
#define ESCAPE_NA 0x40
#define ESCAPE_NAP 0x80
#define ESCAPE_APPEND 0x100

// string_format_size units
#define STRING_UNITS_10 0
#define STRING_UNITS_2 0x1
// High bits, so they can be or-ed onto a base choice: STRING_UNITS_2 without a space is
// 0x40000001.
#define STRING_UNITS_NO_SPACE 0x40000000
#define STRING_UNITS_NO_BYTES 0x80000000

// print_hex_dump prefix types
#define DUMP_PREFIX_NONE 0
#define DUMP_PREFIX_ADDRESS 1
#define DUMP_PREFIX_OFFSET 2

extern "C" {
char* skip_spaces(const char* s);
// Trims by writing into s, so s must be writable; keep the original pointer for freeing, as the
// result may lie past leading blanks.
char* strim(char* s);
bool sysfs_streq(const char* a, const char* b);
int __sysfs_match_string(const char* const* array, size_t n, const char* s);
int string_array_index(const char* const* array, size_t n, const char* s);
char* strreplace(char* s, int old, int newc);
char* kstrdup_replace_char(const char* s, int old, int newc, gfp_t gfp);
void memcpy_and_pad(void* dst, size_t dst_len, const void* src, size_t count, int pad);

int string_format_size(u64 size, u64 blk_size, unsigned int units, char* buf, int len);

int string_unescape(char* src, char* dst, size_t size, unsigned int flags);
int string_escape_mem(const char* src, size_t isz, char* dst, size_t osz, unsigned int flags,
                      const char* only);
char* kstrdup_hex_escaped(const char* s, gfp_t gfp);

int hex_to_bin(unsigned char ch);
char* bin2hex(char* dst, const void* src, size_t count);
// count is in bytes of dst, two digits each: 4 bytes take 8 characters of src.
int hex2bin(u8* dst, const char* src, size_t count);
int hex_dump_line(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                  size_t linebuflen, bool ascii);
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii);
}

// a must be a true array, since its length comes from sizeof; a char** would give a count of 1 and
// only the first string would be compared.
#define sysfs_match_string(a, s) __sysfs_match_string(a, sizeof(a) / sizeof((a)[0]), s)
