// Copies between the caller's memory and another process's memory
// (process_vm_readv, process_vm_writev): the remote pages are pinned a
// batch at a time and copied through the caller's iterator.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pid.h>
#include <orvex/ptrace.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

namespace {
constexpr unsigned kInlineVecs = 8, kInlinePages = 16, kMaxBatch = 2048;

unsigned long page_span(const iovec& v) {
    unsigned long b = (unsigned long)v.iov_base;
    return v.iov_len ? ((b + v.iov_len - 1) >> PAGE_SHIFT) - (b >> PAGE_SHIFT) + 1 : 0;
}
}  // namespace

long remote_vm_copy_pages(int pid, iov_iter* iter, const iovec* rvec, unsigned long riovcnt, unsigned long flags,
                          bool write) {
    unsigned long pages = 0;
    for (unsigned long i = 0; i < riovcnt; i++)
        if (page_span(rvec[i]) > pages) pages = page_span(rvec[i]);
    if (!pages) return 0;
    page* stack_pages[kInlinePages];
    page** pv = stack_pages;
    if (pages > kInlinePages) {
        unsigned long bytes = pages * sizeof(page*) < 8192 ? pages * sizeof(page*) : 8192;
        pv = (page**)kmalloc(bytes, GFP_KERNEL);
        if (!pv) return -ENOMEM;
    }
    unsigned long cap = pv == stack_pages ? kInlinePages : (pages < kMaxBatch ? pages : kMaxBatch);
    long err = 0;
    task_struct* t = pid_find_task_get_ref(pid);
    mm_struct* mm = nullptr;
    if (!t) {
        err = -ESRCH;
    } else {
        // Checked under the exec-update lock: an exec of a set-user-id
        // program is seen either before its switch or with its new
        // credentials.
        mm = task_mm_access_checked(t, PTRACE_MODE_ATTACH_REALCREDS);
        if (IS_ERR(mm)) {
            err = PTR_ERR(mm) == -EACCES ? -EPERM : PTR_ERR(mm);
            mm = nullptr;
        }
    }
    size_t initial = iov_iter_count(iter);
    for (unsigned long i = 0; !err && mm && i < riovcnt && iov_iter_count(iter); i++) {
        unsigned long addr = (unsigned long)rvec[i].iov_base, left = rvec[i].iov_len;
        while (left && iov_iter_count(iter) && !err) {
            unsigned long offset = addr & ~PAGE_MASK;
            unsigned long want = ((offset + left + PAGE_SIZE - 1) >> PAGE_SHIFT);
            if (want > cap) want = cap;
            long got = user_pages_pin_remote(mm, addr & PAGE_MASK, want, write ? GUP_WRITE : 0, pv, nullptr);
            if (got <= 0) {
                err = -EFAULT;
                break;
            }
            unsigned long bytes = (unsigned long)got * PAGE_SIZE - offset;
            if (bytes > left) bytes = left;
            for (long k = 0; k < got; k++) {
                unsigned long n = PAGE_SIZE - offset < bytes ? PAGE_SIZE - offset : bytes;
                if (!bytes) {
                    unpin_user_page(pv[k]);
                    continue;
                }
                size_t done = write ? copy_page_from_iter(pv[k], offset, n, iter) : copy_page_to_iter(pv[k], offset, n, iter);
                if (write) set_page_flag(pv[k], PG_dirty);
                unpin_user_page(pv[k]);
                if (done < n) {
                    err = -EFAULT;
                    bytes = 0;
                    continue;
                }
                bytes -= n;
                left -= n;
                addr += n;
                offset = 0;
            }
        }
    }
    if (mm) mm_drop_user(mm);
    if (t) put_task_struct(t);
    if (pv != stack_pages) kfree(pv);
    size_t copied = initial - iov_iter_count(iter);
    return copied ? (long)copied : err;
}

long remote_vm_copy(int pid, user_ptr<const iovec> lvec, unsigned long liovcnt, user_ptr<const iovec> rvec,
                    unsigned long riovcnt,
                    unsigned long flags, bool write) {
    if (flags) return -EINVAL;
    iovec local_inline[kInlineVecs];
    iovec* local = local_inline;
    iov_iter iter;
    ssize_t n = import_iovec(write ? ITER_SOURCE : ITER_DEST, lvec, liovcnt, kInlineVecs, &local, &iter);
    if (n < 0) return n;
    long r = 0;
    if (n) {
        iovec remote_inline[kInlineVecs];
        iovec* remote = remote_inline;
        if (riovcnt > 1024) {
            r = -EINVAL;
        } else if (riovcnt > kInlineVecs && !(remote = (iovec*)kmalloc(riovcnt * sizeof(iovec), GFP_KERNEL))) {
            r = -ENOMEM;
        } else if (copy_from_user(remote, rvec, riovcnt * sizeof(iovec))) {
            r = -EFAULT;
        } else {
            r = remote_vm_copy_pages(pid, &iter, remote, riovcnt, flags, write);
        }
        if (remote && remote != remote_inline) kfree(remote);
    }
    if (local) kfree(local);
    return r;
}

extern "C" long sys_process_vm_readv_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return remote_vm_copy((int)g[3], user_ptr_from_addr<const iovec>(g[4]), g[5], user_ptr_from_addr<const iovec>(g[6]), g[7],
                          g[8], false);
}

extern "C" long sys_process_vm_writev_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return remote_vm_copy((int)g[3], user_ptr_from_addr<const iovec>(g[4]), g[5], user_ptr_from_addr<const iovec>(g[6]), g[7],
                          g[8], true);
}
