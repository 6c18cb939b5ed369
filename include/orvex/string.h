// Memory and string routines of the kernel library.
#pragma once

#include <orvex/types.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);

char* strcpy(char* dest, const char* src);
char* strcat(char* dest, const char* src);
// Appends at most n characters and always terminates.
char* strncat(char* dest, const char* src, size_t n);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* accept);
char* strstr(const char* haystack, const char* needle);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t n);
// The first c, or the terminating NUL.
char* strchrnul(const char* s, int c);
// The first c within n characters (stopping at a NUL), or null.
char* strnchr(const char* s, size_t n, int c);
// The first c or NUL within n characters, else s + n.
char* str_find_char_or_end(const char* s, size_t n, int c);
char* strsep(char** s, const char* delims);
void* memset32(u32* s, u32 v, size_t count);
// The first byte equal to c, or area + n.
void* memscan(void* area, int c, size_t n);
// The first byte that differs from c, or null when all equal.
void* memchr_inv(const void* area, int c, size_t n);
// Clears memory that held secrets; the stores are never optimised away.
void memzero_explicit(void* s, size_t n);
// Copies with a NUL always stored; the length copied, or -E2BIG when src
// did not fit (or size is 0).
ssize_t sized_strscpy(char* dest, const char* src, size_t size);
size_t strlcat(char* dest, const char* src, size_t size);
}

#define strscpy(dest, src, size) sized_strscpy((dest), (src), (size))
