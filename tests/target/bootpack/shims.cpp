/*
 * Stands in for the rest of the wrapper so that its services run inside a test program. Output
 * passes through console_ops.write to record, which fills the text that console_text and
 * console_has read. console_reset must run first, since it installs that hook. halts saves a
 * return point, and exit jumps back to it instead of stopping the machine.
 */
#include "shims.h"

#include <orvex/string.h>

extern "C" {
platform_ops_table platform_ops;
console_ops_table console_ops;
u32 heap_end;
u32 loaded_kernel_end;
char cmdline[2048];
char _initrd_start[1];
char wrapper_area[64 * 1024] __attribute__((aligned(8)));
}
// No attached ramdisk: the end is the start.  The wrapper's area starts
// at wrapper_area.
__asm__(".globl _initrd_end\n.set _initrd_end, _initrd_start\n"
        ".globl _bootpack_start\n.set _bootpack_start, wrapper_area\n");

namespace {

char console_buf[8192];
size_t console_len;
void* halt_env[5];

void record(const char* s, int len) {
    // Text beyond 8191 bytes is dropped, keeping the last byte for the NUL.
    for (int i = 0; i < len && console_len < sizeof(console_buf) - 1; i++)
        console_buf[console_len++] = s[i];
    console_buf[console_len] = '\0';
}

alignas(64) char heap[8u << 20];

}  // namespace

const char* console_text() { return console_buf; }

bool console_has(const char* text) {
    size_t n = strlen(text);
    for (size_t i = 0; i + n <= console_len; i++)
        if (memcmp(console_buf + i, text, n) == 0) return true;
    return false;
}
void console_reset() {
    console_len = 0;
    console_buf[0] = '\0';
    console_ops.write = record;
}

void fresh_heap(unsigned long size) { simple_alloc_init(heap, size, 32, 64); }

__attribute__((noinline)) bool halts(void (*fn)()) {
    if (__builtin_setjmp(halt_env) == 0) {
        fn();
        return false;
    }
    return true;
}

// Valid only while halts is running fn, as halt_env is filled there.
extern "C" __attribute__((noreturn)) void exit() { __builtin_longjmp(halt_env, 1); }

extern "C" void enter_kernel(void*, void*) { tap_fail(__FILE__, __LINE__, "kernel entered"); }
