// The toolbox's commands about files and directories, the shell's helpers,
// and the table of every command.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
#include "toolbox.h"

// Runs a command picked by name: main and toolbox_run look it up in the table through
// toolbox_find, call its function and turn lost output into a failing status. Commands with
// several operands mostly keep one status, set it from fail when an operand goes wrong and go on
// with the next. Output leaves either through the buffered stdout or, for cat, cp and the mount
// table, straight through copy_fd and write_all, whose failed writes are told apart from failed
// reads. The messages are built from errno, so a command that closes a descriptor first has to
// save the value.
extern "C" int utimensat(int dfd, const char* path, const void* times, int flags);

// Returns 1 so that a caller can write "return fail(x)" or "rc = fail(x)". errno is read here, so
// no call that may change it can stand between the failed call and this one.
int fail(const char* what) {
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    return 1;
}

// The status is 1, as with fail; cmd_grep replaces it with 2, because there 1 means that no line
// matched.
int usage(const char* text) {
    fprintf(stderr, "usage: %s\n", text);
    return 1;
}

// Writes ten characters and a closing null, so out must have room for 11 bytes. Mode 0104755 gives
// "-rwsr-xr-x".
void mode_string(unsigned mode, char* out) {
    out[0] = S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b' :
             S_ISFIFO(mode) ? 'p' : S_ISSOCK(mode) ? 's' : '-';
    const char* rwx = "rwxrwxrwx";
    // The mask moves from the owner's read bit down to the others' execute bit: i = 5 tests 010,
    // the group's execute bit, and fills out[6].
    for (int i = 0; i < 9; i++) out[1 + i] = mode & (0400 >> i) ? rwx[i] : '-';
    // Set-id and sticky bits show in the execute places.
    if (mode & 04000) out[3] = mode & 0100 ? 's' : 'S';
    // A small letter says that the execute bit below it is set as well, a capital that it is not:
    // a regular file with 02644 shows as "-rw-r-Sr--".
    if (mode & 02000) out[6] = mode & 010 ? 's' : 'S';
    if (mode & 01000) out[9] = mode & 01 ? 't' : 'T';
    out[10] = 0;
}

// True only once all n bytes were taken; on false errno holds the reason, but part of the data may
// already be written. With n = 0 nothing is written and the result is true.
bool write_all(int fd, const char* p, unsigned long n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        // A signal came before any byte was taken, so p and n still fit and the same write is
        // repeated.
        if (w < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno; without this the caller would print whatever error
        // was left from earlier.
        if (w == 0) errno = EIO;
        if (w <= 0) return false;
        // A write may take less than asked: with n = 1024 and w = 1000 the next round sends the
        // remaining 24 bytes.
        p += w, n -= (unsigned long)w;
    }
    return true;
}

namespace {

// Copies to the end of `from`: 0, -1 when a read failed, -2 when a write
// did (errno says why).
int copy_fd(int from, int to) {
    char buf[1024];
    long n;
    while ((n = read(from, buf, sizeof(buf))) > 0)
        if (!write_all(to, buf, (unsigned long)n)) return -2;
    // The loop ends with n at 0 for the end of the input or below 0 for a failed read; in the
    // second case errno is still the one read set.
    return n < 0 ? -1 : 0;
}

int cmd_true(int, char**) { return 0; }
int cmd_false(int, char**) { return 1; }

int cmd_echo(int argc, char** argv) {
    int i = 1;
    bool newline = true;
    // Only a first argument of exactly "-n" is an option; a later one is printed like other text.
    if (argc > 1 && !strcmp(argv[1], "-n")) newline = false, i++;
    for (; i < argc; i++) printf("%s%s", argv[i], i + 1 < argc ? " " : "");
    if (newline) putchar('\n');
    fflush(stdout);
    return 0;
}

// An operand that cannot be read sets the status to 1 and the next one follows, but a failed write
// ends the command at once.
int cmd_cat(int argc, char** argv) {
    int rc = 0;
    // Without operands the list is a single "-", so standard input takes the same path through the
    // loop as a named file.
    const char* standard_input[] = {"-", nullptr};
    char** files = argc > 1 ? argv + 1 : (char**)standard_input;
    for (; *files; files++) {
        // "-" stands for descriptor 0, which the fd > 0 test below leaves open. A failed open
        // becomes r = -1 with errno from open, so the same fail call reports both open and read
        // errors.
        int fd = strcmp(*files, "-") ? open(*files, O_RDONLY) : 0;
        int r = fd < 0 ? -1 : copy_fd(fd, 1);
        // close may change errno, so the value is kept for both messages below.
        int error = errno;
        if (fd > 0) close(fd);
        if (r == -2) return write_error("cat", error);
        errno = error;
        if (r < 0) rc = fail(*files);
    }
    return rc;
}

// One line of ls: the name (of an entry of dir, or an operand when dir is
// null), with -l its mode, links, owner, size and link target.
void ls_entry(const char* dir, const char* name, bool lng) {
    // The short form never looks at the file, so a name is printed even if its entry has gone in
    // the meantime.
    if (!lng) {
        printf("%s\n", name);
        return;
    }
    char path[512];
    if (dir) snprintf(path, sizeof(path), "%s/%s", dir, name);
    else snprintf(path, sizeof(path), "%s", name);
    struct stat st;
    // lstat does not follow a symbolic link, so the line describes the link itself and its target
    // can be added at the end.
    if (lstat(path, &st) < 0) {
        fail(path);
        return;
    }
    // Ten characters and the null that mode_string writes.
    char m[11];
    mode_string(st.st_mode, m);
    // A device node has no useful size; its major and minor numbers take that place.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        printf("%s %3u %4u %4u %4u, %4u %s", m, st.st_nlink, st.st_uid, st.st_gid, major(st.st_rdev),
               minor(st.st_rdev), name);
    else
        printf("%s %3u %4u %4u %9lld %s", m, st.st_nlink, st.st_uid, st.st_gid, st.st_size, name);
    if (S_ISLNK(st.st_mode)) {
        char target[256];
        // readlink adds no null, so one byte is held back for it and a target longer than 255
        // bytes is cut. If the call fails the line simply ends after the name.
        long n = readlink(path, target, sizeof(target) - 1);
        if (n >= 0) target[n] = 0, printf(" -> %s", target);
    }
    putchar('\n');
}

// Names in byte order, as ls lists them (an insertion sort: few names).
void sort_names(char** names, int count) {
    // Before each round names[0] to names[a - 1] are in order; the inner loop moves names[a] down
    // until its left neighbour is not greater. From b, c, a the last round swaps a with c, then
    // with b.
    for (int a = 1; a < count; a++)
        for (int b = a; b > 0 && strcmp(names[b - 1], names[b]) > 0; b--) {
            char* t = names[b];
            names[b] = names[b - 1];
            names[b - 1] = t;
        }
}

// The entries of one directory; false (said) when it cannot be read.
bool ls_directory(const char* dir, bool lng, bool all) {
    DIR* d = opendir(dir);
    if (!d) {
        fail(dir);
        return false;
    }
    char** names = nullptr;
    int count = 0, cap = 0;
    while (struct dirent* e = readdir(d)) {
        // Without -a this also hides "." and "..", which readdir returns like other entries.
        if (!all && e->d_name[0] == '.') continue;
        if (count == cap) {
            // The array doubles when full: 32, 64, 128 and so on, so the number of reallocations
            // stays small.
            cap = cap ? cap * 2 : 32;
            char** grown = (char**)realloc(names, cap * sizeof(char*));
            if (!grown) break;
            names = grown;
        }
        // The entry belongs to the directory stream and may be overwritten by the next readdir, so
        // the name needs its own copy; the printing loop frees it after use.
        names[count++] = strdup(e->d_name);
    }
    closedir(d);
    sort_names(names, count);
    for (int k = 0; k < count; k++) {
        if (names[k]) ls_entry(dir, names[k], lng);
        free(names[k]);
    }
    free(names);
    return true;
}

// ls [-la1] [FILE...]: the operands that are not directories first, then
// each directory's entries; with several operands each directory's name
// heads its entries.  Without -l a link to a directory lists the directory.
int cmd_ls(int argc, char** argv) {
    bool lng = false, all = false;
    int i = 1;
    // A lone "-" fails the second test and so ends the options as an operand.
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        if (!strcmp(argv[i], "--")) {  // the end of the options: a name may start with '-'
            i++;
            break;
        }
        for (const char* p = argv[i] + 1; *p; p++) {
            if (*p == 'l') lng = true;
            else if (*p == 'a') all = true;
            else if (*p != '1') return usage("ls [-la1] [FILE...]");  // -1: one name a line, as always
        }
    }
    int rc = 0;
    char* here[] = {(char*)".", nullptr};
    char** operands = i < argc ? argv + i : here;
    int count = i < argc ? argc - i : 1;
    // One allocation holds both lists, each with room for all the operands: with 3 operands there
    // are 6 slots and dirs starts at slot 3. That is why only files is freed at the end.
    char** files = (char**)malloc(2 * sizeof(char*) * (size_t)count);
    if (!files) return fail("ls");
    char** dirs = files + count;
    int nfiles = 0, ndirs = 0;
    for (int k = 0; k < count; k++) {
        struct stat st;
        // With -l lstat alone decides, so a link to a directory is listed as a link. Without it
        // stat follows the link, and lstat is tried only when that fails, so a link whose target
        // is missing is still listed instead of reported.
        if ((lng || stat(operands[k], &st) < 0) && lstat(operands[k], &st) < 0) {
            rc = fail(operands[k]);
            continue;
        }
        if (S_ISDIR(st.st_mode)) dirs[ndirs++] = operands[k];
        else files[nfiles++] = operands[k];
    }
    sort_names(files, nfiles);
    sort_names(dirs, ndirs);
    for (int k = 0; k < nfiles; k++) ls_entry(nullptr, files[k], lng);
    for (int k = 0; k < ndirs; k++) {
        // The blank line sets a heading off from what was printed before, so the first directory
        // gets none when no files came first. The test is on count, not ndirs: with two operands
        // the heading appears even if one of them failed.
        if (count > 1) printf("%s%s:\n", nfiles || k ? "\n" : "", dirs[k]);
        if (!ls_directory(dirs[k], lng, all)) rc = 1;
    }
    free(files);
    fflush(stdout);
    return rc;
}

int cmd_mkdir(int argc, char** argv) {
    bool parents = argc > 1 && !strcmp(argv[1], "-p");
    int rc = 0;
    for (int i = parents ? 2 : 1; i < argc; i++) {
        if (parents) {
            char path[512];
            strncpy(path, argv[i], sizeof(path) - 1);
            path[sizeof(path) - 1] = 0;
            // The scan starts after the first character, since cutting the path at a leading slash
            // would leave an empty name. For "/a/b/c" the loop tries "/a" and "/a/b", and the call
            // after it makes "/a/b/c".
            for (char* p = path + 1; *p; p++)
                if (*p == '/') {
                    *p = 0;
                    // The result is ignored because a parent often exists already; if one could
                    // not be made, the last mkdir fails and reports the operand.
                    mkdir(path, 0755);
                    *p = '/';
                }
            if (mkdir(path, 0755) < 0 && errno != EEXIST) rc = fail(argv[i]);
        } else if (mkdir(argv[i], 0755) < 0) {
            rc = fail(argv[i]);
        }
    }
    return rc;
}

// Removes a directory's contents before the directory itself, calling itself for each entry.
// Returns 0 or the 1 of fail, so cmd_rm can join the results of its operands.
int remove_tree(const char* path, bool recursive, bool force) {
    struct stat st;
    // lstat makes a symbolic link to a directory count as a link: it is unlinked below and the
    // directory it points to is not entered. force forgives only a missing path, not other errors.
    if (lstat(path, &st) < 0) return force && errno == ENOENT ? 0 : fail(path);
    if (S_ISDIR(st.st_mode)) {
        if (!recursive) {
            // No call has failed here, so errno is set by hand to give fail its reason.
            errno = EISDIR;
            return fail(path);
        }
        DIR* d = opendir(path);
        if (d) {
            while (struct dirent* e = readdir(d)) {
                // Following "." would recurse into the same directory without end, and ".." would
                // climb out of the tree.
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                char sub[512];
                snprintf(sub, sizeof(sub), "%s/%s", path, e->d_name);
                // The status can be dropped: an entry that stays has already been reported, and it
                // makes the rmdir of this directory fail too.
                remove_tree(sub, recursive, force);
            }
            closedir(d);
        }
        // Also reached when opendir failed: an empty directory that cannot be read may still be
        // removed, and otherwise the message comes from rmdir.
        return rmdir(path) < 0 ? fail(path) : 0;
    }
    return unlink(path) < 0 ? fail(path) : 0;
}

int cmd_rm(int argc, char** argv) {
    bool recursive = false, force = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++)
        for (const char* p = argv[i] + 1; *p; p++) recursive |= *p == 'r' || *p == 'R', force |= *p == 'f';
    int rc = 0;
    for (; i < argc; i++) rc |= remove_tree(argv[i], recursive, force);
    return rc;
}

int cmd_rmdir(int argc, char** argv) {
    int rc = 0;
    for (int i = 1; i < argc; i++)
        if (rmdir(argv[i]) < 0) rc = fail(argv[i]);
    return rc;
}

// uname [-asnrvm]: the fields asked for, in their order; -s alone by default.
int cmd_uname(int argc, char** argv) {
    struct utsname u;
    if (uname(&u) < 0) return fail("uname");
    const char* fields[5] = {u.sysname, u.nodename, u.release, u.version, u.machine};
    unsigned want = 0;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-') return usage("uname [-asnrvm]");
        for (const char* p = argv[i] + 1; *p; p++) {
            const char* at = strchr("snrvm", *p);
            if (*p == 'a') want |= 31;
            else if (at) want |= 1u << (at - "snrvm");
            else return usage("uname [-asnrvm]");
        }
    }
    if (!want) want = 1;
    bool first = true;
    // The fields come out in the order of the array, whatever the order of the letters: -ms and
    // -sm both print the system name before the machine.
    for (int k = 0; k < 5; k++)
        if (want & (1u << k)) printf("%s%s", first ? "" : " ", fields[k]), first = false;
    putchar('\n');
    fflush(stdout);
    return 0;
}

int cmd_sleep(int argc, char** argv) {
    if (argc < 2) return 1;
    // sleep returns the seconds left when a signal cuts it short, which becomes status 1.
    return sleep((unsigned)atoi(argv[1])) ? 1 : 0;
}

// Whether init catches `sig` (its SigCgt mask in /proc/1/status).
static bool init_catches(int sig) {
    int fd = open("/proc/1/status", O_RDONLY);
    // Every failure in this function counts as "not caught", so stop_machine then stops the
    // machine itself instead of waiting for init.
    if (fd < 0) return false;
    char buf[2048];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    const char* p = strstr(buf, "SigCgt:\t");
    if (!p) return false;
    // The 8 skips "SigCgt:" and its tab; the mask after it is in hexadecimal.
    unsigned long long mask = strtoull(p + 8, nullptr, 16);
    // Signal n sits in bit n - 1: for SIGTERM, 15, bit 14 is tested, which is 4000 in the mask.
    return (mask >> (sig - 1)) & 1;
}

// Init stops the machine when it catches the request: it ends the
// processes and unmounts the card first.  Otherwise the command does it.
static int stop_machine(const char* name, int init_signal, unsigned cmd) {
    // The order matters: process 1 must not signal and then wait for itself, and the signal is
    // sent only if init handles it. If kill fails, the direct way below is still open.
    if (getpid() != 1 && init_catches(init_signal) && kill(1, init_signal) == 0) {
        // The request is with init now; returning would report an end while the machine is still
        // going down, so the process waits to be ended.
        for (;;) pause();
    }
    // On this way nothing is unmounted, so the dirty data has to be written out before the call.
    sync();
    __sys_reboot(0xfee1dead, 672274793, cmd, 0);
    // Reached only when the reboot call came back, which means that it was refused.
    return fail(name);
}

int cmd_poweroff(int, char**) { return stop_machine("poweroff", SIGUSR2, 0x4321fedc); }

int cmd_reboot(int, char**) { return stop_machine("reboot", SIGTERM, 0x01234567); }

// mount [-t type] [-o options] source target; without arguments the
// mount table.  Options the kernel takes as flags become flags, the rest
// is handed to the file system.
int cmd_mount(int argc, char** argv) {
    if (argc == 1) {
        int fd = open("/proc/mounts", O_RDONLY);
        if (fd < 0) return fail("/proc/mounts");
        int r = copy_fd(fd, 1), error = errno;
        close(fd);
        if (r == -2) return write_error("mount", error);
        errno = error;
        return r < 0 ? fail("/proc/mounts") : 0;
    }
    // set is applied before clear, and the options in the order given, so the last one wins:
    // "ro,rw" ends without MS_RDONLY, "rw,ro" with it. "defaults" changes nothing, but its entry
    // keeps the word from being handed to the file system.
    static const struct {
        const char* name;
        unsigned long set, clear;
    } flags[] = {{"ro", MS_RDONLY, 0},      {"rw", 0, MS_RDONLY},          {"nosuid", MS_NOSUID, 0},
                 {"suid", 0, MS_NOSUID},    {"nodev", MS_NODEV, 0},        {"dev", 0, MS_NODEV},
                 {"noexec", MS_NOEXEC, 0},  {"exec", 0, MS_NOEXEC},        {"remount", MS_REMOUNT, 0},
                 {"bind", MS_BIND, 0},      {"rbind", MS_BIND | MS_REC, 0}, {"move", MS_MOVE, 0},
                 {"defaults", 0, 0}};
    const char* type = nullptr;
    unsigned long mflags = 0;
    char data[512] = "";
    int i = 1;
    // Each option takes a value, so the steps are of two arguments. mflags and data live outside
    // the loop, so several -o options add up.
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!strcmp(argv[i], "-t")) {
            type = argv[i + 1];
        } else if (!strcmp(argv[i], "-o")) {
            char opts[512], *save;
            // strtok_r writes nulls into the string it splits, so it works on a copy and the
            // argument stays whole.
            snprintf(opts, sizeof(opts), "%s", argv[i + 1]);
            for (char* o = strtok_r(opts, ",", &save); o; o = strtok_r(nullptr, ",", &save)) {
                bool known = false;
                for (auto& f : flags)
                    if (!strcmp(f.name, o)) mflags = (mflags | f.set) & ~f.clear, known = true;
                if (!known) {
                    // Unknown options are joined again with commas: "ro,uid=5,umask=22" sets
                    // MS_RDONLY and leaves "uid=5,umask=22" in data.
                    size_t len = strlen(data);
                    snprintf(data + len, sizeof(data) - len, "%s%s", len ? "," : "", o);
                }
            }
        } else {
            break;
        }
    }
    const char* use = "mount [-t type] [-o options] source target";
    // A remount names a mount that exists, so its target is enough and the source is passed empty.
    // With no options left over the file system gets a null pointer instead of an empty string.
    if (argc - i == 1 && (mflags & MS_REMOUNT)) return mount("", argv[i], type, mflags, *data ? data : nullptr) < 0 ?
                                                       fail(argv[i]) : 0;
    if (argc - i != 2) return usage(use);
    return mount(argv[i], argv[i + 1], type, mflags, *data ? data : nullptr) < 0 ? fail(argv[i + 1]) : 0;
}

// umount [-l] [-f] target...
int cmd_umount(int argc, char** argv) {
    int flags = 0, i = 1;
    for (; i < argc && argv[i][0] == '-'; i++)
        for (const char* p = argv[i] + 1; *p; p++)
            if (*p == 'l') flags |= MNT_DETACH;
            else if (*p == 'f') flags |= MNT_FORCE;
            else return usage("umount [-l] [-f] target...");
    if (i == argc) return usage("umount [-l] [-f] target...");
    int rc = 0;
    for (; i < argc; i++)
        if (umount2(argv[i], flags) < 0) rc = fail(argv[i]);
    return rc;
}

// swapon [-d] [-p priority] path...: enables swap areas; -d discards.
int cmd_swapon(int argc, char** argv) {
    int flags = 0, i = 1;
    const char* use = "swapon [-d] [-p priority] path...";
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-d")) {
            flags |= SWAP_FLAG_DISCARD;
        } else if (!strcmp(argv[i], "-p") && i + 1 < argc) {
            // The priority is cut to the bits that the flags reserve for it, and SWAP_FLAG_PREFER
            // tells the kernel to use them. ++i consumes the number, so the loop does not take it
            // for an option or a path.
            flags |= SWAP_FLAG_PREFER | (atoi(argv[++i]) & SWAP_FLAG_PRIO_MASK);
        } else {
            return usage(use);
        }
    }
    if (i == argc) return usage(use);
    int rc = 0;
    for (; i < argc; i++)
        if (swapon(argv[i], flags) < 0) rc = fail(argv[i]);
    return rc;
}

// swapoff path...
int cmd_swapoff(int argc, char** argv) {
    if (argc < 2) return usage("swapoff path...");
    int rc = 0;
    for (int i = 1; i < argc; i++)
        if (swapoff(argv[i]) < 0) rc = fail(argv[i]);
    return rc;
}

// wc [-lwc] [file...]: lines, words and bytes (all three by default), with
// a total line for several files.
int cmd_wc(int argc, char** argv) {
    bool show[3] = {false, false, false};
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++)
        for (const char* p = argv[i] + 1; *p; p++) {
            const char* at = strchr("lwc", *p);
            if (!at) return usage("wc [-lwc] [file...]");
            show[at - "lwc"] = true;
        }
    if (!show[0] && !show[1] && !show[2]) show[0] = show[1] = show[2] = true;
    int fields = show[0] + show[1] + show[2];
    long total[3] = {0, 0, 0};
    int files = argc - i, rc = 0;
    // A single count without a name is printed bare, so "wc -l" on standard input gives just "3";
    // otherwise the counts stand in columns seven wide.
    auto print = [&](const long* c, const char* name) {
        bool first = true;
        for (int k = 0; k < 3; k++)
            if (show[k]) printf(fields == 1 && !name ? "%ld" : first ? "%7ld" : " %7ld", c[k]), first = false;
        printf(name ? " %s\n" : "\n", name);
    };
    // k = -1 stands for standard input when there are no operands; the loop then runs once.
    // Otherwise k goes through the operands.
    for (int k = files ? i : -1; files ? k < argc : k == -1; k++) {
        int fd = k < 0 || !strcmp(argv[k], "-") ? 0 : open(argv[k], O_RDONLY);
        if (fd < 0) {
            rc = fail(argv[k]);
            continue;
        }
        long c[3] = {0, 0, 0};
        // Kept outside the read loop, so a word that spans two buffers is counted once.
        bool in_word = false;
        char buf[1024];
        long n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            for (long b = 0; b < n; b++) {
                c[2]++;
                if (buf[b] == '\n') c[0]++;
                bool space = buf[b] == ' ' || buf[b] == '\n' || buf[b] == '\t' || buf[b] == '\r' ||
                             buf[b] == '\v' || buf[b] == '\f';
                // A word is counted at its first byte: "ab cd" with a newline gives 1 line, 2
                // words and 6 bytes.
                if (!space && !in_word) c[1]++;
                in_word = !space;
            }
        if (fd > 0) close(fd);
        for (int f = 0; f < 3; f++) total[f] += c[f];
        print(c, k < 0 ? nullptr : argv[k]);
        if (k < 0) break;
    }
    if (files > 1) print(total, "total");
    fflush(stdout);
    return rc;
}

// head [-n LINES | -LINES] [FILE]: the old count form -LINES as well.
int cmd_head(int argc, char** argv) {
    long max = 10;
    int i = 1;
    if (i < argc && argv[i][0] == '-' && argv[i][1]) {
        // v points at the digits of each form: in "-5" behind the dash, in "-n5" behind the n, and
        // for "-n 5" at the next argument. It is null when -n comes last.
        const char* v;
        if (argv[i][1] >= '0' && argv[i][1] <= '9') v = argv[i] + 1;
        else if (!strncmp(argv[i], "-n", 2)) v = argv[i][2] ? argv[i] + 2 : i + 1 < argc ? argv[++i] : nullptr;
        else return usage("head [-n LINES] [FILE]");
        char* end;
        // The null test has to come first. Asking for a leading digit rejects the signs and blanks
        // that strtol would accept, and *end rejects trailing text such as "5x".
        if (!v || *v < '0' || *v > '9' || (max = strtol(v, &end, 10)) < 0 || *end) return usage("head [-n LINES] [FILE]");
        i++;
    }
    FILE* f = i < argc ? fopen(argv[i], "r") : stdin;
    // f can be null only after fopen of an operand, so argv[i] exists here.
    if (!f) return fail(argv[i]);
    char line[1024];
    for (long k = 0; k < max && fgets(line, sizeof(line), f); k++) fputs(line, stdout);
    fflush(stdout);
    return 0;
}

int cmd_env(int, char**) {
    for (char** e = environ; *e; e++) printf("%s\n", *e);
    fflush(stdout);
    return 0;
}

int cmd_id(int, char**) {
    printf("uid=%u gid=%u\n", getuid(), getgid());
    fflush(stdout);
    return 0;
}

int cmd_sync(int, char**) {
    sync();
    return 0;
}

int cmd_touch(int argc, char** argv) {
    int rc = 0;
    for (int i = 1; i < argc; i++) {
        // Without O_TRUNC an existing file keeps its contents; O_CREAT makes a missing one empty.
        int fd = open(argv[i], O_WRONLY | O_CREAT, 0644);
        // Opening a file that exists does not change its times; the null pointer sets both to the
        // current time.
        if (fd < 0 || utimensat(AT_FDCWD, argv[i], nullptr, 0) < 0) rc = fail(argv[i]);
        if (fd >= 0) close(fd);
    }
    return rc;
}

int cmd_ln(int argc, char** argv) {
    bool soft = argc > 1 && !strcmp(argv[1], "-s");
    int i = soft ? 2 : 1;
    if (argc - i != 2) {
        fprintf(stderr, "usage: ln [-s] target name\n");
        return 1;
    }
    // The error names the new entry. A symbolic link stores its target as plain text, so the
    // target need not exist; a hard link needs it.
    return (soft ? symlink(argv[i], argv[i + 1]) : link(argv[i], argv[i + 1])) < 0 ? fail(argv[i + 1]) : 0;
}

int cmd_mv(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: mv from to\n");
        return 1;
    }
    // This is a rename and no copy: it fails between two file systems, and the second operand is
    // the new name itself, not a directory to move into.
    return rename(argv[1], argv[2]) < 0 ? fail(argv[1]) : 0;
}

int cmd_cp(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: cp from to\n");
        return 1;
    }
    int from = open(argv[1], O_RDONLY);
    if (from < 0) return fail(argv[1]);
    // The source's mode is not carried over: a new file gets 0644 less the umask, and an existing
    // one is emptied and keeps its mode.
    int to = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (to < 0) {
        close(from);
        return fail(argv[2]);
    }
    int r = copy_fd(from, to);
    // A copy whose writes failed says so as every writer does: a full
    // volume must not look like a short file that was read.
    int rc = r == -2 ? write_error("cp", errno) : r < 0 ? fail(argv[1]) : 0;
    close(from);
    // Some file systems report a failed write only at close, so its result counts as well.
    if (close(to) < 0) rc = fail(argv[2]);
    return rc;
}

int cmd_chmod(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: chmod mode file...\n");
        return 1;
    }
    // The mode is read as octal digits: "755" becomes 0755.
    mode_t mode = (mode_t)strtoul(argv[1], nullptr, 8);
    int rc = 0;
    for (int i = 2; i < argc; i++)
        if (chmod(argv[i], mode) < 0) rc = fail(argv[i]);
    return rc;
}

// grep [-v] [-c] [-n] [-i] [-q] [-F] pattern [file...]: the lines holding
// the fixed string (or not, with -v); 1 when none, 2 on an error.
int cmd_grep(int argc, char** argv) {
    bool invert = false, count = false, numbers = false, fold = false, quiet = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++)
        for (const char* p = argv[i] + 1; *p; p++)
            if (*p == 'v') invert = true;
            else if (*p == 'c') count = true;
            else if (*p == 'n') numbers = true;
            else if (*p == 'i') fold = true;
            else if (*p == 'q') quiet = true;
            else if (*p != 'F') return usage("grep [-vcniqF] pattern [file...]"), 2;
    // The comma drops the 1 that usage returns: for grep that would mean "no match".
    if (i >= argc) return usage("grep [-vcniqF] pattern [file...]"), 2;
    const char* pattern = argv[i++];
    size_t plen = strlen(pattern);
    auto holds = [&](const char* line) {
        if (!fold) return strstr(line, pattern) != nullptr;
        // Tries every start in the line; the h[k] test stops the comparison at the line's end. For
        // the pattern "ab" in "xAB" the start at 1 reaches k = 2 and matches.
        for (const char* h = line; *h; h++) {
            size_t k = 0;
            while (k < plen && h[k] && tolower(h[k]) == tolower(pattern[k])) k++;
            if (k == plen) return true;
        }
        // An empty pattern already matches at the first character of a line; this covers the empty
        // string, for which the loop does not run.
        return plen == 0;
    };
    bool found = false, error = false;
    int files = argc - i;
    for (int k = files ? i : -1; files ? k < argc : k == -1; k++) {
        FILE* f = k < 0 || !strcmp(argv[k], "-") ? stdin : fopen(argv[k], "r");
        if (!f) {
            fail(argv[k]);
            error = true;
            continue;
        }
        char line[1024];
        long matched = 0, n = 0;
        while (fgets(line, sizeof(line), f)) {
            n++;
            // Without -v this skips lines that lack the pattern, with -v those that hold it.
            if (holds(line) == invert) continue;
            found = true;
            matched++;
            if (quiet || count) continue;
            if (files > 1) printf("%s:", argv[k]);
            if (numbers) printf("%ld:", n);
            // fgets keeps the newline, so none is added.
            fputs(line, stdout);
        }
        if (count && !quiet) {
            if (files > 1) printf("%s:", argv[k]);
            printf("%ld\n", matched);
        }
        if (f != stdin) fclose(f);
        if (k < 0) break;
    }
    fflush(stdout);
    // An error outranks a match: the status is 2 if one file could not be opened, even when
    // another had matching lines.
    return error ? 2 : found ? 0 : 1;
}

// test and [: file tests, string and integer comparisons, !.
int cmd_test(int argc, char** argv) {
    if (!strcmp(argv[0], "[") || (strrchr(argv[0], '/') && !strcmp(strrchr(argv[0], '/') + 1, "["))) {
        if (argc < 2 || strcmp(argv[argc - 1], "]")) {
            fprintf(stderr, "[: missing ]\n");
            return 2;
        }
        // The closing bracket has been checked and is dropped, so from here on both names see the
        // same arguments.
        argc--;
    }
    bool negate = argc > 1 && !strcmp(argv[1], "!");
    char** a = argv + (negate ? 2 : 1);
    int n = argc - (negate ? 2 : 1);
    bool r;
    struct stat st;
    if (n == 0) {
        r = false;
    } else if (n == 1) {
        // A single operand is true when it is not empty, even if it looks like an operator: "test
        // -f" succeeds.
        r = a[0][0] != 0;
    } else if (n == 2 && a[0][0] == '-') {
        char op = a[0][1];
        if (op == 'n') r = a[1][0] != 0;
        else if (op == 'z') r = a[1][0] == 0;
        else if (op == 'L' || op == 'h') r = lstat(a[1], &st) == 0 && S_ISLNK(st.st_mode);
        else {
            // stat follows links, so -e is false for a link whose target is missing, while -L
            // above looks at the link itself.
            bool ok = stat(a[1], &st) == 0;
            r = op == 'e' ? ok : op == 'f' ? ok && S_ISREG(st.st_mode) : op == 'd' ? ok && S_ISDIR(st.st_mode) :
                op == 's' ? ok && st.st_size > 0 : op == 'r' ? access(a[1], R_OK) == 0 :
                op == 'w' ? access(a[1], W_OK) == 0 : op == 'x' ? access(a[1], X_OK) == 0 : false;
        }
    } else if (n == 3) {
        const char* op = a[1];
        long x = strtol(a[0], nullptr, 10), y = strtol(a[2], nullptr, 10);
        r = !strcmp(op, "=") ? !strcmp(a[0], a[2]) : !strcmp(op, "!=") ? strcmp(a[0], a[2]) != 0 :
            !strcmp(op, "-eq") ? x == y : !strcmp(op, "-ne") ? x != y : !strcmp(op, "-lt") ? x < y :
            !strcmp(op, "-le") ? x <= y : !strcmp(op, "-gt") ? x > y : !strcmp(op, "-ge") ? x >= y : false;
    } else {
        fprintf(stderr, "test: unknown expression\n");
        return 2;
    }
    // Comparing with negate applies the "!": for "! -e x" with x missing, r is false and negate
    // true, so the status is 0.
    return r != negate ? 0 : 1;
}

// Ties a name to the function that runs it; the function gets the arguments with the command's own
// name in argv[0].
struct entry {
    const char* name;
    toolbox_fn fn;
};
// A command can be found only through its entry here. "test" and "[" share one function, which
// tells them apart by argv[0].
const entry commands[] = {
    {"sh", sh_main},       {"true", cmd_true},   {"false", cmd_false},     {"echo", cmd_echo},
    {"cat", cmd_cat},      {"ls", cmd_ls},       {"mkdir", cmd_mkdir},     {"rm", cmd_rm},
    {"rmdir", cmd_rmdir},  {"uname", cmd_uname}, {"sleep", cmd_sleep},     {"kill", cmd_kill},
    {"poweroff", cmd_poweroff}, {"reboot", cmd_reboot}, {"mount", cmd_mount}, {"umount", cmd_umount},
    {"swapon", cmd_swapon}, {"swapoff", cmd_swapoff},
    {"wc", cmd_wc},        {"head", cmd_head},   {"env", cmd_env},         {"id", cmd_id},
    {"sync", cmd_sync},    {"touch", cmd_touch}, {"ln", cmd_ln},           {"mv", cmd_mv},
    {"cp", cmd_cp},        {"chmod", cmd_chmod}, {"grep", cmd_grep},       {"test", cmd_test},
    {"[", cmd_test},       {"stat", cmd_stat},   {"chown", cmd_chown},     {"mknod", cmd_mknod},
    {"hexdump", cmd_hexdump}, {"ps", cmd_ps},    {"dmesg", cmd_dmesg},     {"free", cmd_free},
    {"df", cmd_df},        {"tail", cmd_tail},   {"dd", cmd_dd},           {"ip", cmd_ip},
    {"ping", cmd_ping},    {"nc", cmd_nc},       {"lsusb", cmd_lsusb},     {"hwclock", cmd_hwclock},
    {"date", cmd_date},
};
}  // namespace

// Looks the name up without its directory: "/bin/ls" finds "ls" and "-sh" finds "sh". Returns null
// for an unknown name, which main uses to tell its two ways of being called apart.
toolbox_fn toolbox_find(const char* name) {
    const char* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    if (*base == '-') base++;  // a login shell
    for (const entry& e : commands)
        if (!strcmp(e.name, base)) return e.fn;
    return nullptr;
}

// Takes the error as a number, not from errno, because callers may have closed descriptors since
// the write failed.
int write_error(const char* name, int error) {
    const char* base = strrchr(name, '/');
    fprintf(stderr, "%s: write error: %s\n", base ? base + 1 : name, strerror(error));
    return 1;
}

// A command whose output did not all reach its file fails, however it
// ended: a full volume must not look like a good copy.
int toolbox_run(int argc, char** argv) {
    toolbox_fn fn = toolbox_find(argv[0]);
    if (!fn) return 127;
    clearerr(stdout);  // a forked shell's stream: its own failures are not the command's
    int status = fn(argc, argv);
    // Buffered text meets its file only at a flush, so this has to come before the ferror test.
    // The error mark stays set, so a flush that failed inside the command is seen too.
    fflush(stdout);
    if (int error = ferror(stdout)) return write_error(argv[0], error);
    return status;
}

// Works under a command's own name, as through a link called "ls", or as "toolbox ls /", where the
// first name is no command and the arguments move up by one. A command name in argv[0] wins: "echo
// ls" prints "ls" and lists nothing.
int main(int argc, char** argv, char** envp) {
    if (!toolbox_find(argv[0]) && argc > 1) return toolbox_run(argc - 1, argv + 1);
    if (!toolbox_find(argv[0])) {
        fprintf(stderr, "toolbox: unknown command %s\n", argv[0]);
        return 127;
    }
    return toolbox_run(argc, argv);
}
