// The workload of the several-writers suite (tests/user/writers.py): four
// processes at once on one volume, two of them as uid 65534, each with a
// model of its own folder (the seeded stream of the ext4 suites: writes,
// direct writes, appends, truncation, every fallocate mode the volume has, renames
// across its folders and over files, links, symbolic links, attributes),
// and besides: fsync and fdatasync, files unlinked while open and read and
// written through the descriptor, and reads of the folder compared with
// the model. Each writer checks its files after every round; at the end it
// prints its model ("# model F|D|L|X ..." lines, paths below the mount) for
// the host, which reads the volume back after the unmount.
//
//   writers DEVICE TYPE OPTIONS SEED OPS
//
// TYPE ext4 or vfat; OPTIONS the mount's data ("-" for none); OPS each
// writer's operations.
#include <dirent.h>
#include <stdarg.h>
#include <sys/wait.h>

#include "suites/ext4_model.h"

using namespace ext4m;

namespace {

constexpr int kWriters = 4;
constexpr int kRounds = 5;
constexpr unsigned kNobody = 65534;
constexpr int kSync = 04000000 | 00010000;  // O_SYNC

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fflush(stdout);
    if (n > 0) (void)!write(1, line, n < (int)sizeof line ? n : (int)sizeof line - 1);
}

// A file unlinked while open: the descriptor still reads the model's bytes
// and takes a write; its last name gone, the model forgets it.
void op_unlink_open(model* m) {
    int n = pick(m, 1);
    if (n < 0) return;
    minode* in = &m->inodes[m->names[n].ino];
    char p[200];
    full_path(m, m->names[n].path, p);
    int fd = open(p, O_RDWR);
    if (fd < 0) return fail(m, "open", p, fd);
    static unsigned char want[kMaxSize], got[kMaxSize + 1];
    long size = in->size;
    memcpy(want, in->data, size);
    if (unlink(p)) {
        close(fd);
        return fail(m, "unlink", p, -1);
    }
    drop_link(m, n);
    long r = pread(fd, got, sizeof got, 0);
    if (r != size || memcmp(got, want, size)) fail(m, "read after unlink", p, r);
    // Other names keep the inode: the model takes the write.
    long add = size < 100 ? size : 100;
    if (pwrite(fd, want, add, size) != add) fail(m, "write after unlink", p, errno);
    else if (in->used) model_write(in, size, want, add);
    if (next(m) % 2 && __sys_fsync(fd)) fail(m, "fsync after unlink", p, errno);
    close(fd);
}

// Bytes appended through O_APPEND (with O_SYNC at times).
void op_append(model* m) {
    char p[200];
    minode* in = pick_file(m, p);
    if (!in) return;
    long len = 1 + next(m) % 3000;
    if (in->size + len > kMaxSize) return;
    static unsigned char buf[3000];
    fill(m, buf, len);
    int fd = open(p, O_WRONLY | O_APPEND | (next(m) % 4 ? 0 : kSync));
    if (fd < 0) return fail(m, "open", p, fd);
    long w = write(fd, buf, len);
    close(fd);
    if (w != len) return fail(m, "append", p, w);
    model_write(in, in->size, buf, len);
}

// fsync or fdatasync of a file or of a folder.
void op_sync(model* m) {
    int n = pick(m, next(m) % 4 ? 1 : 2);
    char p[200];
    if (n < 0) snprintf(p, sizeof p, "%s", m->mnt);
    else full_path(m, m->names[n].path, p);
    int fd = open(p, O_RDONLY);
    if (fd < 0) return fail(m, "open", p, fd);
    long r = next(m) % 2 ? __sys_fsync(fd) : __sys_fdatasync(fd);
    close(fd);
    if (r) fail(m, "fsync", p, r);
}

// The folder's entries read back: exactly the model's names at its top.
void op_readdir(model* m) {
    DIR* d = opendir(m->mnt);
    if (!d) return fail(m, "opendir", m->mnt, -1);
    int seen = 0;
    bool bad = false;
    for (dirent* e; (e = readdir(d));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        seen++;
        char rel[96];
        snprintf(rel, sizeof rel, "/%s", e->d_name);
        bool known = false;
        for (int k = 0; k < kMaxNames && !known; k++)
            known = m->names[k].used && !strcmp(m->names[k].path, rel);
        if (!known) {
            bad = true;
            fail(m, "readdir: a name the model lacks", rel, 0);
        }
    }
    closedir(d);
    int want = 0;
    for (int k = 0; k < kMaxNames; k++)
        want += m->names[k].used && !strchr(m->names[k].path + 1, '/');
    if (!bad && seen != want) fail(m, "readdir: entries", m->mnt, seen * 1000 + want);
}

int writer(int w, const char* type, unsigned seed, int ops) {
    static model m;
    static char dir[32];
    snprintf(dir, sizeof dir, "/mnt/w%d", w);
    memset(&m, 0, sizeof m);
    m.mnt = dir;
    m.seed = seed * 8 + (unsigned)w;
    m.shift_unit = 4096;
    m.block = 4096;
    m.fat = !strcmp(type, "vfat");
    m.prefix = "n";
    if (w >= 2 && (__sys_setgroups(0, nullptr) || __sys_setgid(kNobody) || __sys_setuid(kNobody))) return 99;
    int bad = 0;
    for (int r = 0; r < kRounds; r++) {
        for (int end = m.ops + ops / kRounds; m.ops < end; m.ops++) {
            unsigned k = next(&m) % 16;
            if (k == 0) op_unlink_open(&m);
            else if (k == 1) op_sync(&m);
            else if (k == 2) op_readdir(&m);
            else if (k == 3) op_append(&m);
            else run_stream(&m, 1), m.ops--;
        }
        bad += verify(&m);
    }
    static char text[32 << 10];
    int len = describe(&m, 0, text, (int)sizeof text);
    text[len] = 0;
    for (char* line = text; *line;) {
        char* eol = strchr(line, '\n');
        if (!eol) break;
        *eol = 0;
        // "F 0 /path ..." becomes "# model F /wN/path ...".
        char* rest = strchr(line + 2, ' ');
        if (rest) say("# model %c %s%s\n", line[0], dir + 4, rest + 1);
        line = eol + 1;
    }
    say("# writer %d: %d operations, %d failures, %d differences\n", w, m.ops, m.failures, bad);
    return m.failures + bad ? 1 : 0;
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    if (argc < 6) return 2;
    const char *dev = argv[1], *type = argv[2], *opts = strcmp(argv[3], "-") ? argv[3] : nullptr;
    unsigned seed = (unsigned)strtoul(argv[4], nullptr, 10);
    int ops = atoi(argv[5]);
    struct stat st;
    for (int i = 0; i < 500 && stat(dev, &st) != 0; ++i) usleep(10000);
    mkdir("/mnt", 0755);
    if (mount(dev, "/mnt", type, 0, opts) != 0) {
        say("# writers: mount failed: errno %d\n", errno);
        return 1;
    }
    for (int w = 0; w < kWriters; w++) {
        char dir[32];
        snprintf(dir, sizeof dir, "/mnt/w%d", w);
        if (mkdir(dir, 0755) || (w >= 2 && strcmp(type, "vfat") && chown(dir, kNobody, kNobody))) {
            say("# writers: folder %s: errno %d\n", dir, errno);
            return 1;
        }
    }
    say("# writers: start, seed %u\n", seed);
    int pids[kWriters], failed = 0;
    for (int w = 0; w < kWriters; w++) {
        pids[w] = fork();
        if (pids[w] == 0) __sys_exit_group(writer(w, type, seed, ops));
    }
    for (int w = 0; w < kWriters; w++) {
        int status = 0;
        if (waitpid(pids[w], &status, 0) != pids[w] || !WIFEXITED(status) || WEXITSTATUS(status)) {
            say("# writers: writer %d ended with status %#x\n", w, status);
            failed++;
        }
    }
    if (umount2("/mnt", 0)) {
        say("# writers: umount failed: errno %d\n", errno);
        return 1;
    }
    say("# writers: done, %d writers failed\n", failed);
    return failed ? 1 : 0;
}
