// Test environment for the memory allocators: fake physical memory laid
// out like the console's (MEM1 24 MiB at 0, MEM2 64 MiB at 0x10000000),
// a captured kernel log, catchable panics and a recording page table.
#pragma once

#include <orvex/gfp.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "tap.h"

constexpr phys_addr_t MEM1_SIZE = 0x01800000;
constexpr phys_addr_t MEM2_BASE = 0x10000000;
constexpr phys_addr_t MEM2_SIZE = 0x04000000;
constexpr phys_addr_t IMAGE_END = 0x00800000;  // stands for the kernel image

// Brings the memory allocators up once, the way the start-up code does.
void mm_test_boot();
// Fresh boot memory for the console's RAM and only the memory model on it
// (repeatable; the boot options in force decide the zones).
void mm_test_model_only();

// What the boot printed.
bool boot_log_contains(const char* text);

// Captured log.
bool log_contains(const char* text);
void log_clear();
const char* log_text();

// Panics: run `fn`; true (and the message in the log) when it panicked.
bool expect_panic(void (*fn)());

// Swaps in an empty boot-memory state for the duration of a test.
struct memblock_sandbox {
    memblock_sandbox();
    ~memblock_sandbox();
};

// Called by the scheduler's timed sleep stand-in (mempool waits).
extern void (*sleep_hook)();
// Wake-ups of wait queues so far.
extern unsigned mm_wakeups;

unsigned long free_pages_now();
