/*
 * Signal numbers, dispositions and masks: a set is built with sigemptyset or sigfillset and its
 * companions, then handed to sigaction, sigprocmask or sigsuspend.
 */
#pragma once
#include <sys/types.h>
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGXFSZ 25
#define SIGSYS 31
// One more than the highest signal number, 64.
#define NSIG 65
typedef void (*sighandler_t)(int);
// These three are marker values cast to the handler type, to be compared or passed but not called.
#define SIG_DFL ((sighandler_t)0)
#define SIG_IGN ((sighandler_t)1)
#define SIG_ERR ((sighandler_t)-1)
#define SA_NOCLDSTOP 0x00000001u
#define SA_SIGINFO 0x00000004u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2
// Signal n is bit n-1 of the two words.
typedef struct {
    unsigned long sig[2];
} sigset_t;
struct sigaction {
    sighandler_t sa_handler;
    unsigned long sa_flags;
    void (*sa_restorer)(void);
    // Signals in this set are blocked as well while the handler runs.
    sigset_t sa_mask;
};
#ifdef __cplusplus
extern "C" {
#endif
int kill(pid_t pid, int sig);
int raise(int sig);
sighandler_t signal(int sig, sighandler_t handler);
int sigaction(int sig, const struct sigaction* act, struct sigaction* old);
int sigprocmask(int how, const sigset_t* set, sigset_t* old);
// Swaps the mask and waits in one step, so a signal blocked until then cannot slip in between and
// be missed.
int sigsuspend(const sigset_t* mask);
int sigemptyset(sigset_t* s);
int sigfillset(sigset_t* s);
int sigaddset(sigset_t* s, int sig);
int sigdelset(sigset_t* s, int sig);
int sigismember(const sigset_t* s, int sig);
// The signal's name without "SIG" ("INT"), or null; and the number of a
// name given with or without "SIG", or -1.
const char* signal_name(int sig);
int signal_number(const char* name);
#ifdef __cplusplus
}
#endif
