// The user C library as a program sees it: start-up, formatted output,
// strings, allocation, files, directories and errno, reported in TAP.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {
// All three start at zero, as objects of static storage do; failed decides the exit status, and
// current is the number of the last result printed.
int planned, failed, current;

// Counts before it prints, so results run from 1. A false cond is only recorded, and the later
// tests still run.
void ok(bool cond, const char* name) {
    ++current;
    if (!cond) failed++;
    printf("%s %d - %s\n", cond ? "ok" : "not ok", current, name);
}

// The attribute stands on a separate declaration because GCC refuses it after the declarator of a
// definition. It has the compiler check the arguments from the third on against fmt.
bool formats(const char* want, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool formats(const char* want, const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length even when it cuts the text, so both the bytes and the
    // count must agree with want.
    if (strcmp(buf, want) || n != (int)strlen(want)) {
        printf("# '%s' gave '%s' (%d), want '%s'\n", fmt, buf, n, want);
        return false;
    }
    return true;
}
}  // namespace

int main(int argc, char** argv, char** envp) {
    // Must equal the number of ok() calls below, since the plan is printed before the first of
    // them runs.
    planned = 11;
    printf("TAP version 13\n1..%d\n", planned);
    ok(argc >= 1 && argv[0] && !argv[argc] && envp == environ, "start_up_arguments");
    ok(getauxval(6) == 4096, "auxiliary_vector_page_size");  // AT_PAGESZ

    bool f = formats("42 -7 ff 0X1F 0755", "%d %i %x %#X %04o", 42, -7, 255, 31, 0755);
    f &= formats("[  abc][abc  ][ab]", "[%5s][%-5s][%.2s]", "abc", "abc", "abc");
    f &= formats("18446744073709551615 -9223372036854775807", "%llu %lld", ~0ull, -0x7fffffffffffffffll);
    // The sign counts towards the width: -42 in five places is -0042. The 0x prefix does too, so
    // 0x10 gets three spaces to fill seven.
    f &= formats("[-0042][+5][   0x10]", "[%05d][%+d][%#7x]", -42, 5, 16);
    f &= formats("4294967295 c %", "%lu %c %%", 4294967295ul, 'c');
    char small[4];
    // Four bytes hold three digits and the terminator, yet the result is 6, the length the whole
    // number needs.
    f &= snprintf(small, sizeof(small), "%d", 123456) == 6 && !strcmp(small, "123");
    ok(f, "formatted_output");

    char s[32];
    strcpy(s, "hello");
    strcat(s, ", world");
    char* save;
    char* a = strtok_r(s, " ,", &save);
    char* b = strtok_r(nullptr, " ,", &save);
    ok(!strcmp(a, "hello") && !strcmp(b, "world") && strtol("-0x1f", nullptr, 0) == -31 &&
           strtoul("0755", nullptr, 8) == 0755 && !memcmp("abc", "abd", 2) && strstr("needle", "dl"),
       "string_routines");

    bool m = true;
    char* blocks[64];
    // Sizes run from 1 to 2332 bytes. Every block is filled before the first is checked, so blocks
    // that overlap would spoil each other's pattern.
    for (int i = 0; i < 64; i++) {
        blocks[i] = (char*)malloc(i * 37 + 1);
        memset(blocks[i], i, i * 37 + 1);
    }
    for (int i = 0; i < 64; i++) {
        for (int k = 0; k < i * 37 + 1; k++) m &= blocks[i][k] == (char)i;
        free(blocks[i]);
    }
    char* big = (char*)malloc(1 << 20);  // from mmap
    m &= big != nullptr;
    if (big) {
        big[0] = 1;
        big[(1 << 20) - 1] = 2;
        // The old first and last bytes must survive the move to twice the size.
        big = (char*)realloc(big, 2 << 20);
        m &= big && big[0] == 1 && big[(1 << 20) - 1] == 2;
        free(big);
    }
    m &= ((unsigned long)malloc(24) & 15) == 0;
    ok(m, "allocation");

    // Cleared first, so that an ENOENT left by an earlier call cannot pass the test.
    errno = 0;
    int fd = open("/nonexistent/file", O_RDONLY);
    ok(fd == -1 && errno == ENOENT, "errno_from_a_failed_call");

    char path[64];
    snprintf(path, sizeof(path), "/tmp/ulibc-%d", getpid());
    FILE* w = fopen(path, "w");
    bool io = w != nullptr;
    if (w) {
        fprintf(w, "line %d\nsecond\n", 1);
        io &= fclose(w) == 0;
    }
    FILE* r = fopen(path, "r");
    char line[32];
    io &= r && fgets(line, sizeof(line), r) && !strcmp(line, "line 1\n") && fgets(line, sizeof(line), r) &&
          !strcmp(line, "second\n") && !fgets(line, sizeof(line), r) && feof(r);
    if (r) fclose(r);
    struct stat st;
    io &= stat(path, &st) == 0 && st.st_size == 14 && S_ISREG(st.st_mode);
    int rfd = open(path, O_RDONLY);
    io &= lseek(rfd, 5, SEEK_SET) == 5 && read(rfd, line, 1) == 1 && line[0] == '1';
    close(rfd);
    ok(io, "files_through_stdio");

    snprintf(path, sizeof(path), "/tmp/ulibc-dir-%d", getpid());
    bool d = mkdir(path, 0755) == 0;
    char sub[96];
    snprintf(sub, sizeof(sub), "%s/entry", path);
    // A failed open passes -1 to close, which fails as well, so one comparison covers both calls.
    d &= close(open(sub, O_WRONLY | O_CREAT, 0644)) == 0;
    DIR* dir = opendir(path);
    int seen = 0;
    while (struct dirent* e = dir ? readdir(dir) : nullptr)
        if (!strcmp(e->d_name, "entry") || !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) seen++;
    if (dir) closedir(dir);
    // The entry goes before its folder, as rmdir refuses one that is not empty; the second rmdir
    // must then find nothing.
    d &= seen == 3 && unlink(sub) == 0 && rmdir(path) == 0 && rmdir(path) == -1 && errno == ENOENT;
    ok(d, "directories");

    // With overwrite 0 setenv still returns 0 but keeps the old "1"; only the call with 1 replaces
    // it.
    ok(setenv("ORVEX_T", "1", 0) == 0 && !strcmp(getenv("ORVEX_T"), "1") && setenv("ORVEX_T", "2", 0) == 0 &&
           !strcmp(getenv("ORVEX_T"), "1") && setenv("ORVEX_T", "3", 1) == 0 && !strcmp(getenv("ORVEX_T"), "3") &&
           unsetenv("ORVEX_T") == 0 && !getenv("ORVEX_T"),
       "environment");

    struct timespec t0, t1;
    struct timespec nap = {0, 0, 20 * 1000 * 1000};
    bool tm = clock_gettime(CLOCK_MONOTONIC, &t0) == 0 && nanosleep(&nap, nullptr) == 0 &&
              clock_gettime(CLOCK_MONOTONIC, &t1) == 0;
    // The nanosecond part may be negative: 5.99 s to 6.01 s gives 1000000000 - 980000000 =
    // 20000000.
    long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000ll + (t1.tv_nsec - t0.tv_nsec);
    ok(tm && ns >= 20 * 1000 * 1000 && time(nullptr) > 0, "time_and_sleep");

    // A write that fails marks the stream with its reason until cleared.
    FILE* full = fopen("/dev/full", "w");
    // fputs succeeds because the text only reaches the buffer; the flush meets the full device.
    // ferror is expected to return the errno value itself, and to keep it through a second round.
    bool err = full && ferror(full) == 0 && fputs("lost", full) >= 0 && fflush(full) == EOF &&
               ferror(full) == ENOSPC && fputs("again", full) >= 0 && fflush(full) == EOF && ferror(full) == ENOSPC;
    if (full) clearerr(full), err &= ferror(full) == 0, fclose(full);
    ok(err, "write_errors_through_stdio");
    return failed ? 1 : 0;
}
