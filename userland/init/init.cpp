// /init: mounts the pseudo file systems and /tmp, makes the console the
// controlling terminal, runs the shell and powers off when it ends.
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
    for (;;) {
        pid_t shell = fork();
        if (shell == 0) {
            char* sh_argv[] = {(char*)"-sh", nullptr};
            execve("/bin/sh", sh_argv, environ);
            perror("init: /bin/sh");
            _exit(127);
        }
        if (shell < 0) {
            perror("init: fork");
            break;
        }
        int status;
        pid_t p;
        // Orphans come to init: reap them until the shell itself ends.
        while ((p = wait(&status)) != shell)
            if (p < 0 && errno != EINTR) break;
        break;
    }
    sync();
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);  // power off
    return 0;
}
