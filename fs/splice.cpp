// Moving data through the page rings of pipes: splice between a pipe and a
// file or two pipes, tee, vmsplice; and the direct copy between two files,
// which goes through a page-sized kernel buffer.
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
#include <orvex/least_form.h>

LEAST_FORM(do_splice_direct);
long do_splice_direct(file* in, s64* ppos, file* out, s64* opos, size_t len, unsigned flags) {
    (void)flags;
    char* buf = (char*)__get_free_page(GFP_KERNEL);
    if (!buf) return -ENOMEM;
    long done = 0;
    while (len) {
        size_t n = min(len, (size_t)4096);
        s64 rpos = *ppos;
        long r = kernel_read(in, buf, n, &rpos);
        if (r <= 0) {
            if (!done) done = r;
            break;
        }
        s64 wpos = *opos;
        long w = kernel_write(out, buf, (size_t)r, &wpos);
        if (w <= 0) {
            if (!done) done = w;
            break;
        }
        *ppos += w;
        *opos = wpos;
        done += w;
        len -= w;
        if (w < r) break;
    }
    free_page((unsigned long)buf);
    return done;
}

// ---- splice, tee and vmsplice ----

#define SPLICE_MOVE 0x1u
#define SPLICE_NONBLOCK 0x2u
#define SPLICE_MORE 0x4u
#define SPLICE_GIFT 0x8u
#define SPLICE_ALL_FLAGS 0xfu
#define PIPE_BUF_FLAG_GIFT 0x4u
#define RW_COUNT_MAX 0x7ffff000ul

namespace {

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
                ib->ops = nullptr;
                in->tail++;
                input_drained = true;
            } else {
                if (!ib->ops->get(in, ib)) {
                    if (!ret) ret = -EFAULT;
                    stop = true;
                    break;
                }
                *ob = *ib;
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
        if (!stop && (flags & SPLICE_NONBLOCK)) {
            ret = -EAGAIN;
            stop = true;
        }
        pipe_unlock(out);
        pipe_unlock(in);
        if (stop) break;
    }
    if (ret > 0) pipe_wake_readers(out);
    if (input_drained) pipe_wake_writers(in);
    return ret;
}

// The file's data read into fresh buffers at the pipe's head (pipe locked).
long file_into_pipe_locked(file* in, s64* pos, pipe_info* pipe, size_t len) {
    if (!(in->mode & FM_READ)) return -EBADF;
    if (!len) return 0;
    if (len > RW_COUNT_MAX) len = RW_COUNT_MAX;
    long room = (long)pipe->usable_slots - (long)pipe_occupancy(pipe);
    if (room <= 0) return 0;
    if (len > (size_t)room * 4096) len = (size_t)room * 4096;
    long total = 0;
    while (len) {
        void* page = pipe_buf_page_new(pipe);
        if (!page) return total ? total : -ENOMEM;
        size_t want = len < 4096 ? len : 4096;
        long n = kernel_read(in, page, want, pos);
        if (n <= 0) {
            free_page((unsigned long)page);
            if (n == -EFAULT) n = -EAGAIN;
            return total ? total : n;
        }
        pipe_page_buf* b = pipe_slot(pipe, pipe->head++);
        *b = {page, 0, (u32)n, &anon_pipe_buf_ops, 0, 0};
        total += n;
        len -= (size_t)n;
        if ((size_t)n < want) break;
    }
    return total;
}

long splice_file_into_pipe(file* in, pipe_info* pipe, s64* pos, size_t len, unsigned flags) {
    pipe_lock(pipe);
    long ret = wait_pipe_room(pipe, flags);
    if (!ret) ret = file_into_pipe_locked(in, pos, pipe, len);
    pipe_unlock(pipe);
    if (ret > 0) pipe_wake_readers(pipe);
    return ret;
}

// Pipe buffers written to the file at *pos.
long pipe_into_file(pipe_info* pipe, file* out, s64* pos, size_t len, unsigned flags) {
    long moved = 0, last = 0;
    bool wake_writers = false;
    pipe_lock(pipe);
    while (len) {
        while (pipe_empty(pipe)) {
            if (!pipe->writers || moved) goto done;
            if (flags & SPLICE_NONBLOCK) {
                last = -EAGAIN;
                goto done;
            }
            if (signal_pending(current)) {
                last = -ERESTARTSYS;
                goto done;
            }
            if (wake_writers) pipe_wake_writers(pipe), wake_writers = false;
            pipe_wait_ready_unlocked(pipe);
        }
        pipe_page_buf* b = pipe_slot(pipe, pipe->tail);
        if (!b->len) {
            pipe_buf_drop(pipe, b);
            pipe->tail++;
            continue;
        }
        size_t chunk = b->len < len ? b->len : len;
        long n = kernel_write(out, (char*)b->page + b->offset, chunk, pos);
        if (n <= 0) {
            last = n;
            break;
        }
        moved += n;
        len -= (size_t)n;
        b->offset += (u32)n;
        b->len -= (u32)n;
        if (!b->len) {
            pipe_buf_drop(pipe, b);
            pipe->tail++;
            if (pipe->files) wake_writers = true;
        }
        if ((size_t)n < chunk) break;
    }
done:
    if (wake_writers) pipe_wake_writers(pipe);
    pipe_unlock(pipe);
    return moved ? moved : last;
}

long splice_files(file* in, s64* in_off, file* out, s64* out_off, size_t len, unsigned flags) {
    if (!(in->mode & FM_READ) || !(out->mode & FM_WRITE)) return -EBADF;
    pipe_info* ipipe = pipe_from_file(in);
    pipe_info* opipe = pipe_from_file(out);
    long ret;
    if (ipipe && opipe) {
        if (in_off || out_off) return -ESPIPE;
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
        ret = pipe_into_file(ipipe, out, &pos, len, flags);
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
        fsnotify_modify(out);
        fsnotify_access(in);
    }
    return ret;
}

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
    s64* uin = (s64*)g[4];
    s64* uout = (s64*)g[6];
    if (in && out) {
        ret = 0;
        if (pipe_from_file(in) && uin) ret = -ESPIPE;
        if (pipe_from_file(out) && uout) ret = -ESPIPE;
        if (!ret && uout && copy_from_user(&out_off, uout, 8)) ret = -EFAULT;
        if (!ret && uin && copy_from_user(&in_off, uin, 8)) ret = -EFAULT;
        if (!ret) {
            ret = splice_files(in, uin ? &in_off : nullptr, out, uout ? &out_off : nullptr, len, flags);
            if (ret >= 0 && ((uout && copy_to_user(uout, &out_off, 8)) || (uin && copy_to_user(uin, &in_off, 8))))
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

// User memory into a pipe, copied into its buffers, or a pipe's data out.
extern "C" long sys_vmsplice_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    unsigned flags = (unsigned)g[6];
    if (flags & ~SPLICE_ALL_FLAGS) return -EINVAL;
    fd_ref r = fdget((unsigned)g[3]);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = -EBADF;
    pipe_info* pipe = pipe_from_file(f);
    unsigned long nr = g[5];
    if (nr > 1024) {
        fd_ref_put(r);
        return -EINVAL;
    }
    if (!pipe) goto out;
    ret = 0;
    for (unsigned long k = 0; k < nr; k++) {
        iovec v;
        if (copy_from_user(&v, (const iovec*)g[4] + k, sizeof(v))) {
            if (!ret) ret = -EFAULT;
            break;
        }
        char* base = (char*)v.iov_base;
        size_t left = v.iov_len;
        if (f->mode & FM_WRITE) {
            pipe_lock(pipe);
            while (left) {
                int err = wait_pipe_room(pipe, flags | ((f->open_flags & O_NONBLOCK) ? SPLICE_NONBLOCK : 0));
                if (err) {
                    if (!ret) ret = err;
                    left = 0;
                    break;
                }
                void* page = pipe_buf_page_new(pipe);
                if (!page) {
                    if (!ret) ret = -ENOMEM;
                    break;
                }
                size_t n = left < 4096 ? left : 4096;
                if (copy_from_user(page, base, n)) {
                    free_page((unsigned long)page);
                    if (!ret) ret = -EFAULT;
                    break;
                }
                pipe_page_buf* b = pipe_slot(pipe, pipe->head++);
                *b = {page, 0, (u32)n, &anon_pipe_buf_ops, (flags & SPLICE_GIFT) ? PIPE_BUF_FLAG_GIFT : 0u, 0};
                base += n;
                left -= n;
                ret += (long)n;
            }
            pipe_unlock(pipe);
            if (ret > 0) pipe_wake_readers(pipe), fsnotify_modify(f);
        } else if (f->mode & FM_READ) {
            pipe_lock(pipe);
            while (left && !pipe_empty(pipe)) {
                pipe_page_buf* b = pipe_slot(pipe, pipe->tail);
                size_t n = b->len < left ? b->len : left;
                if (copy_to_user(base, (char*)b->page + b->offset, n)) {
                    if (!ret) ret = -EFAULT;
                    break;
                }
                b->offset += (u32)n;
                b->len -= (u32)n;
                if (!b->len) {
                    pipe_buf_drop(pipe, b);
                    pipe->tail++;
                }
                base += n;
                left -= n;
                ret += (long)n;
            }
            pipe_unlock(pipe);
            if (ret > 0) pipe_wake_writers(pipe), fsnotify_access(f);
        } else {
            ret = -EBADF;
        }
        if (left) break;
    }
out:
    fd_ref_put(r);
    return ret;
}
