// The asynchronous-I/O interface as user programs see it: the ring
// header and events of the mapping io_setup makes, the control block, and
// helpers that build and submit one.
#pragma once

#include <stdint.h>

extern "C" {
long __sys_io_setup(...);
long __sys_io_destroy(...);
long __sys_io_submit(...);
long __sys_io_getevents(...);
}

struct aio_ring {
    uint32_t id, nr, head, tail, magic, compat_features, incompat_features, header_length;
};
struct aio_event {
    uint64_t data, obj;
    int64_t res, res2;
};
struct aio_cb {
    uint64_t data;
    uint32_t rw_flags, key;
    uint16_t opcode;
    int16_t reqprio;
    uint32_t fd;
    uint64_t buf, nbytes;
    int64_t offset;
    uint64_t reserved2;
    uint32_t flags, resfd;
};
static_assert(sizeof(aio_event) == 32 && sizeof(aio_cb) == 64);
struct old_timespec {
    int32_t sec, nsec;
};

inline aio_cb make_cb(uint16_t op, int fd, void* buf, uint64_t n, int64_t off, uint64_t data) {
    aio_cb cb{};
    cb.data = data;
    cb.opcode = op;
    cb.fd = (uint32_t)fd;
    cb.buf = (uintptr_t)buf;
    cb.nbytes = n;
    cb.offset = off;
    return cb;
}

inline long submit_one(unsigned long ctx, aio_cb* cb) {
    aio_cb* list[1] = {cb};
    return __sys_io_submit(ctx, 1, list);
}
