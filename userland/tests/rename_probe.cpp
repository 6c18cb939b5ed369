// The workload of the FAT rename cuts (tests/harness/fat_rename_cut.py):
// renames of promised files on a FAT volume, long names, across folders,
// over an existing file and not, a folder moved to another folder, an
// exchange, and one rename never promised; then an idle wait until the
// host's model stops the machine.  Each file that must hold is printed as
// "# promised NAME SIZE SEED"; "# either OLD NEW SIZE SEED" is a file
// renamed without a promise, which must hold under one of its names.
//
//   rename_probe DEVICE [nobody]
//       nobody: the volume mounted for uid 65534, the renames made as that
//       user, then a file promised by its sync()
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

constexpr char kMnt[] = "/tmp/fat";
unsigned char g_buf[40000];
int g_failures;

void failed(const char* what, const char* name) {
    printf("# probe: FAILED %s %s: errno %d\n", what, name, errno);
    g_failures++;
}

const char* at(const char* name) {
    static char path[2][200];
    static int k;
    k ^= 1;
    snprintf(path[k], sizeof path[k], "%s/%s", kMnt, name);
    return path[k];
}

bool write_promised(const char* name, unsigned size, unsigned seed) {
    for (unsigned i = 0; i < size; i++) g_buf[i] = (uint8_t)(seed + i * 31 + (i >> 9));
    int fd = open(at(name), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || write(fd, g_buf, size) != (long)size || __sys_fsync(fd) != 0) {
        failed("write", name);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

bool fsync_dir(const char* name) {
    int fd = open(at(name), O_RDONLY | O_DIRECTORY);
    long r = fd < 0 ? -1 : __sys_fsync(fd);
    if (fd >= 0) close(fd);
    if (r != 0) failed("fsync", name);
    return r == 0;
}

bool move(const char* from, const char* to, unsigned flags = 0) {
    if (__sys_renameat2(AT_FDCWD, at(from), AT_FDCWD, at(to), flags) == 0) return true;
    failed("rename", from);
    return false;
}

void promised(const char* name, unsigned size, unsigned seed) { printf("# promised %s\t%u\t%u\n", name, size, seed); }

void renames() {
    mkdir(at("Source folder"), 0755);
    mkdir(at("Target folder with a long name"), 0755);
    mkdir(at("Source folder/Sub folder to move"), 0755);
    mkdir(at("Source folder/A second folder"), 0755);
    bool ok = write_promised("Source folder/A file with quite a long name number 1.dat", 20000, 1) &&
              write_promised("Target folder with a long name/Existing target, long name.bin", 5000, 2) &&
              write_promised("Source folder/X2.DAT", 11111, 3) &&
              write_promised("Source folder/Sub folder to move/inner file.dat", 7000, 4) &&
              write_promised("Kept without fsync.dat", 9000, 5) &&
              write_promised("Source folder/swap one.dat", 3000, 6) &&
              write_promised("Target folder with a long name/swap two, a long name.dat", 4000, 7) &&
              write_promised("SHORT.TXT", 600, 8) && write_promised("Source folder/A second folder/F.DAT", 2500, 10) &&
              fsync_dir("Source folder/Sub folder to move") && fsync_dir("Source folder/A second folder") &&
              fsync_dir("Source folder") && fsync_dir("Target folder with a long name") && fsync_dir(".");
    if (!ok) return;
    // A file made in the second folder and not promised: the block with
    // its "..", dirty already, is that folder's to write.
    int fd = open(at("Source folder/A second folder/EMPTY"), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return failed("create", "EMPTY");
    close(fd);
    // Across folders to a new long name; over an existing file; a folder
    // to another folder; an exchange across folders; a short name to a
    // long one in the root.
    ok = move("Source folder/A file with quite a long name number 1.dat",
              "Target folder with a long name/Moved across to a new long name.dat") &&
         move("Source folder/X2.DAT", "Target folder with a long name/Existing target, long name.bin") &&
         move("Source folder/Sub folder to move", "Target folder with a long name/Moved sub folder") &&
         move("Source folder/swap one.dat", "Target folder with a long name/swap two, a long name.dat", 2) &&
         move("SHORT.TXT", "A short name renamed to a long one.txt") &&
         move("Source folder/A second folder", "Target folder with a long name/Second, its own folder unsynced") &&
         fsync_dir("Target folder with a long name") && fsync_dir("Source folder") && fsync_dir(".") &&
         fsync_dir("Target folder with a long name/Moved sub folder");
    if (!ok) return;
    promised("Target folder with a long name/Moved across to a new long name.dat", 20000, 1);
    promised("Target folder with a long name/Existing target, long name.bin", 11111, 3);
    promised("Target folder with a long name/Moved sub folder/inner file.dat", 7000, 4);
    promised("Target folder with a long name/swap two, a long name.dat", 3000, 6);
    promised("Source folder/swap one.dat", 4000, 7);
    promised("A short name renamed to a long one.txt", 600, 8);
    promised("Target folder with a long name/Second, its own folder unsynced/F.DAT", 2500, 10);
    // Never promised: the old or the new name must hold.
    if (!move("Kept without fsync.dat", "Renamed without any fsync at all.dat")) return;
    printf("# either Kept without fsync.dat\tRenamed without any fsync at all.dat\t9000\t5\n");
}

// As uid 65534 on a volume it owns: the renames, then what sync()
// promises to a user, and the edges of syncfs() and of the device's flush.
void as_nobody() {
    if (__sys_setgid(65534) || __sys_setuid(65534)) return failed("setuid", "65534");
    renames();
    // The renames went through the folders' fsyncs; this file only
    // through the user's sync().
    for (unsigned i = 0; i < 7000; i++) g_buf[i] = (uint8_t)(13 + i * 31 + (i >> 9));
    int fd = open(at("Written, then sync().dat"), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || write(fd, g_buf, 7000) != 7000) return failed("write", "Written, then sync().dat");
    close(fd);
    sync();
    promised("Written, then sync().dat", 7000, 13);
    // The edges: no descriptor, a descriptor of no volume, the device
    // node a user may not open, and its flush, which needs the
    // administrator.
    int p[2];
    long bad = __sys_syncfs(-1), big = __sys_syncfs(0x7fffffff);
    long piped = __sys_pipe2(p, 0) == 0 ? __sys_syncfs(p[0]) : -1;
    int node = open("/dev/mmcblk0p1", O_RDONLY);
    long flush = node >= 0 ? __sys_ioctl(node, 0x20001261, 0) : -errno;
    if (bad != -EBADF || big != -EBADF || piped != 0 || (flush != -EACCES && flush != -EPERM)) {
        printf("# probe: FAILED edges: syncfs(-1) %ld, syncfs(huge) %ld, syncfs(pipe) %ld, BLKFLSBUF %ld\n", bad, big,
               piped, flush);
        g_failures++;
    }
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    if (argc < 2) return 2;
    struct stat st;
    for (int i = 0; i < 500 && stat(argv[1], &st) != 0; ++i) usleep(10000);
    mkdir(kMnt, 0755);
    bool nobody = argc > 2 && !strcmp(argv[2], "nobody");
    if (mount(argv[1], kMnt, "vfat", 0, nobody ? "uid=65534,gid=65534" : nullptr) != 0) {
        failed("mount", argv[1]);
    } else if (nobody) {
        as_nobody();
    } else {
        renames();
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("# probe: done at %ld ms, %d failures\n", (long)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000), g_failures);
    fflush(stdout);
    for (;;) sleep(10);
}
