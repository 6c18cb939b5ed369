// Register sets of a stopped task and the system-call information a tracer
// reads and changes.
#include <orvex/errno.h>
#include <orvex/ptrace.h>
#include <orvex/regset.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>
#include <orvex/vmalloc.h>

// Copies a stopped task's registers out through the set's own get routine, and translates
// system-call state between the saved registers and a tracer's record. The two fetch forms share
// regset_fetch_into, which allocates when *buf is null; regset_copy_out builds on the allocating
// form and frees the buffer itself. A fetch returns the number of bytes filled, or a negative
// error.
extern "C" int regset_fetch_into(task_struct* t, const user_regset* rs, unsigned size, void** buf) {
    if (!rs->get) return -EOPNOTSUPP;
    unsigned max = rs->n * rs->size;
    // A larger request is cut to the set: with 48 registers of 4 bytes, a size of 400 becomes 192.
    if (size > max) size = max;
    bool allocated = false;
    if (!*buf) {
        *buf = kvzalloc(size, GFP_KERNEL);
        if (!*buf) return -ENOMEM;
        allocated = true;
    }
    membuf m = {*buf, size};
    int left = rs->get(t, rs, m);
    if (left < 0) {
        // Only a buffer made here is freed; one supplied by the caller stays untouched.
        if (allocated) {
            kvfree(*buf);
            *buf = nullptr;
        }
        return left;
    }
    // get returns the bytes it left unfilled, so 192 asked and 8 left gives 184.
    return (int)size - left;
}

extern "C" int regset_fetch(task_struct* t, const user_regset* rs, unsigned size, void* buf) {
    return regset_fetch_into(t, rs, size, &buf);
}

extern "C" int regset_fetch_alloc(task_struct* t, const user_regset* rs, unsigned size, void** buf) {
    *buf = nullptr;
    return regset_fetch_into(t, rs, size, buf);
}

extern "C" int regset_copy_out(task_struct* t, const user_regset_view* view, unsigned set, unsigned,
                               unsigned size, user_ptr<void> udata) {
    void* buf;
    int n = regset_fetch_alloc(t, &view->regsets[set], size, &buf);
    if (n <= 0) {
        // A result of 0 can still come with a buffer, while after an error the pointer is null.
        if (buf) kvfree(buf);
        return n;
    }
    int ret = copy_to_user(udata, buf, n) ? -EFAULT : 0;
    kvfree(buf);
    return ret;
}

extern "C" int syscall_stop_kind(task_struct* t) {
    const signal_info* info = t->last_siginfo;
    if (!info) return 0;
    if (info->si_code == (SIGTRAP | 0x80)) return t->ptrace_message == 1 ? 1 : t->ptrace_message == 2 ? 2 : 0;
    if (info->si_code == ((7 << 8) | SIGTRAP)) return 3;
    return 0;
}

extern "C" int syscall_info_get_entry(const register_frame* regs, syscall_info_entry* e) {
    // The low four bits of the trap number are ignored, so 0xc01 counts as 0xc00. For any other
    // trap the number reported is -1.
    long nr = (regs->trap_number & ~0xful) == 0xc00 ? (long)regs->gpr[0] : -1;
    e->nr = (s64)nr;
    // r3 also carries the return value on PowerPC, so the first argument comes from the copy kept
    // apart.
    e->args[0] = regs->syscall_r3;
    for (int i = 1; i < 6; i++) e->args[i] = regs->gpr[3 + i];
    return 80;
}

extern "C" int syscall_info_set_entry(register_frame* regs, const syscall_info_entry* e) {
    // All checks precede the first write, so a refused record leaves the registers unchanged. A
    // number of 0x80000000 fails, as it does not survive the trip through a signed 32-bit value.
    if (e->nr != (s64)(s32)e->nr) return -ERANGE;
    for (int i = 0; i < 6; i++)
        if (e->args[i] >> 32) return -ERANGE;
    regs->gpr[0] = (unsigned long)e->nr;
    // With -1 only the number is replaced and the arguments stay as they were.
    if (e->nr == -1) return 0;
    for (int i = 0; i < 6; i++) regs->gpr[3 + i] = (unsigned long)e->args[i];
    regs->syscall_r3 = (unsigned long)e->args[0];
    return 0;
}
