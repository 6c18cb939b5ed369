// 32-bit ELF records as module files carry them (big-endian on this
// processor, so the native byte order).
#pragma once

#include <orvex/types.h>

// Fixed layouts for the records of a 32-bit ELF object, together with the constants and macros
// that decode their packed fields. From the file header, e_shoff and e_shnum locate the section
// headers, whose sh_offset and sh_size locate symbols, strings and relocations. The size
// assertions pin each record to its file layout, so an added or widened field stops the build.
#define EI_NIDENT 16
#define ET_REL 1
#define EM_PPC 20
#define SHT_NULL 0
#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOTE 7
// Such a section has a size but takes no bytes in the file, so sh_offset plus sh_size says nothing
// about the image's length.
#define SHT_NOBITS 8
#define SHT_REL 9
#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4
#define SHF_RELA_LIVEPATCH 0x00100000
#define SHF_RO_AFTER_INIT 0x00200000
#define SHN_UNDEF 0
// Values from here up are markers, not subscripts of the section header table; test st_shndx for
// them before indexing with it.
#define SHN_LORESERVE 0xff00
#define SHN_LIVEPATCH 0xff20
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2
#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define STT_OBJECT 1
#define STT_FUNC 2

struct elf32_hdr {
    u8 e_ident[EI_NIDENT];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);

struct elf32_phdr {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

struct elf32_shdr {
    u32 sh_name;
    u32 sh_type;
    u32 sh_flags;
    u32 sh_addr;
    u32 sh_offset;
    u32 sh_size;
    u32 sh_link;
    u32 sh_info;
    u32 sh_addralign;
    u32 sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);

struct elf32_sym {
    u32 st_name;
    u32 st_value;
    u32 st_size;
    u8 st_info;
    u8 st_other;
    u16 st_shndx;
};
static_assert(sizeof(elf32_sym) == 16);

struct elf32_rela {
    u32 r_offset;
    u32 r_info;
    // Signed, so a relocation can refer to a place before its symbol.
    s32 r_addend;
};
static_assert(sizeof(elf32_rela) == 12);

// r_info 0x00000a06 splits into symbol index 10 and type 6.
#define ELF32_R_SYM(i) ((i) >> 8)
#define ELF32_R_TYPE(i) ((i) & 0xff)
// st_info 0x12 splits into binding 1 (STB_GLOBAL) and type 2 (STT_FUNC).
#define ELF32_ST_BIND(i) ((i) >> 4)
#define ELF32_ST_TYPE(i) ((i) & 0xf)

struct module;
// Processor hooks of the module loader.
int module_arch_sections_prepare(elf32_hdr* hdr, elf32_shdr* sechdrs, const char* secstrings, module* mod);
int module_relocate_add(elf32_shdr* sechdrs, const char* strtab, unsigned int symindex, unsigned int relsec,
                         module* mod);
int module_arch_finalize(const elf32_hdr* hdr, const elf32_shdr* sechdrs, module* mod);
const elf32_shdr* elf_section_find(const elf32_hdr* hdr, const elf32_shdr* sechdrs, const char* name);
