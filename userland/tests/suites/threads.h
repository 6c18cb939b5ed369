// Threads for the suites: a clone sharing everything (address space, file
// system data, files, signal handlers, thread group). The new thread runs
// fn on stack_top and exits with its result; the caller gets the thread id
// or -errno. Extra clone flags may be added (0x40000: share the System V
// semaphore undo list).
#pragma once

static inline long utest_spawn_thread_flags(int (*fn)(void*), char* stack_top, unsigned long extra) {
    register long r0 asm("r0") = 120;              // clone
    register long r3 asm("r3") = 0x10f00 | extra;  // vm, fs, files, handlers, thread group
    register long r4 asm("r4") = (long)(stack_top - 64);
    register long r5 asm("r5") = 0, r6 asm("r6") = 0, r7 asm("r7") = 0;
    register long r30 asm("r30") = (long)fn;
    asm volatile("sc\n bso 1f\n cmpwi 3,0\n bne 1f\n mtctr 30\n li 3,0\n bctrl\n li 0,1\n sc\n1:\n"
                 : "+r"(r3), "+r"(r0), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7)
                 : "r"(r30)
                 : "r8", "r9", "r10", "r11", "r12", "ctr", "lr", "cr0", "memory");
    return r3;
}

static inline long utest_spawn_thread(int (*fn)(void*), char* stack_top) {
    return utest_spawn_thread_flags(fn, stack_top, 0);
}
