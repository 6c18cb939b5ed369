/*
 * Memory and string primitives on raw pointers; the caller answers for the room at the
 * destination.
 */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* d, const void* s, size_t n);
/* Unlike memcpy, allows the two ranges to overlap. */
void* memmove(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strcpy(char* d, const char* s);
/* Writes no terminator when s has n or more characters. */
char* strncpy(char* d, const char* s, size_t n);
char* strcat(char* d, const char* s);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* h, const char* n);
char* strdup(const char* s);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
/* Overwrites delimiters in s and keeps its position in *save, so separate scans can interleave. */
char* strtok_r(char* s, const char* delim, char** save);
const char* strerror(int err);
#ifdef __cplusplus
}
#endif
