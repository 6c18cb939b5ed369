/*
 * Waiting for children and decoding their status word.
 */
#pragma once
#include <sys/types.h>
#define WNOHANG 1
#define WUNTRACED 2
#define WCONTINUED 8
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WTERMSIG(s) ((s) & 0x7f)
#define WSTOPSIG(s) WEXITSTATUS(s)
#define WIFEXITED(s) (WTERMSIG(s) == 0)
/* A stopped child has 0x7f in the low byte and the signal above it: 0x137f means signal 19,
   SIGSTOP. */
#define WIFSTOPPED(s) (((s) & 0xff) == 0x7f)
#define WIFCONTINUED(s) ((s) == 0xffff)
#define WIFSIGNALED(s) (((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#ifdef __cplusplus
extern "C" {
#endif
pid_t waitpid(pid_t pid, int* status, int options);
pid_t wait(int* status);
#ifdef __cplusplus
}
#endif
