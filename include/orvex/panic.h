// The taint mask: events that make later bug reports less trustworthy.
#pragma once

#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_DIE 7
#define TAINT_WARN 9
#define TAINT_TEST 18
#define TAINT_FLAGS_COUNT 20

// Sets a taint flag; lockdep_ok false means lock checking is no longer
// reliable.
void kernel_taint_set(unsigned int flag, bool lockdep_ok);
unsigned long taint_mask_get();
// "Not tainted", or "Tainted: " with one letter per flag.
const char* taint_state_text();
// "Tainted: [B]=BAD_PAGE, [W]=WARN": the set flags with their names.
const char* taint_state_text_verbose();

// -1 while no panic runs, else the processor that handles it (always 0).
extern int panicking_cpu;
// True when a panic is in progress on this processor.
static inline bool panic_on_this_cpu_test() { return panicking_cpu == 0; }
