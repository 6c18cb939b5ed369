// The VDSO: its text pages ("[vdso]") and data pages, mapped into every
// program at exec, and the address the signal frames use for their return
// trampolines.
#include <asm/vdso.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/string.h>

// Builds the signal-return code once and maps it, behind a data area, into the current program's
// address space. vdso_setup_pages prepares the text pages, then under the map lock finds room and
// installs first the data and then the text. mm->vdso holds the start of the text, with 0 for not
// mapped; the two hooks in vdso_desc update it when the mapping moves or goes away.
int vdso_install_data_pages(mm_struct* mm, unsigned long address);

namespace {
constexpr unsigned long kVdsoTextSize = 0x4000, kVdsoDataSize = 0x4000, kVdsoSearchSize = 0x17000;
constexpr unsigned long kSigreturn = VDSO_SIGRETURN_OFFSET, kRtSigreturn = VDSO_RT_SIGRETURN_OFFSET;

// Shared by later callers once filled; the extra last entry stays null.
page* vdso_pages[kVdsoTextSize / PAGE_SIZE + 1];

int vdso_moved(const special_mapping_desc*, vm_area_struct* area) {
    if (area->vm_end - area->vm_start != kVdsoTextSize) return -EINVAL;
    area->vm_mm->vdso = area->vm_start;
    return 0;
}

void vdso_closed(const special_mapping_desc*, vm_area_struct* area) {
    // An area at another address leaves the recorded one alone.
    if (area->vm_start == area->vm_mm->vdso) area->vm_mm->vdso = 0;
}

const special_mapping_desc vdso_desc = {"[vdso]", vdso_pages, nullptr, vdso_moved, vdso_closed};

// The text: the two signal-return trampolines (li r0, nr; sc).
int vdso_text_init() {
    if (vdso_pages[0]) return 0;
    for (unsigned i = 0; i < kVdsoTextSize / PAGE_SIZE; i++) {
        page* p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!p) return -ENOMEM;
        vdso_pages[i] = p;
    }
    u32* text = (u32*)page_address(vdso_pages[0]);
    text[kSigreturn / 4] = 0x38000077;
    text[kSigreturn / 4 + 1] = 0x44000002;
    text[kRtSigreturn / 4] = 0x380000ac;
    text[kRtSigreturn / 4 + 1] = 0x44000002;
    unsigned long t = (unsigned long)text;
    // The trampolines were written as data, so the instruction cache has to be brought in line
    // before a program runs them.
    flush_icache_range(t, t + PAGE_SIZE);
    return 0;
}
}  // namespace

int vdso_setup_pages() {
    mm_struct* mm = current->mm;
    mm->vdso = 0;
    int err = vdso_text_init();
    if (err) return err;
    if (down_write_killable(&mm->mmap_lock)) return -EINTR;
    // 0x17000 is the 0x8000 to be mapped plus 0xf000 for alignment: a hole at 0x10001000 rounds up
    // to 0x10010000, and the mapping then ends at 0x10018000, exactly where the hole does.
    unsigned long base = unmapped_area_get(nullptr, 0, kVdsoSearchSize, 0, 0, 0);
    if (base >= (unsigned long)-4095) {
        err = (int)base;
    } else {
        base = ALIGN(base, 0x10000ul);
        err = vdso_install_data_pages(mm, base);
        if (!err) {
            vm_area_struct* a = mm_install_special_area(mm, base + kVdsoDataSize, kVdsoTextSize, 0x75, &vdso_desc);
            if (IS_ERR(a)) {
                err = (int)PTR_ERR(a);
                // Takes the data pages out again, so that they do not stay behind without the
                // text.
                vma_unmap_range(mm, base, kVdsoDataSize);
            } else {
                mm->vdso = base + kVdsoDataSize;
            }
        }
    }
    up_write(&mm->mmap_lock);
    return err;
}
