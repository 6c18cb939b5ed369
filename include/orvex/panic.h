// Panic, warnings and the taint mask.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_TEST 18
#define TAINT_FWCTL 19
#define TAINT_FLAGS_COUNT 20

struct register_frame;
struct atomic_notifier_head;

extern "C" {
__noreturn void panic(const char* fmt, ...) __printf(1, 2);
void panic_if_claimed(const char* msg);
void warn_report(const char* file, int line, unsigned long caller, int taint, register_frame* regs,
                 const char* msg);
void warn_panic_check(const char* origin);
bool taint_test(unsigned flag);
void oops_begin_mark();
// The pause_on_oops hold, taken at both ends of an oops report.
void oops_pause_step();
void oops_end_mark();
bool panic_is_running();
bool panic_owned_by_this_cpu();
bool panic_owned_by_other_cpu();
bool panic_claim_cpu();
bool panic_in_progress_elsewhere();
void stack_entries_print(const unsigned long* entries, unsigned nr, int indent);
int stack_entries_format(char* buf, size_t size, const unsigned long* entries, unsigned nr, int indent);

extern int panic_wait_seconds;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned int warn_limit;
extern atomic_notifier_head panic_notifier_chain;
}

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
