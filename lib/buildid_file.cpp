// The build id of the ELF file behind a process mapping, read through the
// file (the caller may sleep).
#include <orvex/buildid.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm_area.h>

namespace {

int fetch_file(build_id_source* src, u64 pos, size_t len, void* out) {
    s64 at = (s64)pos;
    long got = kernel_read((file*)src->data, out, len, &at);
    if (got < 0) return (int)got;
    return (size_t)got == len ? 0 : -EIO;
}

}  // namespace

int build_id_from_mapping(vm_area_struct* area, u8* build_id, u32* size) {
    if (!area->vm_file) return -EINVAL;
    build_id_source src = {fetch_file, area->vm_file, 0};
    return build_id_parse(&src, build_id, size);
}
