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
