// The machine description: the hooks through which the kernel reaches the
// one supported machine.
#pragma once

#include <orvex/compiler.h>
#include <orvex/time64.h>
#include <orvex/types.h>

struct seq_buf;
struct rtc_time;
struct kexec_image_record;

struct machdep_calls {
    const char* name;
    const char* compatible;
    int (*probe)();
    void (*setup_arch)();
    void (*show_cpuinfo)(seq_buf* m);
    void (*init_IRQ)();
    unsigned int (*get_irq)();
    void (*restart)(const char* cmd);
    void (*halt)();
    void (*progress)(const char* s, unsigned short hex);
    void (*machine_shutdown)();
    void (*power_save)();
    void (*calibrate_decr)();
    time64_t (*get_boot_time)();
    int (*set_rtc_time)(rtc_time* tm);
    void (*get_rtc_time)(rtc_time* tm);
    // Non-volatile memory: its size (negative: none), block and byte
    // access, and a flush.
    long (*nvram_size)();
    long (*nvram_read)(char* buf, size_t count, s64* index);
    long (*nvram_write)(const char* buf, size_t count, s64* index);
    unsigned char (*nvram_read_val)(int addr);
    void (*nvram_write_val)(int addr, unsigned char val);
    void (*nvram_sync)();
    // Enters a loaded kexec image the machine's own way (null: the default).
    void (*machine_kexec)(kexec_image_record* image);
};

#define define_machine(name) \
    extern const machdep_calls mach_##name; \
    __attribute__((section(".machine.desc"), used)) const machdep_calls mach_##name

extern "C" {
extern machdep_calls ppc_md;
// Selects the machine whose compatible string the tree's root carries.
bool machine_probe_select();
extern void (*pm_power_off)();
// The platform's name ("platform" in cpuinfo), null when none.
extern const char* machine_name;
// The model text ("model" in cpuinfo), null when none.
const char* model_name_get();
// The platform's own cpuinfo lines.
void machine_cpuinfo_show(seq_buf* s);
}
