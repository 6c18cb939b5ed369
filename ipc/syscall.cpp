// The System V IPC system calls: the dedicated slots and the old
// multiplexed slot 117, which reaches the same routines with conventions
// of its own.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/ipc.h>
#include <orvex/time64.h>
#include <orvex/types.h>
#include <orvex/uaccess.h>

// A 64-bit time-out record from user memory (seconds, nanoseconds).
static int ipc_read_timeout64(user_ptr<const void> u, timespec64* ts) {
    s64 v[2];
    if (copy_from_user(v, u, sizeof(v))) return -EFAULT;
    ts->tv_sec = v[0];
    ts->tv_nsec = (long)v[1];
    return 0;
}

// Takes two signed 32-bit words, the layout ksys_ipc expects, where the dedicated slot reads two
// 64-bit ones. Both widen with their sign: a stored 0xffffffff arrives as -1.
static int ipc_read_timeout32(user_ptr<const void> u, timespec64* ts) {
    s32 v[2];
    if (copy_from_user(v, u, sizeof(v))) return -EFAULT;
    ts->tv_sec = v[0];
    ts->tv_nsec = v[1];
    return 0;
}

extern "C" long sys_semget_entry(register_frame* regs) {
    return ksys_semget((int)regs->gpr[3], (int)regs->gpr[4], (int)regs->gpr[5]);
}

// Passes IPC_64 outright, so the caller gets the newer record layout without setting that bit in
// the command. The fourth register goes through as a raw value, because its meaning depends on the
// command.
extern "C" long sys_semctl_entry(register_frame* regs) {
    return ksys_semctl((int)regs->gpr[3], (int)regs->gpr[4], (int)regs->gpr[5], regs->gpr[6], IPC_64);
}

extern "C" long sys_semtimedop_entry(register_frame* regs) {
    timespec64 ts;
    user_ptr<const void> ut = user_ptr_from_addr<const void>(regs->gpr[6]);
    // A zero address means no time-out and becomes nullptr below; ts is then left unset and must
    // not be passed on.
    if (user_ptr_addr(ut)) {
        if (int err = ipc_read_timeout64(ut, &ts)) return err;
    }
    return ksys_semtimedop((int)regs->gpr[3], user_ptr_from_addr<const void>(regs->gpr[4]), (unsigned)regs->gpr[5],
                           user_ptr_addr(ut) ? &ts : nullptr);
}

extern "C" long sys_shmget_entry(register_frame* regs) {
    return ksys_shmget((int)regs->gpr[3], (size_t)regs->gpr[4], (int)regs->gpr[5]);
}

extern "C" long sys_shmctl_entry(register_frame* regs) {
    return ksys_shmctl((int)regs->gpr[3], (int)regs->gpr[4], user_ptr_from_addr<void>(regs->gpr[5]), IPC_64);
}

extern "C" long sys_shmat_entry(register_frame* regs) {
    unsigned long addr = 0;
    long err = shm_attach((int)regs->gpr[3], regs->gpr[4], (int)regs->gpr[5], &addr, 4096);
    return err ? err : (long)addr;
}

extern "C" long sys_shmdt_entry(register_frame* regs) { return shm_detach(regs->gpr[3]); }

extern "C" long sys_msgget_entry(register_frame* regs) { return ksys_msgget((int)regs->gpr[3], (int)regs->gpr[4]); }

extern "C" long sys_msgsnd_entry(register_frame* regs) {
    return ksys_msgsnd((int)regs->gpr[3], user_ptr_from_addr<const void>(regs->gpr[4]), (long)regs->gpr[5], (int)regs->gpr[6]);
}

extern "C" long sys_msgrcv_entry(register_frame* regs) {
    return ksys_msgrcv((int)regs->gpr[3], user_ptr_from_addr<void>(regs->gpr[4]), (long)regs->gpr[5], (long)regs->gpr[6],
                       (int)regs->gpr[7]);
}

extern "C" long sys_msgctl_entry(register_frame* regs) {
    return ksys_msgctl((int)regs->gpr[3], (int)regs->gpr[4], user_ptr_from_addr<void>(regs->gpr[5]), IPC_64);
}

// ---- ipc() ----

enum {
    // User programs pass these numbers in the low half of the call word, so they cannot be
    // renumbered.
    IPCOP_SEMOP = 1,
    IPCOP_SEMGET = 2,
    IPCOP_SEMCTL = 3,
    IPCOP_SEMTIMEDOP = 4,
    IPCOP_MSGSND = 11,
    IPCOP_MSGRCV = 12,
    IPCOP_MSGGET = 13,
    IPCOP_MSGCTL = 14,
    IPCOP_SHMAT = 21,
    IPCOP_SHMDT = 22,
    IPCOP_SHMGET = 23,
    IPCOP_SHMCTL = 24,
};

// Splits call into an operation (low 16 bits) and an interface version (high 16 bits): 0x1000c is
// IPCOP_MSGRCV with version 1. What second, third, ptr and fifth mean depends on the operation.
long ksys_ipc(unsigned call, int first, unsigned long second, unsigned long third, user_ptr<void> ptr, long fifth) {
    int version = (int)(call >> 16);
    switch (call & 0xffff) {
    case IPCOP_SEMOP: return ksys_semtimedop(first, user_ptr_cast<const void>(ptr), (unsigned)second, nullptr);
    case IPCOP_SEMTIMEDOP: {
        timespec64 ts;
        // Here fifth is the user address of the time-out; zero gives the unlimited wait of
        // IPCOP_SEMOP.
        if (fifth) {
            if (int err = ipc_read_timeout32(user_ptr_from_addr<const void>(fifth), &ts)) return err;
        }
        return ksys_semtimedop(first, user_ptr_cast<const void>(ptr), (unsigned)second, fifth ? &ts : nullptr);
    }
    case IPCOP_SEMGET: return ksys_semget(first, (int)second, (int)third);
    case IPCOP_SEMCTL: {
        // ptr is the address of a 32-bit word holding the semctl argument, one step more than in
        // sys_semctl_entry, which gets the argument itself in a register.
        if (!ptr) return -EINVAL;
        u32 arg;
        if (copy_from_user(&arg, ptr, sizeof(arg))) return -EFAULT;
        int cmd = (int)third;
        // Must stay a statement of its own: it clears IPC_64 in cmd, and C++ leaves the order of
        // argument evaluation open, so nesting it in the call could pass cmd with the bit still
        // set.
        int v = ipc_cmd_version(&cmd);
        return ksys_semctl(first, (int)second, cmd, arg, v);
    }
    case IPCOP_MSGSND: return ksys_msgsnd(first, user_ptr_cast<const void>(ptr), (long)second, (int)third);
    case IPCOP_MSGRCV:
        // Version 0 finds the buffer address and message type in two words at ptr; other versions
        // use ptr and fifth directly. The s32 cast keeps the sign, so 0xfffffffe stays type -2.
        if (version == 0) {
            if (!ptr) return -EINVAL;
            u32 kludge[2];
            if (copy_from_user(kludge, ptr, sizeof(kludge))) return -EFAULT;
            return ksys_msgrcv(first, user_ptr_from_addr<void>(kludge[0]), (long)second, (long)(s32)kludge[1], (int)third);
        }
        return ksys_msgrcv(first, ptr, (long)second, fifth, (int)third);
    case IPCOP_MSGGET: return ksys_msgget(first, (int)second);
    case IPCOP_MSGCTL: {
        int cmd = (int)second;
        int v = ipc_cmd_version(&cmd);
        return ksys_msgctl(first, cmd, ptr, v);
    }
    case IPCOP_SHMAT: {
        if (version == 1) return -EINVAL;
        unsigned long raddr = 0;
        long err = shm_attach(first, user_ptr_addr(ptr), (int)second, &raddr, 4096);
        if (err) return err;
        // Unlike sys_shmat_entry, which returns the address, this stores it in the user word named
        // by third and returns 0.
        u32 r = (u32)raddr;
        if (copy_to_user(user_ptr_from_addr<u32>(third), &r, sizeof(r))) return -EFAULT;
        return 0;
    }
    case IPCOP_SHMDT: return shm_detach(user_ptr_addr(ptr));
    case IPCOP_SHMGET: return ksys_shmget(first, second, (int)third);
    case IPCOP_SHMCTL: {
        int cmd = (int)second;
        int v = ipc_cmd_version(&cmd);
        return ksys_shmctl(first, cmd, ptr, v);
    }
    default: return -ENOSYS;
    }
}

extern "C" long sys_ipc_entry(register_frame* regs) {
    unsigned long* g = regs->gpr;
    return ksys_ipc((unsigned)g[3], (int)g[4], g[5], g[6], user_ptr_from_addr<void>(g[7]), (long)g[8]);
}
