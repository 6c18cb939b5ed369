// The crash-dump information text ("VMCOREINFO"): the release, page size
// and the kernel log ring's layout, for readers of a memory dump.
#include <generated/utsrelease.h>
#include <orvex/crash_info.h>
#include <orvex/sprintf.h>

extern "C" {
char vmcoreinfo_data[VMCOREINFO_BYTES];
size_t vmcoreinfo_size;

void vmcoreinfo_add_text(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    size_t left = sizeof(vmcoreinfo_data) - vmcoreinfo_size;
    int n = vsnprintf_clamped(vmcoreinfo_data + vmcoreinfo_size, left, fmt, args);
    va_end(args);
    vmcoreinfo_size += (size_t)n;
}
}

void crash_info_init() {
    vmcoreinfo_add_text("OSRELEASE=%s\n", UTS_RELEASE);
    vmcoreinfo_add_text("PAGESIZE=%ld\n", 4096l);
    printk_crash_info();
}
