// /init: mounts the pseudo file systems and /tmp, makes the console the
// controlling terminal, runs the shell (or the program its arguments name)
// and powers off when it ends.  For the shell it also mounts the SD card's
// partitions and brings the loopback device up; `poweroff` and `reboot`
// ask init (SIGUSR2, SIGTERM), which ends the processes and unmounts every
// file system before the machine stops.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"

namespace {
void mount_one(const char* source, const char* target, const char* type, unsigned long flags) {
    mkdir(target, 0755);
    if (mount(source, target, type, flags, nullptr) < 0 && errno != EBUSY)
        fprintf(stderr, "init: mounting %s on %s: %s\n", type, target, strerror(errno));
}
bool console_is_vt() {
    unsigned dev = 0;  // the line behind /dev/console, (major << 8) | minor
    if (ioctl(0, TIOCGDEV, &dev) < 0) return false;
    return (dev >> 8) == 4 && (dev & 0xff) < 64;
}

// The SD card's partitions: the FAT boot partition and the ext4 one.
struct card_mount {
    const char* source;
    const char* target;
    const char* type;
};
const card_mount card_mounts[] = {
    {"/dev/mmcblk0p1", "/boot", "vfat"},
    {"/dev/mmcblk0p2", "/mnt", "ext4"},
};

void mount_card() {
    if (access("/dev/mmcblk0", F_OK) < 0) {
        printf("init: no SD card in the slot: nothing mounted on /boot and /mnt\n");
        return;
    }
    // A card with its write-protect switch set is mounted read-only.
    char ro[4] = "";
    int fd = open("/sys/block/mmcblk0/ro", O_RDONLY);
    if (fd >= 0) {
        if (read(fd, ro, sizeof ro - 1) < 0) ro[0] = 0;
        close(fd);
    }
    bool read_only = ro[0] == '1';
    for (const card_mount& m : card_mounts) {
        mkdir(m.target, 0755);
        int err = mount(m.source, m.target, m.type, read_only ? MS_RDONLY : 0, nullptr) < 0 ? errno : 0;
        if (err) {
            printf("init: %s not mounted on %s (%s): %s\n", m.source, m.target, m.type, strerror(err));
            continue;
        }
        printf("init: mounted %s on %s (%s%s)\n", m.source, m.target, m.type, read_only ? ", read-only" : "");
    }
    fflush(stdout);
}

// The whole of a /proc table, read before anything is unmounted (/proc
// itself is one of the mounts); null when it cannot be read.
char* read_proc_table(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    size_t cap = 4096, len = 0;
    char* text = (char*)malloc(cap);
    for (;;) {
        if (!text) break;
        if (len + 1 == cap) {
            char* grown = (char*)realloc(text, cap * 2);
            if (!grown) break;
            text = grown, cap *= 2;
        }
        ssize_t n = read(fd, text + len, cap - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += size_t(n);
    }
    close(fd);
    if (text) text[len] = 0;
    return text;
}

// A field of a mount line, its octal escapes (\040 for a space) undone in
// place; *s moves past it.
char* mount_field(char** s) {
    char* start = *s;
    char *in = start, *out = start;
    while (*in && *in != ' ' && *in != '\n') {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out++ = char((in[1] - '0') << 6 | (in[2] - '0') << 3 | (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    char end = *in;
    *out = 0;
    *s = end ? in + 1 : in;
    return start;
}

// Every swap area is switched off first: a swap file keeps its volume
// busy, so it could be neither unmounted nor made read-only, and its
// journal or dirty bit would outlive the machine.
void swap_off_all() {
    char* table = read_proc_table("/proc/swaps");
    if (!table) return;  // no swap in this kernel
    char* line = strchr(table, '\n');  // past the heading
    while (line && *++line) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        char* name = mount_field(&line);  // then its type, size, use and priority
        if (*name && swapoff(name) < 0) fprintf(stderr, "init: swap %s not switched off: %s\n", name, strerror(errno));
        line = end;
    }
    free(table);
}

// Every mounted file system is unmounted, innermost (the newest) first, so
// the volumes the user mounted are clean too.  What cannot be unmounted is
// tried again once the rest is gone (a mount moved under a later one), and
// one still held is made read-only: what was written is then on the
// volume and it is marked clean.  The root stays.
void unmount_all() {
    char* table = read_proc_table("/proc/mounts");
    if (!table) {
        fprintf(stderr, "init: /proc/mounts not read: %s: nothing unmounted\n", strerror(errno));
        return;
    }
    // One entry a line of the table, however many there are.
    size_t lines = 1;
    for (const char* c = table; *c; c++) lines += *c == '\n';
    struct mount_entry {
        const char* source;
        const char* target;
        int err;
    };
    mount_entry* mounts = (mount_entry*)malloc(lines * sizeof(mount_entry));
    if (!mounts) {
        fprintf(stderr, "init: no room for the mount table: nothing unmounted\n");
        free(table);
        return;
    }
    int count = 0;
    for (char* s = table; *s;) {
        char* source = mount_field(&s);
        char* target = mount_field(&s);
        while (*s && *s != '\n') s++;  // type, options, dump and pass numbers
        if (*s) s++;
        if (!*target || !strcmp(target, "/")) continue;
        mounts[count++] = {source, target, 0};
    }
    for (int pass = 0; pass < 2; pass++)
        for (int i = count - 1; i >= 0; i--) {
            if (pass && !mounts[i].err) continue;
            mounts[i].err = umount2(mounts[i].target, 0) == 0 ? 0 : errno;
        }
    for (int i = count - 1; i >= 0; i--) {
        const mount_entry& m = mounts[i];
        if (!m.err || m.err == EINVAL || m.err == ENOENT) continue;  // gone with the one above it
        bool read_only = mount(nullptr, m.target, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        // The pseudo file systems (the console's /dev among them) stay
        // quietly: nothing of theirs outlives the machine.
        if (strncmp(m.source, "/dev/", 5)) continue;
        if (read_only) fprintf(stderr, "init: %s busy (%s): made read-only\n", m.target, strerror(m.err));
        else fprintf(stderr, "init: %s not unmounted: %s\n", m.target, strerror(m.err));
    }
    free(mounts);
    free(table);
}

struct ifreq_flags {
    char name[16];
    short flags;
    char pad[14];
};

// The loopback device up: 127.0.0.1 and ::1 answer.
void loopback_up() {
    constexpr int kInet = 2, kDatagram = 2;
    constexpr unsigned long kGetFlags = 0x8913, kSetFlags = 0x8914;
    constexpr short kUp = 1;
    long fd = __sys_socket(kInet, kDatagram, 0);
    if (fd < 0) {
        printf("init: loopback not brought up: %s\n", strerror(int(-fd)));
        return;
    }
    ifreq_flags r{};
    strcpy(r.name, "lo");
    long err = __sys_ioctl(fd, kGetFlags, &r);
    if (err == 0) {
        r.flags = short(r.flags | kUp);
        err = __sys_ioctl(fd, kSetFlags, &r);
    }
    if (err < 0) printf("init: loopback not brought up: %s\n", strerror(int(-err)));
    __sys_close(fd);
}

// Datagram ICMP sockets (ping) for the root group: none may open them by
// default.
void allow_ping_for_root() {
    int fd = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
    if (fd < 0 || write(fd, "0 0\n", 4) != 4) printf("init: ping not enabled: %s\n", strerror(errno));
    if (fd >= 0) close(fd);
}

// `poweroff` and `reboot` signal init; the machine stops once every other
// process has ended and every file system is unmounted.
volatile unsigned stop_command = 0;
constexpr unsigned kPowerOff = 0x4321fedc, kRestart = 0x01234567;
void on_stop_signal(int sig) { stop_command = sig == SIGTERM ? kRestart : kPowerOff; }

void stop_machine(unsigned cmd) {
    kill(-1, SIGTERM);
    for (int i = 0; i < 100; i++) {  // a second for them to go
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (kill(-1, 0) < 0 && errno == ESRCH) break;
        usleep(10000);
    }
    kill(-1, SIGKILL);
    int status;
    while (wait(&status) > 0) {
    }
    swap_off_all();
    unmount_all();
    sync();
    __sys_reboot(0xfee1dead, 672274793, cmd, 0);
}

void take_gecko_line() {
    static const char* lines[] = {"/dev/usbgeckocon1", "/dev/usbgeckocon0", "/dev/usbgeckocon2"};
    for (const char* line : lines) {
        int fd = open(line, O_RDWR | O_NOCTTY);
        if (fd < 0) continue;
        for (int i = 0; i < 3; i++) dup2(fd, i);
        if (fd > 2) close(fd);
        return;
    }
}

// A shell on a virtual terminal, in a session of its own.
void spawn_vt_shell(const char* line) {
    pid_t pid = fork();
    if (pid != 0) return;
    setsid();
    int fd = open(line, O_RDWR);
    if (fd < 0) _exit(1);
    for (int i = 0; i < 3; i++) dup2(fd, i);
    if (fd > 2) close(fd);
    ioctl(0, TIOCSCTTY, 0);
    char* argv[] = {(char*)"-sh", nullptr};
    execve("/bin/sh", argv, environ);
    _exit(127);
}
}  // namespace

int main(int argc, char** argv, char** envp) {
    mount_one("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    mount_one("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    mount_one("devtmpfs", "/dev", "devtmpfs", MS_NOSUID);
    mount_one("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC);
    mount_one("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV);
    setenv("PATH", "/bin:/sbin", 0);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;  // no restart: wait() returns to look
    sigaction(SIGUSR2, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Without a console there is no one to run the shell for: init stays,
    // reaping the orphans that come to it.
    if (fcntl(0, 1 /* F_GETFD */) < 0) {
        for (;;) {
            int status;
            if (stop_command) stop_machine(unsigned(stop_command));
            if (wait(&status) < 0 && errno == ECHILD) pause();
        }
    }
    // Kernel messages and the shell people type at stay on the USB Gecko
    // line when the virtual terminals took over /dev/console; the first
    // virtual terminal gets a shell of its own.
    bool on_vt = console_is_vt();
    if (on_vt) take_gecko_line();
    setsid();
    ioctl(0, TIOCSCTTY, 0);  // the console becomes the controlling terminal
    // The shell, or the program init's arguments name (given after "--" on
    // the kernel's command line).  The kernel also hands init the bare
    // words of its command line it does not know ("single", "emergency"):
    // they are options of init, not a program, so the program is the
    // first argument that is an absolute path.
    int first = 1;
    while (first < argc && argv[first][0] != '/') first++;
    char* sh_argv[] = {(char*)"-sh", nullptr};
    char** run = first < argc ? argv + first : sh_argv;
    const char* path = first < argc ? argv[first] : "/bin/sh";
    if (first >= argc) {
        mount_card();
        loopback_up();
        allow_ping_for_root();
    }
    if (on_vt && first >= argc) spawn_vt_shell("/dev/tty1");
    pid_t child = fork();
    if (child == 0) {
        execve(path, run, environ);
        fprintf(stderr, "init: %s: %s\n", path, strerror(errno));
        _exit(127);
    }
    if (child < 0) perror("init: fork");
    int status;
    pid_t p;
    // Orphans come to init: reap them until the child itself ends.
    while (child > 0 && !stop_command && (p = wait(&status)) != child)
        if (p < 0 && errno != EINTR) break;
    stop_machine(stop_command ? unsigned(stop_command) : kPowerOff);
    return 0;
}
