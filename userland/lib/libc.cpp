// Program start-up, errno, the environment, string and memory routines,
// number parsing and memory allocation over brk and mmap.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "syscalls.h"

extern "C" {
// One plain global shared by the whole process. The wrappers here write it only on failure, so a
// caller reads it after a call has reported an error.
int errno;
char** environ;
// Stays null until __libc_start has run, which is why getauxval tests the pointer before it reads
// through it.
static unsigned long* auxv;


// sp: argc, argv[0..argc-1], 0, envp..., 0, then (type, value) pairs to AT_NULL.
__attribute__((noreturn)) void __libc_start(long* sp) {
    // With argc 2, sp[1] and sp[2] hold the arguments and sp[3] the null, so envp comes out as
    // argv + 3, which is sp + 4.
    int argc = (int)sp[0];
    char** argv = (char**)(sp + 1);
    char** envp = argv + argc + 1;
    environ = envp;
    char** e = envp;
    while (*e) e++;
    // e stops on the null that ends the environment, and the pairs begin one word later. This has
    // to be found before main can call setenv, which moves environ away from the start-up stack.
    auxv = (unsigned long*)(e + 1);
    // Returning from main goes through exit, so the atexit functions and the stream flush also
    // happen for a program that never calls exit itself.
    exit(main(argc, argv, envp));
}

// The result is 0 both for a type that is absent and for one whose value is 0, so the two cannot
// be told apart.
unsigned long getauxval(unsigned long type) {
    for (unsigned long* a = auxv; a && a[0]; a += 2)
        if (a[0] == type) return a[1];
    return 0;
}

static void (*atexit_fns[32])(void);
static int atexit_count;

int atexit(void (*fn)(void)) {
    // The table is fixed, so a 33rd registration is refused with -1 and nothing is stored.
    if (atexit_count == 32) return -1;
    atexit_fns[atexit_count++] = fn;
    return 0;
}

void _exit(int status) {
    // The loop keeps the function from ever returning to its caller.
    for (;;) __sys_exit_group(status);
}

// Runs the functions in reverse order of registration. The count drops before each call, so a
// function that itself calls exit continues with the remaining ones instead of running again, and
// one that registers another has it run next.
void exit(int status) {
    while (atexit_count) atexit_fns[--atexit_count]();
    // The flush follows the atexit functions because they may still print.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

void abort(void) {
    // Signal 6 is SIGABRT. If the program handles or ignores it, control comes back here and the
    // process ends with status 127, without atexit functions or a flush.
    __sys_kill(__sys_getpid(), 6);
    _exit(127);
}

// ---- memory and strings ----
// A word that may alias any object: the copy moves words of whatever type
// the caller's bytes hold.
typedef uint32_t __attribute__((may_alias)) alias_word;

void* memcpy(void* d, const void* s, size_t n) {
    unsigned char* dp = (unsigned char*)d;
    const unsigned char* sp = (const unsigned char*)s;
    // Or-ing the addresses tests both at once: the low two bits are clear only if both are
    // multiples of 4. With n 10 the word loop moves 8 bytes and the byte loop the last 2;
    // unaligned pointers leave all 10 to the byte loop.
    if (!(((uintptr_t)dp | (uintptr_t)sp) & 3)) {
        for (; n >= 4; n -= 4, dp += 4, sp += 4) *(alias_word*)dp = *(const alias_word*)sp;
    }
    while (n--) *dp++ = *sp++;
    return d;
}

void* memmove(void* d, const void* s, size_t n) {
    unsigned char* dp = (unsigned char*)d;
    const unsigned char* sp = (const unsigned char*)s;
    // A forward copy is right when the destination starts below the source or past its end. That
    // holds for the word loop in memcpy too: two different aligned addresses are at least 4 apart,
    // so each word is read before it is overwritten. Otherwise the tail of the source would be
    // overwritten early, so the loop below runs from the last byte down.
    if (dp <= sp || dp >= sp + n) return memcpy(d, s, n);
    while (n--) dp[n] = sp[n];
    return d;
}

void* memset(void* d, int c, size_t n) {
    unsigned char* p = (unsigned char*)d;
    while (n--) *p++ = (unsigned char)c;
    return d;
}

// Bytes compare as unsigned, so 0x80 sorts above 0x7f whether or not plain char is signed.
int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char *x = (const unsigned char*)a, *y = (const unsigned char*)b;
    for (; n; n--, x++, y++)
        if (*x != *y) return *x - *y;
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    const unsigned char* p = (const unsigned char*)s;
    for (; n; n--, p++)
        if (*p == (unsigned char)c) return (void*)p;
    return nullptr;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) p++;
    return p - s;
}

// The bound is tested before s[i], so at most n bytes are read and s needs no terminator within
// them.
size_t strnlen(const char* s, size_t n) {
    size_t i = 0;
    while (i < n && s[i]) i++;
    return i;
}

// The loop stops at the first difference or at the end of both strings. If one string is a prefix
// of the other, its terminator compares as 0 and it sorts first.
int strcmp(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n; n--, a++, b++) {
        if (*a != *b) return (unsigned char)*a - (unsigned char)*b;
        // Both characters are equal here, so a zero means both strings ended, and reading on would
        // pass their terminators.
        if (!*a) return 0;
    }
    return 0;
}

char* strcpy(char* d, const char* s) {
    char* r = d;
    while ((*d++ = *s++))
        ;
    return r;
}

char* strncpy(char* d, const char* s, size_t n) {
    size_t i = 0;
    for (; i < n && s[i]; i++) d[i] = s[i];
    // The rest of the field is filled with zeros. If s has n or more characters there is no room
    // left and d gets no terminator.
    for (; i < n; i++) d[i] = 0;
    return d;
}

char* strcat(char* d, const char* s) {
    strcpy(d + strlen(d), s);
    return d;
}

char* strchr(const char* s, int c) {
    for (;; s++) {
        // The match is tested before the end, so searching for 0 returns the terminator itself.
        // strspn and strcspn have to check for the end of s on their own because of this.
        if (*s == (char)c) return (char*)s;
        if (!*s) return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; s++) {
        if (*s == (char)c) last = s;
        if (!*s) return (char*)last;
    }
}

char* strstr(const char* h, const char* n) {
    size_t len = strlen(n);
    for (; *h; h++)
        if (!strncmp(h, n, len)) return (char*)h;
    // An empty n matches at once in the loop unless h is empty too, in which case the loop never
    // runs and h is returned from here.
    return len ? nullptr : (char*)h;
}

size_t strspn(const char* s, const char* accept) {
    size_t i = 0;
    while (s[i] && strchr(accept, s[i])) i++;
    return i;
}

size_t strcspn(const char* s, const char* reject) {
    size_t i = 0;
    while (s[i] && !strchr(reject, s[i])) i++;
    return i;
}

// Splits s in place by writing zeros over delimiters. For ",a,,b" with "," the first call skips
// the leading comma, returns "a" and saves the position of ",b"; the next call, with s null,
// returns "b"; the third returns null. Runs of delimiters therefore yield no empty tokens.
char* strtok_r(char* s, const char* delim, char** save) {
    if (!s) s = *save;
    s += strspn(s, delim);
    if (!*s) {
        *save = s;
        return nullptr;
    }
    char* end = s + strcspn(s, delim);
    // At the end of the string end stays on the terminator, so the next call finds nothing and
    // does not read beyond it.
    if (*end) *end++ = 0;
    *save = end;
    return s;
}

char* strdup(const char* s) {
    // The 1 counts the terminator, which memcpy then copies along with the text.
    size_t n = strlen(s) + 1;
    char* d = (char*)malloc(n);
    if (d) memcpy(d, s, n);
    return d;
}

const char* strerror(int err) {
    // Each case needs a distinct value. On Linux EWOULDBLOCK equals EAGAIN, so adding it as a
    // further case would not compile.
    switch (err) {
    case 0: return "Success";
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case ESRCH: return "No such process";
    case EINTR: return "Interrupted system call";
    case EIO: return "I/O error";
    case E2BIG: return "Argument list too long";
    case ENOEXEC: return "Exec format error";
    case EBADF: return "Bad file descriptor";
    case ECHILD: return "No child processes";
    case EAGAIN: return "Resource temporarily unavailable";
    case ENOMEM: return "Out of memory";
    case EACCES: return "Permission denied";
    case EFAULT: return "Bad address";
    case EBUSY: return "Device or resource busy";
    case EEXIST: return "File exists";
    case EXDEV: return "Invalid cross-device link";
    case ENODEV: return "No such device";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case EMFILE: return "Too many open files";
    case ENOTTY: return "Inappropriate ioctl for device";
    case ENOSPC: return "No space left on device";
    case ESPIPE: return "Illegal seek";
    case EROFS: return "Read-only file system";
    case EPIPE: return "Broken pipe";
    case ERANGE: return "Numerical result out of range";
    case ENAMETOOLONG: return "File name too long";
    case ENOSYS: return "Function not implemented";
    case ENOTEMPTY: return "Directory not empty";
    case ELOOP: return "Too many levels of symbolic links";
    case ENXIO: return "No such device or address";
    case ENFILE: return "Too many open files in system";
    case ETXTBSY: return "Text file busy";
    case EFBIG: return "File too large";
    case EMLINK: return "Too many links";
    case EDEADLK: return "Resource deadlock avoided";
    case ENOMSG: return "No message of desired type";
    case EIDRM: return "Identifier removed";
    case ENODATA: return "No data available";
    case ETIME: return "Timer expired";
    case EBADMSG: return "Bad message";
    case EOVERFLOW: return "Value too large for defined data type";
    // The socket layer's errors, which ip, ping and nc report.
    case ENOTSOCK: return "Socket operation on non-socket";
    case EDESTADDRREQ: return "Destination address required";
    case EMSGSIZE: return "Message too long";
    case EPROTOTYPE: return "Protocol wrong type for socket";
    case ENOPROTOOPT: return "Protocol not available";
    case EPROTONOSUPPORT: return "Protocol not supported";
    case EOPNOTSUPP: return "Operation not supported";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case ENETDOWN: return "Network is down";
    case ENETUNREACH: return "Network is unreachable";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNRESET: return "Connection reset by peer";
    case ENOBUFS: return "No buffer space available";
    case EISCONN: return "Transport endpoint is already connected";
    case ENOTCONN: return "Transport endpoint is not connected";
    case ETIMEDOUT: return "Connection timed out";
    case ECONNREFUSED: return "Connection refused";
    case EHOSTUNREACH: return "No route to host";
    case EALREADY: return "Operation already in progress";
    case EINPROGRESS: return "Operation now in progress";
    case EDQUOT: return "Disk quota exceeded";
    case ENOMEDIUM: return "No medium found";
    case ECANCELED: return "Operation canceled";
    case ENOKEY: return "Required key not available";
    default: return "Unknown error";
    }
}

// ---- numbers ----
static unsigned long long parse_unsigned(const char* s, char** end, int base, bool* neg) {
    while (*s == ' ' || *s == '\t' || *s == '\n') s++;
    *neg = false;
    if (*s == '-' || *s == '+') *neg = *s++ == '-';
    // Base 16 accepts the prefix but does not require it, while base 0 chooses hexadecimal only
    // when the prefix is there.
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        // The leading 0 is not skipped but parsed as a digit, so a lone "0" still counts as a
        // number with the value 0.
        base = *s == '0' ? 8 : 10;
    }
    unsigned long long v = 0;
    const char* start = s;
    for (;; s++) {
        // Letters of either case count from 10, and anything else becomes 99, which ends the
        // number in every base up to 36. "1f" gives 1 * 16 + 15 = 31 in base 16, but stops at the
        // f in base 10.
        int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'z' ? *s - 'a' + 10 :
                *s >= 'A' && *s <= 'Z' ? *s - 'A' + 10 : 99;
        if (d >= base) break;
        v = v * base + d;
    }
    if (end) *end = (char*)(s == start ? start : s);
    return v;
}

long long strtoll(const char* s, char** end, int base) {
    bool neg;
    unsigned long long v = parse_unsigned(s, end, base, &neg);
    return neg ? -(long long)v : (long long)v;
}
unsigned long long strtoull(const char* s, char** end, int base) {
    bool neg;
    unsigned long long v = parse_unsigned(s, end, base, &neg);
    // Unsigned negation wraps, so "-1" gives the largest value.
    return neg ? -v : v;
}
long strtol(const char* s, char** end, int base) { return (long)strtoll(s, end, base); }
unsigned long strtoul(const char* s, char** end, int base) { return (unsigned long)strtoull(s, end, base); }
int atoi(const char* s) { return (int)strtol(s, nullptr, 10); }

// ---- environment ----
char* getenv(const char* name) {
    // Comparing n characters and then requiring '=' keeps "PATH" from matching "PATHEXT=x". The
    // result points into the entry itself and is not a copy.
    size_t n = strlen(name);
    for (char** e = environ; e && *e; e++)
        if (!strncmp(*e, name, n) && (*e)[n] == '=') return *e + n + 1;
    return nullptr;
}

static char** own_env;  // environ once it was copied to the heap

// Compacts the array in place: w never gets ahead of e, so no entry is overwritten before it is
// read. All entries with this name go, duplicates included, and the strings themselves are not
// freed.
int unsetenv(const char* name) {
    size_t n = strlen(name);
    char** w = environ;
    for (char** e = environ; e && *e; e++)
        if (strncmp(*e, name, n) || (*e)[n] != '=') *w++ = *e;
    if (w) *w = nullptr;
    return 0;
}

int setenv(const char* name, const char* value, int overwrite) {
    // An empty name or one holding '=' could not be told apart from the value in a "name=value"
    // entry.
    if (!name[0] || strchr(name, '=')) {
        errno = EINVAL;
        return -1;
    }
    if (getenv(name) && !overwrite) return 0;
    unsetenv(name);
    size_t count = 0;
    while (environ && environ[count]) count++;
    // One extra slot is for the new entry and one for the closing null.
    char** ne = (char**)malloc((count + 2) * sizeof(char*));
    // The 2 covers '=' and the terminator: "A" and "b" need 4 bytes for "A=b".
    char* entry = (char*)malloc(strlen(name) + strlen(value) + 2);
    if (!ne || !entry) {
        // Either pointer may be the one that is null, and free ignores null, so both can be
        // passed.
        free(ne);
        free(entry);
        errno = ENOMEM;
        return -1;
    }
    for (size_t i = 0; i < count; i++) ne[i] = environ[i];
    strcpy(entry, name);
    strcat(entry, "=");
    strcat(entry, value);
    ne[count] = entry;
    ne[count + 1] = nullptr;
    // Frees the array of an earlier setenv. It must come after the copy loop, since environ may
    // still be that very array. The first array, on the start-up stack, is never passed to free
    // because own_env is null then.
    free(own_env);
    environ = own_env = ne;
    return 0;
}

// ---- memory allocation ----
// Blocks carry their size in a header; freed small blocks go on per-size
// lists (powers of two from 16 bytes), large ones go back by munmap.
namespace {
constexpr size_t kLarge = 64 * 1024;
struct block {
    size_t size;  // usable bytes; bit 0 set for a mapped block
    // Lies inside the 16-byte header, so putting a block on a list leaves the user's bytes alone.
    block* next;  // while free
};
constexpr size_t kHeader = 16;  // keeps user pointers 16-byte aligned
// List c holds blocks of 16 << c bytes. The largest small request, 65535, rounds up to 65536,
// which is class 12, hence 13 lists.
block* free_lists[13];
// heap_end is the next unused byte and heap_limit the break as last set. Memory between them is
// already granted and can be handed out without a system call.
char *heap_end, *heap_limit;

// Rounds up to the next list size: 16 gives 0, 17 gives 1, and 100 gives 3, for 128 bytes. An
// exact power of two maps to its own class, which free relies on.
int size_class(size_t n) {
    int c = 0;
    for (size_t s = 16; s < n; s <<= 1) c++;
    return c;
}

void* heap_take(size_t n) {
    if (!heap_end) heap_end = heap_limit = (char*)__sys_brk(0);
    if (heap_end + n > heap_limit) {
        // The break moves in steps of 64 KiB. Asking for 48 bytes with nothing left grows the heap
        // by 65536, and the following small blocks come out of the rest.
        size_t grow = (n + 0xffff) & ~(size_t)0xffff;
        char* want = heap_limit + grow;
        // The brk system call answers with the break now in force, so anything other than the
        // requested address means it was refused.
        if ((char*)__sys_brk(want) != want) return nullptr;
        heap_limit = want;
    }
    void* p = heap_end;
    heap_end += n;
    return p;
}
}  // namespace

void* malloc(size_t n) {
    if (!n) n = 1;
    if (n >= kLarge) {
        // The header is added before rounding up to whole pages: 65536 bytes become 69632, of
        // which 69616 are usable.
        size_t total = (n + kHeader + 4095) & ~(size_t)4095;
        long p = __sys_mmap(0, total, 3, 0x22, -1, 0);  // read/write, private anonymous
        // Only -4095 to -1 are errors. On a 32-bit machine a valid address in the upper half is
        // negative as a long as well, so testing for p < 0 alone would reject it.
        if (p < 0 && p > -4096) {
            errno = ENOMEM;
            return nullptr;
        }
        block* b = (block*)p;
        // The usable size is a multiple of 16, so bit 0 is free to mark the block as mapped.
        b->size = (total - kHeader) | 1;
        return (char*)b + kHeader;
    }
    int c = size_class(n);
    size_t size = (size_t)16 << c;
    block* b = free_lists[c];
    if (b) {
        free_lists[c] = b->next;
    } else {
        b = (block*)heap_take(size + kHeader);
        if (!b) {
            errno = ENOMEM;
            return nullptr;
        }
        // Set only for a new block, as one from a list still has its size. The full class size is
        // stored, not n, so realloc can grow into the slack.
        b->size = size;
    }
    return (char*)b + kHeader;
}

void free(void* p) {
    if (!p) return;
    block* b = (block*)((char*)p - kHeader);
    if (b->size & 1) {
        // Clearing the mark and adding the header back gives exactly the length malloc mapped.
        __sys_munmap((long)b, (b->size & ~(size_t)1) + kHeader);
        return;
    }
    int c = size_class(b->size);
    b->next = free_lists[c];
    // The newest freed block is the first to be reused by malloc, and its old contents remain.
    free_lists[c] = b;
}

void* calloc(size_t n, size_t size) {
    // Dividing avoids a product that would wrap to a small number, and testing size first avoids
    // dividing by zero.
    if (size && n > (size_t)-1 / size) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = malloc(n * size);
    // Needed because a block taken from a free list still holds earlier data.
    if (p) memset(p, 0, n * size);
    return p;
}

void* realloc(void* p, size_t n) {
    if (!p) return malloc(n);
    block* b = (block*)((char*)p - kHeader);
    size_t have = b->size & ~(size_t)1;
    // A block never shrinks, and growth within the class is free: malloc(20) has 32 usable bytes,
    // so realloc to 30 returns the same pointer.
    if (n <= have) return p;
    void* q = malloc(n);
    if (q) {
        // Since n is larger than have here, the whole old block fits. If malloc failed, p is not
        // freed and stays valid.
        memcpy(q, p, have);
        free(p);
    }
    return q;
}

void* sbrk(long inc) {
    // Draws on the same region as malloc, so the two never hand out the same bytes.
    void* p = heap_take(inc);
    if (!p) {
        errno = ENOMEM;
        return (void*)-1;
    }
    return p;
}

int brk(void* addr) {
    if ((void*)__sys_brk(addr) != addr) {
        errno = ENOMEM;
        return -1;
    }
    // Both pointers move together, so the next heap_take has no spare room and starts from the new
    // break.
    heap_end = heap_limit = (char*)addr;
    return 0;
}
}
