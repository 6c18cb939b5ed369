// Assertions and warnings.
//
// A warning prints a report and the code goes on; a bug stops the task.
// Every site passes its file, line and flags to the reporting code; the
// flags are the bug-table flags (warning, once, no "cut here" banner,
// taint number in bits 8-15).
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

#define BUGFLAG_WARNING 0x0001
#define BUGFLAG_ONCE 0x0002
#define BUGFLAG_DONE 0x0004
#define BUGFLAG_NO_CUT_HERE 0x0008
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#include <orvex/panic.h>

extern "C" {
// Prints the "cut here" banner and the message of a warning with a message.
void __warn_printk(const char* fmt, ...) __printf(1, 2);
// Reports the warning or bug of one site.  In this form the report is a
// call; the exception-based form with the bug table takes its place
// without changing any user of the macros below.
void warn_site_report(const char* file, int line, unsigned flags);
__noreturn void bug_site_report(const char* file, int line);
}

// In the kernel a site is one trap instruction and a bug-table entry:
// the trap address and the file name as offsets from the entry, the line
// and the flags.  The program-check handler looks the entry up.
struct register_frame;

struct bug_entry {
    s32 bug_addr_disp;
    s32 file_disp;
    u16 line;
    u16 flags;
};
static_assert(sizeof(bug_entry) == 12);

#define BUG_TRAP_TYPE_NONE 0
#define BUG_TRAP_TYPE_WARN 1
#define BUG_TRAP_TYPE_BUG 2

extern "C" {
extern bug_entry __start___bug_table[], __stop___bug_table[];
int bug_trap_report(unsigned long addr, register_frame* regs);
int bug_entry_report(bug_entry* e, unsigned long addr, register_frame* regs);
bug_entry* bug_table_lookup(unsigned long addr);
// A module's bug table joins the lookup after relocation and leaves it at
// unload (or a failed load).
struct elf32_hdr;
struct elf32_shdr;
struct module;
void module_bug_table_attach(const elf32_hdr* hdr, const elf32_shdr* sechdrs, module* mod);
void module_bug_table_detach(module* mod);
const char* bug_entry_file(const bug_entry* e);
unsigned long bug_entry_addr(const bug_entry* e);
}

#ifdef __KERNEL__
#define __WARN_FLAGS(flags)                                                    \
    __asm__ __volatile__("1: tw 31, 0, 0\n"                                  \
                         ".pushsection __bug_table, \"aw\"\n"                \
                         ".balign 4\n"                                       \
                         "2: .long 1b - 2b\n"                                \
                         ".long %c0 - (2b + 4)\n"                            \
                         ".short %c1, %c2\n"                                 \
                         ".popsection" ::"i"(__FILE__),                      \
                         "i"(__LINE__), "i"(flags))
#define BUG()                                                                  \
    do {                                                                       \
        __WARN_FLAGS(0);                                                       \
        __builtin_unreachable();                                               \
    } while (0)
#else
#define __WARN_FLAGS(flags) warn_site_report(__FILE__, __LINE__, (flags))
#define BUG() bug_site_report(__FILE__, __LINE__)
#endif
#define __WARN() __WARN_FLAGS(BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN))
#define BUG_ON(cond)                                                           \
    do {                                                                       \
        if (unlikely(cond)) BUG();                                             \
    } while (0)

#define WARN_ON(cond)                                                          \
    ({                                                                         \
        bool __ret_warn_on = !!(cond);                                         \
        if (unlikely(__ret_warn_on)) __WARN();                                 \
        unlikely(__ret_warn_on);                                               \
    })

#define WARN(cond, fmt, ...)                                                   \
    ({                                                                         \
        bool __ret_warn_on = !!(cond);                                         \
        if (unlikely(__ret_warn_on)) {                                         \
            __warn_printk(fmt, ##__VA_ARGS__);                                 \
            __WARN_FLAGS(BUGFLAG_WARNING | BUGFLAG_NO_CUT_HERE |               \
                         BUGFLAG_TAINT(TAINT_WARN));                           \
        }                                                                      \
        unlikely(__ret_warn_on);                                               \
    })

// One-time forms: one flag per call site.
#define WARN_ON_ONCE(cond)                                                     \
    ({                                                                         \
        static bool __warned;                                                  \
        bool __ret_warn_once = !!(cond);                                       \
        if (unlikely(__ret_warn_once && !__warned)) {                          \
            __warned = true;                                                   \
            __WARN_FLAGS(BUGFLAG_WARNING | BUGFLAG_ONCE |                      \
                         BUGFLAG_TAINT(TAINT_WARN));                           \
        }                                                                      \
        unlikely(__ret_warn_once);                                             \
    })

#define WARN_ONCE(cond, fmt, ...)                                              \
    ({                                                                         \
        static bool __warned;                                                  \
        bool __ret_warn_once = !!(cond);                                       \
        if (unlikely(__ret_warn_once && !__warned)) {                          \
            __warned = true;                                                   \
            WARN(1, fmt, ##__VA_ARGS__);                                       \
        }                                                                      \
        unlikely(__ret_warn_once);                                             \
    })
