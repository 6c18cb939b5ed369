// The toolbox's commands that cut streams: tail (the last lines) and dd
// (blocks from one file to another).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "toolbox.h"

namespace {


// A number with an optional k, M or G (powers of 1024) or b (512) suffix.
bool parse_size(const char* text, unsigned long long* out) {
    // Digits first: strtoull would take a sign (making -1 the largest
    // count) and leading blanks.
    if (*text < '0' || *text > '9') return false;
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (end == text || errno) return false;
    unsigned long long scale = 1;
    if (*end == 'k' || *end == 'K') scale = 1024, end++;
    else if (*end == 'M') scale = 1024 * 1024, end++;
    else if (*end == 'G') scale = 1024ull * 1024 * 1024, end++;
    else if (*end == 'b') scale = 512, end++;
    if (*end || (v && scale > ~0ull / v)) return false;
    *out = v * scale;
    return true;
}

// Where the last `keep` lines of buf[0, len) start (a last line without
// its end counts as a line).
size_t last_lines_start(const char* buf, size_t len, long keep) {
    if (keep == 0) return len;
    long lines = 0;
    for (size_t i = len; i > 0; i--)
        if (buf[i - 1] == '\n' && i != len && ++lines == keep) return i;
    return 0;
}

// The last `keep` lines of fd, read once; only the newest lines are kept
// when the buffer fills, and it grows when they need more room.
int tail_fd(int fd, long keep, const char* name) {
    size_t cap = 8192, len = 0;
    char* buf = (char*)malloc(cap);
    if (!buf) return fail("tail");
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            free(buf);
            return fail(name);
        }
        if (n == 0) break;
        if (len + size_t(n) > cap) {
            size_t cut = last_lines_start(buf, len, keep);
            memmove(buf, buf + cut, len - cut);
            len -= cut;
            while (len + size_t(n) > cap) cap *= 2;
            char* grown = (char*)realloc(buf, cap);
            if (!grown) {
                free(buf);
                return fail("tail");
            }
            buf = grown;
        }
        memcpy(buf + len, chunk, size_t(n));
        len += size_t(n);
    }
    size_t start = last_lines_start(buf, len, keep);
    bool ok = write_all(1, buf + start, len - start);
    int error = errno;
    free(buf);
    return ok ? 0 : write_error("tail", error);
}

}  // namespace

// Copies fd from its line `first` (counted from 1) to the end.
int tail_from_line(int fd, long first, const char* name) {
    char chunk[4096];
    long line = 1;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(name);
        if (n == 0) return 0;
        ssize_t start = 0;
        while (line < first && start < n)
            if (chunk[start++] == '\n') line++;
        if (start < n && !write_all(1, chunk + start, (unsigned long)(n - start))) return write_error("tail", errno);
    }
}

// tail [-n [+]N | -N] [FILE...]: the last N lines, or (with +N) all from
// line N on.
int cmd_tail(int argc, char** argv) {
    long keep = 10;
    bool from_start = false;
    int i = 1;
    if (i < argc && argv[i][0] == '-' && argv[i][1]) {
        const char* v;
        if (argv[i][1] >= '0' && argv[i][1] <= '9') v = argv[i] + 1;
        else if (!strncmp(argv[i], "-n", 2)) v = argv[i][2] ? argv[i] + 2 : i + 1 < argc ? argv[++i] : nullptr;
        else return usage("tail [-n [+]LINES] [FILE...]");
        if (v && *v == '+') from_start = true, v++;
        char* end;
        if (!v || *v < '0' || *v > '9' || (keep = strtol(v, &end, 10)) < 0 || *end)
            return usage("tail [-n [+]LINES] [FILE...]");
        i++;
    }
    auto one = [&](int fd, const char* name) {
        return from_start ? tail_from_line(fd, keep, name) : tail_fd(fd, keep, name);
    };
    if (i == argc) return one(0, "standard input");
    int rc = 0;
    bool headers = argc - i > 1;
    for (int first = i; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            rc = fail(argv[i]);
            continue;
        }
        if (headers) printf("%s==> %s <==\n", i == first ? "" : "\n", argv[i]), fflush(stdout);
        if (one(fd, argv[i])) rc = 1;
        close(fd);
    }
    return rc;
}

// dd [if=FILE] [of=FILE] [bs=N] [count=N] [skip=N] [seek=N]: copies
// blocks of bs bytes (512 by default); skip and seek count blocks of the
// input and the output.  The output is not truncated, so a block written
// into an image leaves the rest of it as it was.
int cmd_dd(int argc, char** argv) {
    const char* in = nullptr;
    const char* out = nullptr;
    unsigned long long bs = 512, count = ~0ull, skip = 0, seek = 0;
    for (int i = 1; i < argc; i++) {
        const char* eq = strchr(argv[i], '=');
        if (!eq) return usage("dd [if=FILE] [of=FILE] [bs=N] [count=N] [skip=N] [seek=N]");
        size_t k = size_t(eq - argv[i]);
        const char* v = eq + 1;
        bool ok = true;
        if (k == 2 && !strncmp(argv[i], "if", 2)) in = v;
        else if (k == 2 && !strncmp(argv[i], "of", 2)) out = v;
        else if (k == 2 && !strncmp(argv[i], "bs", 2)) ok = parse_size(v, &bs) && bs > 0 && bs <= (64u << 20);
        else if (k == 5 && !strncmp(argv[i], "count", 5)) ok = parse_size(v, &count);
        else if (k == 4 && !strncmp(argv[i], "skip", 4)) ok = parse_size(v, &skip);
        else if (k == 4 && !strncmp(argv[i], "seek", 4)) ok = parse_size(v, &seek);
        else {
            fprintf(stderr, "dd: unknown operand %s\n", argv[i]);
            return 1;
        }
        if (!ok) {
            fprintf(stderr, "dd: invalid number in %s\n", argv[i]);
            return 1;
        }
    }
    int ifd = in ? open(in, O_RDONLY) : 0;
    if (ifd < 0) return fail(in);
    int ofd = out ? open(out, O_WRONLY | O_CREAT, 0644) : 1;
    if (ofd < 0) return fail(out);
    char* buf = (char*)malloc(bs);
    if (!buf) return fail("dd");
    int rc = 0;
    if (skip && lseek(ifd, (off_t)(skip * bs), SEEK_SET) < 0) {
        // A stream cannot seek: read the skipped blocks away.
        for (unsigned long long s = 0; s < skip; s++)
            if (read(ifd, buf, bs) <= 0) break;
    }
    if (seek && lseek(ofd, (off_t)(seek * bs), SEEK_SET) < 0) {
        free(buf);
        return fail(out ? out : "standard output");
    }
    unsigned long long full_in = 0, part_in = 0, full_out = 0, part_out = 0, bytes = 0;
    while (full_in + part_in < count) {
        size_t got = 0;
        while (got < bs) {  // a whole block where the input has it
            ssize_t n = read(ifd, buf + got, bs - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                rc = fail(in ? in : "standard input");
                break;
            }
            if (n == 0) break;
            got += size_t(n);
        }
        if (rc || got == 0) break;
        (got == bs ? full_in : part_in)++;
        if (!write_all(ofd, buf, got)) {
            rc = write_error("dd", errno);
            break;
        }
        (got == bs ? full_out : part_out)++;
        bytes += got;
        if (got < bs) break;
    }
    free(buf);
    if (out && close(ofd) < 0 && !rc) rc = fail(out);
    fprintf(stderr, "%llu+%llu records in\n%llu+%llu records out\n%llu bytes copied\n", full_in, part_in, full_out,
            part_out, bytes);
    return rc;
}
