#pragma once
#include <stdarg.h>
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef struct FILE FILE;
extern FILE* stdin;
extern FILE* stdout;
extern FILE* stderr;
#define EOF (-1)
#define BUFSIZ 1024
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fprintf(FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int dprintf(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char* buf, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buf, size_t n, const char* fmt, va_list ap);
int vfprintf(FILE* f, const char* fmt, va_list ap);
int fputs(const char* s, FILE* f);
int puts(const char* s);
int fputc(int c, FILE* f);
int putchar(int c);
int fgetc(FILE* f);
int getchar(void);
char* fgets(char* buf, int n, FILE* f);
size_t fread(void* p, size_t size, size_t n, FILE* f);
size_t fwrite(const void* p, size_t size, size_t n, FILE* f);
int fflush(FILE* f);
FILE* fopen(const char* path, const char* mode);
FILE* fdopen(int fd, const char* mode);
int fclose(FILE* f);
int fileno(FILE* f);
int feof(FILE* f);
// Nonzero once a read or write of the stream failed: the error number of
// the first failure, so a program can say why its output was lost.
int ferror(FILE* f);
void clearerr(FILE* f);
void perror(const char* s);
int rename(const char* from, const char* to);
#ifdef __cplusplus
}
#endif
