// The process-control call: small per-process settings.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/exec_state.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/mm_area.h>
#include <orvex/mount.h>
#include <orvex/rwsem.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#define PFA_NO_NEW_PRIVS 0x1ul

extern "C" void process_tree_walk(task_struct* t, int (*visitor)(task_struct*, void*), void* data);

extern "C" int syscall_dispatch_config_set(task_struct* t, unsigned long mode, unsigned long start,
                                           unsigned long len, unsigned long selector);

static bool bad_addr(unsigned long a) { return a >= TASK_SIZE; }

// copy_to_user returns the number of bytes left uncopied, so a nonzero result becomes -EFAULT.
static long put_u32(unsigned long addr, u32 v) {
    if (bad_addr(addr)) return -EFAULT;
    return copy_to_user(user_ptr_from_addr<u32>(addr), &v, 4) ? -EFAULT : 0;
}

// The descriptive bounds and saved auxiliary vector of the address space,
// and its executable file, belong to the memory code's address-space
// record; without one there is nothing to change.
extern "C" long process_control_set_auxv(unsigned long addr, unsigned long len) {
    // The limit is the size of the array below: 80 words of 4 bytes.
    if (len > 320) return -EINVAL;
    u32 auxv[80] = {};
    // The copy from user memory comes before the lock, because a page fault taken here may itself
    // need mmap_lock.
    if (len && copy_from_user(auxv, user_ptr_from_addr<const void>(addr), len)) return -EFAULT;
    auxv[78] = auxv[79] = 0;  // the vector always ends
    mm_struct* mm = current->mm;
    if (!mm) return -EINVAL;
    down_write(&mm->mmap_lock);
    // Only len bytes are replaced: a length of 16 changes the first four words and keeps the rest
    // of the saved vector, and 0 changes nothing.
    memcpy(mm->saved_auxv, auxv, len);
    up_write(&mm->mmap_lock);
    return 0;
}

extern "C" bool path_on_noexec_mount(const path* p);

extern "C" long process_control_set_exe_file(unsigned long fd) {
    file* f = fget((unsigned)fd);
    if (!f) return -EBADF;
    // -EACCES stands unless the file is regular and its mount allows execution; only then does the
    // permission check decide. The reference from fget is held until the replacement is done.
    long err = -EACCES;
    if (S_ISREG(f->inode->i_mode) && !path_on_noexec_mount(&f->path)) err = inode_permission(file_mnt_idmap(f), f->inode, ACC_EXEC);
    if (!err) err = mm_exe_file_replace(f);
    fput(f);
    return err;
}

// Options 1 to 11 each replace one bound of the address space, in the order of the array v; 12 and
// 13 go to the helpers above, after the capability check. The new layout is built in a copy and
// tested as a whole, so a refused change leaves the record as it was.
extern "C" long process_control_set_mm(unsigned long opt, unsigned long addr, unsigned long a4, unsigned long a5) {
    if (a5) return -EINVAL;
    if (a4 && opt != 12 && opt != 14 && opt != 15) return -EINVAL;
    if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
    if (opt == 13) return process_control_set_exe_file(addr);
    if (opt == 12) return process_control_set_auxv(addr, a4);
    if (addr >= TASK_SIZE || addr < mmap_min_addr_effective) return -EINVAL;
    if (opt < 1 || opt > 11) return -EINVAL;
    mm_struct* mm = current->mm;
    if (!mm) return -EINVAL;
    down_write(&mm->mmap_lock);
    vm_area_struct* area = mm_area_find(mm, addr);
    // The lookup can return an area that lies wholly above addr, so the start is compared too
    // before addr counts as mapped.
    bool has_area = area && area->vm_start <= addr;
    unsigned long v[11] = {mm->start_code, mm->end_code,  mm->start_data, mm->end_data, mm->start_stack, mm->start_brk,
                           mm->brk,        mm->arg_start, mm->arg_end,    mm->env_start, mm->env_end};
    // For example, option 7 replaces v[6], the end of the heap, which must then not lie below
    // v[5], its start.
    v[opt - 1] = addr;
    auto ok = [](unsigned long a) { return a < TASK_SIZE && a >= mmap_min_addr_effective; };
    bool valid = true;
    // Every bound has to be in range, including the ten that are not being changed.
    for (unsigned long a : v) valid &= ok(a);
    // The order tests come before the sum, so neither unsigned difference can wrap. The heap and
    // data sizes together must fit the RLIMIT_DATA limit.
    valid = valid && v[0] < v[1] && v[2] <= v[3] && v[5] <= v[6] && v[7] <= v[8] && v[9] <= v[10] &&
            (v[6] - v[5]) + (v[3] - v[2]) <= current->signal->rlim[RLIMIT_DATA].rlim_cur;
    long ret = 0;
    if (!valid)
        ret = -EINVAL;
    else if ((opt == 5 || (opt >= 8 && opt <= 11)) && !has_area)
        ret = -EFAULT;
    if (!ret) {
        mm->start_code = v[0], mm->end_code = v[1], mm->start_data = v[2], mm->end_data = v[3];
        mm->start_stack = v[4], mm->start_brk = v[5], mm->brk = v[6];
        mm->arg_start = v[7], mm->arg_end = v[8], mm->env_start = v[9], mm->env_end = v[10];
    }
    up_write(&mm->mmap_lock);
    return ret;
}

// The address-space flag bits of the transparent-huge-page policy and of
// the deny-write-execute policy.
constexpr unsigned long MMF_THP_EXCEPT_ADVISED = 1ul << 23, MMF_THP_DISABLED = 1ul << 24;
constexpr unsigned long MMF_MDWE = 1ul << 28, MMF_MDWE_NO_INHERIT = 1ul << 29;

static long thp_policy_set(unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
    // a3 may carry only bit 0x2, and only when a2 turns the policy on; turning it off takes no
    // further arguments.
    if (a4 || a5 || (a2 ? (a3 & ~0x2ul) : a3)) return -EINVAL;
    mm_struct* mm = current->mm;
    if (!mm) return -EINVAL;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    // Both bits are cleared before one is set, so they are not set together here. Setting a2 = 1
    // with a3 = 2 reads back as 3 through option 42, and a3 = 0 reads back as 1.
    mm->flags &= ~(MMF_THP_EXCEPT_ADVISED | MMF_THP_DISABLED);
    if (a2) mm->flags |= (a3 & 0x2) ? MMF_THP_EXCEPT_ADVISED : MMF_THP_DISABLED;
    up_write(&mm->mmap_lock);
    return 0;
}

static long mdwe_get(mm_struct* mm) {
    if (!mm) return 0;
    return ((mm->flags & MMF_MDWE) ? 1 : 0) | ((mm->flags & MMF_MDWE_NO_INHERIT) ? 2 : 0);
}

static long mdwe_set(unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
    // Valid values are 0, 1 and 3: bit 2 only qualifies bit 1 and is refused without it.
    if (a3 || a4 || a5 || a2 == 2 || a2 > 3) return -EINVAL;
    mm_struct* mm = current->mm;
    if (!mm) return -EINVAL;
    long now = mdwe_get(mm);
    // With 1 in force, setting 1 again succeeds, while 0 and 3 give -EPERM.
    if (now && (long)a2 != now) return -EPERM;  // repeated, never changed or removed
    if (a2 & 2) __atomic_fetch_or(&mm->flags, MMF_MDWE_NO_INHERIT, __ATOMIC_RELAXED);
    if (a2) __atomic_fetch_or(&mm->flags, MMF_MDWE, __ATOMIC_RELAXED);
    return 0;
}

extern "C" int fpexc_mode_set(task_struct* t, unsigned long value);
extern "C" int fpexc_mode_get(task_struct* t, unsigned long addr);
extern "C" int endian_set(task_struct* t, unsigned long value);
extern "C" int endian_get(task_struct* t, unsigned long addr);
extern "C" int unalign_ctl_set(task_struct* t, unsigned long value);
extern "C" int unalign_ctl_get(task_struct* t, unsigned long addr);

extern "C" long sys_process_control(int option, unsigned long a2, unsigned long a3, unsigned long a4,
                                    unsigned long a5) {
    // cap_prctl sees every option first; -ENOSYS means it does not handle this one, and any other
    // result is final.
    long r = cap_prctl(option, a2, a3, a4, a5);
    if (r != -ENOSYS) return r;
    task_struct* me = current;
    switch (option) {
    case 21: return seccomp_get_mode();
    case 22: return seccomp_set_mode(a2, user_ptr_from_addr<void>(a3));
    case 1:
        // a2 is unsigned, so a negative number from the caller is refused by the same test. Zero
        // is accepted and leaves no signal set.
        if (a2 > _NSIG) return -EINVAL;
        me->pdeath_signal = (int)a2;
        return 0;
    case 2:
        return put_u32(a2, (u32)me->pdeath_signal);
    case 3:
        return exec_state_get_dumpable(me);
    case 4:
        if (a2 > 1) return -EINVAL;
        exec_state_set_dumpable((int)a2);
        return 0;
    case 13:
        return 0;
    case 14:
        return a2 ? -EINVAL : 0;
    case 15: {
        char name[16] = {};
        if (bad_addr(a2)) return -EFAULT;
        // Reading byte by byte stops at the terminator, so a short name at the end of a mapped
        // page does not touch the next one. At most 15 bytes are taken: a name of 20 characters
        // keeps its first 15.
        for (int i = 0; i < 15; i++) {
            // A name that runs into a bad address is refused, not cut.
            if (copy_from_user(&name[i], user_ptr_from_addr<const char>(a2) + i, 1)) return -EFAULT;
            if (!name[i]) break;
        }
        name[15] = 0;
        memcpy(me->comm, name, 16);
        return 0;
    }
    case 16: {
        char name[16] = {};
        // All 16 bytes go out to the caller, so the buffer starts zeroed and holds nothing but the
        // name and zeros.
        strscpy(name, me->comm, 16);
        if (bad_addr(a2) || copy_to_user(user_ptr_from_addr<char>(a2), name, 16)) return -EFAULT;
        return 0;
    }
    case 29:
        // Real-time and deadline tasks sleep with the slack they have.
        if (me->policy == SCHED_FIFO || me->policy == SCHED_RR || me->policy == SCHED_DEADLINE) return 0;
        // Zero restores the task's default slack.
        me->timer_slack_ns = a2 ? a2 : me->default_timer_slack_ns;
        return 0;
    case 30:
        // The slack is wider than the 32 bits that can be returned; a value of 2^32 or more is
        // reported as -1.
        return (me->timer_slack_ns >> 32) ? -1 : (long)me->timer_slack_ns;
    case 33:
        if (a4 || a5) return -EINVAL;
        if (a2 == 0) {
            if (a3) return -EINVAL;
            // PF_MCE_EARLY may stay set here, since option 34 looks at it only while
            // PF_MCE_PROCESS is set.
            me->process_flags &= ~PF_MCE_PROCESS;
            return 0;
        }
        if (a2 != 1) return -EINVAL;
        if (a3 == 1) me->process_flags |= PF_MCE_PROCESS | PF_MCE_EARLY;
        else if (a3 == 0) me->process_flags = (me->process_flags | PF_MCE_PROCESS) & ~PF_MCE_EARLY;
        else if (a3 == 2) me->process_flags &= ~(PF_MCE_PROCESS | PF_MCE_EARLY);
        else {
            me->process_flags |= PF_MCE_PROCESS;
            return -EINVAL;
        }
        return 0;
    case 34:
        if (a2 || a3 || a4 || a5) return -EINVAL;
        // After option 33 with a2 = 1, a3 = 1 reads back as 1, a3 = 0 as 0 and a3 = 2 as 2.
        if (me->process_flags & PF_MCE_PROCESS) return (me->process_flags & PF_MCE_EARLY) ? 1 : 0;
        return 2;
    case 5: return unalign_ctl_get(me, a2);
    case 6: return unalign_ctl_set(me, a2);
    case 11: return fpexc_mode_get(me, a2);
    case 12: return fpexc_mode_set(me, a2);
    case 19: return endian_get(me, a2);
    case 20: return endian_set(me, a2);
    case 35:
        return process_control_set_mm(a2, a3, a4, a5);
    case 41: return thp_policy_set(a2, a3, a4, a5);
    case 42:
        if (a2 || a3 || a4 || a5) return -EINVAL;
        if (!me->mm) return 0;
        return (me->mm->flags & MMF_THP_DISABLED) ? 1 : (me->mm->flags & MMF_THP_EXCEPT_ADVISED) ? 3 : 0;
    case 65: return mdwe_set(a2, a3, a4, a5);
    case 66:
        if (a2 || a3 || a4 || a5) return -EINVAL;
        return mdwe_get(me->mm);
    case 0x41555856: {  // the auxiliary vector exec saved
        if (a4 || a5) return -EINVAL;
        if (!me->mm) return -EINVAL;
        unsigned long n = a3 < 320 ? a3 : 320;
        if (n && (bad_addr(a2) || copy_to_user(user_ptr_from_addr<void>(a2), me->mm->saved_auxv, n))) return -EFAULT;
        // The full size is returned however little was copied, so a call with length 0 tells the
        // caller how large a buffer to bring.
        return 320;
    }
    case 36:
        // Clearing affects this process's own mark only; has_child_subreaper stays set in
        // descendants that were marked earlier.
        me->signal->is_child_subreaper = a2 != 0;
        if (a2) {
            // Every descendant process now has a subreaper ancestor, down
            // to the next one that already knows or is a namespace's init.
            process_tree_walk(
                me,
                [](task_struct* p, void*) {
                    // Returning 0 keeps the walk from going below this process, and 1 lets it go
                    // on to the children.
                    if (p->signal->has_child_subreaper || task_pid_nr_ns(p, task_active_pid_ns(p)) == 1) return 0;
                    p->signal->has_child_subreaper = 1;
                    return 1;
                },
                nullptr);
        }
        return 0;
    case 37:
        return put_u32(a2, me->signal->is_child_subreaper);
    case 38:
        if (a2 != 1 || a3 || a4 || a5) return -EINVAL;
        // The bit is set atomically because other bits may share the word. No option in this
        // switch clears it again.
        __atomic_fetch_or(&me->atomic_flags, PFA_NO_NEW_PRIVS, __ATOMIC_RELAXED);
        return 0;
    case 39:
        if (a2 || a3 || a4 || a5) return -EINVAL;
        // The flag is bit 0, so the masked word is already the 0 or 1 to return; moving the flag
        // would change what callers see.
        return me->atomic_flags & PFA_NO_NEW_PRIVS;
    case 52:
        if (a3 || a4 || a5) return -EINVAL;
        return -EINVAL;
    case 53:
        if (a4 || a5) return -EINVAL;
        return -EINVAL;
    case 57:
        // The capability is tested before the arguments, so a caller without it gets -EPERM even
        // for a malformed request.
        if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
        if (a3 || a4 || a5) return -EINVAL;
        if (a2 == 1) me->process_flags |= PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE;
        else if (a2 == 0) me->process_flags &= ~(PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
        else return -EINVAL;
        return 0;
    case 58:
        if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
        if (a2 || a3 || a4 || a5) return -EINVAL;
        // Reports 1 only when both flags are set, matching option 57, which sets and clears them
        // as a pair.
        return (me->process_flags & (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE)) ==
               (PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE);
    case 59:
        return syscall_dispatch_config_set(me, a2, a3, a4, a5);
    case 74:
    case 75:
    case 76:
        if (a3 || a4 || a5) return -EINVAL;
        return -EINVAL;
    case 77:
        // 0 and 1 store the setting, and 2 reads it back without changing it.
        if (a2 == 0) me->signal->timer_create_restore_ids = 0;
        else if (a2 == 1) me->signal->timer_create_restore_ids = 1;
        else if (a2 == 2) return me->signal->timer_create_restore_ids;
        else return -EINVAL;
        return 0;
    case 78:
        return a2 == 2 ? 0 : -EINVAL;
    case 79:
        if (a4 || a5) return -EINVAL;
        return -524;
    case 80:
    case 81:
        if (a2 || a4 || a5) return -EINVAL;
        return -EINVAL;
    default:
        return -EINVAL;
    }
}
