// Moving data through the page rings of pipes: splice between a pipe and a
// file or two pipes, tee, vmsplice; the generic splice_read and
// splice_write of files, draining a pipe into an actor, and the direct copy
// between two files through a private pipe of the task.
#include <asm/ptrace.h>
#include <orvex/fsnotify.h>
#include <orvex/mutex.h>
#include <orvex/pipe_fs.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/bug.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/splice.h>

// ---- splice, tee and vmsplice ----

#define SPLICE_ALL_FLAGS 0xfu

namespace {

// Returns 0 when there is data and also when the last writer has gone, which the caller sees as an
// empty pipe. The lock is released on return, so the caller must test the pipe again under its own
// lock.
int wait_input_pipe(pipe_info* pipe, unsigned flags) {
    pipe_lock(pipe);
    int err = 0;
    while (pipe_empty(pipe)) {
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
        if (!pipe->writers) break;
        if (flags & SPLICE_NONBLOCK) {
            err = -EAGAIN;
            break;
        }
        pipe_wait_ready_unlocked(pipe);
    }
    pipe_unlock(pipe);
    return err;
}

int wait_output_pipe(pipe_info* pipe, unsigned flags) {
    // An unlocked glance that skips the lock when there is room. It may be out of date by the time
    // the caller acts, so splice_between_pipes and pipe_duplicate test for a full ring again with
    // both pipes locked.
    if (!pipe_full(pipe)) return 0;
    pipe_lock(pipe);
    int err = 0;
    while (pipe_full(pipe)) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            err = -EPIPE;
            break;
        }
        if (flags & SPLICE_NONBLOCK) {
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
        pipe_wait_room_unlocked(pipe);
    }
    pipe_unlock(pipe);
    return err;
}

// Pipe locked.
int wait_pipe_room(pipe_info* pipe, unsigned flags) {
    for (;;) {
        // Tested before the room, so a pipe without readers fails with SIGPIPE even when it has
        // free slots.
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        if (!pipe_full(pipe)) return 0;
        if (flags & SPLICE_NONBLOCK) return -EAGAIN;
        if (signal_pending(current)) return -ERESTARTSYS;
        pipe_wait_room_unlocked(pipe);
    }
}

// Waits on one pipe at a time with neither lock held on entry, then locks both and moves buffers
// until len is used up or a ring runs empty or full. Progress ends the call with a short count;
// without progress it goes back to waiting.
long splice_between_pipes(pipe_info* in, pipe_info* out, size_t len, unsigned flags) {
    long ret = 0;
    bool input_drained = false;
    for (;;) {
        int err = pipe_empty(in) ? wait_input_pipe(in, flags) : 0;
        if (!err) err = wait_output_pipe(out, flags);
        if (err) return ret ? ret : err;
        pipe_lock_pair(in, out);
        bool stop = false;
        for (;;) {
            if (!out->readers) {
                send_sig(SIGPIPE, current, 0);
                if (!ret) ret = -EPIPE;
                stop = true;
                break;
            }
            if (pipe_empty(in)) {
                // Without writers an empty input is end of data and the result stays as it is.
                // With writers, and nothing moved yet, the outer loop waits again.
                if (!in->writers) stop = true;
                break;
            }
            if (pipe_full(out)) break;
            pipe_page_buf* ib = pipe_slot(in, in->tail);
            pipe_page_buf* ob = pipe_slot(out, out->head);
            size_t n;
            if (len >= ib->len) {
                // The whole buffer moves: only its record is copied.
                *ob = *ib;
                n = ib->len;
                // The page reference moves along with the copied record. Clearing ops marks the
                // old slot as owning nothing, so the page is not released twice.
                ib->ops = nullptr;
                in->tail++;
                input_drained = true;
            } else {
                // The page will be used by two buffers, so a second reference is taken before the
                // record is copied. With 1000 bytes wanted from a 4096-byte buffer, the output
                // gets the first 1000 and the input keeps 3096 at offset 1000.
                if (!ib->ops->get(in, ib)) {
                    if (!ret) ret = -EFAULT;
                    stop = true;
                    break;
                }
                *ob = *ib;
                // The page is now shared: the copy may not be given away as a gift, nor may later
                // writes be merged into it.
                ob->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
                ob->len = (u32)len;
                n = len;
                ib->offset += (u32)len;
                ib->len -= (u32)len;
            }
            out->head++;
            ret += (long)n;
            len -= n;
            if (!len) {
                stop = true;
                break;
            }
        }
        if (!stop && ret) stop = true;
        // Nothing moved because the pipes changed between the waits and the locking; a
        // non-blocking caller is told so and does not go round again.
        if (!stop && (flags & SPLICE_NONBLOCK)) {
            ret = -EAGAIN;
            stop = true;
        }
        pipe_unlock(out);
        pipe_unlock(in);
        if (stop) break;
    }
    if (ret > 0) pipe_wake_readers(out);
    // Set when a whole slot was freed. Taking part of a buffer makes no room, so writers are left
    // asleep.
    if (input_drained) pipe_wake_writers(in);
    return ret;
}

// The pipe stays locked while the file is read, because the read adds buffers at the ring's head
// and relies on the room found here.
long splice_file_into_pipe(file* in, pipe_info* pipe, s64* pos, size_t len, unsigned flags) {
    pipe_lock(pipe);
    long ret = wait_pipe_room(pipe, flags);
    if (!ret) ret = file_splice_read(in, pos, pipe, len, flags);
    pipe_unlock(pipe);
    if (ret > 0) pipe_wake_readers(pipe);
    return ret;
}

// Picks the route by which ends are pipes; at least one must be. An offset is refused for a pipe
// end, since pipes have no position. For a file end, a given offset is used and updated and the
// file's own position stays put.
long splice_files(file* in, s64* in_off, file* out, s64* out_off, size_t len, unsigned flags) {
    if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE)) return -EBADF;
    pipe_info* ipipe = pipe_from_file(in);
    pipe_info* opipe = pipe_from_file(out);
    long ret;
    if (ipipe && opipe) {
        if (in_off || out_off) return -ESPIPE;
        // The transfer locks input and output together, which needs two different pipes.
        if (ipipe == opipe) return -EINVAL;
        if ((in->open_flags | out->open_flags) & O_NONBLOCK) flags |= SPLICE_NONBLOCK;
        ret = splice_between_pipes(ipipe, opipe, len, flags);
    } else if (ipipe) {
        if (in_off) return -ESPIPE;
        s64 pos = out->pos;
        if (out_off) {
            if (!(out->mode & FM_PWRITE)) return -EINVAL;
            pos = *out_off;
        }
        if (out->open_flags & O_APPEND) return -EINVAL;
        if (in->open_flags & O_NONBLOCK) flags |= SPLICE_NONBLOCK;
        int err = rw_verify_area(1, out, &pos, len);
        if (err) return err;
        bool regular = S_ISREG(out->inode->i_mode);
        // Held around the write for regular files, so the filesystem cannot be frozen in the
        // middle of it.
        if (regular) sb_write_begin(out->inode->i_sb);
        ret = file_splice_write(ipipe, out, &pos, len, flags);
        if (regular) sb_write_end(out->inode->i_sb);
        if (out_off)
            *out_off = pos;
        else
            out->pos = pos;
    } else if (opipe) {
        if (out_off) return -ESPIPE;
        s64 pos = in->pos;
        if (in_off) {
            if (!(in->mode & FM_PREAD)) return -EINVAL;
            pos = *in_off;
        }
        int err = rw_verify_area(0, in, &pos, len);
        if (err) return err;
        if (out->open_flags & O_NONBLOCK) flags |= SPLICE_NONBLOCK;
        ret = splice_file_into_pipe(in, opipe, &pos, len, flags);
        if (in_off)
            *in_off = pos;
        else
            in->pos = pos;
    } else {
        return -EINVAL;
    }
    if (ret > 0) {
        file_notify(out, FSN_MODIFY);
        file_notify(in, FSN_ACCESS);
    }
    return ret;
}

// Copies buffer records without consuming the input: the input's tail stays where it is, and each
// copy holds its own page reference. It waits once at the start, then makes a single pass and may
// return a short count.
long pipe_duplicate(file* in, file* out, size_t len, unsigned flags) {
    if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE)) return -EBADF;
    pipe_info* ipipe = pipe_from_file(in);
    pipe_info* opipe = pipe_from_file(out);
    if (!ipipe || !opipe || ipipe == opipe) return -EINVAL;
    if ((in->open_flags | out->open_flags) & O_NONBLOCK) flags |= SPLICE_NONBLOCK;
    int err = pipe_empty(ipipe) ? wait_input_pipe(ipipe, flags) : 0;
    if (!err) err = wait_output_pipe(opipe, flags);
    if (err) return err;
    long ret = 0;
    pipe_lock_pair(ipipe, opipe);
    // The index starts at the tail and has the width of the ring counters, so it wraps as they do
    // and the comparison with head stays valid.
    for (u16 i = ipipe->tail; len; i++) {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret) ret = -EPIPE;
            break;
        }
        if (i == ipipe->head || pipe_full(opipe)) break;
        pipe_page_buf* ib = pipe_slot(ipipe, i);
        if (!ib->ops->get(ipipe, ib)) {
            if (!ret) ret = -EFAULT;
            break;
        }
        pipe_page_buf* ob = pipe_slot(opipe, opipe->head);
        *ob = *ib;
        ob->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
        // Trims the last copy: with len 5000 and two 4096-byte buffers, the output receives 4096
        // and then 904 bytes.
        if (ob->len > len) ob->len = (u32)len;
        opipe->head++;
        ret += ob->len;
        len -= ob->len;
    }
    pipe_unlock(opipe);
    pipe_unlock(ipipe);
    if (ret > 0) {
        pipe_wake_readers(opipe);
        fsnotify_access(in);
        fsnotify_modify(out);
    }
    return ret;
}

}  // namespace

// Atomic because the file may be shared with other tasks, and a plain read and write back could
// lose a change to another mode bit.
static void pipe_file_drop_nowait(file* f) { __atomic_and_fetch(&f->mode, ~FM_NOWAIT, __ATOMIC_SEQ_CST); }

extern "C" long sys_splice_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    size_t len = (size_t)g[7];
    unsigned flags = (unsigned)g[8];
    if (!len) return 0;
    if (flags & ~SPLICE_ALL_FLAGS) return -EINVAL;
    fd_ref ir = fdget((unsigned)g[3]);
    fd_ref orr = fdget((unsigned)g[5]);
    file *in = ir.get(), *out = orr.get();
    long ret = -EBADF;
    s64 in_off, out_off;
    user_ptr<s64> uin = user_ptr_from_addr<s64>(g[4]);
    user_ptr<s64> uout = user_ptr_from_addr<s64>(g[6]);
    if (in && out) {
        ret = 0;
        // Splice waits on pipes itself: their files stop serving no-wait requests.
        if (pipe_from_file(in)) {
            if (user_ptr_addr(uin)) ret = -ESPIPE;
            else pipe_file_drop_nowait(in);
        }
        if (!ret && pipe_from_file(out)) {
            if (user_ptr_addr(uout)) ret = -ESPIPE;
            else pipe_file_drop_nowait(out);
        }
        // A missing user offset becomes a null pointer below, which makes splice_files use the
        // file's own position. Given offsets are worked on in kernel copies and written back after
        // a result that is not an error.
        bool has_in = user_ptr_addr(uin), has_out = user_ptr_addr(uout);
        if (!ret && has_out && copy_from_user(&out_off, uout, 8)) ret = -EFAULT;
        if (!ret && has_in && copy_from_user(&in_off, uin, 8)) ret = -EFAULT;
        if (!ret) {
            ret = splice_files(in, has_in ? &in_off : nullptr, out, has_out ? &out_off : nullptr, len, flags);
            if (ret >= 0 && ((has_out && copy_to_user(uout, &out_off, 8)) || (has_in && copy_to_user(uin, &in_off, 8))))
                ret = -EFAULT;
        }
    }
    if (in) fd_ref_put(ir);
    if (out) fd_ref_put(orr);
    return ret;
}

extern "C" long sys_tee_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    size_t len = (size_t)g[5];
    unsigned flags = (unsigned)g[6];
    if (flags & ~SPLICE_ALL_FLAGS) return -EINVAL;
    if (!len) return 0;
    fd_ref ir = fdget((unsigned)g[3]);
    fd_ref orr = fdget((unsigned)g[4]);
    long ret = ir.get() && orr.get() ? pipe_duplicate(ir.get(), orr.get(), len, flags) : -EBADF;
    if (ir.get()) fd_ref_put(ir);
    if (orr.get()) fd_ref_put(orr);
    return ret;
}

// User memory into a pipe, or a pipe's data out into user memory.
extern "C" long sys_vmsplice_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    unsigned flags = (unsigned)g[6];
    if (flags & ~SPLICE_ALL_FLAGS) return -EINVAL;
    fd_ref r = fdget((unsigned)g[3]);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret;
    // The direction follows the pipe end: a writable file takes user memory as the source, a
    // readable one delivers into it.
    int dir = (f->mode & FM_WRITE) ? ITER_SOURCE : (f->mode & FM_READ) ? ITER_DEST : -1;
    // Only pipes take part, whatever the iovec array holds.
    if (dir < 0 || !pipe_from_file(f)) {
        ret = -EBADF;
    } else {
        iovec fast[8];
        iovec* iov = fast;
        iov_iter it;
        ret = import_iovec(dir, user_ptr_from_addr<const iovec>(g[4]), g[5], 8, &iov, &it);
        if (ret > 0) ret = dir == ITER_SOURCE ? user_pages_to_pipe(&it, f, flags) : pipe_to_user_iter(f, &it, flags);
        // Relies on import_iovec leaving iov null unless it allocated an array, because fast lives
        // on the stack and must not reach kfree.
        if (iov) kfree(iov);
    }
    fd_ref_put(r);
    return ret;
}

// ---- buffer operations ----

// Page-cache pages: a page dropped from the cache before it is read ends
// the run (-ENODATA), one that never became up to date is an I/O error.
static int cache_buf_confirm(pipe_info*, pipe_page_buf* buf) {
    folio* fo = virt_to_folio(buf->page);
    // An up-to-date page needs no lock. Otherwise taking the folio lock waits for a read in
    // progress to finish, and the mapping is looked at first because a folio dropped from the
    // cache ends the data quietly.
    if (folio_test_uptodate(fo)) return 0;
    folio_lock(fo);
    int err = !folio_mapping(fo) ? -ENODATA : folio_test_uptodate(fo) ? 0 : -EIO;
    folio_unlock(fo);
    return err;
}

// Takes the page out of the page cache for a new owner. On success the folio is returned locked;
// on failure it is unlocked and stays as it was for the cache.
static bool cache_buf_steal(pipe_info*, pipe_page_buf* buf) {
    folio* fo = virt_to_folio(buf->page);
    folio_lock(fo);
    if (page_cache_mapping* m = folio_mapping(fo)) {
        WARN_ON_ONCE(!folio_test_uptodate(fo));
        // Writeback must finish, and private data attached to the folio be released, before the
        // folio can leave its mapping.
        folio_wait_writeback(fo);
        if (folio_test_private(fo) && !filemap_release_folio(fo, GFP_KERNEL)) goto fail;
        folio_batch one;
        folio_batch_init(&one);
        folio_batch_add(&one, fo);
        filemap_remove_folio_batch(m, &one);
        return true;
    }
fail:
    folio_unlock(fo);
    return false;
}

// Page-cache and user pages are held by one folio reference per buffer.
static void page_ref_release(pipe_info*, pipe_page_buf* buf) { folio_put(virt_to_folio(buf->page)); }

// Only pages the user gave away may be taken, and only while no one else
// holds them.
static bool user_buf_steal(pipe_info*, pipe_page_buf* buf) {
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT)) return false;
    page* p = virt_to_page(buf->page);
    // One reference means that the pipe buffer is the sole holder. As in cache_buf_steal, success
    // hands back the folio locked.
    if (page_ref_count(p) != 1) return false;
    folio_lock(page_folio(p));
    return true;
}

// The tables differ in how a page is checked, released and taken over. Page-cache buffers have a
// confirm step because their data may still be on its way in; the others carry none, which
// pipe_buf_check treats as ready.
const pipe_buf_ops cached_page_buf_ops = {cache_buf_confirm, page_ref_release, cache_buf_steal, pipe_buf_page_get};
const pipe_buf_ops user_page_buf_ops = {nullptr, page_ref_release, user_buf_steal, pipe_buf_page_get};
const pipe_buf_ops copied_page_buf_ops = {nullptr, pipe_buf_page_release, pipe_buf_page_steal, pipe_buf_page_get};
const pipe_buf_ops nosteal_pipe_buf_ops = {nullptr, pipe_buf_page_release, nullptr, pipe_buf_page_get};

static int pipe_buf_check(pipe_info* pipe, pipe_page_buf* buf) {
    return buf->ops && buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0;
}


// ---- reading files into pipes ----

static long pipe_room_bytes(pipe_info* pipe, size_t len) {
    // Computed as signed so that a ring holding more buffers than usable_slots gives zero room,
    // not a huge number. With 16 slots, 14 in use and 4096-byte pages, a request for 10000 bytes
    // is cut to 8192.
    long room = (long)pipe->usable_slots - (long)pipe_occupancy(pipe);
    if (room < 0) room = 0;
    return (long)min(len, (size_t)room * PAGE_SIZE);
}

// Reads through read_iter into newly allocated pages and then queues those pages in the pipe, so
// no page of the file itself is shared. It advances the ring's head without locking, so the caller
// must hold the pipe lock or own the pipe.
long copy_splice_read(file* in, s64* pos, void* vpipe, size_t len, unsigned) {
    auto* pipe = (pipe_info*)vpipe;
    if (!in->ops->read_iter) return -EINVAL;
    len = (size_t)pipe_room_bytes(pipe, len);
    if (!len) return 0;
    unsigned npages = (unsigned)((len + PAGE_SIZE - 1) / PAGE_SIZE);
    // One array: the page segments, then the kernel addresses.
    auto* bv = (bio_vec*)kzalloc(npages * (sizeof(bio_vec) + sizeof(void*)), GFP_KERNEL);
    if (!bv) return -ENOMEM;
    void** pages = (void**)(bv + npages);
    unsigned got = 0;
    for (; got < npages; got++) {
        pages[got] = (void*)__get_free_page(GFP_HIGHUSER);
        if (!pages[got]) break;
    }
    // Running out of memory part of the way is no failure: the read is shortened to the pages
    // obtained, and just an empty set gives -ENOMEM.
    if (!got) {
        kfree(bv);
        return -ENOMEM;
    }
    size_t total = min(len, (size_t)got * PAGE_SIZE);
    for (unsigned k = 0; k < got; k++) bv[k] = {virt_to_page(pages[k]), (u32)PAGE_SIZE, 0};
    iov_iter it;
    iov_iter_bvec(&it, ITER_DEST, bv, got, total);
    io_cb cb;
    io_cb_init_sync(&cb, in);
    cb.ki_pos = *pos;
    long ret = in->ops->read_iter(&cb, &it);
    if (ret > 0) *pos = cb.ki_pos;
    // The destination is kernel pages and not the caller's memory, so a fault is passed on as a
    // request to try again.
    if (ret == -EFAULT) ret = -EAGAIN;
    // Pages that received data pass to the pipe and the rest are freed below. With 4096-byte
    // pages, 5000 bytes read keep two pages, holding 4096 and 904 bytes.
    unsigned keep = ret > 0 ? (unsigned)(((size_t)ret + PAGE_SIZE - 1) / PAGE_SIZE) : 0;
    for (unsigned k = 0; k < keep; k++) {
        u32 n = (k == keep - 1) ? (u32)((size_t)ret - (size_t)k * PAGE_SIZE) : (u32)PAGE_SIZE;
        *pipe_slot(pipe, pipe->head++) = {pages[k], 0, n, &copied_page_buf_ops, 0, 0};
    }
    for (unsigned k = keep; k < got; k++) free_page((unsigned long)pages[k]);
    kfree(bv);
    return ret;
}

long file_splice_read(file* in, s64* pos, pipe_info* pipe, size_t len, unsigned flags) {
    if (!(in->mode & FM_READ)) return -EBADF;
    if (!len) return 0;
    len = min(len, (size_t)RW_COUNT_LIMIT);
    len = (size_t)pipe_room_bytes(pipe, len);
    // An O_DIRECT file is read into fresh pages even when it has a splice_read of its own.
    if (in->open_flags & O_DIRECT) return copy_splice_read(in, pos, pipe, len, flags);
    if (in->ops->splice_read) return in->ops->splice_read(in, pos, pipe, len, flags);
    // Files that install no splice_read are read through their read_iter slot.
    if (in->ops->read_iter) return copy_splice_read(in, pos, pipe, len, flags);
    return -EINVAL;
}

long file_splice_read_checked(file* in, s64* pos, pipe_info* pipe, size_t len, unsigned flags) {
    int err = rw_verify_area(0, in, pos, len);
    if (err) return err;
    return file_splice_read(in, pos, pipe, len, flags);
}

// ---- draining pipes ----

int splice_wait_next_buffer(pipe_info* pipe, splice_run* run) {
    // Returns 1 with a non-empty buffer at the tail, 0 when the run should end, or an error. The
    // pipe must be locked by the caller.
    if (signal_pending(current)) return -ERESTARTSYS;
    for (;;) {
        while (pipe_empty(pipe)) {
            // Once something has been moved, an empty pipe ends the run with a short count and
            // does not make it sleep.
            if (!pipe->writers || run->moved) return 0;
            if (run->flags & SPLICE_NONBLOCK) return -EAGAIN;
            if (signal_pending(current)) return -ERESTARTSYS;
            // Wakeups for freed slots are put off during a run, but must go out before sleeping,
            // or a writer waiting for room and this reader would wait for each other.
            if (run->wake_writers) {
                pipe_wake_writers(pipe);
                run->wake_writers = false;
            }
            pipe_wait_ready_unlocked(pipe);
        }
        pipe_page_buf* b = pipe_slot(pipe, pipe->tail);
        // Empty buffers are released here, so the code that follows can count on at least one byte
        // at the tail.
        if (b->len) return 1;
        pipe_buf_drop(pipe, b);
        pipe->tail++;
    }
}

static void consume_tail(pipe_info* pipe, splice_run* run, pipe_page_buf* b, u32 n) {
    b->offset += n;
    b->len -= n;
    if (!b->len) {
        pipe_buf_drop(pipe, b);
        pipe->tail++;
        // The wakeup is noted and left to the caller, so that a run through many buffers wakes
        // writers once at its end or before a sleep.
        if (pipe->files) run->wake_writers = true;
    }
}

// Offers the tail buffer to the actor until run->remaining reaches zero or the actor stops. The
// actor may take less than run->chunk, and the rest of the buffer is offered again. The caller
// locks the pipe and sets remaining, flags, pos and target; the progress fields are reset here.
long pipe_feed_actor(pipe_info* pipe, splice_run* run, splice_actor actor) {
    run->moved = 0;
    run->wake_writers = false;
    long last = 0;
    for (;;) {
        long r = splice_wait_next_buffer(pipe, run);
        if (r <= 0) {
            last = r;
            break;
        }
        bool stop = false;
        while (!pipe_empty(pipe) && run->remaining) {
            pipe_page_buf* b = pipe_slot(pipe, pipe->tail);
            run->chunk = (u32)min((size_t)b->len, run->remaining);
            int c = pipe_buf_check(pipe, b);
            if (c) {
                // Data dropped from the page cache ends the run like end of file, while other
                // failures keep their error code.
                last = c == -ENODATA ? 0 : c;
                stop = true;
                break;
            }
            int n = actor(pipe, b, run);
            if (n <= 0) {
                last = n;
                stop = true;
                break;
            }
            run->moved += (size_t)n;
            run->pos += n;
            run->remaining -= (size_t)n;
            consume_tail(pipe, run, b, (u32)n);
        }
        if (stop || !run->remaining) break;
    }
    if (run->wake_writers) pipe_wake_writers(pipe);
    // Bytes already moved take precedence over an error, which would otherwise hide the progress
    // made.
    return run->moved ? (long)run->moved : last;
}

long pipe_feed_file(pipe_info* pipe, file* out, s64* pos, size_t len, unsigned flags, splice_actor actor) {
    splice_run run{};
    run.remaining = len;
    run.flags = flags;
    run.pos = *pos;
    run.target = out;
    pipe_lock(pipe);
    long ret = pipe_feed_actor(pipe, &run, actor);
    pipe_unlock(pipe);
    return ret;
}

// Gathers the waiting buffers into one segment array, passes them to write_iter in a single call,
// and consumes just as many bytes as were written. Buffers stay in the ring until then, so a short
// write loses nothing.
long iter_file_splice_write(void* vpipe, file* out, s64* ppos, size_t len, unsigned flags) {
    auto* pipe = (pipe_info*)vpipe;
    if (!out->ops->write_iter) return -EINVAL;
    u32 nbufs = pipe->usable_slots;
    auto* array = (bio_vec*)kcalloc(nbufs, sizeof(bio_vec), GFP_KERNEL);
    if (!array) return -ENOMEM;
    pipe_lock(pipe);
    splice_run run{};
    run.remaining = len;
    run.flags = flags;
    run.pos = *ppos;
    run.target = out;
    long ret = 0;
    while (run.remaining) {
        ret = splice_wait_next_buffer(pipe, &run);
        if (ret <= 0) break;
        // The ring may have been resized while the wait slept, so the array is replaced to keep
        // one entry for each usable slot.
        if (pipe->usable_slots > nbufs) {
            kfree(array);
            nbufs = pipe->usable_slots;
            array = (bio_vec*)kcalloc(nbufs, sizeof(bio_vec), GFP_KERNEL);
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }
        size_t left = run.remaining, offered = 0;
        u32 n = 0;
        for (u16 t = pipe->tail; t != pipe->head && left && n < nbufs; t++) {
            pipe_page_buf* b = pipe_slot(pipe, t);
            if (!b->len) continue;
            size_t seg = min((size_t)b->len, left);
            ret = pipe_buf_check(pipe, b);
            if (ret) {
                // A page gone from the cache ends the gathering, and the segments collected before
                // it are still written. Other errors stop the splice before this batch is written.
                if (ret == -ENODATA) ret = 0;
                break;
            }
            array[n++] = {virt_to_page(b->page), (u32)seg, b->offset};
            left -= seg;
            offered += seg;
        }
        if (ret) break;
        iov_iter from;
        iov_iter_bvec(&from, ITER_SOURCE, array, n, offered);
        io_cb cb;
        io_cb_init_sync(&cb, out);
        cb.ki_pos = run.pos;
        ret = out->ops->write_iter(&cb, &from);
        if (ret > 0) run.pos = cb.ki_pos;
        if (ret <= 0) break;
        if ((size_t)ret > offered)
            WARN_ONCE(1, "Splice Exceeded! ret=%zd tot=%zu left=%zu\n", (ssize_t)ret, offered, run.remaining);
        run.moved += (size_t)ret;
        run.remaining -= (size_t)ret;
        *ppos = run.pos;
        size_t done = (size_t)ret;
        // Releases what was written: after 5000 bytes from two full 4096-byte buffers, the first
        // is dropped and the second keeps 3192 bytes at offset 904. Empty buffers skipped while
        // gathering are dropped on the way.
        while (done) {
            pipe_page_buf* b = pipe_slot(pipe, pipe->tail);
            u32 take = (u32)min((size_t)b->len, done);
            consume_tail(pipe, &run, b, take);
            done -= take;
        }
    }
    kfree(array);
    if (run.wake_writers) pipe_wake_writers(pipe);
    pipe_unlock(pipe);
    return run.moved ? (long)run.moved : ret;
}

long file_splice_write(pipe_info* pipe, file* out, s64* pos, size_t len, unsigned flags) {
    if (out->ops->splice_write) return out->ops->splice_write(pipe, out, pos, len, flags);
    // Files that install no splice_write are written through their write_iter slot.
    if (out->ops->write_iter) return iter_file_splice_write(pipe, out, pos, len, flags);
    return -EINVAL;
}

// Sends pipe pages to a socket by reference, at most 16 segments in a message, and drops each
// buffer once its bytes have been accepted.
long splice_pipe_to_socket(void* vpipe, file* out, s64*, size_t len, unsigned flags) {
    auto* pipe = (pipe_info*)vpipe;
    socket* sock = sock_file_socket(out);
    if (!sock) return -ENOTSOCK;
    bio_vec bvec[16];
    msghdr msg{};
    long total = 0, ret = 0;
    bool wake = false;
    pipe_lock(pipe);
    while (len) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        bool stop = false;
        while (pipe_empty(pipe)) {
            if (!pipe->writers || total) {
                ret = 0;
                stop = true;
                break;
            }
            if (flags & SPLICE_NONBLOCK) {
                ret = -EAGAIN;
                stop = true;
                break;
            }
            if (signal_pending(current)) {
                ret = -ERESTARTSYS;
                stop = true;
                break;
            }
            if (wake) pipe_wake_writers(pipe), wake = false;
            pipe_wait_ready_unlocked(pipe);
        }
        if (stop) break;
        size_t left = len, offered = 0;
        unsigned n = 0;
        u16 t = pipe->tail;
        for (; t != pipe->head && left && n < 16; t++) {
            pipe_page_buf* b = pipe_slot(pipe, t);
            if (!b->len) continue;
            int c = pipe_buf_check(pipe, b);
            // Segments gathered before a failing buffer are still sent, and sock_sendmsg then
            // overwrites ret. The failing buffer is checked again in the next round, when it comes
            // first.
            if (c) {
                ret = c == -ENODATA ? 0 : c;
                break;
            }
            size_t seg = min((size_t)b->len, left);
            bvec[n++] = {virt_to_page(b->page), (u32)seg, b->offset};
            left -= seg;
            offered += seg;
        }
        if (!n) break;
        msg.msg_flags = MSG_SPLICE_PAGES;
        // Tells the socket that more follows when the caller said so or when bytes remain beyond
        // this message. For 20 full buffers the first message, of 16, carries the hint and the
        // second, of 4, does not.
        if ((flags & SPLICE_MORE) || (left && t != pipe->head)) msg.msg_flags |= MSG_MORE;
        if (out->open_flags & O_NONBLOCK) msg.msg_flags |= MSG_DONTWAIT;
        iov_iter_bvec(&msg.msg_iter, ITER_SOURCE, bvec, n, offered);
        ret = sock_sendmsg(sock, &msg);
        if (ret <= 0) break;
        total += ret;
        len -= (size_t)ret;
        u16 old_tail = pipe->tail;
        size_t done = (size_t)ret;
        while (done) {
            pipe_page_buf* b = pipe_slot(pipe, pipe->tail);
            u32 take = (u32)min((size_t)b->len, done);
            b->offset += take;
            b->len -= take;
            done -= take;
            if (!b->len) {
                pipe_buf_drop(pipe, b);
                pipe->tail++;
            }
        }
        // Writers are woken for freed slots, not for a partly sent buffer, and a pipe without open
        // files has none to wake.
        if (pipe->tail != old_tail && pipe->files) wake = true;
    }
    pipe_unlock(pipe);
    if (wake) pipe_wake_writers(pipe);
    return total ? total : ret;
}

// ---- filling pipes from other subsystems (pipe locked by the caller) ----

long splice_pages_to_pipe(pipe_info* pipe, splice_page_list* list) {
    if (!list->page_count) return 0;
    unsigned k = 0;
    long ret = 0;
    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else {
        while (!pipe_full(pipe) && list->page_count) {
            *pipe_slot(pipe, pipe->head++) = {list->pages[k], list->parts[k].offset, list->parts[k].len, list->buf_ops, 0,
                                              list->parts[k].private_word};
            ret += list->parts[k].len;
            k++;
            list->page_count--;
        }
        if (!ret) ret = -EAGAIN;
    }
    // Pages that found no slot are released, so the caller keeps none of them whatever the result.
    // With five pages and room for three, pages 3 and 4 are released here.
    for (unsigned j = k; list->page_count; j++, list->page_count--) list->release_page(list, j);
    return ret;
}

// Takes over the buffer in every case: it is queued, or dropped when the pipe is full or has no
// readers. The caller must not release it after an error.
long add_to_pipe(pipe_info* pipe, pipe_page_buf* buf) {
    long ret;
    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else if (pipe_full(pipe)) {
        ret = -EAGAIN;
    } else {
        *pipe_slot(pipe, pipe->head++) = *buf;
        return buf->len;
    }
    pipe_buf_drop(pipe, buf);
    return ret;
}

// ---- vmsplice ----

// User memory enters the pipe by reference: the pipe holds the user's own
// pages, up to 16 per pass.
long user_pages_to_pipe(iov_iter* from, file* f, unsigned flags) {
    pipe_info* pipe = pipe_from_file(f);
    if (!pipe) return -EBADF;
    pipe_file_drop_nowait(f);
    if (f->open_flags & O_NONBLOCK) flags |= SPLICE_NONBLOCK;
    pipe_lock(pipe);
    // Room is waited for just once, before the first page. When the ring fills later, add_to_pipe
    // returns -EAGAIN and the call ends with what was queued.
    long ret = wait_pipe_room(pipe, flags);
    long total = 0;
    u32 bflags = (flags & SPLICE_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
    while (!ret && iov_iter_count(from)) {
        page* pages[16];
        size_t start;
        ssize_t got = iov_iter_get_pages2(from, pages, ~0u, 16, &start);
        if (got <= 0) {
            ret = got;
            break;
        }
        size_t left = (size_t)got;
        // The first page may start in the middle. With 4096-byte pages, start 100 and 5000 bytes
        // cover two pages, which supply 3996 and 1004 bytes.
        unsigned n = (unsigned)((start + left + PAGE_SIZE - 1) / PAGE_SIZE);
        for (unsigned k = 0; k < n; k++) {
            size_t len = min(left, PAGE_SIZE - start);
            pipe_page_buf b = {page_address(pages[k]), (u32)start, (u32)len, &user_page_buf_ops, bflags, 0};
            long r = add_to_pipe(pipe, &b);
            if (r < 0) {
                // The iterator had already moved past the whole batch, so it goes back by what was
                // not queued. add_to_pipe dropped the reference of page k; those after it are
                // dropped here.
                iov_iter_revert(from, left);
                for (unsigned j = k + 1; j < n; j++) folio_put(page_folio(pages[j]));
                ret = r;
                break;
            }
            total += r;
            left -= len;
            start = 0;
        }
    }
    pipe_unlock(pipe);
    if (total > 0) {
        pipe_wake_readers(pipe);
        file_notify(f, FSN_MODIFY);
        return total;
    }
    return ret;
}

// The target is the iov_iter that pipe_to_user_iter stored. A chunk counts when it was copied
// whole, and a short copy becomes -EFAULT.
static int copy_buffer_to_user(pipe_info*, pipe_page_buf* buf, splice_run* run) {
    size_t n = copy_page_to_iter(virt_to_page(buf->page), buf->offset, run->chunk, (iov_iter*)run->target);
    return n == run->chunk ? (int)n : -EFAULT;
}

long pipe_to_user_iter(file* f, iov_iter* to, unsigned flags) {
    pipe_info* pipe = pipe_from_file(f);
    if (!pipe) return -EBADF;
    splice_run run{};
    run.remaining = iov_iter_count(to);
    run.flags = flags | ((f->open_flags & O_NONBLOCK) ? SPLICE_NONBLOCK : 0);
    run.target = to;
    pipe_file_drop_nowait(f);
    // Without this, pipe_feed_actor would wait for data although nothing was asked for.
    if (!run.remaining) return 0;
    pipe_lock(pipe);
    long ret = pipe_feed_actor(pipe, &run, copy_buffer_to_user);
    pipe_unlock(pipe);
    if (ret > 0) file_notify(f, FSN_ACCESS);
    return ret;
}

// ---- direct splicing between two files ----

void splice_direct_pipe_free(task_struct* t) {
    auto* pipe = (pipe_info*)t->direct_pipe;
    if (!pipe) return;
    // Detached from the task first, so the pointer does not outlive the pipe. Buffers still queued
    // hold page references, which are dropped before the ring is freed.
    t->direct_pipe = nullptr;
    for (u16 k = pipe->tail; k != pipe->head; k++) pipe_buf_drop(pipe, pipe_slot(pipe, k));
    pipe_info_free(pipe);
}

static void direct_pipe_empty(pipe_info* pipe) {
    for (u16 k = pipe->tail; k != pipe->head; k++) {
        pipe_page_buf* b = pipe_slot(pipe, k);
        // A buffer without ops has already given up its page, so just the others are released.
        // Resetting both counters then leaves the ring empty for the next chunk.
        if (b->ops) pipe_buf_drop(pipe, b);
    }
    pipe->head = pipe->tail = 0;
}

static long splice_through_task_pipe(file* in, splice_run* run, splice_direct_actor actor) {
    // Bytes read but not written are thrown away and read again later, which needs an input whose
    // position can be set back.
    if (!(in->mode & FM_SEEK)) return -EINVAL;
    auto* pipe = (pipe_info*)current->direct_pipe;
    if (!pipe) {
        pipe = pipe_info_alloc();
        if (!pipe) return -ENOMEM;
        // No file reads this pipe, but the code that fills pipes treats a missing reader as broken
        // and would raise SIGPIPE. The pipe stays with the task for later calls until
        // splice_direct_pipe_free.
        pipe->readers = 1;
        current->direct_pipe = pipe;
    }
    bool more = run->flags & SPLICE_MORE;
    unsigned caller_flags = run->flags;
    // The caller's non-blocking wish applies to reading the input, through caller_flags. Writing
    // the private pipe out runs without it, and SPLICE_MORE stays set until the last chunk.
    run->flags = (run->flags & ~SPLICE_NONBLOCK) | SPLICE_MORE;
    WARN_ON_ONCE(!pipe_empty(pipe));
    size_t want = run->remaining;
    long total = 0, ret = 0;
    while (want) {
        s64 pos = run->pos;
        ret = file_splice_read(in, &pos, pipe, want, caller_flags);
        if (ret <= 0) {
            // Earlier chunks were sent with the promise of more. When the input ends early, the
            // hook lets the output finish what it may be holding back.
            if (ret == 0 && !more && total && run->eof_hook) run->eof_hook(run);
            break;
        }
        size_t got = (size_t)ret;
        run->remaining = got;
        // This chunk covers all that is left, so the promise of more is withdrawn unless the
        // caller made it. Wanting 100000 bytes and reading 65536, then 34464, clears it on the
        // second chunk.
        if (got >= want && !more) run->flags &= ~SPLICE_MORE;
        s64 prev = run->pos;
        ret = actor(pipe, run);
        if (ret <= 0) break;
        total += ret;
        want -= (size_t)ret;
        run->pos = pos;
        if ((size_t)ret < got) {
            // The position counts what was written, not what was read: 8192 bytes read at 0 with
            // 5000 written leave it at 5000. The other 3192 are discarded below and can be read
            // again.
            run->pos = prev + ret;
            break;
        }
        // Whatever the actor reported taken is gone from the private ring.
        direct_pipe_empty(pipe);
    }
    direct_pipe_empty(pipe);
    if (!(in->open_flags & O_NOATIME)) touch_atime(&in->path);
    return total ? total : ret;
}

static void direct_eof_hook(splice_run* run) {
    file* out = (file*)run->target;
    if (out->ops->splice_eof) out->ops->splice_eof(out);
}

// Takes write access to the filesystem for each chunk and not for the whole transfer, so it is not
// held while the input is read.
static long direct_write_actor(pipe_info* pipe, splice_run* run) {
    file* out = (file*)run->target;
    bool regular = S_ISREG(out->inode->i_mode);
    if (regular) sb_write_begin(out->inode->i_sb);
    long ret = file_splice_write(pipe, out, run->out_pos, run->remaining, run->flags);
    if (regular) sb_write_end(out->inode->i_sb);
    return ret;
}

// Unlike direct_write_actor, this does not call sb_write_begin, so callers of splice_file_range
// must arrange for that themselves where it is needed.
static long range_write_actor(pipe_info* pipe, splice_run* run) {
    file* out = (file*)run->target;
    if (!out->ops->splice_write && !out->ops->write_iter) return -EINVAL;
    return file_splice_write(pipe, out, run->out_pos, run->remaining, run->flags);
}

static long splice_direct_common(file* in, s64* ppos, file* out, s64* opos, size_t len, unsigned flags,
                                 splice_direct_actor actor) {
    if (!(out->mode & FM_WRITE)) return -EBADF;
    // An appending output picks its own place to write, which would not agree with the position
    // passed in.
    if (out->open_flags & O_APPEND) return -EINVAL;
    splice_run run{};
    run.remaining = len;
    run.chunk = (u32)min(len, (size_t)RW_COUNT_LIMIT);
    run.flags = flags;
    run.target = out;
    run.eof_hook = direct_eof_hook;
    run.pos = *ppos;
    run.out_pos = opos;
    long ret = splice_through_task_pipe(in, &run, actor);
    // The input position is published after progress alone. The output position needs no such
    // step, because run.out_pos points at the caller's variable and the write path updates it
    // directly.
    if (ret > 0) *ppos = run.pos;
    return ret;
}

long do_splice_direct(file* in, s64* ppos, file* out, s64* opos, size_t len, unsigned flags) {
    return splice_direct_common(in, ppos, out, opos, len, flags, direct_write_actor);
}

long splice_file_range(file* in, s64* ppos, file* out, s64* opos, size_t len) {
    return splice_direct_common(in, ppos, out, opos, min(len, (size_t)RW_COUNT_LIMIT), 0, range_write_actor);
}
