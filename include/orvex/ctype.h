// Character classes of the kernel's 256-entry table (ASCII plus the
// Latin-1 letters and symbols; 0xa0 is a hard space).
#pragma once

#include <orvex/types.h>

#define _U 0x01  // upper
#define _L 0x02  // lower
#define _D 0x04  // digit
#define _C 0x08  // control
#define _P 0x10  // punctuation
#define _S 0x20  // white space
#define _X 0x40  // hex letter
#define _SP 0x80 // hard space

extern "C" const u8 _ctype[256];

#define __ismask(x) (_ctype[(int)(u8)(x)])

static inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
static inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
static inline bool iscntrl(int c) { return __ismask(c) & _C; }
static inline bool isdigit(int c) { return '0' <= c && c <= '9'; }
static inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
static inline bool islower(int c) { return __ismask(c) & _L; }
static inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
static inline bool ispunct(int c) { return __ismask(c) & _P; }
static inline bool isspace(int c) { return __ismask(c) & _S; }
static inline bool isupper(int c) { return __ismask(c) & _U; }
static inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
static inline bool isascii(int c) { return (unsigned)c <= 0x7f; }

static inline u8 __tolower(u8 c) { return isupper(c) ? c - 'A' + 'a' : c; }
static inline u8 __toupper(u8 c) { return islower(c) ? c - 'a' + 'A' : c; }
static inline int tolower(int c) { return __tolower((u8)c); }
static inline int toupper(int c) { return __toupper((u8)c); }
// ASCII-only lowering, for hex digits and radix prefixes.
static inline char _tolower(char c) { return c | 0x20; }
static inline bool isodigit(char c) { return c >= '0' && c <= '7'; }
