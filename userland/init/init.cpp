// /init: mounts the pseudo file systems and /tmp, makes the console the
// controlling terminal, runs the shell (or the program its arguments name)
// and powers off when it ends.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
    // Without a console there is no one to run the shell for: init stays,
    // reaping the orphans that come to it.
    if (fcntl(0, 1 /* F_GETFD */) < 0) {
        for (;;) {
            int status;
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
    while (child > 0 && (p = wait(&status)) != child)
        if (p < 0 && errno != EINTR) break;
    sync();
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);  // power off
    return 0;
}
