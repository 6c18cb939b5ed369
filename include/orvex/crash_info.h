// The crash-dump information note: text lines a dump reader parses.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

#define VMCOREINFO_BYTES 4096

extern "C" {
// Appends a formatted line to the note's text (cut at the note's size).
void vmcoreinfo_add_text(const char* fmt, ...) __printf(1, 2);
extern char vmcoreinfo_data[VMCOREINFO_BYTES];
extern size_t vmcoreinfo_size;
}
void printk_crash_info();
void crash_info_init();
