// The toolbox's commands about single files: stat, chown, mknod, hexdump.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolbox.h"

namespace {
// Shows file metadata, changes owners, makes special files and dumps bytes, one independent
// command for each. The stat command prints either through a caller's format or as a fixed report,
// and both take their type names and mode text from the same helpers. The commands that loop over
// files go on after a failure and return it at the end. The hexdump command joins its inputs into
// one stream, cuts that into 16-byte lines and hands each to one of two line printers.
const char* type_name(mode_t m) {
    return S_ISREG(m) ? "regular file" : S_ISDIR(m) ? "directory" : S_ISLNK(m) ? "symbolic link" :
           S_ISCHR(m) ? "character special file" : S_ISBLK(m) ? "block special file" : S_ISFIFO(m) ? "fifo" :
           S_ISSOCK(m) ? "socket" : "weird file";
}

// Seconds since 1970 as "YYYY-MM-DD hh:mm:ss" in UTC.
void utc_time(long long t, char* out, size_t n) {
    calendar_time c = calendar_from_seconds(t);
    snprintf(out, n, "%04lld-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void print_time(const char* label, const struct timespec& ts) {
    char when[32];
    utc_time(ts.tv_sec, when, sizeof(when));
    // tv_nsec is padded to nine digits because it is a fraction: 5 ns must read .000000005, not
    // .5.
    printf("%s: %s.%09ld +0000\n", label, when, ts.tv_nsec);
}

// stat -c: %n name, %s size, %a octal mode, %A mode text, %F type, %u uid,
// %g gid, %i inode, %h links, %b blocks, %t %T device major/minor (hex),
// %d device number, %Y modification seconds, %% a percent sign.
void stat_format(const char* fmt, const char* name, const struct stat& st) {
    for (const char* p = fmt; *p; p++) {
        // The shell passes \n as two characters. This is the only escape handled; other
        // backslashes print as they stand.
        if (*p == '\\' && p[1] == 'n') {
            putchar('\n');
            p++;
            continue;
        }
        // A percent sign at the very end has no letter after it and prints as itself, which keeps
        // the switch from stepping past the terminator.
        if (*p != '%' || !p[1]) {
            putchar(*p);
            continue;
        }
        char m[11];
        switch (*++p) {
        case 'n': fputs(name, stdout); break;
        case 's': printf("%lld", st.st_size); break;
        // The mask drops the file type bits and keeps setuid, setgid and sticky: 0100644 prints as
        // 644.
        case 'a': printf("%o", st.st_mode & 07777); break;
        case 'A': mode_string(st.st_mode, m), fputs(m, stdout); break;
        case 'F': fputs(type_name(st.st_mode), stdout); break;
        case 'u': printf("%u", st.st_uid); break;
        case 'g': printf("%u", st.st_gid); break;
        case 'i': printf("%llu", st.st_ino); break;
        case 'h': printf("%u", st.st_nlink); break;
        case 'b': printf("%llu", st.st_blocks); break;
        case 't': printf("%x", major(st.st_rdev)); break;
        case 'T': printf("%x", minor(st.st_rdev)); break;
        // Major 8, minor 1 gives 8 << 8 | 1 = 2049.
        case 'd': printf("%u", major(st.st_dev) << 8 | minor(st.st_dev)); break;
        case 'Y': printf("%lld", st.st_mtim.tv_sec); break;
        case '%': putchar('%'); break;
        default: putchar('%'), putchar(*p); break;
        }
    }
    putchar('\n');
}
}  // namespace

int cmd_stat(int argc, char** argv) {
    bool follow = false;
    const char* format = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-L")) follow = true;
        else if (!strcmp(argv[i], "-c") && i + 1 < argc) format = argv[++i];
        else return usage("stat [-L] [-c format] file...");
    }
    if (i == argc) return usage("stat [-L] [-c format] file...");
    int rc = 0;
    for (; i < argc; i++) {
        struct stat st;
        // lstat describes a symbolic link itself; -L asks for what it points to.
        if ((follow ? stat(argv[i], &st) : lstat(argv[i], &st)) < 0) {
            rc = fail(argv[i]);
            continue;
        }
        if (format) {
            stat_format(format, argv[i], st);
            continue;
        }
        char m[11];
        mode_string(st.st_mode, m);
        char target[256] = "";
        if (S_ISLNK(st.st_mode)) {
            // readlink adds no terminator, so a byte is reserved and the end is set by hand. A
            // target over 255 bytes is cut, and on failure the string stays empty and no arrow is
            // printed.
            long n = readlink(argv[i], target, sizeof(target) - 1);
            if (n >= 0) target[n] = 0;
        }
        printf("  File: %s%s%s\n", argv[i], *target ? " -> " : "", target);
        printf("  Size: %-10lld\tBlocks: %-10llu IO Block: %-6u %s\n", st.st_size, st.st_blocks, st.st_blksize,
               type_name(st.st_mode));
        printf("Device: %u,%u\tInode: %-11llu Links: %u", major(st.st_dev), minor(st.st_dev), st.st_ino,
               st.st_nlink);
        // st_rdev has a meaning only for device nodes.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            printf("\tDevice type: %u,%u", major(st.st_rdev), minor(st.st_rdev));
        printf("\nAccess: (%04o/%s)  Uid: (%5u)   Gid: (%5u)\n", st.st_mode & 07777, m, st.st_uid, st.st_gid);
        print_time("Access", st.st_atim);
        print_time("Modify", st.st_mtim);
        print_time("Change", st.st_ctim);
    }
    fflush(stdout);
    return rc;
}

// chown [-h] owner[:group] file...: numeric ids; an empty part is kept.
int cmd_chown(int argc, char** argv) {
    bool no_follow = argc > 1 && !strcmp(argv[1], "-h");
    int i = no_follow ? 2 : 1;
    if (argc - i < 2) return usage("chown [-h] owner[:group] file...");
    char* spec = argv[i++];
    char* colon = strchr(spec, ':');
    // Splits the argument in place; the error message below puts the colon back.
    if (colon) *colon = 0;
    char* end;
    // An id of -1 tells chown to leave that part alone: ":5" changes only the group, "7" or "7:"
    // only the owner.
    uid_t uid = *spec ? (uid_t)strtoul(spec, &end, 10) : (uid_t)-1;
    gid_t gid = colon && colon[1] ? (gid_t)strtoul(colon + 1, &end, 10) : (gid_t)-1;
    // strtoul would accept leading blanks or a sign, so the first character of each given part
    // must be a digit. Names such as root are refused.
    if ((*spec && (*end || !isdigit(*spec))) || (colon && colon[1] && !isdigit(colon[1]))) {
        fprintf(stderr, "chown: invalid owner '%s%s%s'\n", spec, colon ? ":" : "", colon ? colon + 1 : "");
        return 1;
    }
    int rc = 0;
    for (; i < argc; i++)
        if ((no_follow ? lchown(argv[i], uid, gid) : chown(argv[i], uid, gid)) < 0) rc = fail(argv[i]);
    return rc;
}

// mknod [-m mode] name b|c|u major minor, or mknod [-m mode] name p.
int cmd_mknod(int argc, char** argv) {
    mode_t mode = 0666;
    int i = 1;
    // The mode is read as octal, and i moves past the option to the name.
    if (argc > 2 && !strcmp(argv[1], "-m")) mode = (mode_t)strtoul(argv[2], nullptr, 8), i = 3;
    const char* use = "mknod [-m mode] name b|c|u major minor | p";
    if (argc - i < 2 || strlen(argv[i + 1]) != 1) return usage(use);
    char type = argv[i + 1][0];
    dev_t dev = 0;
    if (type == 'p') {
        if (argc - i != 2) return usage(use);
        // The type bits join the permission bits in one mode; a fifo has no device number, so dev
        // stays 0.
        mode |= S_IFIFO;
    } else if (type == 'b' || type == 'c' || type == 'u') {
        if (argc - i != 4) return usage(use);
        mode |= type == 'b' ? S_IFBLK : S_IFCHR;
        // Base 0 takes decimal, 0x hex and octal with a leading 0, so 010 means 8.
        dev = makedev(strtoul(argv[i + 2], nullptr, 0), strtoul(argv[i + 3], nullptr, 0));
    } else {
        return usage(use);
    }
    return mknod(argv[i], mode, dev) < 0 ? fail(argv[i]) : 0;
}

namespace {
// One line of hexdump -C: offset, 16 bytes in two groups, their text.
void canonical_line(unsigned long long off, const unsigned char* b, int n) {
    printf("%08llx ", off);
    // Runs over all 16 columns even when n is smaller: three blanks stand in for each absent byte,
    // so the text column stays aligned.
    for (int k = 0; k < 16; k++) {
        if (k == 8) putchar(' ');
        if (k < n) printf(" %02x", b[k]);
        else fputs("   ", stdout);
    }
    fputs("  |", stdout);
    for (int k = 0; k < n; k++) putchar(b[k] >= 0x20 && b[k] < 0x7f ? b[k] : '.');
    fputs("|\n", stdout);
}

// One line of plain hexdump: offset, then the bytes as 16-bit words in the
// machine's order (big-endian: the first byte is the high one).
void word_line(unsigned long long off, const unsigned char* b, int n) {
    printf("%07llx", off);
    // An odd last byte is paired with zero: 61 62 63 prints as 6162 6300.
    for (int k = 0; k < n; k += 2) printf(" %02x%02x", b[k], k + 1 < n ? b[k + 1] : 0);
    putchar('\n');
}
}  // namespace

// hexdump [-C] [-s skip] [-n length] [file...]; repeated lines show as "*".
int cmd_hexdump(int argc, char** argv) {
    bool canonical = false;
    unsigned long long skip = 0, limit = ~0ull;
    int i = 1;
    // A lone "-" ends the options, as it names standard input.
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        if (!strcmp(argv[i], "-C")) canonical = true;
        else if (!strcmp(argv[i], "-s") && i + 1 < argc) skip = strtoull(argv[++i], nullptr, 0);
        else if (!strcmp(argv[i], "-n") && i + 1 < argc) limit = strtoull(argv[++i], nullptr, 0);
        else return usage("hexdump [-C] [-s skip] [-n length] [file...]");
    }
    // The files are one stream, as if concatenated.
    int first = i, fd = -1, rc = 0;
    // Ends in a null pointer as argv does, so one loop serves both lists.
    const char* stdin_only[] = {"-", nullptr};
    char** files = first < argc ? argv + first : (char**)stdin_only;
    unsigned long long off = 0;
    unsigned char line[16], prev[16];
    int have = 0;
    bool repeated = false, any = false;
    // Prints the pending line, or a single "*" for a run of full lines equal to the one before.
    // prev holds nothing until any is set, and a short last line is always printed. off advances
    // for hidden lines too: 48 equal bytes give a line at 0, a "*" and the final offset 30 (hex).
    auto flush_line = [&](int n) {
        if (any && n == 16 && !memcmp(line, prev, 16)) {
            if (!repeated) puts("*");
            repeated = true;
        } else {
            (canonical ? canonical_line : word_line)(off, line, n);
            repeated = false;
        }
        memcpy(prev, line, 16);
        any = true;
        off += n;
    };
    // have and line outlive each file, so two 10-byte files make one line of 16 bytes and one of
    // 4.
    for (; *files && limit; files++) {
        fd = strcmp(*files, "-") ? open(*files, O_RDONLY) : 0;
        if (fd < 0) {
            rc = fail(*files);
            continue;
        }
        unsigned char buf[512];
        long n;
        while (limit && (n = read(fd, buf, sizeof(buf))) > 0) {
            long k = 0;
            if (skip) {
                // Skipping reads and discards, so it works on pipes and carries over into the next
                // file. With -s 600 and full reads, 512 bytes go from the first buffer and 88 from
                // the second, leaving off at 600.
                long drop = skip < (unsigned long long)n ? (long)skip : n;
                k = drop, skip -= drop, off += drop;
            }
            // Only kept bytes count against limit; skipped ones do not.
            for (; k < n && limit; k++, limit--) {
                line[have++] = buf[k];
                if (have == 16) flush_line(16), have = 0;
            }
        }
        // limit is nonzero on entry to the loop, so read has run at least once and n is set.
        if (n < 0) rc = fail(*files);
        // Descriptor 0 is standard input and is left open.
        if (fd > 0) close(fd);
    }
    if (have) flush_line(have);
    // The closing line is the end offset, in the width of the chosen format; it is left out when
    // no input was consumed.
    if (any || off) printf(canonical ? "%08llx\n" : "%07llx\n", off);
    fflush(stdout);
    return rc;
}
