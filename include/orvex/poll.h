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

struct poll_table {
    void (*queue)(file* f, waitqueue_head* wq, poll_table* pt);
    u32 key;
};

static inline void poll_wait(file* f, waitqueue_head* wq, poll_table* pt) {
    if (pt && pt->queue && wq) pt->queue(f, wq, pt);
}
