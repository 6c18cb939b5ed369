// The toolbox's commands.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
#include "toolbox.h"

extern "C" int mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data);
extern "C" int umount2(const char* target, int flags);
extern "C" int uname(void* buf);

namespace {
int fail(const char* what) {
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    return 1;
}

int copy_fd(int from, int to) {
    char buf[1024];
    long n;
    while ((n = read(from, buf, sizeof(buf))) > 0)
        if (write(to, buf, n) != n) return -1;
    return n < 0 ? -1 : 0;
}

int cmd_true(int, char**) { return 0; }
int cmd_false(int, char**) { return 1; }

int cmd_echo(int argc, char** argv) {
    int i = 1;
    bool newline = true;
    if (argc > 1 && !strcmp(argv[1], "-n")) newline = false, i++;
    for (; i < argc; i++) printf("%s%s", argv[i], i + 1 < argc ? " " : "");
    if (newline) putchar('\n');
    fflush(stdout);
    return 0;
}

int cmd_cat(int argc, char** argv) {
    int rc = 0;
    if (argc == 1) return copy_fd(0, 1) ? 1 : 0;
    for (int i = 1; i < argc; i++) {
        int fd = strcmp(argv[i], "-") ? open(argv[i], O_RDONLY) : 0;
        if (fd < 0 || copy_fd(fd, 1) < 0) rc = fail(argv[i]);
        if (fd > 0) close(fd);
    }
    return rc;
}

void mode_string(unsigned mode, char* out) {
    out[0] = S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b' :
             S_ISFIFO(mode) ? 'p' : S_ISSOCK(mode) ? 's' : '-';
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; i++) out[1 + i] = mode & (0400 >> i) ? rwx[i] : '-';
    out[10] = 0;
}

void ls_entry(const char* dir, const char* name, bool lng) {
    if (!lng) {
        printf("%s\n", name);
        return;
    }
    char path[512];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    struct stat st;
    if (lstat(path, &st) < 0) {
        fail(path);
        return;
    }
    char m[11];
    mode_string(st.st_mode, m);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        printf("%s %3u %4u %4u %4u, %4u %s", m, st.st_nlink, st.st_uid, st.st_gid, major(st.st_rdev),
               minor(st.st_rdev), name);
    else
        printf("%s %3u %4u %4u %9lld %s", m, st.st_nlink, st.st_uid, st.st_gid, st.st_size, name);
    if (S_ISLNK(st.st_mode)) {
        char target[256];
        long n = readlink(path, target, sizeof(target) - 1);
        if (n >= 0) target[n] = 0, printf(" -> %s", target);
    }
    putchar('\n');
}

int cmd_ls(int argc, char** argv) {
    bool lng = false, all = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++)
        for (const char* p = argv[i] + 1; *p; p++) lng |= *p == 'l', all |= *p == 'a';
    int rc = 0;
    const char* only[] = {".", nullptr};
    char** dirs = i < argc ? argv + i : (char**)only;
    for (; *dirs; dirs++) {
        struct stat st;
        if (lstat(*dirs, &st) < 0) {
            rc = fail(*dirs);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            ls_entry(".", *dirs, lng);
            continue;
        }
        DIR* d = opendir(*dirs);
        if (!d) {
            rc = fail(*dirs);
            continue;
        }
        while (struct dirent* e = readdir(d))
            if (all || e->d_name[0] != '.') ls_entry(*dirs, e->d_name, lng);
        closedir(d);
    }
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
            for (char* p = path + 1; *p; p++)
                if (*p == '/') {
                    *p = 0;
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

int remove_tree(const char* path, bool recursive, bool force) {
    struct stat st;
    if (lstat(path, &st) < 0) return force && errno == ENOENT ? 0 : fail(path);
    if (S_ISDIR(st.st_mode)) {
        if (!recursive) {
            errno = EISDIR;
            return fail(path);
        }
        DIR* d = opendir(path);
        if (d) {
            while (struct dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                char sub[512];
                snprintf(sub, sizeof(sub), "%s/%s", path, e->d_name);
                remove_tree(sub, recursive, force);
            }
            closedir(d);
        }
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

int cmd_uname(int argc, char** argv) {
    char u[6][65];
    if (uname(u) < 0) return fail("uname");
    if (argc > 1 && !strcmp(argv[1], "-a"))
        printf("%s %s %s %s %s\n", u[0], u[1], u[2], u[3], u[4]);
    else
        printf("%s\n", u[0]);
    fflush(stdout);
    return 0;
}

int cmd_sleep(int argc, char** argv) {
    if (argc < 2) return 1;
    return sleep((unsigned)atoi(argv[1])) ? 1 : 0;
}

int cmd_kill(int argc, char** argv) {
    int sig = SIGTERM, i = 1;
    if (argc > 2 && argv[1][0] == '-') sig = atoi(argv[1] + 1), i = 2;
    int rc = 0;
    for (; i < argc; i++)
        if (kill(atoi(argv[i]), sig) < 0) rc = fail(argv[i]);
    return rc;
}

int cmd_poweroff(int, char**) {
    sync();
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);
    return fail("poweroff");
}

int cmd_reboot(int, char**) {
    sync();
    __sys_reboot(0xfee1dead, 672274793, 0x01234567, 0);
    return fail("reboot");
}

int cmd_mount(int argc, char** argv) {
    if (argc == 1) {
        int fd = open("/proc/mounts", O_RDONLY);
        if (fd < 0) return fail("/proc/mounts");
        copy_fd(fd, 1);
        close(fd);
        return 0;
    }
    const char* type = nullptr;
    int i = 1;
    if (argc > 3 && !strcmp(argv[1], "-t")) type = argv[2], i = 3;
    if (i + 1 >= argc) {
        fprintf(stderr, "usage: mount [-t type] source target\n");
        return 1;
    }
    return mount(argv[i], argv[i + 1], type, 0, nullptr) < 0 ? fail(argv[i + 1]) : 0;
}

int cmd_umount(int argc, char** argv) {
    if (argc < 2) return 1;
    return umount2(argv[1], 0) < 0 ? fail(argv[1]) : 0;
}

int cmd_wc(int argc, char** argv) {
    bool only_c = argc > 1 && !strcmp(argv[1], "-c");
    bool only_l = argc > 1 && !strcmp(argv[1], "-l");
    int first = only_c || only_l ? 2 : 1;
    int fd = first < argc ? open(argv[first], O_RDONLY) : 0;
    if (fd < 0) return fail(argv[first]);
    long lines = 0, words = 0, bytes = 0;
    bool in_word = false;
    char buf[1024];
    long n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        for (long k = 0; k < n; k++) {
            bytes++;
            if (buf[k] == '\n') lines++;
            bool space = buf[k] == ' ' || buf[k] == '\n' || buf[k] == '\t';
            if (!space && !in_word) words++;
            in_word = !space;
        }
    if (only_c) printf("%ld\n", bytes);
    else if (only_l) printf("%ld\n", lines);
    else printf("%7ld %7ld %7ld\n", lines, words, bytes);
    fflush(stdout);
    return 0;
}

int cmd_head(int argc, char** argv) {
    long max = 10;
    int i = 1;
    if (argc > 2 && !strcmp(argv[1], "-n")) max = atoi(argv[2]), i = 3;
    FILE* f = i < argc ? fopen(argv[i], "r") : stdin;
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

struct entry {
    const char* name;
    toolbox_fn fn;
};
const entry commands[] = {
    {"sh", sh_main},       {"true", cmd_true},   {"false", cmd_false},     {"echo", cmd_echo},
    {"cat", cmd_cat},      {"ls", cmd_ls},       {"mkdir", cmd_mkdir},     {"rm", cmd_rm},
    {"rmdir", cmd_rmdir},  {"uname", cmd_uname}, {"sleep", cmd_sleep},     {"kill", cmd_kill},
    {"poweroff", cmd_poweroff}, {"reboot", cmd_reboot}, {"mount", cmd_mount}, {"umount", cmd_umount},
    {"wc", cmd_wc},        {"head", cmd_head},   {"env", cmd_env},         {"id", cmd_id},
    {"sync", cmd_sync},
};
}  // namespace

toolbox_fn toolbox_find(const char* name) {
    const char* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    if (*base == '-') base++;  // a login shell
    for (const entry& e : commands)
        if (!strcmp(e.name, base)) return e.fn;
    return nullptr;
}

int toolbox_run(int argc, char** argv) {
    toolbox_fn fn = toolbox_find(argv[0]);
    return fn ? fn(argc, argv) : 127;
}

int main(int argc, char** argv, char** envp) {
    if (!toolbox_find(argv[0]) && argc > 1) return toolbox_run(argc - 1, argv + 1);
    if (!toolbox_find(argv[0])) {
        fprintf(stderr, "toolbox: unknown command %s\n", argv[0]);
        return 127;
    }
    return toolbox_run(argc, argv);
}
