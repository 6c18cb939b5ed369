// The processor's side of kexec: the hand-over into a loaded image, the
// image end published in the device tree, and this processor's lines of
// the crash-dump information.
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <orvex/crash_info.h>
#include <orvex/endian.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irq.h>
#include <orvex/irqflags.h>
#include <orvex/kexec.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern "C" {
extern const char kexec_relocate_start[], kexec_relocate_end[];
extern char _stext[], _end[];
__noreturn void machine_do_restart(const char* cmd);
}

static_assert(__builtin_offsetof(cpu_spec, cpu_features) == 12 && __builtin_offsetof(cpu_spec, mmu_features) == 24);

int kexec_machine_prepare(kexec_image_record*) { return 0; }
void kexec_machine_cleanup(kexec_image_record*) {}

void machine_shutdown_hook() {
    if (ppc_md.machine_shutdown) ppc_md.machine_shutdown();
}

void kexec_default_enter(kexec_image_record* image) {
    local_irq_disable();
    kexec_irqs_shutdown();
    void* code = page_address(image->control_code_page);
    size_t len = (size_t)(kexec_relocate_end - kexec_relocate_start);
    memcpy(code, kexec_relocate_start, len);
    flush_icache_range((unsigned long)code, (unsigned long)code + PAGE_SIZE);
    _printk("Bye!\n");
    // Only the kernel text is executable with translation on: its copy of
    // the routine's first part leaves translation and continues in the
    // control page's copy, which the copying cannot overwrite.
    auto relocate = (void (*)(unsigned long, unsigned long, unsigned long))kexec_relocate_start;
    relocate(image->head, page_to_phys(image->control_code_page), image->start);
    spin_forever();
}

void kexec_machine_enter(kexec_image_record* image) {
    if (ppc_md.machine_kexec) {
        ppc_md.machine_kexec(image);
        machine_do_restart(nullptr);
    }
    kexec_default_enter(image);
}

// "orvex,kernel-end" in /chosen: the physical end of the running image, for
// a loader of the next kernel to keep clear of.
namespace {
of_property kernel_end_prop;
be32 kernel_end_value;
}  // namespace

int kexec_memory_setup() {
    of_node* chosen = of_node_by_path("/chosen");
    if (!chosen) return -ENOENT;
    of_property* old = of_find_property(chosen, "orvex,kernel-end", nullptr);
    if (old) of_property_remove(chosen, old);
    kernel_end_value = cpu_to_be32((u32)__pa(_end));
    kernel_end_prop.name = "orvex,kernel-end";
    kernel_end_prop.length = sizeof(kernel_end_value);
    kernel_end_prop.value = &kernel_end_value;
    of_property_add(chosen, &kernel_end_prop);
    of_node_put(chosen);
    return 0;
}
late_initcall(kexec_memory_setup);

void crash_info_arch_lines() {
    vmcoreinfo_add_text("SYMBOL(%s)=%lx\n", "contig_page_data", (unsigned long)&contig_page_data);
    vmcoreinfo_add_text("SYMBOL(%s)=%lx\n", "cur_cpu_spec", (unsigned long)&cur_cpu_spec);
    vmcoreinfo_add_text("OFFSET(%s.%s)=%lu\n", "cpu_spec", "cpu_features",
                        (unsigned long)__builtin_offsetof(cpu_spec, cpu_features));
    vmcoreinfo_add_text("OFFSET(%s.%s)=%lu\n", "cpu_spec", "mmu_features",
                        (unsigned long)__builtin_offsetof(cpu_spec, mmu_features));
    vmcoreinfo_add_text("NUMBER(RADIX_MMU)=%d\n", 0);
    vmcoreinfo_add_text("KERNELOFFSET=%lx\n", (unsigned long)_stext - 0xc0000000ul);
}
