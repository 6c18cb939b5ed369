// The VDSO data pages shared read-only with every process ("[vvar]"):
// time data, the time-namespace page, random-number data and processor
// data, each written by its owner.
#include <asm/vdso.h>
#include <orvex/err.h>
#include <orvex/mm_area.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/time_namespace.h>

namespace {
// Backs a special mapping with data pages chosen by page offset. vdso_install_data_pages only sets
// up the area with vvar_desc; the pages come later, when a fault calls vdso_data_fault, which
// stores the page in the fault record.
alignas(4096) u8 vdso_rng_page[4096];
alignas(4096) u8 vdso_arch_page[4096];

unsigned vdso_data_fault(const special_mapping_desc*, vm_area_struct* area, fault_record* rec) {
    page* ns_page = timens_vvar_page(area);
    const void* data;
    switch (rec->pgoff) {
    case 0:
        // In a time namespace its own page takes offset 0 and the real time page moves to offset
        // 1; outside one, offset 1 is a bus error.
        if (ns_page) {
            rec->page_ = ns_page;
            return 0;
        }
        data = &vdso_time_page;
        break;
    case 1:
        if (!ns_page) return VM_FAULT_BUS_ERROR;
        data = &vdso_time_page;
        break;
    case 2: data = vdso_rng_page; break;
    case 3: data = vdso_arch_page; break;
    default: return VM_FAULT_BUS_ERROR;
    }
    rec->page_ = virt_to_page(data);
    return 0;
}

const special_mapping_desc vvar_desc = {"[vvar]", nullptr, vdso_data_fault, nullptr, nullptr};
}  // namespace

vdso_arch_data* vdso_arch_data_page() { return (vdso_arch_data*)vdso_arch_page; }

bool vdso_data_area(const vm_area_struct* area) { return area_is_special_mapping(area, &vvar_desc); }

int vdso_install_data_pages(mm_struct* mm, unsigned long address) {
    // 0x4000 bytes span the four 4096-byte offsets the handler serves.
    vm_area_struct* a = mm_install_special_area(mm, address, 0x4000, 0x14004011, &vvar_desc);
    return IS_ERR(a) ? (int)PTR_ERR(a) : 0;
}
