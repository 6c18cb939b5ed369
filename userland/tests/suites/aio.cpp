// Asynchronous I/O as a program sees it: the ring header and events read
// straight from the mapping io_setup made, reads and writes on tmpfs.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "aio_abi.h"
#include "utest.h"

UTEST(aio, ring_of_one_event) {
    unsigned long ctx = 0;
    long r = __sys_io_setup(1, &ctx);
    if (r == -ENOSYS) utest_skip("io_setup is not provided");
    REQUIRE(r == 0 && ctx);
    const aio_ring* ring = (const aio_ring*)ctx;
    CHECK(ring->nr == 127);
    CHECK(ring->magic == 0xA10A10A1u);
    CHECK(ring->head == 0 && ring->tail == 0);
    CHECK(ring->compat_features == 1 && ring->incompat_features == 0 && ring->header_length == 32);
    CHECK(__sys_io_setup(1, &ctx) == -EINVAL);  // the id is still there
    CHECK(__sys_io_destroy(ctx) == 0);
    CHECK(__sys_io_destroy(ctx) == -EINVAL);
    // A context left alive ends with the process.
    unsigned long live = 0;
    CHECK(__sys_io_setup(2, &live) == 0);
}

UTEST(aio, reads_and_writes_on_tmpfs) {
    char path[128];
    snprintf(path, sizeof(path), "%s/aio-file", utest_scratch_dir());
    int fd = open(path, O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    unsigned long ctx = 0;
    REQUIRE(__sys_io_setup(4, &ctx) == 0);
    aio_ring* ring = (aio_ring*)ctx;
    char text[] = "asynchronous", back[16] = {};
    aio_cb w = make_cb(1, fd, text, 12, 0, 0x11), rd = make_cb(0, fd, back, 12, 0, 0x22);
    CHECK(submit_one(ctx, &w) == 1);
    CHECK(submit_one(ctx, &rd) == 1);
    aio_event ev[4] = {};
    CHECK(__sys_io_getevents(ctx, 2, 4, ev, nullptr) == 2);
    CHECK(ev[0].data == 0x11 && ev[0].obj == (uintptr_t)&w && ev[0].res == 12);
    CHECK(ev[1].data == 0x22 && ev[1].obj == (uintptr_t)&rd && ev[1].res == 12);
    CHECK(!strcmp(back, "asynchronous"));
    char on_disk[16] = {};
    CHECK(pread(fd, on_disk, 12, 0) == 12 && !strcmp(on_disk, "asynchronous"));
    // An event taken straight from the ring: advancing head consumes it.
    memset(back, 0, sizeof(back));
    CHECK(submit_one(ctx, &rd) == 1);
    uint32_t head = ring->head;
    REQUIRE(ring->tail == (head + 1) % ring->nr);
    const aio_event* e = (const aio_event*)(ctx + 32) + head;
    CHECK(e->data == 0x22 && e->res == 12 && !strcmp(back, "asynchronous"));
    ring->head = (head + 1) % ring->nr;
    old_timespec zero = {0, 0};
    CHECK(__sys_io_getevents(ctx, 0, 4, ev, &zero) == 0);
    CHECK(__sys_io_destroy(ctx) == 0);
    close(fd);
    unlink(path);
}
