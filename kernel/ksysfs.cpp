// /sys/kernel: the kobject other subsystems put their directories under,
// with the attributes that describe the kernel image.
#include <orvex/crash_info.h>
#include <orvex/errno.h>
#include <orvex/kexec.h>
#include <orvex/irqflags.h>
#include <orvex/kobject.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

// Creates the kernel kobject in sysfs and fills it with read-only attributes, text ones and one
// binary file. Each text attribute pairs a show function, which prints one line when read, with a
// kobj_attribute; the arrays gather them into one group that kernel_kobject_init registers in a
// single call. kernel_kobj is null again if that setup fails.
kobject* kernel_kobj;
int file_caps_enabled = 1;

extern "C" char __start_notes[], __stop_notes[];
int warn_count_read();
int oops_count_read();

namespace {

ssize_t fscaps_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%d\n", file_caps_enabled); }
ssize_t uevent_seqnum_show(kobject*, kobj_attribute*, char* buf) {
    unsigned long flags;
    // A 32-bit processor loads the two halves separately, so an interrupt that bumps the counter
    // between them could mix old and new: going from 0xffffffff to 0x100000000, the read could
    // give 0. Masking interrupts keeps the halves together.
    local_irq_save(flags);
    u64 seq = uevent_seqnum;
    local_irq_restore(flags);
    return sprintf(buf, "%llu\n", (unsigned long long)seq);
}
ssize_t cpu_byteorder_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%s\n", "big"); }
ssize_t kexec_loaded_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%d\n", kexec_image_loaded()); }
ssize_t vmcoreinfo_show(kobject*, kobj_attribute*, char* buf) {
    // %pa takes a pointer to the address, hence the local variable. The line holds the note's
    // physical address and its size in hexadecimal.
    phys_addr_t pa = vmcoreinfo_note_physical();
    return sprintf(buf, "%pa %x\n", &pa, (unsigned)VMCOREINFO_NOTE_BYTES);
}
ssize_t address_bits_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%zu\n", (size_t)32); }

kobj_attribute fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
kobj_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobj_attribute cpu_byteorder_attr = {{"cpu_byteorder", 0444}, cpu_byteorder_show, nullptr};
kobj_attribute kexec_loaded_attr = {{"kexec_loaded", 0444}, kexec_loaded_show, nullptr};
kobj_attribute vmcoreinfo_attr = {{"vmcoreinfo", 0444}, vmcoreinfo_show, nullptr};
kobj_attribute address_bits_attr = {{"address_bits", 0444}, address_bits_show, nullptr};
ssize_t warn_count_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%d\n", warn_count_read()); }
ssize_t oops_count_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "%d\n", oops_count_read()); }
kobj_attribute warn_count_attr = {{"warn_count", 0444}, warn_count_show, nullptr};
kobj_attribute oops_count_attr = {{"oops_count", 0444}, oops_count_show, nullptr};

// The kernel's ELF notes (its build id among them), as the image holds them.
long notes_read(file*, kobject*, const sysfs_bin_attribute*, char* buf, s64 off, size_t count) {
    memcpy(buf, __start_notes + off, count);
    return (long)count;
}
sysfs_bin_attribute notes_attr = {{"notes", 0444}, 0, nullptr, nullptr, notes_read, nullptr, nullptr, nullptr};
const sysfs_bin_attribute* const kernel_bin_attrs[] = {&notes_attr, nullptr};

sysfs_attribute* kernel_attrs[] = {&fscaps_attr.attr,       &uevent_seqnum_attr.attr, &cpu_byteorder_attr.attr,
                                   &address_bits_attr.attr, &kexec_loaded_attr.attr,  &vmcoreinfo_attr.attr,
                                   &warn_count_attr.attr,   &oops_count_attr.attr,    nullptr};
const sysfs_attr_group kernel_attr_group = {.attrs = kernel_attrs, .bin_attrs = kernel_bin_attrs};
const sysfs_attr_group* kernel_attr_groups[] = {&kernel_attr_group, nullptr};

}  // namespace

int kernel_kobject_init() {
    // The size comes from the linker's symbols, so it is filled in before the group is created.
    // notes_read relies on it as the bound for off + count.
    notes_attr.size = (u32)(__stop_notes - __start_notes);
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    // Covers a null kobject; otherwise the group's own result replaces it.
    int error = -ENOMEM;
    if (kernel_kobj) {
        error = sysfs_create_group_array(kernel_kobj, kernel_attr_groups);
        if (!error) return 0;
        // Dropping the reference undoes the creation, and the pointer is cleared so that no one
        // uses the released object.
        kobject_put(kernel_kobj);
        kernel_kobj = nullptr;
    }
    _printk(KERN_ERR "failed to initialize the kernel kobject: %d\n", error);
    return error;
}
