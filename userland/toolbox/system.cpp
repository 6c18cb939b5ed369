// The toolbox's commands about the running system: ps, kill, dmesg, free
// and df, read from /proc, the kernel log and the file-system figures.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "toolbox.h"

namespace {
// The whole of a small file (a /proc file has no size to go by), NUL
// terminated; the byte count or -1.
long read_file(const char* path, char* buf, long cap) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    // The loop stops at cap - 1 so that the closing NUL always fits; a file longer than that is
    // cut, and the caller sees no sign of it. With cap 512, at most 511 bytes are read.
    long len = 0, n;
    while (len < cap - 1 && (n = read(fd, buf + len, cap - 1 - len)) > 0) len += n;
    // A read error ends the loop just as the end of the file does, so the answer is then the count
    // read so far. Only a failed open gives -1, while an empty file gives 0.
    close(fd);
    buf[len] = 0;
    return len;
}
}  // namespace

// ps [-ef|aux...]: every process, from /proc/<pid>/stat and cmdline.
int cmd_ps(int argc, char** argv) {
    // The arguments are not looked at, so every option form gives the same listing.
    DIR* d = opendir("/proc");
    if (!d) return fail("/proc");
    long hz = 100;  // the clock ticks of the times in stat
    puts("  PID  PPID  PGID   SID S     TIME COMMAND");
    while (struct dirent* e = readdir(d)) {
        // Processes are the entries of /proc whose names are numbers; the others, such as
        // "meminfo", are passed over.
        if (!isdigit(e->d_name[0])) continue;
        char path[64], stat_text[1024], cmd[512];
        snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
        if (read_file(path, stat_text, sizeof(stat_text)) <= 0) continue;  // it ended meanwhile
        // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
        char* open_paren = strchr(stat_text, '(');
        // The search for the end of the name runs from the right because a name may itself hold
        // parentheses: in "12 (a) b) S 1" the name is "a) b". Writing a NUL there ends comm, which
        // is used further down when there is no command line.
        char* close_paren = strrchr(stat_text, ')');
        if (!open_paren || !close_paren || close_paren < open_paren) continue;
        *close_paren = 0;
        const char* comm = open_paren + 1;
        char state = 0;
        long f[13] = {};
        char* p = close_paren + 1;
        while (*p == ' ') p++;
        state = *p++;
        // strtol moves p past each number, so f[0] is the first field after the state letter. When
        // the text ends early, the remaining entries keep their zeros.
        for (int k = 0; k < 13 && *p; k++) f[k] = strtol(p, &p, 10);
        long ppid = f[0], pgrp = f[1], sid = f[2];
        unsigned long ticks = (unsigned long)f[11] + (unsigned long)f[12];
        snprintf(path, sizeof(path), "/proc/%s/cmdline", e->d_name);
        long n = read_file(path, cmd, sizeof(cmd));
        if (n > 0) {
            // The arguments are separated by NULs, which become spaces so that the line prints as
            // one string. The last byte is left alone as the terminator: "ls\0-l\0" has n = 6,
            // only the byte at 2 changes, and "ls -l" is printed.
            for (long k = 0; k < n - 1; k++)
                if (!cmd[k]) cmd[k] = ' ';
        } else {
            snprintf(cmd, sizeof(cmd), "[%s]", comm);  // a kernel thread
        }
        unsigned long secs = ticks / hz;
        // As an example, 3725 seconds come out as 01:02:05.
        printf("%5s %5ld %5ld %5ld %c %02lu:%02lu:%02lu %s\n", e->d_name, ppid, pgrp, sid, state, secs / 3600,
               secs / 60 % 60, secs % 60, cmd);
    }
    closedir(d);
    fflush(stdout);
    return 0;
}

// kill [-s NAME | -NAME | -N] pid...; kill -l lists the signal names.
int cmd_kill(int argc, char** argv) {
    int sig = SIGTERM, i = 1;
    if (argc > 1 && !strcmp(argv[1], "-l")) {
        for (int s = 1; s < 32; s++) printf("%2d) SIG%s%s", s, signal_name(s), s % 4 ? "\t" : "\n");
        putchar('\n');
        fflush(stdout);
        return 0;
    }
    if (i < argc && !strcmp(argv[i], "-s") && i + 1 < argc) {
        sig = signal_number(argv[i + 1]);
        i += 2;
    } else if (i < argc && argv[i][0] == '-' && argv[i][1] && strcmp(argv[i], "--")) {
        // A digit after the dash means a number, as in -9; anything else is looked up as a name,
        // as in -HUP. Only one such option is taken, so whatever follows it, even with a dash, is
        // treated as a pid.
        sig = isdigit(argv[i][1]) ? atoi(argv[i] + 1) : signal_number(argv[i] + 1);
        i++;
    }
    if (i < argc && !strcmp(argv[i], "--")) i++;
    // Signal 0 passes this check. kill() then sends nothing and only tells whether the process
    // exists and may be signalled.
    if (sig < 0 || sig >= NSIG) {
        fprintf(stderr, "kill: unknown signal %s\n", argv[i - 1][0] == '-' ? argv[i - 1] + 1 : argv[i - 1]);
        return 1;
    }
    if (i == argc) return usage("kill [-s name | -name | -n] pid...");
    int rc = 0;
    for (; i < argc; i++) {
        char* end;
        // Negative numbers are accepted: "kill -- -12" hands -12 to kill(), which signals process
        // group 12.
        long pid = strtol(argv[i], &end, 10);
        // The second test catches an empty argument, where no digit was read and yet *end is
        // already the NUL. A bad pid sets rc but does not stop the ones after it.
        if (*end || end == argv[i]) {
            fprintf(stderr, "kill: invalid pid '%s'\n", argv[i]);
            rc = 1;
        } else if (kill((pid_t)pid, sig) < 0) {
            rc = fail(argv[i]);
        }
    }
    return rc;
}

namespace {
// Prints the log text without each line's "<level>" prefix unless raw.
void print_log(const char* text, long n, bool raw) {
    bool line_start = true;
    for (long k = 0; k < n; k++) {
        // A prefix counts only at the start of a line and only if it closes with '>'. "<6>usb"
        // prints "usb", while "<abc" fails the test and is printed as it stands.
        if (line_start && !raw && text[k] == '<') {
            long j = k + 1;
            while (j < n && isdigit(text[j])) j++;
            if (j < n && text[j] == '>') {
                // k stops on the '>' and the loop's own k++ steps past it. Clearing line_start
                // keeps a second "<7>" on the same line as text.
                k = j;
                line_start = false;
                continue;
            }
        }
        putchar(text[k]);
        line_start = text[k] == '\n';
    }
}

// /dev/kmsg records ("level,seq,usec,flags;text"), read without waiting.
int dmesg_kmsg(bool raw) {
    int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd < 0) return fail("dmesg");
    char rec[2048];
    long n;
    // Each read yields one whole record. At the end of the log the non-blocking read fails with
    // EAGAIN, which ends the loop as the normal finish, so the result is still 0.
    while ((n = read(fd, rec, sizeof(rec) - 1)) > 0 || (n < 0 && errno == EPIPE)) {
        if (n < 0) continue;  // records overwritten meanwhile
        rec[n] = 0;
        char* semi = strchr(rec, ';');
        if (!semi) continue;
        char* p = rec;
        long prio = strtol(p, &p, 10);
        if (*p == ',') strtol(p + 1, &p, 10);
        unsigned long long usec = *p == ',' ? strtoull(p + 1, nullptr, 10) : 0;
        // The number holds the facility above the lowest three bits, which are the level: 30 gives
        // 30 & 7 = 6.
        if (raw) printf("<%ld>", prio & 7);
        // 5123456 microseconds print as 5.123456, with zeros filling the six places of the
        // fraction.
        printf("[%5llu.%06llu] %s", usec / 1000000, usec % 1000000, semi + 1);
        if (n && rec[n - 1] != '\n') putchar('\n');
    }
    close(fd);
    fflush(stdout);
    return 0;
}
}  // namespace

// dmesg [-r] [-c] [-C] [-n level]: the kernel log through syslog, or
// /dev/kmsg when syslog is refused.
int cmd_dmesg(int argc, char** argv) {
    // -r and -c only set flags for the read below, while -C and -n act at once and return, leaving
    // later arguments unread.
    bool raw = false, clear_after = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-r")) raw = true;
        else if (!strcmp(argv[i], "-c")) clear_after = true;
        else if (!strcmp(argv[i], "-C")) return klogctl(SYSLOG_ACTION_CLEAR, nullptr, 0) < 0 ? fail("dmesg") : 0;
        else if (!strcmp(argv[i], "-n") && i + 1 < argc)
            return klogctl(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, atoi(argv[++i])) < 0 ? fail("dmesg") : 0;
        else return usage("dmesg [-r] [-c] [-C] [-n level]");
    }
    int size = klogctl(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0);
    if (size <= 0) return dmesg_kmsg(raw);
    char* buf = (char*)malloc(size);
    if (!buf) return fail("dmesg");
    int n = klogctl(clear_after ? 4 /* read and clear */ : SYSLOG_ACTION_READ_ALL, buf, size);
    if (n < 0) {
        free(buf);
        return errno == EPERM ? dmesg_kmsg(raw) : fail("dmesg");
    }
    print_log(buf, n, raw);
    free(buf);
    fflush(stdout);
    return 0;
}

namespace {
// The value in kB of a "Name:   123 kB" line of /proc/meminfo, or -1.
long long meminfo_value(const char* text, const char* name) {
    size_t len = strlen(name);
    // The name is compared only at the start of a line and must be followed by ':', so "Cached"
    // does not match the "SwapCached" line. p becomes null after the last newline, which ends the
    // loop.
    for (const char* p = text; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : nullptr)
        if (!strncmp(p, name, len) && p[len] == ':') return strtoll(p + len + 1, nullptr, 10);
    return -1;
}
}  // namespace

// free [-b|-k|-m]: memory figures from /proc/meminfo, else from sysinfo.
int cmd_free(int argc, char** argv) {
    int shift = 0;  // from kB
    bool bytes = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-b")) bytes = true;
        else if (!strcmp(argv[i], "-k")) shift = 0;
        else if (!strcmp(argv[i], "-m")) shift = 10;
        else return usage("free [-b|-k|-m]");
    }
    long long total, free_kb, shared, buffers, cached, available, swap_total, swap_free;
    static char text[4096];
    if (read_file("/proc/meminfo", text, sizeof(text)) > 0 && (total = meminfo_value(text, "MemTotal")) >= 0) {
        free_kb = meminfo_value(text, "MemFree");
        shared = meminfo_value(text, "Shmem");
        buffers = meminfo_value(text, "Buffers");
        cached = meminfo_value(text, "Cached");
        long long reclaim = meminfo_value(text, "SReclaimable");
        // A missing line reads as -1, which must not be added in.
        if (reclaim > 0) cached += reclaim;
        available = meminfo_value(text, "MemAvailable");
        swap_total = meminfo_value(text, "SwapTotal");
        swap_free = meminfo_value(text, "SwapFree");
    } else {
        struct sysinfo si;
        if (sysinfo(&si) < 0) return fail("free");
        // sysinfo counts in units of mem_unit bytes, so the product is taken in 64 bits before
        // dividing down to kB.
        auto kb = [&](unsigned long v) { return (long long)v * si.mem_unit / 1024; };
        total = kb(si.totalram), free_kb = kb(si.freeram), shared = kb(si.sharedram);
        // sysinfo has no page cache figure, and the -1 makes the code below estimate the available
        // memory from free plus buffers.
        buffers = kb(si.bufferram), cached = 0, available = -1;
        swap_total = kb(si.totalswap), swap_free = kb(si.freeswap);
    }
    auto fix = [](long long v) { return v < 0 ? 0 : v; };
    long long cache = fix(buffers) + fix(cached);
    if (available < 0) available = fix(free_kb) + cache;
    // Used is what is not available, as the kernel estimates it.
    long long used = total - available;
    if (used < 0) used = 0;
    // bytes wins over shift, so -b holds whatever -k or -m is given with it. 2048 kB prints as
    // 2097152 with -b, 2048 with -k and 2 with -m.
    auto out = [&](long long kb) { return bytes ? kb * 1024 : kb >> shift; };
    printf("%20s %11s %11s %11s %11s %11s\n", "total", "used", "free", "shared", "buff/cache", "available");
    printf("Mem:%16lld %11lld %11lld %11lld %11lld %11lld\n", out(total), out(used), out(fix(free_kb)),
           out(fix(shared)), out(cache), out(available));
    printf("Swap:%15lld %11lld %11lld\n", out(fix(swap_total)), out(fix(swap_total) - fix(swap_free)),
           out(fix(swap_free)));
    fflush(stdout);
    return 0;
}

namespace {
// Prints one row, working in kB throughout. used counts all blocks that are not free, but avail
// leaves out those reserved for root, so the two may add up to less than total.
void df_line(const char* source, const char* target, const struct statfs& st, bool human) {
    unsigned long long unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    unsigned long long total = st.f_blocks * unit / 1024, avail = st.f_bavail * unit / 1024;
    unsigned long long used = (st.f_blocks - st.f_bfree) * unit / 1024;
    // The share is of used plus avail, rounded up: used 1 and avail 2 give (100 + 3 - 1) / 3 = 34.
    // Two zeros, as for a file system of no size, give 0 instead of a division by zero.
    unsigned pct = used + avail ? (unsigned)((used * 100 + used + avail - 1) / (used + avail)) : 0;
    if (human) {
        char t[3][16];
        unsigned long long v[3] = {total, used, avail};
        for (int k = 0; k < 3; k++) {
            const char* units = "KMGT";
            int u = 0;
            // x holds tenths of the unit, so 10240 means 1024.0 and calls for the next unit. 1536
            // kB starts as 15360, becomes 15 after one division and prints as "1.5M"; 20480 kB
            // becomes 200 and prints as "20M".
            unsigned long long x = v[k] * 10;
            while (x >= 10240 && u < 3) x /= 1024, u++;
            if (x < 100 && u) snprintf(t[k], 16, "%llu.%llu%c", x / 10, x % 10, units[u]);
            else snprintf(t[k], 16, "%llu%c", (x + 5) / 10, units[u]);
        }
        printf("%-20s %7s %7s %7s %3u%% %s\n", source, t[0], t[1], t[2], pct, target);
    } else {
        printf("%-20s %10llu %10llu %10llu %3u%% %s\n", source, total, used, avail, pct, target);
    }
}
}  // namespace

// df [-a] [-h] [path...]: the mounted file systems' figures in 1K blocks;
// those of no size only with -a.
int cmd_df(int argc, char** argv) {
    bool all = false, human = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++)
        for (const char* p = argv[i] + 1; *p; p++)
            if (*p == 'a') all = true;
            else if (*p == 'h') human = true;
            else if (*p != 'k') return usage("df [-a] [-h] [path...]");
    FILE* mounts = fopen("/proc/mounts", "r");
    if (!mounts) return fail("/proc/mounts");
    // The column widths repeat those of the two row formats in df_line and must change together
    // with them.
    printf(human ? "%-20s %7s %7s %7s %4s %s\n" : "%-20s %10s %10s %10s %4s %s\n", "Filesystem",
           human ? "Size" : "1K-blocks", "Used", "Available", "Use%", "Mounted on");
    int rc = 0;
    char line[512];
    // With paths: the mount each lies on is the last one whose directory
    // holds it, so remember the best per path.
    int paths = argc - i;
    // There is room for eight paths, so both loops that index these arrays stop at eight; the
    // sizes and the bounds belong together.
    char best_source[8][128] = {}, best_target[8][256] = {};
    size_t best_len[8] = {};
    while (fgets(line, sizeof(line), mounts)) {
        char* save;
        char* source = strtok_r(line, " ", &save);
        char* target = strtok_r(nullptr, " ", &save);
        if (!source || !target) continue;
        if (!paths) {
            struct statfs st;
            if (statfs(target, &st) < 0) continue;
            // File systems that report no blocks, such as proc, are left out unless -a is given.
            if (!all && !st.f_blocks) continue;
            df_line(source, target, st, human);
            continue;
        }
        size_t tl = strlen(target);
        for (int k = 0; k < paths && k < 8; k++) {
            char real[256];
            const char* p = argv[i + k];
            // Mount directories are absolute, so a relative path gets the current directory put
            // before it for the comparison.
            if (p[0] != '/' && getcwd(real, sizeof(real))) {
                size_t rl = strlen(real);
                snprintf(real + rl, sizeof(real) - rl, "/%s", p);
                p = real;
            }
            // The character after the match must be '/' or the end: "/home" holds "/home/u" but
            // not "/homes". "/" needs its own test, since in "/usr" the next character is 'u'.
            bool under = !strcmp(target, "/") || (!strncmp(p, target, tl) && (p[tl] == '/' || !p[tl]));
            // The longest directory wins, and on a tie the later line does, because a later mount
            // on the same directory covers the earlier one.
            if (under && tl >= best_len[k]) {
                best_len[k] = tl;
                snprintf(best_source[k], sizeof(best_source[k]), "%s", source);
                snprintf(best_target[k], sizeof(best_target[k]), "%s", target);
            }
        }
    }
    fclose(mounts);
    for (int k = 0; k < paths && k < 8; k++) {
        struct statfs st;
        // The figures come from the path itself; the mount table supplies only the two names. A
        // length of 0 means that no mount matched, since a real target has at least one character,
        // and "-" is then shown.
        if (statfs(argv[i + k], &st) < 0) {
            rc = fail(argv[i + k]);
            continue;
        }
        df_line(best_len[k] ? best_source[k] : "-", best_len[k] ? best_target[k] : "-", st, human);
    }
    fflush(stdout);
    return rc;
}
