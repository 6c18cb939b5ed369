// BUG and WARN reporting from the bug table.
#include <orvex/bug.h>
#include <asm/switch_to.h>
#include <orvex/elf.h>
#include <orvex/extable.h>
#include <orvex/list.h>
#include <orvex/module.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>

extern "C" {
int system_state;
}

extern "C" unsigned long bug_entry_addr(const bug_entry* e) {
    return (unsigned long)&e->bug_addr_disp + e->bug_addr_disp;
}

extern "C" const char* bug_entry_file(const bug_entry* e) {
    return e->file_disp ? (const char*)((unsigned long)&e->file_disp + e->file_disp) : nullptr;
}

// Loaded modules with their bug tables, newest first.
static LIST_HEAD(module_bug_list);

extern "C" bug_entry* bug_table_lookup(unsigned long addr) {
    for (bug_entry* e = __start___bug_table; e < __stop___bug_table; ++e)
        if (bug_entry_addr(e) == addr) return e;
    preempt_guard g;
    module* mod;
    list_for_each_entry(mod, &module_bug_list, bug_list)
        for (unsigned i = 0; i < mod->num_bugs; i++)
            if (bug_entry_addr(&mod->bug_table[i]) == addr) return &mod->bug_table[i];
    return nullptr;
}

extern "C" void module_bug_table_attach(const elf32_hdr* hdr, const elf32_shdr* sechdrs, module* mod) {
    mod->bug_table = nullptr;
    mod->num_bugs = 0;
    const char* secstrings = (const char*)sechdrs[hdr->e_shstrndx].sh_addr;
    for (unsigned i = 1; i < hdr->e_shnum; i++) {
        if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table")) continue;
        mod->bug_table = (bug_entry*)sechdrs[i].sh_addr;
        mod->num_bugs = sechdrs[i].sh_size / sizeof(bug_entry);
        break;
    }
    // Also a module without a table joins the list, so detaching is uniform.
    list_add(&mod->bug_list, &module_bug_list);
}

extern "C" void module_bug_table_detach(module* mod) {
    preempt_guard g;
    list_del_init(&mod->bug_list);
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
