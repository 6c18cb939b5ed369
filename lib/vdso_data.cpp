// The VDSO data pages shared read-only with every process ("[vvar]"):
// time data, the time-namespace page, random-number data and processor
// data, each written by its owner.
#include <orvex/err.h>
#include <orvex/mm_area.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/time_namespace.h>

namespace {
alignas(4096) u8 vdso_rng_page[4096];
alignas(4096) u8 vdso_arch_page[4096];

bool in_own_time_namespace() {
    nsproxy* ns = current->nsproxy;
    return ns && ns->time_ns && ns->time_ns != &init_time_ns;
}

unsigned vdso_data_fault(const special_mapping_desc*, vm_area_struct*, fault_record* rec) {
    const void* data;
    switch (rec->pgoff) {
    case 0:
        data = in_own_time_namespace() ? page_address(current->nsproxy->time_ns->vvar_page) : &vdso_time_page;
        break;
    case 1:
        if (!in_own_time_namespace()) return VM_FAULT_BUS_ERROR;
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

int vdso_install_data_pages(mm_struct* mm, unsigned long address) {
    vm_area_struct* a = mm_install_special_area(mm, address, 0x4000, 0x14004011, &vvar_desc);
    return IS_ERR(a) ? (int)PTR_ERR(a) : 0;
}
