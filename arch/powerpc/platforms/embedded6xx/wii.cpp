// The console's machine description: interrupt set-up and decoding, the
// /proc/cpuinfo lines, restart, halt, power-off and shutdown.
#include <asm/io.h>
#include <orvex/irqflags.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <asm/machdep.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <asm/setup.h>
#include <asm/udbg.h>
#include <orvex/printk.h>
#include <orvex/seq_buf.h>
#include <orvex/string.h>
#include "wii_platform.h"
extern "C" {
#include <libfdt.h>
}

namespace {
constexpr u32 kResetReg = 0x94;
constexpr u32 kResetBit = 0x1;
constexpr u32 kGpioOut = 0x00;
constexpr u32 kGpioStarletOut = 0x20;
constexpr u32 kGpioStarletDir = 0x24;
constexpr u32 kGpioOwner = 0x3c;
constexpr u32 kGpioSlotLed = 0x20;
constexpr u32 kGpioSensorBar = 0x100;
constexpr u32 kGpioShutdown = 0x2;

// Both pointers are null until wii_machine_setup runs, and stay null if the mapping fails, so
// their users test them first.
volatile u8* hw_ctrl;
volatile u8* hw_gpio;

// Finds the first node with this compatible string and maps its first register range. A missing
// node, a short "reg" or a failed ioremap gives null, which callers must expect.
void* wii_hw_regs_map(const char* name, const char* compatible) {
    const void* fdt = initial_boot_params();
    int np = wii_fdt_find_compatible(fdt, -1, compatible);
    if (np < 0) {
        printk(KERN_ERR "wii: no compatible node found for %s\n", compatible);
        return nullptr;
    }
    u32 base, size;
    if (wii_fdt_reg(fdt, np, &base, &size)) {
        // The node's name without its unit address.
        const char* node = fdt_get_name(fdt, np, nullptr);
        const char* at = strchr(node, '@');
        // The precision cuts the name at the '@': "gpio@d8000c0" prints as "gpio". A name without
        // a unit address is printed in full.
        printk(KERN_ERR "wii: no valid reg found for %.*s\n", at ? (int)(at - node) : (int)strlen(node), node);
        return nullptr;
    }
    void* hw = ioremap(base, size);
    if (hw) printk(KERN_INFO "wii: %s at 0x%pa mapped to 0x%p\n", name, &base, hw);
    return hw;
}

// Restart and power-off end here whether or not their block was mapped.
__noreturn void wii_spin_forever() {
    local_irq_disable();
    spin_forever();
}

void wii_machine_restart(const char*) {
    local_irq_disable();
    // The reset is requested by clearing this bit. The spin that follows holds the processor until
    // it takes effect, or for good if the block was never mapped.
    if (hw_ctrl) clrbits32(hw_ctrl + kResetReg, kResetBit);
    wii_spin_forever();
}

void wii_machine_halt() {
    // With the restart hook set in mach_wii this call does not return, so halting restarts the
    // console. The spin below covers a null hook.
    if (ppc_md.restart) ppc_md.restart(nullptr);
    wii_spin_forever();
}

void wii_machine_power_off() {
    local_irq_disable();
    if (hw_gpio) {
        // The same bit is changed in three registers, in order: cleared in the owner register,
        // then set in the direction register, and last in the output register, so the direction is
        // in place before the output is raised.
        clrbits32(hw_gpio + kGpioOwner, kGpioShutdown);
        setbits32(hw_gpio + kGpioStarletDir, kGpioShutdown);
        setbits32(hw_gpio + kGpioStarletOut, kGpioShutdown);
    }
    wii_spin_forever();
}

void wii_machine_shutdown() {
    // The controllers are quieted in the reverse of the order in which wii_irq_setup brings them
    // up.
    hlwd_pic_quiet();
    flipper_pic_quiet();
}

int wii_machine_probe() {
    // Power-off is installed here, not in the machine table. Until wii_machine_setup maps hw_gpio,
    // calling it just disables interrupts and spins.
    pm_power_off = wii_machine_power_off;
    ug_udbg_init();
    return 1;
}

void wii_machine_setup() {
    hw_ctrl = (volatile u8*)wii_hw_regs_map("hw_ctrl", "nintendo,hollywood-control");
    hw_gpio = (volatile u8*)wii_hw_regs_map("hw_gpio", "nintendo,hollywood-gpio");
    // Clears 0x20 | 0x100 = 0x120 in one read-modify-write, leaving the other output bits alone.
    if (hw_gpio) clrbits32(hw_gpio + kGpioOut, kGpioSlotLed | kGpioSensorBar);
    ug_udbg_init();
}

void wii_irq_setup() {
    flipper_pic_setup();
    hlwd_pic_setup();
}

void wii_cpuinfo_show(seq_buf* m) {
    seq_buf_append_str(m, "vendor\t\t: IBM\n");
    seq_buf_append_str(m, "machine\t\t: Nintendo Wii\n");
}

extern "C" void power_save_nap();
}

// Every compatible node below the root and below the Hollywood bus gets
// its platform device, once the buses and the driver core are up.
extern const machdep_calls mach_wii;
static int wii_platform_devices_create() {
    // Set up before any start-up function runs.
    BUG_ON(!machine_name);
    // Compares pointers, not text: machine_name must be the very string that mach_wii holds. On
    // another machine the function does nothing and reports success.
    if (machine_name != mach_wii.name) return 0;
    of_platform_populate_tree(nullptr, console_bus_ids, nullptr, nullptr);
    return 0;
}
device_initcall(wii_platform_devices_create);

// Interrupt decoding starts at the Flipper controller, whose pending function is the get_irq hook.
define_machine(wii) = {
    .name = "wii",
    .compatible = "nintendo,wii",
    .probe = wii_machine_probe,
    .setup_arch = wii_machine_setup,
    .show_cpuinfo = wii_cpuinfo_show,
    .init_IRQ = wii_irq_setup,
    .get_irq = flipper_pic_pending_irq,
    .restart = wii_machine_restart,
    .halt = wii_machine_halt,
    .progress = early_debug_progress,
    .machine_shutdown = wii_machine_shutdown,
};

extern "C" {
// The selected machine's name; cpuinfo's "platform" line.
const char* machine_name;
// The root node's "model" property (cpuinfo's "model" line), or null.
const char* model_name_get() {
    const char* model = nullptr;
    // The root test comes first, so a call made before the tree exists returns null instead of
    // reading through it.
    if (!of_root_node || of_property_read_string(of_root_node, "model", &model)) return nullptr;
    return model;
}
void machine_cpuinfo_show(seq_buf* s) {
    if (ppc_md.show_cpuinfo) ppc_md.show_cpuinfo(s);
}
}

extern "C" int wii_fdt_find_compatible(const void* fdt, int start, const char* compatible) {
    // A missing tree looks the same to callers as a missing node, a negative result. A start of -1
    // searches from the beginning, and passing the last match continues after it.
    if (!fdt) return -1;
    return fdt_node_offset_by_compatible(fdt, start, compatible);
}

extern "C" int wii_fdt_parent(const void* fdt, int node) { return fdt_parent_offset(fdt, node); }

extern "C" bool wii_fdt_is_compatible(const void* fdt, int node, const char* compatible) {
    // libfdt returns 0 for a match, 1 for none and a negative value for an error, so an unreadable
    // property counts as not compatible.
    return fdt_node_check_compatible(fdt, node, compatible) == 0;
}

extern "C" int wii_fdt_reg(const void* fdt, int node, u32* base, u32* size) {
    int len;
    const fdt32_t* reg = (const fdt32_t*)fdt_getprop(fdt, node, "reg", &len);
    // Two cells take 8 bytes. On failure *base and *size are left unwritten, so callers must test
    // the result before using them.
    if (!reg || len < 8) return -1;
    *base = fdt32_to_cpu(reg[0]);
    *size = fdt32_to_cpu(reg[1]);
    return 0;
}

extern "C" bool wii_fdt_interrupt(const void* fdt, int node, u32* hwirq) {
    int len;
    const fdt32_t* p = (const fdt32_t*)fdt_getprop(fdt, node, "interrupts", &len);
    // One cell is enough, and further cells are ignored. *hwirq is left unwritten when the result
    // is false.
    if (!p || len < 4) return false;
    *hwirq = fdt32_to_cpu(p[0]);
    return true;
}
