/*
 * Declares the calls on descriptors, processes, paths and the terminal's foreground group.
 */
#pragma once
#include <sys/types.h>
#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
/* Zero asks only whether the path exists; the other three are bits that can be combined. */
#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4
#ifdef __cplusplus
extern "C" {
#endif
/* May return fewer bytes than asked for, and 0 at end of file, so callers that need all of n must
   loop. */
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);
/* Works at off and leaves the descriptor's own position alone. */
ssize_t pread(int fd, void* buf, size_t n, off_t off);
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off);
int close(int fd);
off_t lseek(int fd, off_t off, int whence);
int dup(int fd);
/* Closes what was open at to first; when both numbers are equal it changes nothing, so the caller
   must not close fd afterwards. */
int dup2(int fd, int to);
int pipe(int fds[2]);
pid_t fork(void);
/* Returns only on failure; both arrays end with a null pointer. */
int execve(const char* path, char* const argv[], char* const envp[]);
int execvp(const char* file, char* const argv[]);
pid_t getpid(void);
pid_t getppid(void);
uid_t getuid(void);
uid_t geteuid(void);
gid_t getgid(void);
gid_t getegid(void);
int setpgid(pid_t pid, pid_t pgid);
pid_t getpgrp(void);
pid_t getpgid(pid_t pid);
pid_t getsid(pid_t pid);
pid_t setsid(void);
int chdir(const char* path);
char* getcwd(char* buf, size_t n);
int unlink(const char* path);
int rmdir(const char* path);
int link(const char* old, const char* to);
int symlink(const char* target, const char* path);
/* Adds no terminator: the result is the length. */
ssize_t readlink(const char* path, char* buf, size_t n);
int access(const char* path, int mode);
int chown(const char* path, uid_t u, gid_t g);
int lchown(const char* path, uid_t u, gid_t g);
int truncate(const char* path, off_t len);
int ftruncate(int fd, off_t len);
void sync(void);
unsigned sleep(unsigned seconds);
int usleep(unsigned long usec);
unsigned alarm(unsigned seconds);
int pause(void);
int isatty(int fd);
int brk(void* addr);
void* sbrk(long inc);
pid_t tcgetpgrp(int fd);
int tcsetpgrp(int fd, pid_t pgrp);
#ifdef __cplusplus
}
#endif
