/*
 * Waiting on several descriptors: the caller sets events, and poll answers in revents.
 */
#pragma once
#define POLLIN 0x001
#define POLLPRI 0x002
#define POLLOUT 0x004
#define POLLERR 0x008
#define POLLHUP 0x010
#define POLLNVAL 0x020
struct pollfd {
    int fd;
    short events, revents;
};
typedef unsigned long nfds_t;
#ifdef __cplusplus
extern "C" {
#endif
int poll(struct pollfd* fds, nfds_t n, int timeout_ms);
#ifdef __cplusplus
}
#endif
