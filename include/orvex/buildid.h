// GNU build ids of ELF images.
#pragma once

#include <orvex/types.h>

#define BUILD_ID_SIZE_MAX 20

// Where the ELF bytes come from: fetch(source, position, length, out)
// copies a range or returns a negative error.
struct build_id_source {
    int (*fetch)(build_id_source* src, u64 pos, size_t len, void* out);
    const void* data;  // memory-buffer sources
    size_t size;
};

// Extracts the build id of an ELF executable or shared object; 0 or -EINVAL
// (or the source's error).
int build_id_parse(build_id_source* src, u8* build_id, u32* size);
// A memory buffer holding a whole ELF image.
int build_id_from_elf_buffer(const void* elf, size_t size, u8* build_id, u32* out_size);
// A buffer of ELF notes.
int build_id_from_buffer(const void* notes, u8* build_id, u32 length);
// The ELF file behind a process mapping, read through the file (may sleep).
struct vm_area_struct;
int build_id_from_mapping(vm_area_struct* area, u8* build_id, u32* size);

