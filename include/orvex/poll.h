// Poll tables: a file's poll operation registers the wait queues a poller
// sleeps on through poll_wait and returns its ready bits.
#pragma once

#include <orvex/types.h>

struct file;
struct waitqueue_head;

#define POLLIN 0x1u
#define POLLPRI 0x2u
#define POLLOUT 0x4u
#define POLLERR 0x8u
#define POLLHUP 0x10u
#define POLLNVAL 0x20u
#define POLLRDNORM 0x40u
#define POLLRDBAND 0x80u
#define POLLWRNORM 0x100u
#define POLLWRBAND 0x200u
// In a key: the caller may busy-poll; in a result: the file supports it.
#define POLL_SPIN_HINT 0x8000u

// The network core's busy-poll time (microseconds, 0: off) and the clock
// busy polling is measured with (1024 ns units).
extern unsigned int sysctl_net_busy_poll;
unsigned long busy_poll_clock();

struct poll_table {
    void (*queue)(file* f, waitqueue_head* wq, poll_table* pt);
    u32 key;
};

static inline void poll_wait(file* f, waitqueue_head* wq, poll_table* pt) {
    if (pt && pt->queue && wq) pt->queue(f, wq, pt);
}
