// Loading another kernel into memory and booting it without the firmware.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

#define KEXEC_SEGMENT_MAX 16
#define KEXEC_ON_CRASH 0x00000001u
#define KEXEC_FLAGS_REFUSED 0x0000fff2u
#define KEXEC_ARCH_MASK 0xffff0000u
#define KEXEC_ARCH_DEFAULT 0u
#define KEXEC_ARCH_PPC (20u << 16)

// Entry-list words: a page address with its kind in the low bits.
typedef u32 kexec_entry_t;
#define IND_DESTINATION 0x1u
#define IND_INDIRECTION 0x2u
#define IND_DONE 0x4u
#define IND_SOURCE 0x8u

// A segment as the caller describes it (16 bytes in user memory).
struct kexec_segment {
    const void* buf;
    size_t bufsz;
    unsigned long mem;  // destination, physical
    size_t memsz;
};
static_assert(sizeof(kexec_segment) == 16);

#define KEXEC_IMAGE_CRASH 0x80
#define KEXEC_IMAGE_KERNEL_BUFFERS 0x20

struct page;
struct kexec_image_record {
    kexec_entry_t head;
    kexec_entry_t* entry;
    kexec_entry_t* last_entry;
    unsigned long start;
    unsigned long nr_segments;
    kexec_segment segment[KEXEC_SEGMENT_MAX];
    page* control_code_page;
    page* swap_page;
    list_head control_pages;
    list_head dest_pages;
    list_head unusable_pages;
    u8 flags;
    page* segment_contiguous[KEXEC_SEGMENT_MAX];  // empty on this system
};

struct register_frame;
extern "C" long kexec_syscall_load(register_frame* regs);
// Loads an image whose segment buffers are in kernel memory (same checks
// and results as the system call, after its permission step).
long kexec_load_kernel_segments(unsigned long entry, unsigned long nr, const kexec_segment* segs,
                                unsigned long flags);
// Boots the loaded image; returns only with an error.
int kexec_reboot();
bool kexec_image_loaded();
void* kexec_segment_map(kexec_image_record* image, int idx);
extern bool kexec_in_progress;
// The loaded image, or none.
extern kexec_image_record* kexec_image;

// The processor's side.
int kexec_machine_prepare(kexec_image_record* image);
void kexec_machine_cleanup(kexec_image_record* image);
__attribute__((noreturn)) void kexec_machine_enter(kexec_image_record* image);
__attribute__((noreturn)) void kexec_default_enter(kexec_image_record* image);
// The machine description's shutdown hook, before entering an image.
void machine_shutdown_hook();
