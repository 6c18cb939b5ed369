// Anonymous pipes on the internal pipefs and the ring of page buffers
// behind them: reads, writes with merging and packet mode, poll, size
// changes, the byte count ioctl, and the pipe and pipe2 calls.
#include <asm/ptrace.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mm_types.h>
#include <orvex/fasync.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/pipe_fs.h>
#include <orvex/splice.h>
#include <orvex/pagemap.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/user_record.h>
#include <orvex/init.h>

// Moves bytes between readers and writers through a ring of page buffers; the same record serves
// anonymous pipes and FIFOs. Writes fill slots at head and reads drain them at tail, both under
// the pipe's mutex, which is dropped while a side sleeps for data or room. The counts of readers
// and writers decide end of file, SIGPIPE and hang-up, while a separate count of open files, kept
// under the inode's state lock, decides when the record is freed. The ring's pages are charged to
// the user who created the pipe, at creation and at size changes. Files reach the record through
// private_data, and later opens of the same inode find it through i_special.
unsigned int pipe_max_size = 0x100000;
// Both limits count ring slots, one page each, summed over a user's pipes; 0 switches a limit off.
// With 16 slots per pipe the soft limit of 16384 is reached after 1024 pipes.
unsigned long pipe_user_pages_soft = 16384, pipe_user_pages_hard;

static const u32 kDefaultSlots = 16;
#define PIPEFS_MAGIC 0x50495045

// A pipe with no open files is used by its holder alone, so its mutex is not taken. The files
// count must not move between zero and nonzero while a caller is between pipe_lock and
// pipe_unlock, or the two calls would not pair.
void pipe_lock(pipe_info* pipe) {
    if (pipe->files) mutex_lock(&pipe->mutex);
}
void pipe_unlock(pipe_info* pipe) {
    if (pipe->files) mutex_unlock(&pipe->mutex);
}


// ---- buffer operations of anonymous pipes ----

static void* pipe_page_take(pipe_info* pipe);

// A page only this buffer holds is kept as a spare; a page another pipe
// shares loses one reference.
static void anon_buf_release(pipe_info* pipe, pipe_page_buf* buf) {
    // One reference means this buffer is the last holder, so the page can be reused by a later
    // write without the allocator. When the spare slots are taken, the page is freed like a shared
    // one. The spare slots have no lock of their own: callers hold the pipe mutex or are the
    // pipe's only user.
    if (page_ref_count(virt_to_page(buf->page)) == 1) {
        for (void*& s : pipe->spare_pages)
            if (!s) {
                s = buf->page;
                return;
            }
    }
    free_page((unsigned long)buf->page);
}
// Only a page no one else holds can be taken for exclusive use; it is
// handed over locked.
bool pipe_buf_page_steal(pipe_info*, pipe_page_buf* buf) {
    page* p = virt_to_page(buf->page);
    // On false the buffer is left as it was and the caller has to copy the data instead of taking
    // the page.
    if (page_ref_count(p) != 1) return false;
    folio_lock(page_folio(p));
    return true;
}
static bool anon_buf_steal(pipe_info* pipe, pipe_page_buf* buf) { return pipe_buf_page_steal(pipe, buf); }
// The reference goes back to the folio, as pipe_buf_page_get took it.
void pipe_buf_page_release(pipe_info*, pipe_page_buf* buf) { folio_put(virt_to_folio(buf->page)); }
// The reference is the folio's: a page of a large page-cache folio is
// held and released through its head.
bool pipe_buf_page_get(pipe_info*, pipe_page_buf* buf) {
    page* p = &virt_to_folio(buf->page)->page_;
    if (page_ref_count(p) <= 0) {
        WARN_ON_ONCE(1);
        return false;
    }
    get_page(p);
    return true;
}
const pipe_buf_ops anon_pipe_buf_ops = {nullptr, anon_buf_release, anon_buf_steal, pipe_buf_page_get};

// Clears ops before the call because a null ops marks the slot as holding nothing; pipe_info_free
// tests exactly that, so a buffer is not released twice.
static void pipe_buf_release(pipe_info* pipe, pipe_page_buf* buf) {
    const pipe_buf_ops* ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}

void pipe_buf_drop(pipe_info* pipe, pipe_page_buf* buf) { pipe_buf_release(pipe, buf); }

void pipe_wake_readers(pipe_info* pipe) {
    if (waitqueue_active(&pipe->rd_wait)) __wake_up(&pipe->rd_wait, TASK_INTERRUPTIBLE, 1, nullptr);
    kill_fasync(&pipe->async_readers, SIGPOLL, POLL_IN);
}

void pipe_wake_writers(pipe_info* pipe) {
    if (waitqueue_active(&pipe->wr_wait)) __wake_up(&pipe->wr_wait, TASK_INTERRUPTIBLE, 1, nullptr);
    kill_fasync(&pipe->async_writers, SIGPOLL, POLL_OUT);
}

// Few pipes have asynchronous users: the list is tested before the call.
static inline void pipe_kill_fasync(fasync_entry** list, int reason) {
    if (READ_ONCE(*list)) kill_fasync(list, SIGPOLL, reason);
}

// The read and write paths' wake-ups (synchronous, with their poll bits);
// the asynchronous users are told separately.
static void pipe_notify_readable(pipe_info* pipe) {
    __wake_up_sync_key(&pipe->rd_wait, TASK_INTERRUPTIBLE, (void*)(unsigned long)(POLLIN | POLLRDNORM));
}

static void pipe_notify_writable(pipe_info* pipe) {
    __wake_up_sync_key(&pipe->wr_wait, TASK_INTERRUPTIBLE, (void*)(unsigned long)(POLLOUT | POLLWRNORM));
}

// Adds the file to, or removes it from, the list of each side it is open for. If a file open both
// ways joins the readers but fails to join the writers, the first entry is removed again, so a
// failed call leaves no half registration.
static int pipe_fasync(int fd, file* f, int on) {
    pipe_info* pipe = (pipe_info*)f->private_data;
    mutex_lock(&pipe->mutex);
    int ret = 0;
    if (f->mode & FM_READ) ret = fasync_helper(fd, f, on, &pipe->async_readers);
    if (ret >= 0 && (f->mode & FM_WRITE)) {
        ret = fasync_helper(fd, f, on, &pipe->async_writers);
        if (ret < 0 && (f->mode & FM_READ)) fasync_helper(-1, f, 0, &pipe->async_readers);
    }
    mutex_unlock(&pipe->mutex);
    return ret < 0 ? ret : 0;
}

// Two pipes, the record at the lower address first.
void pipe_lock_pair(pipe_info* a, pipe_info* b) {
    // Locking one pipe twice would deadlock on its own mutex. The address order below keeps two
    // callers that name the same pair in opposite order from each holding the lock the other
    // needs.
    BUG_ON(a == b);
    if (a > b) {
        pipe_info* t = a;
        a = b;
        b = t;
    }
    mutex_lock(&a->mutex);
    mutex_lock(&b->mutex);
}

void* pipe_buf_page_new(pipe_info* pipe) { return pipe_page_take(pipe); }

// ---- the record ----

static u32 pipe_slots_for_size(unsigned long size) {
    if (size > 0x80000000ul) return 0;
    unsigned long s = 4096;
    while (s < size) s <<= 1;
    return (u32)(s >> 12);
}

// Pipe pages are charged to their creator; past the limits an
// unprivileged user gets small pipes, then none.
static unsigned long pipe_charge(user_record* u, u32 old_slots, u32 new_slots) {
    // Adds the difference and returns the user's new total, so a charge and its limit test see one
    // consistent number. Swapping the two slot arguments undoes a charge: (16, 2) takes 14 pages
    // off.
    return (unsigned long)atomic_add_return((int)new_slots - (int)old_slots, &u->pipe_bufs);
}
static bool pipe_over_soft(unsigned long pages) { return pipe_user_pages_soft && pages > pipe_user_pages_soft; }
static bool pipe_over_hard(unsigned long pages) { return pipe_user_pages_hard && pages > pipe_user_pages_hard; }
static bool pipe_user_unprivileged() { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

// Returns a record with files, readers and writers still 0; the caller sets them. The charge is
// made before the limits are tested, so creators running at the same time count each other's
// pages, and it is taken back on refusal or allocation failure.
pipe_info* pipe_info_alloc() {
    pipe_info* p = (pipe_info*)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) return nullptr;
    u32 slots = kDefaultSlots;
    // The 16 default slots are 0x10000 bytes. With a smaller maximum, say 8192, a user without the
    // capability starts with 2 slots; a maximum under one page would give 0, which is raised to 1.
    if (pipe_max_size < 0x10000 && !capable(CAP_SYS_RESOURCE)) slots = pipe_max_size / 4096;
    if (!slots) slots = 1;
    user_record* u = user_record_get(current_cred()->user);
    unsigned long pages = pipe_charge(u, 0, slots);
    // Past the soft limit the pipe is still made, but with 2 slots. The total is read again from
    // the reduced charge, so the hard limit below is tested against what the pipe really takes.
    if (slots > 2 && pipe_over_soft(pages) && pipe_user_unprivileged()) {
        pages = pipe_charge(u, slots, 2);
        slots = 2;
    }
    bool refused = pipe_over_hard(pages) && pipe_user_unprivileged();
    p->ring = refused ? nullptr : (pipe_page_buf*)kzalloc(slots * sizeof(pipe_page_buf), GFP_KERNEL);
    if (!p->ring) {
        pipe_charge(u, slots, 0);
        user_record_put(u);
        kfree(p);
        return nullptr;
    }
    p->user = u;
    mutex_init(&p->mutex);
    init_waitqueue_head(&p->rd_wait);
    init_waitqueue_head(&p->wr_wait);
    // The open counters start at 1, so a file whose pipe_id is 0 differs from write_opens from the
    // start and pipe_ring_poll can report a hang-up for it.
    p->read_opens = p->write_opens = 1;
    p->usable_slots = p->slot_count = p->charged_slots = slots;
    return p;
}

void pipe_info_free(pipe_info* p) {
    // Buffers go first and spare pages second: releasing a buffer may put its page into a spare
    // slot, and the next loop then frees it. In the other order those pages would leak.
    for (u32 i = 0; i < p->slot_count; i++)
        if (p->ring[i].ops) pipe_buf_release(p, &p->ring[i]);
    for (void* s : p->spare_pages)
        if (s) free_page((unsigned long)s);
    if (p->user) {
        pipe_charge(p->user, p->charged_slots, 0);
        user_record_put(p->user);
    }
    kfree(p->ring);
    kfree(p);
}

// ---- reading and writing ----

static bool pipe_readable(pipe_info* p) { return !pipe_empty(p) || !READ_ONCE(p->writers); }
// The missing other side also counts as ready, so that a sleeping writer wakes up and finds out
// that its readers are gone, instead of sleeping for good.
static bool pipe_writable(pipe_info* p) { return !pipe_full(p) || !READ_ONCE(p->readers); }

// Drains buffers from tail until the request is filled or the ring is empty. Once some bytes were
// copied it returns them instead of sleeping, and an error after that is not reported by this
// call. It returns 0 when the ring is empty and no writer is left.
static long pipe_ring_read(io_cb* cb, iov_iter* to) {
    size_t total = iov_iter_count(to);
    file* f = cb->ki_filp;
    pipe_info* pipe = (pipe_info*)f->private_data;
    if (!total) return 0;
    long ret = 0;
    bool was_full = false, wake_another_reader = false;
    mutex_lock(&pipe->mutex);
    for (;;) {
        while (!pipe_empty(pipe)) {
            pipe_page_buf* buf = pipe_slot(pipe, pipe->tail);
            size_t chars = buf->len;
            if (chars > total) {
                // A buffer with this flag is delivered entire or not at all. If bytes were already
                // copied from earlier buffers their count is returned, and this buffer waits for
                // the next read.
                if (buf->flags & PIPE_BUF_FLAG_WHOLE) {
                    if (!ret) ret = -ENOBUFS;
                    goto done;
                }
                chars = total;
            }
            if (buf->ops && buf->ops->confirm) {
                int err = buf->ops->confirm(pipe, buf);
                if (err) {
                    if (!ret) ret = err;
                    goto done;
                }
            }
            size_t w = _copy_to_iter((char*)buf->page + buf->offset, chars, to);
            // After a short copy the buffer's offset and length stay as they were, so the next
            // read delivers the same bytes again.
            if (w < chars) {
                if (!ret) ret = -EFAULT;
                goto done;
            }
            ret += chars;
            buf->offset += chars;
            buf->len -= chars;
            // A packet ends the read, and what did not fit is dropped. Reading 40 bytes of a 100
            // byte packet sets total to 40 and the length to 0: the call returns 40 and the other
            // 60 bytes are gone.
            if (buf->flags & PIPE_BUF_FLAG_PACKET) {
                total = chars;
                buf->len = 0;
            }
            if (!buf->len) {
                // This has to be tested before tail moves, since afterwards the ring has room and
                // the need to wake a sleeping writer would be lost.
                was_full = was_full || pipe_full(pipe);
                pipe_buf_release(pipe, buf);
                pipe->tail++;
            }
            total -= chars;
            if (!total) goto done;
        }
        // No writer and no data is end of file, returning 0. With data in hand a short count goes
        // back at once.
        if (!pipe->writers || ret) break;
        if (f->open_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        // Writers are told before this reader sleeps; otherwise both sides could wait for each
        // other, the writer for room that already exists.
        mutex_unlock(&pipe->mutex);
        if (was_full) pipe_notify_writable(pipe);
        was_full = false;
        // The sleep is exclusive, so a wake-up reaches one reader and not the whole crowd. A
        // signal returns directly, as the mutex is not held here and ret is still 0.
        if (___wait_event(pipe->rd_wait, pipe_readable(pipe), TASK_INTERRUPTIBLE, 1, 0, schedule()) < 0)
            return -ERESTARTSYS;
        mutex_lock(&pipe->mutex);
        wake_another_reader = true;
    }
done:
    // Since one wake-up reaches one exclusive sleeper, a reader that slept passes it on when it
    // leaves data behind. On an empty ring the next reader would only wake to sleep again.
    if (pipe_empty(pipe)) wake_another_reader = false;
    mutex_unlock(&pipe->mutex);
    // Sleeping writers wait only on a full ring; asynchronous writers hear
    // of every read.
    if (was_full) pipe_notify_writable(pipe);
    if (wake_another_reader) pipe_notify_readable(pipe);
    pipe_kill_fasync(&pipe->async_writers, POLL_OUT);
    return ret;
}

// Takes a spare page before asking the allocator and returns null when both fail. A spare page
// still holds old bytes while a new one is zeroed, so a caller must set the buffer's length to
// what it really wrote. The spare slots need the pipe mutex or an unshared pipe.
static void* pipe_page_take(pipe_info* pipe) {
    for (void*& s : pipe->spare_pages)
        if (s) {
            void* p = s;
            s = nullptr;
            return p;
        }
    return (void*)get_zeroed_page(GFP_KERNEL);
}

// Pages a long write takes before the mutex, so that it does not hold the
// mutex while the allocator reclaims.
struct pipe_write_pages {
    static constexpr unsigned kMax = 8;
    void* page[kMax];
    unsigned count = 0;

    // A write of at most one page prepares nothing. 10000 bytes take 3 pages, 100000 would need 25
    // and get kMax. If the allocator fails early the pages so far are kept, and the write path
    // gets the rest through pipe_page_take.
    void fill(size_t bytes) {
        if (bytes <= 4096) return;
        size_t want = (bytes + 4095) / 4096;
        if (want > kMax) want = kMax;
        while (count < want) {
            void* p = (void*)get_zeroed_page(GFP_KERNEL);
            if (!p) break;
            page[count++] = p;
        }
    }
    void* take() { return count ? page[--count] : nullptr; }
    // The rest fill the empty spare slots (under the mutex) ...
    void keep_spares(pipe_info* pipe) {
        for (void*& s : pipe->spare_pages)
            if (!s && count) s = page[--count];
    }
    // ... and what is left after that goes back.
    void release() {
        while (count) free_page((unsigned long)page[--count]);
    }
};

// Tries to append to the last buffer, then fills one new slot per page, sleeping when the ring is
// full unless the file is non-blocking. A fault, signal or lost reader after some bytes were
// queued gives the short count; the error appears only if nothing was written.
static long pipe_ring_write(io_cb* cb, iov_iter* from) {
    file* f = cb->ki_filp;
    pipe_info* pipe = (pipe_info*)f->private_data;
    size_t total = iov_iter_count(from);
    if (!total) return 0;
    long ret = 0;
    bool was_empty = false, wake_another_writer = false;
    pipe_write_pages pre;
    pre.fill(total);
    mutex_lock(&pipe->mutex);
    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }
    was_empty = pipe_empty(pipe);
    // Merge a short tail into the last buffer.
    if ((total & 4095) && !was_empty) {
        pipe_page_buf* buf = pipe_slot(pipe, pipe->head - 1);
        // Only the part beyond whole pages is merged, so the rest fills complete pages. A 5000
        // byte write appends 904 bytes if they fit behind the last buffer's data and puts the
        // other 4096 into one new slot. Packet buffers lack the merge flag, which keeps their
        // boundaries.
        size_t chars = total & 4095;
        if ((buf->flags & PIPE_BUF_FLAG_CAN_MERGE) && buf->offset + buf->len + chars <= 4096) {
            if (buf->ops && buf->ops->confirm) {
                int err = buf->ops->confirm(pipe, buf);
                if (err) {
                    ret = err;
                    goto out;
                }
            }
            size_t n = _copy_from_iter((char*)buf->page + buf->offset + buf->len, chars, from);
            if (n < chars) {
                ret = -EFAULT;
                goto out;
            }
            buf->len += chars;
            ret = chars;
            if (!iov_iter_count(from)) goto out;
        }
    }
    for (;;) {
        // Tested again on each round, because the last reader may have closed while this writer
        // slept without the mutex.
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret) ret = -EPIPE;
            break;
        }
        if (!pipe_full(pipe)) {
            void* page = pre.take();
            if (!page) page = pipe_page_take(pipe);
            if (!page) {
                if (!ret) ret = -ENOMEM;
                break;
            }
            size_t want = iov_iter_count(from) > 4096 ? 4096 : iov_iter_count(from);
            size_t n = _copy_from_iter(page, want, from);
            // The page was never put into the ring, so a temporary buffer hands it to the usual
            // release, which keeps it as a spare if it can.
            if (n < want && iov_iter_count(from)) {
                void* tmp_ring_page = page;
                pipe_page_buf tmp{tmp_ring_page, 0, 0, &anon_pipe_buf_ops, 0, 0};
                anon_buf_release(pipe, &tmp);
                if (!ret) ret = -EFAULT;
                break;
            }
            // The packet flag is chosen per slot from the writing file's O_DIRECT, so each page is
            // a packet of its own: 5000 bytes written to an empty pipe become packets of 4096 and
            // 904 bytes.
            pipe_page_buf* buf = pipe_slot(pipe, pipe->head);
            *buf = pipe_page_buf{page, 0, (u32)n, &anon_pipe_buf_ops,
                                 (f->open_flags & O_DIRECT) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE, 0};
            // Head moves only after the slot is filled in, as pipe_ring_poll looks at the ring
            // without the mutex.
            pipe->head++;
            ret += n;
            if (!iov_iter_count(from)) break;
            continue;
        }
        if (f->open_flags & O_NONBLOCK) {
            if (!ret) ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret) ret = -ERESTARTSYS;
            break;
        }
        mutex_unlock(&pipe->mutex);
        // Sleeping readers wait only on an empty ring; asynchronous readers
        // hear that a writer waits for room.
        if (was_empty) pipe_notify_readable(pipe);
        pipe_kill_fasync(&pipe->async_readers, POLL_IN);
        // The result is not needed: the next round tests for lost readers, for room and for a
        // pending signal itself.
        ___wait_event(pipe->wr_wait, pipe_writable(pipe), TASK_INTERRUPTIBLE, 1, 0, schedule());
        mutex_lock(&pipe->mutex);
        // Readers may have drained the ring during the sleep. The state is taken anew so that the
        // wake-up at the end covers what is written from here on.
        was_empty = pipe_empty(pipe);
        wake_another_writer = true;
    }
out:
    // Writers sleep exclusively too, so one that was woken passes the wake-up on while there is
    // still room.
    if (pipe_full(pipe)) wake_another_writer = false;
    pre.keep_spares(pipe);
    // Readers sleep only on an empty ring; a poller may wait on any change.
    // Asynchronous readers hear of every write.
    bool wake_readers = was_empty || pipe->was_polled;
    mutex_unlock(&pipe->mutex);
    pre.release();
    if (wake_readers) pipe_notify_readable(pipe);
    pipe_kill_fasync(&pipe->async_readers, POLL_IN);
    if (wake_another_writer) pipe_notify_writable(pipe);
    return ret;
}

// Works without the mutex, so the answer is a snapshot. The caller is put on the wait queues
// before the state is read; a change in between then wakes it instead of being missed. was_polled
// is never cleared here, and from then on each write wakes readers even if the ring was not empty.
static u32 pipe_ring_poll(file* f, poll_table* pt) {
    pipe_info* pipe = (pipe_info*)f->private_data;
    WRITE_ONCE(pipe->was_polled, true);
    if (f->mode & FM_READ) poll_wait(f, &pipe->rd_wait, pt);
    if (f->mode & FM_WRITE) poll_wait(f, &pipe->wr_wait, pt);
    u32 mask = 0;
    if (f->mode & FM_READ) {
        if (!pipe_empty(pipe)) mask |= POLLIN | POLLRDNORM;
        // A non-blocking FIFO reader that opened before any writer has pipe_id 1 with write_opens
        // 1, so no hang-up is shown. A writer raises write_opens to 2, and once it closes the
        // numbers differ and POLLHUP appears.
        if (!pipe->writers && (u32)f->pipe_id != pipe->write_opens) mask |= POLLHUP;
    }
    if (f->mode & FM_WRITE) {
        if (!pipe_full(pipe)) mask |= POLLOUT | POLLWRNORM;
        if (!pipe->readers) mask |= POLLERR;
    }
    return mask;
}

static long pipe_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    if (cmd != 0x4004667f) return -ENOIOCTLCMD;
    pipe_info* pipe = (pipe_info*)f->private_data;
    mutex_lock(&pipe->mutex);
    u32 count = 0;
    // The index is 16 bits wide so that it wraps as head and tail do: from tail 65534 to head 1 it
    // visits 65534, 65535 and 0.
    for (u16 i = pipe->tail; i != pipe->head; i++) count += pipe_slot(pipe, i)->len;
    mutex_unlock(&pipe->mutex);
    // The 4 byte result must end within the user range, so the last address accepted is TASK_SIZE
    // - 4. The copy happens after the mutex is dropped, as it may fault and sleep.
    if (user_ptr_addr(arg) >= TASK_SIZE - 3 || copy_to_user(arg, &count, 4)) return -EFAULT;
    return 0;
}

static int pipe_file_release(inode* i, file* f) {
    pipe_info* pipe = (pipe_info*)f->private_data;
    mutex_lock(&pipe->mutex);
    if (f->mode & FM_READ) pipe->readers--;
    if (f->mode & FM_WRITE) pipe->writers--;
    // True when exactly one side is gone: the remaining side must wake to see end of file or a
    // broken pipe. With both gone no one is left to tell.
    if (!pipe->readers != !pipe->writers) {
        wake_up_interruptible_all(&pipe->rd_wait);
        wake_up_interruptible_all(&pipe->wr_wait);
        kill_fasync(&pipe->async_readers, SIGPOLL, POLL_IN);
        kill_fasync(&pipe->async_writers, SIGPOLL, POLL_OUT);
    }
    mutex_unlock(&pipe->mutex);
    // The count falls and i_special is cleared in one step under this lock, so fifo_file_open
    // finds either a record it can still join or none. The pipe mutex is released earlier because
    // the record holding it may be freed below.
    spin_lock(&i->i_state_lock);
    bool last = --pipe->files == 0;
    if (last) i->i_special = nullptr;
    spin_unlock(&i->i_state_lock);
    if (last) pipe_info_free(pipe);
    return 0;
}

static int fifo_file_open(inode* i, file* f);

// An anonymous pipe is opened again through its file (/proc/PID/fd): the
// new file must find the pipe record as a FIFO's does.
static const file_ops pipe_anon_file_ops = {
    .read_iter = pipe_ring_read,
    .write_iter = pipe_ring_write,
    .poll = pipe_ring_poll,
    .ioctl = pipe_ioctl,
    .open = fifo_file_open,
    .release = pipe_file_release,
    .fasync = pipe_fasync,
    .splice_write = iter_file_splice_write,
};

// For callers that hold the pipe lock (splice): sleep until the pipe can
// be read or written, with the lock dropped meanwhile.
void pipe_wait_ready_unlocked(pipe_info* pipe) {
    pipe_unlock(pipe);
    // A signal also ends this sleep and no result is returned, so callers must look at the ring
    // again once they hold the lock.
    ___wait_event(pipe->rd_wait, pipe_readable(pipe), TASK_INTERRUPTIBLE, 0, 0, schedule());
    pipe_lock(pipe);
}

void pipe_wait_room_unlocked(pipe_info* pipe) {
    pipe_unlock(pipe);
    ___wait_event(pipe->wr_wait, pipe_writable(pipe), TASK_INTERRUPTIBLE, 0, 0, schedule());
    pipe_lock(pipe);
}

// ---- FIFOs ----

// A FIFO lives on a real file system: reads touch its access time, writes
// its modification time (never waiting for a frozen file system).
static long fifo_read(io_cb* cb, iov_iter* to) {
    long r = pipe_ring_read(cb, to);
    file* f = cb->ki_filp;
    if (r > 0 && !(f->open_flags & O_NOATIME)) touch_atime(&f->path);
    return r;
}

static long fifo_write(io_cb* cb, iov_iter* from) {
    long r = pipe_ring_write(cb, from);
    file* f = cb->ki_filp;
    if (r > 0) {
        super_block* sb = f->inode->i_sb;
        // The time update is skipped if the lock is not free at once; the data is already in the
        // pipe and the write's result does not depend on it.
        if (down_read_trylock(&sb->s_writers[0])) {
            file_update_time(f);
            up_read(&sb->s_writers[0]);
        }
    }
    return r;
}

const file_ops pipefifo_fops = {
    .read_iter = fifo_read,
    .write_iter = fifo_write,
    .poll = pipe_ring_poll,
    .ioctl = pipe_ioctl,
    .open = fifo_file_open,
    .release = pipe_file_release,
    .fasync = pipe_fasync,
    .splice_write = iter_file_splice_write,
};

// Waits (mutex dropped) until the other side's open counter moves.
static int fifo_wait_for_partner(pipe_info* pipe, u32* counter) {
    // Compares an open counter that only rises, not the number of partners present: one that opens
    // and closes again before this task runs has still moved the counter and ends the wait.
    u32 seen = *counter;
    mutex_unlock(&pipe->mutex);
    int r = wait_event_interruptible(pipe->rd_wait, READ_ONCE(*counter) != seen);
    mutex_lock(&pipe->mutex);
    return r;
}

// Finds or creates the inode's pipe record, counts the file in, and for a FIFO waits for the other
// side unless the open is non-blocking or read-write. An inode without a record gets a new one.
static int fifo_file_open(inode* i, file* f) {
    f->pipe_id = 0;
    pipe_info* fresh = nullptr;
    spin_lock(&i->i_state_lock);
    pipe_info* pipe = (pipe_info*)i->i_special;
    if (pipe) {
        pipe->files++;
        spin_unlock(&i->i_state_lock);
    } else {
        // The allocation may sleep, so the spin lock is dropped and i_special looked at again
        // afterwards. The opener that loses the race joins the winner's record and frees its own.
        spin_unlock(&i->i_state_lock);
        fresh = pipe_info_alloc();
        if (!fresh) return -ENOMEM;
        fresh->files = 1;
        spin_lock(&i->i_state_lock);
        pipe = (pipe_info*)i->i_special;
        if (pipe) {
            pipe->files++;  // another opener made one first
        } else {
            i->i_special = pipe = fresh;
            fresh = nullptr;
        }
        spin_unlock(&i->i_state_lock);
        if (fresh) pipe_info_free(fresh);
    }
    f->private_data = pipe;
    f->mode |= FM_STREAM;
    f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
    bool nonblock = f->open_flags & O_NONBLOCK;
    // An anonymous pipe opened again never waits for its other side.
    bool fifo = f->ops != &pipe_anon_file_ops;
    int err = 0;
    mutex_lock(&pipe->mutex);
    switch (f->mode & (FM_READ | FM_WRITE)) {
    case FM_READ:
        pipe->read_opens++;
        // Writers waiting in fifo_wait_for_partner sleep on rd_wait, whichever side they open, so
        // that is the queue to wake.
        if (pipe->readers++ == 0) wake_up_interruptible_all(&pipe->rd_wait);
        if (fifo && !pipe->writers) {
            if (nonblock) {
                f->pipe_id = pipe->write_opens;  // no hang-up before a writer came
            } else {
                if (fifo_wait_for_partner(pipe, &pipe->write_opens)) {
                    // A signal ended the wait, so this reader no longer counts. If it was the
                    // last, writers that began to rely on it must wake and see that it is gone.
                    if (--pipe->readers == 0) wake_up_interruptible_all(&pipe->wr_wait);
                    err = -ERESTARTSYS;
                }
            }
        }
        break;
    case FM_WRITE:
        // Refused before writers or write_opens change, so only the files count has to be given
        // back below.
        if (fifo && nonblock && !pipe->readers) {
            err = -ENXIO;
            break;
        }
        pipe->write_opens++;
        if (pipe->writers++ == 0) wake_up_interruptible_all(&pipe->rd_wait);
        if (fifo && !pipe->readers) {
            if (fifo_wait_for_partner(pipe, &pipe->read_opens)) {
                if (--pipe->writers == 0) wake_up_interruptible_all(&pipe->rd_wait);
                err = -ERESTARTSYS;
            }
        }
        break;
    case FM_READ | FM_WRITE:
        // This file is both sides at once, so it never waits for a partner, yet it can be the
        // partner others wait for.
        pipe->read_opens++;
        pipe->write_opens++;
        pipe->readers++;
        pipe->writers++;
        if (pipe->readers == 1 || pipe->writers == 1) wake_up_interruptible_all(&pipe->rd_wait);
        break;
    default: err = -EINVAL;
    }
    mutex_unlock(&pipe->mutex);
    // A failed open has to return the files count it took above, and frees the record if no other
    // file holds it.
    if (err) {
        spin_lock(&i->i_state_lock);
        bool last = --pipe->files == 0;
        if (last) i->i_special = nullptr;
        spin_unlock(&i->i_state_lock);
        if (last) pipe_info_free(pipe);
    }
    return err;
}

pipe_info* pipe_from_file(file* f) {
    // Pipes are recognised by their operations table; a null file or one of another kind gives
    // null.
    return f && (f->ops == &pipe_anon_file_ops || f->ops == &pipefifo_fops) ? (pipe_info*)f->private_data : nullptr;
}

// ---- size changes ----

static long pipe_ring_resize(pipe_info* pipe, u32 slots) {
    // Head and tail are 16-bit counters, so the number of buffers in the ring has to fit in them.
    // A size of 0x10000000 needs 65536 slots and is refused.
    if (slots > 0xffff) return -EINVAL;
    pipe_page_buf* ring = (pipe_page_buf*)kzalloc(slots * sizeof(pipe_page_buf), GFP_KERNEL);
    if (!ring) return -ENOMEM;
    u32 n = pipe_occupancy(pipe);
    if (n > slots) {
        kfree(ring);
        return -EBUSY;
    }
    for (u32 i = 0; i < n; i++) ring[i] = *pipe_slot(pipe, pipe->tail + i);
    kfree(pipe->ring);
    pipe->ring = ring;
    pipe->tail = 0;
    pipe->head = (u16)n;
    pipe->slot_count = pipe->usable_slots = pipe->charged_slots = slots;
    wake_up_interruptible_all(&pipe->wr_wait);
    return 0;
}

// A size change moves the pipe's charge first; growing past a limit is
// refused to an unprivileged user.
static long pipe_resize_charged(pipe_info* pipe, u32 slots) {
    u32 old = pipe->charged_slots;
    if (pipe->user) {
        unsigned long pages = pipe_charge(pipe->user, old, slots);
        // Shrinking is allowed even above a limit, since it lowers the total. Unlike at creation,
        // passing the soft limit here refuses the change instead of giving a smaller ring.
        if (slots > old && (pipe_over_hard(pages) || pipe_over_soft(pages)) && pipe_user_unprivileged()) {
            pipe_charge(pipe->user, slots, old);
            return -EPERM;
        }
    }
    long err = pipe_ring_resize(pipe, slots);
    if (err) {
        if (pipe->user) pipe_charge(pipe->user, slots, old);
        return err;
    }
    return pipe->usable_slots * 4096l;
}

// One command returns the size in bytes, the other sets it and returns the size actually given
// after rounding. The system maximum is tested only for growth, so a pipe already above a lowered
// maximum can still shrink to a size that exceeds it.
long pipe_size_fcntl(file* f, unsigned cmd, unsigned long arg) {
    pipe_info* pipe = pipe_from_file(f);
    if (!pipe) return -EBADF;
    mutex_lock(&pipe->mutex);
    long ret;
    if (cmd == 0x408) {
        ret = pipe->usable_slots * 4096l;
    } else if (cmd == 0x407) {
        u32 slots = pipe_slots_for_size(arg);
        if (!slots) ret = -EINVAL;
        else if (slots > pipe->usable_slots && (unsigned long)slots * 4096 > pipe_max_size && !capable(CAP_SYS_RESOURCE))
            ret = -EPERM;
        else
            ret = pipe_resize_charged(pipe, slots);
    } else {
        ret = -EINVAL;
    }
    mutex_unlock(&pipe->mutex);
    return ret;
}

// ---- pipefs and the pipe calls ----

static const super_ops pipefs_ops = {
    .drop_inode = inode_just_drop,
    .statfs = simple_statfs,
};

// A pipe's name in /proc/PID/fd and the like: "pipe:[inode number]".
static char* pipefs_dname(dentry* d, char* buf, int len) {
    return pseudo_dentry_name_format(buf, len, "pipe:[%llu]", (unsigned long long)d->d_inode_ref->i_number);
}

static const dentry_ops pipefs_dentry_ops = {
    .dname = pipefs_dname,
};

static int pipefs_init_fs_context(fs_context* fc) {
    pseudo_fs_data* ctx = pseudo_fs_context_init(fc, PIPEFS_MAGIC);
    if (!ctx) return -ENOMEM;
    ctx->ops = &pipefs_ops;
    ctx->dops = &pipefs_dentry_ops;
    return 0;
}

static fs_type pipe_fs_type = {
    .name = "pipefs",
    .init_fs_context = pipefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

static mount* pipe_mnt;

// pipefs is registered and mounted once, internally, at start-up.
static int __init pipefs_init() {
    int err = register_filesystem(&pipe_fs_type);
    if (err) return err;
    mount* m = kern_mount(&pipe_fs_type);
    if (IS_ERR_OR_NULL(m)) {
        unregister_filesystem(&pipe_fs_type);
        return m ? (int)PTR_ERR(m) : -ENOMEM;
    }
    pipe_mnt = m;
    return 0;
}
fs_initcall(pipefs_init);

// Creates both ends over one inode, the read end in res[0] and the write end in res[1], and writes
// res only on success. No open routine runs for them, so the counts are set by hand.
int pipe_files_create(file** res, int flags) {
    if (!pipe_mnt) return -ENFILE;
    inode* i = new_inode(pipe_mnt->mnt_sb);
    if (!i) return -ENFILE;
    pipe_info* pipe = pipe_info_alloc();
    if (!pipe) {
        iput(i);
        return -ENFILE;
    }
    i->i_number = get_next_ino();
    i->i_mode = S_IFIFO | 0600;
    i->i_owner = current_cred()->fsuid;
    i->i_group = current_cred()->fsgid;
    i->i_special = pipe;
    i->i_fops = &pipe_anon_file_ops;
    pipe->files = 2;
    pipe->readers = pipe->writers = 1;
    char name[32];
    snprintf(name, sizeof(name), "pipe:[%llu]", (unsigned long long)i->i_number);
    // O_DIRECT goes to the write end only: readers learn of packets from the flag on each buffer,
    // not from their own file.
    file* w = alloc_file_pseudo(i, pipe_mnt, name, O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)), &pipe_anon_file_ops);
    if (IS_ERR(w)) {
        pipe_info_free(pipe);
        iput(i);
        return (int)PTR_ERR(w);
    }
    w->private_data = pipe;
    w->pipe_id = 0;  // no writer count seen: hang-up shows once the writers go
    // Each file keeps one inode reference of its own, so the second file needs another. If it
    // cannot be made, that reference is dropped again.
    ihold(i);
    file* r = alloc_file_pseudo(i, pipe_mnt, name, O_RDONLY | (flags & O_NONBLOCK), &pipe_anon_file_ops);
    if (IS_ERR(r)) {
        // Makes the record look as if only the write end existed, so the release run by fput(w)
        // brings files to 0 and frees the record. Freeing it here as well would free it twice.
        pipe->files = 1;
        pipe->readers = 0;
        iput(i);
        fput(w);
        return (int)PTR_ERR(r);
    }
    r->private_data = pipe;
    r->pipe_id = 0;
    r->mode |= FM_STREAM;
    w->mode |= FM_STREAM;
    r->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
    w->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
    res[0] = r;
    res[1] = w;
    return 0;
}

static long do_pipe2(user_ptr<u32> ufds, int flags) {
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | 0x80)) return -EINVAL;
    if (flags & 0x80) return -65;  // ENOPKG: notification pipes are not offered
    file* files[2];
    int err = pipe_files_create(files, flags);
    if (err) return err;
    int fd0 = get_unused_fd_flags(flags & O_CLOEXEC);
    // A failure of the first descriptor is carried into fd1, so one test covers both; fd0 is given
    // back only if it was obtained.
    int fd1 = fd0 < 0 ? fd0 : get_unused_fd_flags(flags & O_CLOEXEC);
    if (fd1 < 0) {
        if (fd0 >= 0) put_unused_fd(fd0);
        fput(files[0]);
        fput(files[1]);
        return fd1;
    }
    u32 fds[2] = {(u32)fd0, (u32)fd1};
    // The numbers are copied out before the files are installed. Up to here a bad address can be
    // undone; after fd_install other threads may already use the descriptors.
    if (user_ptr_addr(ufds) >= TASK_SIZE - 7 || copy_to_user(ufds, fds, 8)) {
        put_unused_fd(fd0);
        put_unused_fd(fd1);
        fput(files[0]);
        fput(files[1]);
        return -EFAULT;
    }
    fd_install(fd0, files[0]);
    fd_install(fd1, files[1]);
    return 0;
}

// The system call's first argument arrives in gpr[3] and the second in gpr[4].
extern "C" long sys_pipe_entry(register_frame* regs) { return do_pipe2(user_ptr_from_addr<u32>(regs->gpr[3]), 0); }
extern "C" long sys_pipe2_entry(register_frame* regs) { return do_pipe2(user_ptr_from_addr<u32>(regs->gpr[3]), (int)regs->gpr[4]); }

// ---- settings ----

// "pipe-max-size" holds a size a pipe can have: a written value is rounded
// up the way a size change rounds it.
static int pipe_max_size_sysctl(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    unsigned value = pipe_max_size;
    // The handler works on a copy of the table entry whose data points to a local value, so a
    // written number reaches pipe_max_size only after parsing and rounding succeed. Writing 5000
    // stores 8192; a value above 0x80000000 is refused and the old setting stays.
    ctl_table t = *table;
    t.data = &value;
    int r = proc_douintvec_minmax(&t, write, buffer, lenp, ppos);
    if (!write || r) return r;
    u32 slots = pipe_slots_for_size(value);
    if (!slots) return -EINVAL;
    WRITE_ONCE(pipe_max_size, slots * 4096u);
    return 0;
}

static const unsigned pipe_size_floor = 1;
static const ctl_table fs_pipe_sysctls[] = {
    {"pipe-max-size", &pipe_max_size, sizeof(pipe_max_size), 0644, pipe_max_size_sysctl, (void*)&pipe_size_floor,
     nullptr, nullptr},
    {"pipe-user-pages-hard", &pipe_user_pages_hard, sizeof(pipe_user_pages_hard), 0644, proc_doulongvec_minmax,
     nullptr, nullptr, nullptr},
    {"pipe-user-pages-soft", &pipe_user_pages_soft, sizeof(pipe_user_pages_soft), 0644, proc_doulongvec_minmax,
     nullptr, nullptr, nullptr},
};

static int pipe_sysctl_init() {
    // The last argument is the number of table entries and must follow when one is added or
    // removed.
    sysctl_register_or_warn("fs", fs_pipe_sysctls, "fs_pipe_sysctls", 3);
    return 0;
}
__define_initcall(pipe_sysctl_init, 5);
