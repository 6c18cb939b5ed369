// The crash-dump information note: text lines a dump reader parses.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

#define VMCOREINFO_BYTES 4096
// The text as one ELF note named "VMCOREINFO", then an empty note.
#define VMCOREINFO_NOTE_BYTES (12 + 12 + VMCOREINFO_BYTES + 12)

extern "C" {
// Appends a formatted line to the note's text (cut at the note's size).
void vmcoreinfo_add_text(const char* fmt, ...) __printf(1, 2);
extern char* vmcoreinfo_data;
extern size_t vmcoreinfo_size;
extern u32* vmcoreinfo_note;
}
void vmcoreinfo_note_update();
unsigned long vmcoreinfo_note_physical();
void printk_crash_info();
void crash_info_arch_lines();
int crash_info_init();
