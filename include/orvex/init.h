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
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
// After every late start-up function.
#define late_initcall_sync(fn) __define_initcall(fn, 7s)

void do_initcalls();
