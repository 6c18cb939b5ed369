// BUG and WARN reporting from the bug table.
#include <orvex/bug.h>
#include <asm/switch_to.h>
#include <orvex/extable.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

extern "C" {
int system_state;
}

extern "C" unsigned long bug_entry_addr(const bug_entry* e) {
    return (unsigned long)&e->bug_addr_disp + e->bug_addr_disp;
}

extern "C" const char* bug_entry_file(const bug_entry* e) {
    return e->file_disp ? (const char*)((unsigned long)&e->file_disp + e->file_disp) : nullptr;
}

extern "C" bug_entry* bug_table_lookup(unsigned long addr) {
    for (bug_entry* e = __start___bug_table; e < __stop___bug_table; ++e)
        if (bug_entry_addr(e) == addr) return e;
    return nullptr;
}

extern "C" int bug_entry_report(bug_entry* e, unsigned long addr, register_frame* regs) {
    const char* file = bug_entry_file(e);
    unsigned line = e->line, flags = e->flags;
    bool warning = flags & BUGFLAG_WARNING;
    if (warning && (flags & BUGFLAG_ONCE)) {
        if (flags & BUGFLAG_DONE) return BUG_TRAP_TYPE_WARN;
        e->flags = flags | BUGFLAG_DONE;
    }
    if (!(flags & BUGFLAG_NO_CUT_HERE)) printk(KERN_INFO "------------[ cut here ]------------\n");
    if (warning) {
        warn_report(file, line, addr, (flags >> 8) & 0xff, regs, nullptr);
        return BUG_TRAP_TYPE_WARN;
    }
    if (file)
        printk(KERN_CRIT "kernel BUG at %s:%u!\n", file, line);
    else
        printk(KERN_CRIT "kernel BUG at %pB [verbose debug info unavailable]\n", (void*)addr);
    return BUG_TRAP_TYPE_BUG;
}

extern "C" int bug_trap_report(unsigned long addr, register_frame* regs) {
    if (addr < 0xc0000000ul) return BUG_TRAP_TYPE_NONE;
    bug_entry* e = bug_table_lookup(addr);
    if (!e) return BUG_TRAP_TYPE_NONE;
    return bug_entry_report(e, addr, regs);
}
