// Code and data needed only while the kernel starts: they go to the init
// sections, whose pages are given back once start-up is over.  Nothing may
// call an __init function, or read __initdata, after that.
#pragma once

#define __init __attribute__((section(".init.text"), cold, noinline))
#define __initdata __attribute__((section(".init.data")))

// Start-up functions run once by the init thread, level by level (the
// linker sorts the sections by name), after the driver core and the
// platform devices exist and before the initial root file system is
// unpacked.  Start-up goes on whatever a function returns.
typedef int (*initcall_t)();
#define __define_initcall(fn, level)                                                                      \
    static initcall_t __initcall_##fn##level __attribute__((used, section(".initcall" #level ".init"))) = \
        fn
#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
// After every late start-up function.
#define late_initcall_sync(fn) __define_initcall(fn, 7s)

// Runs one start-up function: skipped (-1) when the "initcall_blacklist="
// option names it; timed and reported under "initcall_debug"; a
// preemption count or interrupt state it leaves changed is put right and
// warned about.
int initcall_run_one(initcall_t fn);
// True when the function's symbol name is on the blacklist.
bool initcall_is_blacklisted(initcall_t fn);
extern bool initcall_debug;
