// Module relocation for 32-bit PowerPC: branch stubs for calls beyond
// the 24-bit reach, the relocation types of RELA sections, and the
// module's own feature fix-ups.
#include <asm/code-patching.h>
#include <asm/cputable.h>
#include <orvex/elf.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/sort.h>
#include <orvex/string.h>

namespace {

struct ppc_plt_entry {
    u32 jump[4];
};

int relacmp(const void* a, const void* b) {
    const elf32_rela *x = (const elf32_rela*)a, *y = (const elf32_rela*)b;
    if (x->r_info != y->r_info) return x->r_info < y->r_info ? -1 : 1;
    if (x->r_addend != y->r_addend) return x->r_addend < y->r_addend ? -1 : 1;
    return 0;
}

// Distinct (symbol, addend) pairs of the 24-bit relative branches.
unsigned count_relocs(const elf32_rela* rela, unsigned num) {
    unsigned n = 0;
    for (unsigned i = 0; i < num; i++) {
        if (ELF32_R_TYPE(rela[i].r_info) != 10) continue;
        if (i && ELF32_R_TYPE(rela[i - 1].r_info) == 10 && rela[i].r_info == rela[i - 1].r_info &&
            rela[i].r_addend == rela[i - 1].r_addend)
            continue;
        n++;
    }
    return n;
}

unsigned plt_count(const elf32_hdr* hdr, const elf32_shdr* sechdrs, const char* secstrings, bool is_init) {
    unsigned ret = 0;
    for (unsigned i = 1; i < hdr->e_shnum; i++) {
        // Only the relocations the loader applies: those of an allocated
        // section.
        if (sechdrs[i].sh_type != SHT_RELA || sechdrs[i].sh_info >= hdr->e_shnum ||
            !(sechdrs[sechdrs[i].sh_info].sh_flags & SHF_ALLOC))
            continue;
        const char* target = secstrings + sechdrs[sechdrs[i].sh_info].sh_name;
        if (!strncmp(target, ".debug", 6)) continue;
        if ((strncmp(target, ".init", 5) == 0) != is_init) continue;
        elf32_rela* rela = (elf32_rela*)sechdrs[i].sh_addr;
        unsigned num = sechdrs[i].sh_size / sizeof(elf32_rela);
        sort(rela, num, sizeof(elf32_rela), relacmp, nullptr);
        ret += count_relocs(rela, num);
    }
    return ret * sizeof(ppc_plt_entry);
}

bool entry_matches(const ppc_plt_entry* e, u32 val) {
    return e->jump[0] == (0x3d800000u | ((val + 0x8000) >> 16)) && e->jump[1] == (0x398c0000u | (val & 0xffff));
}

// A stub that jumps to `val`, in the init or core stub section.
unsigned long do_plt_call(unsigned long location, u32 val, const elf32_shdr* sechdrs, module* mod) {
    bool init = location >= (unsigned long)mod->mem[MOD_INIT_TEXT].base &&
                location < (unsigned long)mod->mem[MOD_INIT_TEXT].base + mod->mem[MOD_INIT_TEXT].size;
    const elf32_shdr* plt = &sechdrs[init ? mod->init_plt_section : mod->plt_section];
    ppc_plt_entry* e = (ppc_plt_entry*)plt->sh_addr;
    ppc_plt_entry* end = e + plt->sh_size / sizeof(*e);
    for (; e < end && e->jump[0]; e++)
        if (entry_matches(e, val)) return (unsigned long)e;
    if (e == end) return 0;
    u32 words[4] = {0x3d800000u | ((val + 0x8000) >> 16), 0x398c0000u | (val & 0xffff), 0x7d8903a6u, 0x4e800420u};
    if (text_patch_bytes(e, words, sizeof(words))) return 0;
    return (unsigned long)e;
}

int half_patch(unsigned long location, u16 value) {
    u32* insn = (u32*)(location & ~3ul);
    u32 word = (*insn & 0xffff0000u) | value;
    return text_patch_word(insn, word);
}

}  // namespace

const elf32_shdr* elf_section_find(const elf32_hdr* hdr, const elf32_shdr* sechdrs, const char* name) {
    const char* secstrings = (const char*)sechdrs[hdr->e_shstrndx].sh_addr;
    for (unsigned i = 1; i < hdr->e_shnum; i++)
        if (!strcmp(secstrings + sechdrs[i].sh_name, name)) return &sechdrs[i];
    return nullptr;
}

int module_arch_sections_prepare(elf32_hdr* hdr, elf32_shdr* sechdrs, const char* secstrings, module* mod) {
    mod->plt_section = mod->init_plt_section = 0;
    for (unsigned i = 1; i < hdr->e_shnum; i++) {
        if (!strcmp(secstrings + sechdrs[i].sh_name, ".init.plt")) mod->init_plt_section = i;
        else if (!strcmp(secstrings + sechdrs[i].sh_name, ".plt")) mod->plt_section = i;
    }
    if (!mod->plt_section || !mod->init_plt_section) {
        _printk(KERN_ERR "module_32: Module doesn't contain .plt or .init.plt sections.\n");
        return -ENOEXEC;
    }
    // The stub sections are this code's own: empty in the image, placed
    // with the module's code whatever the image says of them.
    const unsigned stubs[] = {mod->plt_section, mod->init_plt_section};
    for (unsigned i : stubs) {
        sechdrs[i].sh_type = SHT_NOBITS;
        sechdrs[i].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
        sechdrs[i].sh_addralign = sizeof(ppc_plt_entry);
    }
    sechdrs[mod->plt_section].sh_size = plt_count(hdr, sechdrs, secstrings, false);
    sechdrs[mod->init_plt_section].sh_size = plt_count(hdr, sechdrs, secstrings, true);
    return 0;
}

int module_relocate_add(elf32_shdr* sechdrs, const char*, unsigned int symindex, unsigned int relsec,
                         module* mod) {
    elf32_rela* rela = (elf32_rela*)sechdrs[relsec].sh_addr;
    const elf32_shdr* target = &sechdrs[sechdrs[relsec].sh_info];
    unsigned n = sechdrs[relsec].sh_size / sizeof(elf32_rela);
    unsigned nsyms = sechdrs[symindex].sh_size / sizeof(elf32_sym);
    for (unsigned i = 0; i < n; i++) {
        // Every place patched is a word of the target section, every
        // symbol one of the table. A half is patched in its aligned word;
        // a whole word is written at the offset itself, which must leave
        // room for all four bytes.
        unsigned type = ELF32_R_TYPE(rela[i].r_info);
        bool half = type == 4 || type == 5 || type == 6;
        u32 place = half ? rela[i].r_offset & ~3u : rela[i].r_offset;
        if (target->sh_size < 4 || place > target->sh_size - 4 || ELF32_R_SYM(rela[i].r_info) >= nsyms) {
            _printk(KERN_ERR "module_32: %s: relocation %u of section %u lies outside its section or table\n",
                    mod->name, i, relsec);
            return -ENOEXEC;
        }
        unsigned long location = target->sh_addr + rela[i].r_offset;
        const elf32_sym* sym = (const elf32_sym*)sechdrs[symindex].sh_addr + ELF32_R_SYM(rela[i].r_info);
        u32 value = sym->st_value + rela[i].r_addend;
        switch (type) {
        case 1:
            if (text_patch_bytes((void*)location, &value, 4)) return -EFAULT;
            break;
        case 4:
            if (half_patch(location, value & 0xffff)) return -EFAULT;
            break;
        case 5:
            if (half_patch(location, value >> 16)) return -EFAULT;
            break;
        case 6:
            if (half_patch(location, (value + 0x8000) >> 16)) return -EFAULT;
            break;
        case 10: {
            long dist = (long)(value - location);
            if (dist < -0x2000000 || dist > 0x1ffffff) {
                value = do_plt_call(location, value, sechdrs, mod);
                if (!value) return -EFAULT;
            }
            u32 old = *(u32*)location;
            u32 insn = (old & 0xfc000003u) | ((value - location) & 0x03fffffcu);
            if (text_patch_word((u32*)location, insn)) return -EFAULT;
            break;
        }
        case 26: {
            u32 rel = value - (u32)location;
            if (text_patch_bytes((void*)location, &rel, 4)) return -EFAULT;
            break;
        }
        default:
            _printk(KERN_ERR "module_32: %s: unknown ADD relocation: %u\n", mod->name,
                    (unsigned)ELF32_R_TYPE(rela[i].r_info));
            return -ENOEXEC;
        }
    }
    return 0;
}

int module_arch_finalize(const elf32_hdr* hdr, const elf32_shdr* sechdrs, module* mod) {
    module_bug_table_attach(hdr, sechdrs, mod);
    const elf32_shdr* s = elf_section_find(hdr, sechdrs, "__ftr_fixup");
    if (s)
        feature_section_fixup(cur_cpu_features, (fixup_entry*)s->sh_addr,
                              (fixup_entry*)(s->sh_addr + s->sh_size));
    s = elf_section_find(hdr, sechdrs, "__mmu_ftr_fixup");
    if (s)
        feature_section_fixup(cur_mmu_features, (fixup_entry*)s->sh_addr,
                              (fixup_entry*)(s->sh_addr + s->sh_size));
    s = elf_section_find(hdr, sechdrs, "__lwsync_fixup");
    if (s) lwsync_section_fixup(cur_cpu_features, (s32*)s->sh_addr, (s32*)(s->sh_addr + s->sh_size));
    return 0;
}
