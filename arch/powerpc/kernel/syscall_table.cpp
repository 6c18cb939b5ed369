// The system-call table, made from the list in <asm/syscall_list.h>.
#include <asm/syscall.h>
#include <orvex/compiler.h>
#include <orvex/errno.h>

extern "C" long sys_ni_syscall(register_frame*) { return -ENOSYS; }

// Every handler the list names.
#define SYSCALL(nr, name, handler) extern "C" long handler(register_frame*);
#define SYSCALL_NONE(nr, name)
#include <asm/syscall_list.h>
#undef SYSCALL
#undef SYSCALL_NONE

namespace {
// The list has one line for each slot, in slot order.
constexpr unsigned slot_numbers[] = {
#define SYSCALL(nr, name, handler) nr,
#define SYSCALL_NONE(nr, name) nr,
#include <asm/syscall_list.h>
#undef SYSCALL
#undef SYSCALL_NONE
};
constexpr bool slots_in_order() {
    for (unsigned i = 0; i < ARRAY_SIZE(slot_numbers); i++)
        if (slot_numbers[i] != i) return false;
    return true;
}
static_assert(ARRAY_SIZE(slot_numbers) == NR_syscalls, "one line per slot");
static_assert(slots_in_order(), "slots in order, none missing");
}  // namespace

extern "C" const syscall_fn sys_call_table[NR_syscalls] = {
#define SYSCALL(nr, name, handler) handler,
#define SYSCALL_NONE(nr, name) sys_ni_syscall,
#include <asm/syscall_list.h>
#undef SYSCALL
#undef SYSCALL_NONE
};
