// Asynchronous I/O through its system-call handlers, in an address space of
// the test's own: the ring and its header, reads and writes on tmpfs, the
// argument errors, request limits, polls with cancellation, eventfd
// notification, waiting, moving the ring and the end of the address space.
#include <asm/ptrace.h>
#include <orvex/aio.h>
#include <orvex/anon_inodes.h>
#include <orvex/errno.h>
#include <orvex/eventfd.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>
#include <orvex/wait.h>

#include "../tests/ktest/user_program.h"
#include "proc/proc_ktest.h"

extern "C" {
long sys_io_setup_entry(register_frame*);
long sys_io_destroy_entry(register_frame*);
long sys_io_submit_entry(register_frame*);
long sys_io_cancel_entry(register_frame*);
long sys_io_getevents_entry(register_frame*);
long sys_io_pgetevents_entry(register_frame*);
long sys_eventfd2_entry(register_frame*);
long sys_close_entry(register_frame*);
long sys_mremap_entry(register_frame*);
}

using ktest_user::call;

namespace {
// The data page: the context id, control blocks, the pointer array, a
// vector, a time-out, a buffer and the event records.
constexpr unsigned long kU = ktest_user::kData;
constexpr unsigned long kId = kU, kCb = kU + 64, kPtrs = kU + 320, kIov = kU + 840, kTs = kU + 872, kSig = kU + 888,
                        kBuf = kU + 1024, kEvents = kU + 2048;
constexpr unsigned kMaxEvents = 64;

// A fault leaves the value zero, which the checks then show.
void put(unsigned long uaddr, const void* p, size_t n) { (void)copy_to_user(user_ptr_from_addr<void>(uaddr), p, n); }
template <typename T>
T get(unsigned long uaddr) {
    T v{};
    (void)copy_from_user(&v, user_ptr_from_addr<const void>(uaddr), sizeof(v));
    return v;
}

long setup(unsigned nr, unsigned long* id) {
    u32 zero = 0;
    put(kId, &zero, 4);
    long r = call(sys_io_setup_entry, nr, kId);
    *id = get<u32>(kId);
    return r;
}

// Control block i (of four) at kCb, its pointer at slot i of the array.
unsigned long cb_at(int i) { return kCb + 64 * i; }
void set_cb(int i, u16 op, int fd, unsigned long buf, u64 nbytes, s64 offset, u64 data = 0, u32 flags = 0,
            u32 resfd = 0) {
    aio_control_block cb{};
    cb.aio_data = data;
    cb.aio_key = 0xffff;
    cb.aio_lio_opcode = op;
    cb.aio_fildes = (u32)fd;
    cb.aio_buf = buf;
    cb.aio_nbytes = nbytes;
    cb.aio_offset = offset;
    cb.aio_flags = flags;
    cb.aio_resfd = resfd;
    put(cb_at(i), &cb, sizeof(cb));
    u32 p = (u32)cb_at(i);
    put(kPtrs + 4 * i, &p, 4);
}
long submit(unsigned long id, long nr, unsigned long ptrs = kPtrs) { return call(sys_io_submit_entry, id, nr, ptrs); }

// Events with a time-out in milliseconds (negative: none).
long getevents(unsigned long id, long min, long max, long ms) {
    s32 ts[2] = {(s32)(ms / 1000), (s32)(ms % 1000 * 1000000)};
    put(kTs, ts, sizeof(ts));
    return call(sys_io_getevents_entry, id, min, max, kEvents, ms < 0 ? 0 : kTs);
}
aio_event_record event(int i) { return get<aio_event_record>(kEvents + 32 * i); }

int tmp_fd(const char* name, unsigned flags = O_RDWR) {
    static bool mounted;
    if (!mounted) {
        init_mkdir("/aio_tmp", 0755);
        mounted = initfs_mount("tmpfs", "/aio_tmp", "tmpfs", 0, nullptr) == 0;
    }
    file* f = filp_open(name, O_CREAT | flags, 0644);
    if (IS_ERR(f)) return -1;
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install((unsigned)fd, f);
    return fd;
}
u64 eventfd_count(int fd) {
    file* f = fget((unsigned)fd);
    u64 v = 0;
    s64 pos = 0;
    if (f) {
        kernel_read(f, &v, 8, &pos);
        fput(f);
    }
    return v;
}

// A file whose poll registers `queues` wait queues and reports `ready`.
struct poll_probe {
    int queues;
    u32 ready;
    waitqueue_head q[2];
};
u32 poll_probe_poll(file* f, poll_table* pt) {
    poll_probe* p = (poll_probe*)f->private_data;
    for (int i = 0; i < p->queues; i++) poll_wait(f, &p->q[i], pt);
    return p->ready;
}
const file_ops poll_probe_ops = {.poll = poll_probe_poll};
}  // namespace

KTEST(aio, setup_gives_the_ring_and_refuses_bad_arguments) {
    ktest_user::own_address_space as;
    KT_ASSERT(as.mm());
    unsigned long before = aio_nr, id, id2;
    KT_ASSERT(setup(1, &id) == 0);
    KT_CHECK(id && id < TASK_SIZE && !(id & (PAGE_SIZE - 1)));
    aio_ring hdr = get<aio_ring>(id);
    KT_CHECK_EQ(hdr.id, 0u);
    KT_CHECK_EQ(hdr.nr, 127u);
    KT_CHECK_EQ(hdr.head, 0u);
    KT_CHECK_EQ(hdr.tail, 0u);
    KT_CHECK_EQ(hdr.magic, 0xA10A10A1u);
    KT_CHECK_EQ(hdr.compat_features, 1u);
    KT_CHECK_EQ(hdr.incompat_features, 0u);
    KT_CHECK_EQ(hdr.header_length, 32u);
    KT_CHECK_EQ(aio_nr, before + 1);
    // The area is the ring file's, listed under its name.
    vm_area_struct* a = mm_area_find(as.mm(), id);
    KT_ASSERT(a && a->vm_start == id);
    KT_CHECK_EQ(a->vm_end - a->vm_start, PAGE_SIZE);
    KT_CHECK((a->vm_flags & (VM_SHARED | VM_DONTCOPY | VM_DONTEXPAND)) == (VM_SHARED | VM_DONTCOPY | VM_DONTEXPAND));
    // A second context takes the next table slot.
    KT_ASSERT(setup(200, &id2) == 0);
    KT_CHECK_EQ(get<aio_ring>(id2).id, 1u);
    KT_CHECK_EQ(get<aio_ring>(id2).nr, (PAGE_ALIGN(32 + 32 * 400) - 32) / 32);
    // The pointer still holding an id, no events, bad pointers, limits.
    KT_CHECK_EQ(call(sys_io_setup_entry, 1, kId), -EINVAL);
    u32 zero = 0;
    put(kId, &zero, 4);
    KT_CHECK_EQ(call(sys_io_setup_entry, 0, kId), -EINVAL);
    KT_CHECK_EQ(call(sys_io_setup_entry, 1, 0x20000000), -EFAULT);
    KT_CHECK_EQ(call(sys_io_setup_entry, 0x400001, kId), -EINVAL);
    KT_CHECK_EQ(call(sys_io_setup_entry, aio_max_nr + 1, kId), -EAGAIN);
    unsigned long saved_max = aio_max_nr;
    aio_max_nr = aio_nr;
    KT_CHECK_EQ(call(sys_io_setup_entry, 1, kId), -EAGAIN);
    aio_max_nr = saved_max;
    KT_CHECK_EQ(get<u32>(kId), 0u);
    // Destroy once; the id is unknown afterwards.
    KT_CHECK_EQ(call(sys_io_destroy_entry, id), 0);
    KT_CHECK_EQ(call(sys_io_destroy_entry, id), -EINVAL);
    KT_CHECK_EQ(call(sys_io_destroy_entry, kId), -EINVAL);
    KT_CHECK_EQ(aio_nr, before + 200);
    KT_CHECK(!mm_area_find(as.mm(), id) || mm_area_find(as.mm(), id)->vm_start > id);
    KT_CHECK_EQ(call(sys_io_destroy_entry, id2), 0);
    KT_CHECK_EQ(aio_nr, before);
}

KTEST(aio, reads_and_writes_complete_on_tmpfs) {
    ktest_user::own_address_space as;
    KT_ASSERT(as.mm());
    int fd = tmp_fd("/aio_tmp/rw");
    KT_ASSERT(fd >= 0);
    unsigned long id;
    KT_ASSERT(setup(4, &id) == 0);
    put(kBuf, "hello, asynchronous world", 25);
    set_cb(0, IOCB_CMD_PWRITE, fd, kBuf, 25, 0, 0x1111);
    KT_CHECK_EQ(submit(id, 1), 1);
    KT_CHECK_EQ(get<u32>(cb_at(0) + 12), 0u);  // the key
    // Vectors: the second write lands at 100 from two pieces, then both
    // are read back, one plainly and one through a vector.
    iovec v[2] = {{(void*)(kBuf + 200), 3}, {(void*)(kBuf + 300), 4}};
    put(kIov, v, sizeof(v));
    put(kBuf + 200, "abc", 3);
    put(kBuf + 300, "defg", 4);
    set_cb(1, IOCB_CMD_PWRITEV, fd, kIov, 2, 100, 0x2222);
    KT_CHECK_EQ(submit(id, 1, kPtrs + 4), 1);
    set_cb(2, IOCB_CMD_PREAD, fd, kBuf + 512, 25, 0, 0x3333);
    set_cb(3, IOCB_CMD_PREADV, fd, kIov, 2, 101, 0x4444);
    KT_CHECK_EQ(submit(id, 2, kPtrs + 8), 2);
    // User space sees the producer index move in the shared header.
    KT_CHECK_EQ(get<aio_ring>(id).tail, 4u);
    KT_CHECK_EQ(getevents(id, 4, kMaxEvents, -1), 4);
    struct {
        u64 data;
        s64 res;
    } want[] = {{0x1111, 25}, {0x2222, 7}, {0x3333, 25}, {0x4444, 6}};
    for (int i = 0; i < 4; i++) {
        aio_event_record e = event(i);
        KT_CHECK_EQ(e.data, want[i].data);
        KT_CHECK_EQ(e.obj, (u64)cb_at(i));
        KT_CHECK_EQ(e.res, want[i].res);
        KT_CHECK_EQ(e.res2, 0);
    }
    char got[32] = {};
    KT_CHECK_EQ(copy_from_user(got, user_ptr_from_addr<const void>(kBuf + 512), 25), 0ul);
    KT_CHECK_STREQ(got, "hello, asynchronous world");
    memset(got, 0, sizeof(got));
    KT_CHECK_EQ(copy_from_user(got, user_ptr_from_addr<const void>(kBuf + 200), 3), 0ul);
    KT_CHECK_EQ(copy_from_user(got + 3, user_ptr_from_addr<const void>(kBuf + 300), 4), 0ul);
    KT_CHECK_STREQ(got, "bcdefgg");  // 6 bytes read from 101; the vector's last byte stays
    KT_CHECK_EQ(get<aio_ring>(id).head, 4u);
    KT_CHECK_EQ(getevents(id, 0, kMaxEvents, 0), 0);
    // A sync completes from its worker while getevents sleeps.
    set_cb(0, IOCB_CMD_FSYNC, fd, 0, 0, 0, 0x5555);
    set_cb(1, IOCB_CMD_FDSYNC, fd, 0, 0, 0, 0x6666);
    KT_CHECK_EQ(submit(id, 2), 2);
    KT_CHECK_EQ(getevents(id, 2, 2, -1), 2);
    KT_CHECK_EQ(event(0).data + event(1).data, 0x5555ull + 0x6666ull);
    KT_CHECK_EQ(event(0).res, 0);
    KT_CHECK_EQ(event(1).res, 0);
    KT_CHECK_EQ(call(sys_io_destroy_entry, id), 0);
    call(sys_close_entry, fd);
}

KTEST(aio, submission_errors_and_limits) {
    ktest_user::own_address_space as;
    KT_ASSERT(as.mm());
    int fd = tmp_fd("/aio_tmp/errors"), ro = tmp_fd("/aio_tmp/errors", O_RDONLY);
    KT_ASSERT(fd >= 0 && ro >= 0);
    unsigned long id;
    KT_ASSERT(setup(1, &id) == 0);
    u64 one = 1, big = 1ull << 32, neg = 0x80000000ull;
    u32 rw_unknown = 0x200, rw_both = 0x30, resfd_flag = IOCB_FLAG_RESFD;
#define AT(field) __builtin_offsetof(aio_control_block, field)
    struct {
        u16 op;
        int fd;
        size_t at;  // 0: the block as made
        const void* value;
        size_t size;
        long want;
    } cases[] = {
        {IOCB_CMD_PREAD, fd, 0, nullptr, 0, 1},
        {IOCB_CMD_PREAD, fd, AT(aio_reserved2), &one, 8, -EINVAL},
        {IOCB_CMD_PREAD, fd, AT(aio_buf), &big, 8, -EINVAL},
        {IOCB_CMD_PREAD, fd, AT(aio_nbytes), &big, 8, -EINVAL},
        {IOCB_CMD_PREAD, fd, AT(aio_nbytes), &neg, 8, -EINVAL},
        {IOCB_CMD_PREAD, fd, AT(aio_rw_flags), &rw_unknown, 4, -EOPNOTSUPP},
        {IOCB_CMD_PWRITE, fd, AT(aio_rw_flags), &rw_both, 4, -EINVAL},
        {IOCB_CMD_PREAD, fd, AT(aio_flags), &resfd_flag, 4, -EBADF},  // its eventfd descriptor is not open
        {IOCB_CMD_PREAD, 99, 0, nullptr, 0, -EBADF},
        {IOCB_CMD_PWRITE, ro, 0, nullptr, 0, -EBADF},
        {4, fd, 0, nullptr, 0, -EINVAL},
        {6, fd, 0, nullptr, 0, -EINVAL},
        {9, fd, 0, nullptr, 0, -EINVAL},
        {IOCB_CMD_FSYNC, fd, AT(aio_offset), &one, 8, -EINVAL},
        {IOCB_CMD_POLL, fd, AT(aio_nbytes), &one, 8, -EINVAL},
        {IOCB_CMD_POLL, fd, AT(aio_buf), &big, 8, -EINVAL},
    };
#undef AT
    for (auto& c : cases) {
        bool no_buffer = c.op == IOCB_CMD_POLL || c.op == IOCB_CMD_FSYNC;
        set_cb(0, c.op, c.fd, c.op == IOCB_CMD_POLL ? POLLIN : no_buffer ? 0 : kBuf, no_buffer ? 0 : 16, 0, 0, 0, 77);
        if (c.value) put(cb_at(0) + c.at, c.value, c.size);
        KT_CHECK_EQ(submit(id, 1), c.want);
    }
    KT_CHECK_EQ(getevents(id, 1, kMaxEvents, -1), 1);
    KT_CHECK_EQ(submit(id, -1), -EINVAL);
    KT_CHECK_EQ(submit(kU, 1), -EINVAL);
    KT_CHECK_EQ(submit(id + PAGE_SIZE, 1), -EINVAL);
    KT_CHECK_EQ(submit(id, 1, 0x20000000), -EFAULT);
    u32 bad_cb = 0x20000000;
    put(kPtrs, &bad_cb, 4);
    KT_CHECK_EQ(submit(id, 1), -EFAULT);
    // 127 slots, 126 requests in flight: the count accepted comes back
    // before the pool runs dry; consuming events refills it.
    set_cb(0, IOCB_CMD_PREAD, fd, kBuf, 16, 0);
    u32 p = (u32)cb_at(0);
    for (int i = 0; i < 130; i++) put(kPtrs + 4 * i, &p, 4);
    KT_CHECK_EQ(submit(id, 130), 126);
    KT_CHECK_EQ(submit(id, 1), -EAGAIN);
    long got = 0;
    for (long r; (r = getevents(id, 0, kMaxEvents, 0)) > 0;) got += r;
    KT_CHECK_EQ(got, 126);
    KT_CHECK_EQ(submit(id, 1), 1);
    // getevents' own checks.
    KT_CHECK_EQ(getevents(id, 2, 1, 0), -EINVAL);
    KT_CHECK_EQ(getevents(id, -1, 1, 0), -EINVAL);
    KT_CHECK_EQ(getevents(kU, 0, 1, 0), -EINVAL);
    KT_CHECK_EQ(call(sys_io_getevents_entry, id, 1, 1, 0x20000000, 0), -EFAULT);
    KT_CHECK_EQ(get<aio_ring>(id).head, get<aio_ring>(id).tail - 1);  // a fault consumes nothing
    KT_CHECK_EQ(getevents(id, 1, 1, -1), 1);
    KT_CHECK_EQ(call(sys_io_destroy_entry, id), 0);
    call(sys_close_entry, fd);
    call(sys_close_entry, ro);
}

KTEST(aio, polls_cancellation_and_eventfd_notification) {
    ktest_user::own_address_space as;
    KT_ASSERT(as.mm());
    int efd = (int)call(sys_eventfd2_entry, 0, 0), note = (int)call(sys_eventfd2_entry, 0, 0), fd = tmp_fd("/aio_tmp/p");
    KT_ASSERT(efd >= 0 && note >= 0 && fd >= 0);
    unsigned long id;
    KT_ASSERT(setup(8, &id) == 0);
    // Nothing ready: the poll waits; cancelling it gives -EINPROGRESS and
    // its event still arrives; a finished request cannot be cancelled.
    set_cb(0, IOCB_CMD_POLL, efd, POLLIN, 0, 0, 0x10);
    KT_CHECK_EQ(submit(id, 1), 1);
    KT_CHECK_EQ(getevents(id, 0, kMaxEvents, 0), 0);
    KT_CHECK_EQ(call(sys_io_cancel_entry, id, cb_at(0), 0), -EINPROGRESS);
    KT_CHECK_EQ(getevents(id, 1, kMaxEvents, 1000), 1);
    KT_CHECK_EQ(event(0).data, 0x10ull);
    KT_CHECK_EQ(event(0).res, 0);
    KT_CHECK_EQ(call(sys_io_cancel_entry, id, cb_at(0), 0), -EINVAL);
    u32 key = 5;
    put(cb_at(0) + 12, &key, 4);
    KT_CHECK_EQ(call(sys_io_cancel_entry, id, cb_at(0), 0), -EINVAL);
    // A wake-up with the wanted event completes a waiting poll at once.
    set_cb(0, IOCB_CMD_POLL, efd, POLLIN, 0, 0, 0x20);
    KT_CHECK_EQ(submit(id, 1), 1);
    eventfd_state* s = eventfd_get_from_fd(efd);
    KT_ASSERT(!IS_ERR(s));
    eventfd_kernel_signal(s, 0);
    eventfd_put(s);
    KT_CHECK_EQ(getevents(id, 1, kMaxEvents, 0), 1);
    KT_CHECK(event(0).res & POLLIN);
    // Ready at submission: completes there; a file without a poll
    // operation is always ready for reading.
    set_cb(0, IOCB_CMD_POLL, efd, POLLIN, 0, 0, 0x30);
    set_cb(1, IOCB_CMD_POLL, fd, POLLIN | POLLOUT, 0, 0, 0x40);
    KT_CHECK_EQ(submit(id, 2), 2);
    KT_CHECK_EQ(getevents(id, 2, kMaxEvents, 0), 2);
    KT_CHECK(event(0).res & POLLIN);
    KT_CHECK_EQ(event(1).res, (s64)(POLLIN | POLLOUT));
    // A completed read signals the eventfd it names.
    set_cb(0, IOCB_CMD_PREAD, fd, kBuf, 8, 0, 0x50, IOCB_FLAG_RESFD, (u32)note);
    KT_CHECK_EQ(submit(id, 1), 1);
    KT_CHECK_EQ(eventfd_count(note), 1ull);
    KT_CHECK_EQ(getevents(id, 1, kMaxEvents, 0), 1);
    // A poll still waiting when the context goes is cancelled by it.
    set_cb(0, IOCB_CMD_POLL, note, POLLIN, 0, 0, 0x60);
    KT_CHECK_EQ(submit(id, 1), 1);
    KT_CHECK_EQ(call(sys_io_destroy_entry, id), 0);
    call(sys_close_entry, efd);
    call(sys_close_entry, note);
    call(sys_close_entry, fd);
}

KTEST(aio, getevents_times_out_and_pgetevents_takes_a_mask) {
    ktest_user::own_address_space as;
    KT_ASSERT(as.mm());
    unsigned long id;
    KT_ASSERT(setup(1, &id) == 0);
    ktime_t t0 = ktime_get();
    KT_CHECK_EQ(getevents(id, 1, 1, 20), 0);
    KT_CHECK(ktime_get() - t0 >= 20 * 1000000ll);
    // pgetevents with a mask record and a zero time-out returns at once.
    u64 mask = 0;
    put(kSig + 16, &mask, 8);
    u32 rec[2] = {(u32)(kSig + 16), 8};
    put(kSig, rec, sizeof(rec));
    s32 ts[2] = {0, 0};
    put(kTs, ts, sizeof(ts));
    KT_CHECK_EQ(call(sys_io_pgetevents_entry, id, 0, 1, kEvents, kTs, kSig), 0);
    KT_CHECK_EQ(call(sys_io_pgetevents_entry, id, 0, 1, kEvents, kTs, 0x20000000), -EFAULT);
    KT_CHECK_EQ(call(sys_io_destroy_entry, id), 0);
}

KTEST(aio, moved_ring_renames_the_context_and_exit_ends_it) {
    unsigned long before = aio_nr;
    {
        ktest_user::own_address_space as;
        KT_ASSERT(as.mm());
        unsigned long id, id2;
        KT_ASSERT(setup(1, &id) == 0);
        KT_ASSERT(setup(1, &id2) == 0);
        unsigned long to = 0x30000000;
        KT_CHECK_EQ(call(sys_mremap_entry, id, PAGE_SIZE, PAGE_SIZE, 3, to), (long)to);
        KT_CHECK_EQ(call(sys_io_destroy_entry, id), -EINVAL);
        KT_CHECK_EQ(get<aio_ring>(to).magic, AIO_RING_MAGIC);
        KT_CHECK_EQ(submit(to, 0), 0);
        // The ring cannot grow.
        KT_CHECK(call(sys_mremap_entry, to, PAGE_SIZE, 2 * PAGE_SIZE, 1, 0) < 0);
        KT_CHECK_EQ(aio_nr, before + 2);
    }
    // Both contexts ended with the address space.
    KT_CHECK_EQ(aio_nr, before);
}

KTEST(aio, poll_needs_exactly_one_queue_unless_ready) {
    ktest_user::own_address_space as;
    KT_ASSERT(as.mm());
    poll_probe probe;
    init_waitqueue_head(&probe.q[0]);
    init_waitqueue_head(&probe.q[1]);
    int fd = anon_inode_getfd("[aio-probe]", &poll_probe_ops, &probe, O_RDWR);
    KT_ASSERT(fd >= 0);
    unsigned long id;
    KT_ASSERT(setup(4, &id) == 0);
    struct {
        int queues;
        u32 ready;
        long submitted;
    } cases[] = {{0, 0, -EINVAL}, {2, 0, -EINVAL}, {0, POLLIN, 1}, {2, POLLIN, 1}, {1, POLLOUT, 1}};
    for (auto& c : cases) {
        probe.queues = c.queues;
        probe.ready = c.ready;
        set_cb(0, IOCB_CMD_POLL, fd, POLLIN | POLLOUT, 0, 0, 0x70);
        KT_CHECK_EQ(submit(id, 1), c.submitted);
        if (c.submitted == 1) {
            KT_CHECK_EQ(getevents(id, 1, kMaxEvents, 0), 1);
            KT_CHECK_EQ(event(0).res, (s64)c.ready);
        }
        KT_CHECK(!waitqueue_active(&probe.q[0]) && !waitqueue_active(&probe.q[1]));
    }
    // A queue being freed under a waiting poll ends it with the hang-up.
    probe.queues = 1;
    probe.ready = 0;
    set_cb(0, IOCB_CMD_POLL, fd, POLLIN, 0, 0, 0x80);
    KT_CHECK_EQ(submit(id, 1), 1);
    KT_CHECK(waitqueue_active(&probe.q[0]));
    wake_up_pollfree_all(&probe.q[0]);
    KT_CHECK(!waitqueue_active(&probe.q[0]));
    KT_CHECK_EQ(getevents(id, 1, kMaxEvents, 1000), 1);
    KT_CHECK_EQ(event(0).data, 0x80ull);
    KT_CHECK_EQ(event(0).res, (s64)POLLHUP);
    KT_CHECK_EQ(call(sys_io_destroy_entry, id), 0);
    call(sys_close_entry, fd);
}

KTEST(aio, settings_fork_and_ring_page_migration) {
    KT_ASSERT(proc_kt::mount_proc());
    KT_CHECK(proc_kt::read_file("/proc/sys/fs/aio-max-nr") > 0);
    KT_CHECK_STREQ(proc_kt::text, "65536\n");
    ktest_user::own_address_space as;
    KT_ASSERT(as.mm());
    unsigned long id;
    KT_ASSERT(setup(3, &id) == 0);
    char want[32];
    snprintf(want, sizeof(want), "%lu\n", aio_nr);
    KT_CHECK(proc_kt::read_file("/proc/sys/fs/aio-nr") > 0);
    KT_CHECK_STREQ(proc_kt::text, want);
    // A forked address space gets neither the ring nor the context.
    mm_struct* child = mm_allocate();
    KT_ASSERT(child);
    KT_CHECK_EQ(mm_copy_areas(child, as.mm()), 0);
    vm_area_struct* a = mm_area_find(child, id);
    KT_CHECK(!a || a->vm_start > id);
    KT_CHECK(!child->ioctx_table);
    mm_drop_user(child);
    // Migration copies a ring page and takes the copy; pages not the
    // context's are refused.
    a = mm_area_find(as.mm(), id);
    KT_ASSERT(a && a->vm_file);
    page_cache_mapping* m = a->vm_file->mapping;
    folio* src = filemap_get_folio(m, 0);
    KT_ASSERT(!IS_ERR(src));
    folio* dst = filemap_new_folio(GFP_KERNEL, 0);
    folio* stray = filemap_new_folio(GFP_KERNEL, 0);
    KT_ASSERT(dst && stray);
    stray->page_.index = 5;
    KT_CHECK_EQ(m->a_ops->migrate_folio(m, dst, stray, 0), -EINVAL);
    stray->page_.index = 0;
    KT_CHECK_EQ(m->a_ops->migrate_folio(m, dst, stray, 0), -EAGAIN);
    KT_CHECK_EQ(m->a_ops->migrate_folio(m, dst, src, 0), 0);
    KT_CHECK_EQ(((aio_ring*)folio_address(dst))->magic, AIO_RING_MAGIC);
    KT_CHECK_EQ(m->a_ops->migrate_folio(m, stray, src, 0), -EAGAIN);
    folio_put(dst);
    folio_put(stray);
    folio_put(src);
    KT_CHECK_EQ(call(sys_io_destroy_entry, id), 0);
}
