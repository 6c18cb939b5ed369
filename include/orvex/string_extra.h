/* Number parsing of the kernel library, with the C library's semantics.
 * Plain C declarations: the bundled C libraries include this too. */
#ifndef ORVEX_STRING_EXTRA_H
#define ORVEX_STRING_EXTRA_H

#ifdef __cplusplus
extern "C" {
#endif

/* Parses an unsigned number in `base` (2..36, or 0 for a C-style prefix:
 * 0x hexadecimal, 0 octal, else decimal) after optional blanks and sign.
 * A leading '-' negates the result; overflow saturates to ULONG_MAX.
 * *end (if not null) is set past the last digit, or to `s` if none. */
unsigned long strtoul(const char* s, char** end, int base);

#ifdef __cplusplus
}
#endif

#endif
