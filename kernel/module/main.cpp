// The module loader and the module life cycle: checking an image, laying
// its sections out in seven regions, resolving symbols against the
// exported ones, relocating, running init, references and unloading.
#include <orvex/async.h>
#include <orvex/bug.h>
#include <orvex/elf.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/init.h>
#include <orvex/kallsyms.h>
#include <orvex/kobject.h>
#include <orvex/module.h>
#include <orvex/module_sysfs.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/notifier.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sort.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/kstrtox.h>
#include <orvex/cred.h>
#include <asm/ptrace.h>
#include <orvex/vmalloc.h>
#include <orvex/completion.h>
#include <orvex/fs.h>
#include <orvex/spinlock.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>
#include <generated/utsrelease.h>
#include <asm/mmu.h>

#define VERMAGIC_STRING UTS_RELEASE MODULE_VERMAGIC_SUFFIX


extern "C" char _stext[], _etext[], _end[];
namespace {

LIST_HEAD(module_list);
DEFINE_MUTEX(module_list_mutex);
DECLARE_WAIT_QUEUE_HEAD(module_state_waitq);
BLOCKING_NOTIFIER_HEAD(module_event_chain);

struct {
    unsigned long text_lo = ~0ul, text_hi = 0, data_lo = ~0ul, data_hi = 0;
} module_address_range;

struct {
    char name[MODULE_NAME_LEN];
    char taints[24];
} module_last_unloaded;

char* module_blacklist;
int modules_disabled;

struct module_dependency {
    list_head source_list;
    list_head target_list;
    module* source;
    module* target;
};

struct module_load_context {
    const char* name;
    module* mod;
    elf32_hdr* hdr;
    unsigned long len;
    elf32_shdr* sechdrs;
    char* secstrings;
    char* strtab;
    unsigned long symoffs, stroffs, init_typeoffs, core_typeoffs;
    unsigned sym, str, mod_idx, vers, info;
};

bool region_is_text(int t) { return t == MOD_TEXT || t == MOD_INIT_TEXT || t == MOD_INIT_DATA || t == MOD_INIT_RODATA; }

bool is_init_name(const char* n) { return !strncmp(n, ".init", 5); }

unsigned module_section_find(const module_load_context* info, const char* name) {
    for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        if ((s->sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + s->sh_name, name)) return i;
    }
    return 0;
}

// The one section of that name (allocated or not): its index, 0 for none,
// minus the count when there are several.
int module_section_unique(const module_load_context* info, const char* name) {
    int idx = 0, count = 0;
    for (unsigned i = 1; i < info->hdr->e_shnum; i++)
        if (!strcmp(info->secstrings + info->sechdrs[i].sh_name, name)) idx = (int)i, count++;
    return count > 1 ? -count : idx;
}

unsigned find_any_sec(const module_load_context* info, const char* name) {
    int idx = module_section_unique(info, name);
    return idx > 0 ? (unsigned)idx : 0;
}

// Where the allocated section of that name lies (its current address).
void* module_section_address(const module_load_context* info, const char* name) {
    unsigned sec = module_section_find(info, name);
    return sec ? (void*)info->sechdrs[sec].sh_addr : nullptr;
}

void* module_section_array(const module_load_context* info, const char* name, size_t objsize, unsigned* num) {
    unsigned sec = module_section_find(info, name);
    *num = sec ? info->sechdrs[sec].sh_size / objsize : 0;
    return module_section_address(info, name);
}

// The next "tag=value" of .modinfo after `prev` (from the start for none).
const char* module_modinfo_next(const module_load_context* info, const char* tag, const char* prev) {
    if (!info->info) return nullptr;
    const elf32_shdr* s = &info->sechdrs[info->info];
    const char* p = (const char*)s->sh_addr;
    const char* end = p + s->sh_size;
    size_t tl = strlen(tag);
    if (prev) {
        p = prev + strlen(prev) + 1;
        // Skip to after the tag's NUL.
    }
    for (; p < end; p += strnlen(p, end - p) + 1) {
        if (!*p) continue;
        // An entry cut off by the section's end is no entry: its value
        // would run past the section.
        if (strnlen(p, end - p) == (size_t)(end - p)) break;
        if ((size_t)(end - p) > tl && !strncmp(p, tag, tl) && p[tl] == '=') return p + tl + 1;
    }
    return nullptr;
}

const char* module_modinfo_get(const module_load_context* info, const char* tag) {
    return module_modinfo_next(info, tag, nullptr);
}

// Sections that stay read-only once the module's init is over.
void module_ro_after_init_mark(module_load_context* info) {
    for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
        const char* n = info->secstrings + info->sechdrs[i].sh_name;
        if (!strcmp(n, ".data..ro_after_init") || !strcmp(n, "__jump_table") || !strcmp(n, ".static_call_sites"))
            info->sechdrs[i].sh_flags |= SHF_RO_AFTER_INIT;
    }
}

// The text regions become read-only and executable (their areas reset
// the pages' permissions when freed).
int module_text_rox_apply(module* mod) {
    static const int text_regions[] = {MOD_TEXT, MOD_INIT_TEXT};
    for (int t : text_regions) {
        module_region* r = &mod->mem[t];
        if (!r->size || r->is_rox) continue;
        if (vm_struct* vm = vmalloc_area_lookup(r->base)) vm->flags |= area_reset_perms;
        int err = page_attrs_change((unsigned long)r->base, (int)(r->size >> PAGE_SHIFT), 6);
        if (err) return err;
        r->is_rox = 1;
    }
    return 0;
}

bool blacklisted(const char* name) {
    if (!module_blacklist) return false;
    size_t n = strlen(name);
    for (const char* p = module_blacklist; *p;) {
        size_t len = strcspn(p, ",");
        if (len == n && !strncmp(p, name, len)) return true;
        p += len;
        if (*p == ',') p++;
    }
    return false;
}

struct image_span {
    u32 start, end, section;
};

int image_span_cmp(const void* a, const void* b) {
    const image_span *x = (const image_span*)a, *y = (const image_span*)b;
    return x->start < y->start ? -1 : x->start > y->start;
}

// The header, the section table and the contents of the sections share no
// byte: the loader rewrites the section table and sorts relocations in
// place, which must change nothing else it has checked.
int module_sections_apart(module_load_context* info) {
    const elf32_hdr* hdr = info->hdr;
    auto* spans = (image_span*)kmalloc_array((size_t)hdr->e_shnum + 1, sizeof(image_span), GFP_KERNEL);
    if (!spans) return -ENOMEM;
    unsigned n = 0;
    spans[n++] = {0, (u32)sizeof(elf32_hdr), 0};
    spans[n++] = {hdr->e_shoff, hdr->e_shoff + (u32)hdr->e_shnum * (u32)sizeof(elf32_shdr), 0};
    for (unsigned i = 1; i < hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        if (s->sh_type != SHT_NULL && s->sh_type != SHT_NOBITS && s->sh_size)
            spans[n++] = {s->sh_offset, s->sh_offset + s->sh_size, i};
    }
    sort(spans, n, sizeof(*spans), image_span_cmp, nullptr);
    int err = 0;
    for (unsigned k = 1; k < n && !err; k++)
        if (spans[k].start < spans[k - 1].end) {
            _printk(KERN_ERR "Invalid ELF section in module (section %u overlaps section %u)\n",
                    spans[k].section ? spans[k].section : spans[k - 1].section,
                    spans[k].section ? spans[k - 1].section : spans[k].section);
            err = -ENOEXEC;
        }
    kfree(spans);
    return err;
}

// A relocation section patches the section its sh_info names, which is
// also the one its own name names (".rela" and the target's name). A
// damaged index or type would otherwise make the loader skip relocations
// the code needs, or patch the wrong section, and the module would run
// with code that was never relocated.
int module_relocation_sections_check(const module_load_context* info) {
    const elf32_hdr* hdr = info->hdr;
    for (unsigned i = 1; i < hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        const char* name = info->secstrings + s->sh_name;
        bool rela = s->sh_type == SHT_RELA, rel = s->sh_type == SHT_REL;
        bool named_rela = !strncmp(name, ".rela", 5), named_rel = !named_rela && !strncmp(name, ".rel.", 5);
        if (!rela && !rel) {
            if (named_rela || named_rel) {
                _printk(KERN_ERR "Invalid ELF relocation section %u: %s has type %u\n", i, name, s->sh_type);
                return -ENOEXEC;
            }
            continue;
        }
        unsigned target = s->sh_info;
        if (target == SHN_UNDEF || target >= hdr->e_shnum) {
            _printk(KERN_ERR "Invalid ELF relocation section %u: sh_info (%u) is SHN_UNDEF or >= hdr->e_shnum (%u)\n",
                    i, target, hdr->e_shnum);
            return -ENOEXEC;
        }
        const char* target_name = info->secstrings + info->sechdrs[target].sh_name;
        const char* prefix = rela ? ".rela" : ".rel";
        size_t prefix_len = strlen(prefix);
        if (strncmp(name, prefix, prefix_len) || strcmp(name + prefix_len, target_name)) {
            _printk(KERN_ERR "Invalid ELF relocation section %u: %s does not name its target section %u (%s)\n", i,
                    name, target, target_name);
            return -ENOEXEC;
        }
    }
    return 0;
}

int module_elf_check(module_load_context* info) {
    elf32_hdr* hdr = info->hdr;
    if (info->len < sizeof(elf32_hdr)) {
        _printk(KERN_ERR "Invalid ELF header len %lu\n", info->len);
        return -ENOEXEC;
    }
    if (memcmp(hdr->e_ident, "\177ELF", 4)) {
        _printk(KERN_ERR "Invalid ELF header magic: != %s\n", "\177ELF");
        return -ENOEXEC;
    }
    if (hdr->e_type != ET_REL) {
        _printk(KERN_ERR "Invalid ELF header type: %u != %u\n", hdr->e_type, ET_REL);
        return -ENOEXEC;
    }
    if (hdr->e_machine != EM_PPC) {
        _printk(KERN_ERR "Invalid architecture in ELF header: %u\n", hdr->e_machine);
        return -ENOEXEC;
    }
    if (hdr->e_shentsize != sizeof(elf32_shdr)) {
        _printk(KERN_ERR "Invalid ELF section header size\n");
        return -ENOEXEC;
    }
    if (hdr->e_shoff >= info->len || (unsigned long)hdr->e_shnum * sizeof(elf32_shdr) > info->len - hdr->e_shoff) {
        _printk(KERN_ERR "Invalid ELF section header overflow\n");
        return -ENOEXEC;
    }
    info->sechdrs = (elf32_shdr*)((char*)hdr + hdr->e_shoff);
    elf32_shdr* s0 = &info->sechdrs[0];
    if (!hdr->e_shnum || s0->sh_type != SHT_NULL || s0->sh_size || s0->sh_addr) {
        _printk(KERN_ERR "ELF Spec violation: section 0 type(%d)!=SH_NULL or non-zero len or addr\n",
                hdr->e_shnum ? (int)s0->sh_type : -1);
        return -ENOEXEC;
    }
    for (unsigned i = 1; i < hdr->e_shnum; i++) {
        elf32_shdr* s = &info->sechdrs[i];
        if (s->sh_type == SHT_NULL || s->sh_type == SHT_NOBITS) continue;
        if (s->sh_offset > info->len || s->sh_size > info->len - s->sh_offset) {
            _printk(KERN_ERR "Invalid ELF section in module (section %u type %u)\n", i, s->sh_type);
            return -ENOEXEC;
        }
    }
    int err = module_sections_apart(info);
    if (err) return err;
    if (hdr->e_shstrndx == 0 || hdr->e_shstrndx >= hdr->e_shnum) {
        _printk(KERN_ERR "Invalid ELF section name index: %d || e_shstrndx (%d) >= e_shnum (%d)\n",
                hdr->e_shstrndx, hdr->e_shstrndx, hdr->e_shnum);
        return -ENOEXEC;
    }
    elf32_shdr* strsec = &info->sechdrs[hdr->e_shstrndx];
    info->secstrings = (char*)hdr + strsec->sh_offset;
    if (!strsec->sh_size) {
        _printk(KERN_ERR "empty section name table\n");
        return -ENOEXEC;
    }
    if (info->secstrings[strsec->sh_size - 1]) {
        _printk(KERN_ERR "ELF Spec violation: section name table isn't null terminated\n");
        return -ENOEXEC;
    }
    // Every section's name is read when sections are looked up by name,
    // an empty one's too.
    for (unsigned i = 1; i < hdr->e_shnum; i++) {
        elf32_shdr* s = &info->sechdrs[i];
        if (s->sh_name >= strsec->sh_size) {
            _printk(KERN_ERR "Invalid ELF section name in module (section %u type %u)\n", i, s->sh_type);
            return -ENOEXEC;
        }
    }
    err = module_relocation_sections_check(info);
    if (err) return err;
    unsigned nsym = 0;
    for (unsigned i = 1; i < hdr->e_shnum; i++)
        if (info->sechdrs[i].sh_type == SHT_SYMTAB) info->sym = i, nsym++;
    int modinfo_idx = module_section_unique(info, ".modinfo");
    if (modinfo_idx < 0) {
        _printk(KERN_ERR "Only one .modinfo section must exist.\n");
        return -ENOEXEC;
    }
    unsigned modinfo = (unsigned)modinfo_idx;
    int thismod_idx = module_section_unique(info, ".gnu.linkonce.this_module");
    unsigned thismod = thismod_idx > 0 ? (unsigned)thismod_idx : 0, nthismod = thismod ? 1 : 0;
    info->info = modinfo;
    if (modinfo) {
        info->sechdrs[modinfo].sh_addr = (unsigned long)hdr + info->sechdrs[modinfo].sh_offset;
        info->name = module_modinfo_get(info, "name");
    }
    const char* mname = info->name ? info->name : "(missing .modinfo section or name field)";
    if (nthismod != 1) {
        _printk(KERN_ERR "module %s: Exactly one .gnu.linkonce.this_module section must exist.\n", mname);
        return -ENOEXEC;
    }
    elf32_shdr* ts = &info->sechdrs[thismod];
    if (ts->sh_type == SHT_NOBITS) {
        _printk(KERN_ERR "module %s: .gnu.linkonce.this_module section must have a size set\n", mname);
        return -ENOEXEC;
    }
    if (!(ts->sh_flags & SHF_ALLOC)) {
        _printk(KERN_ERR "module %s: .gnu.linkonce.this_module must occupy memory during process execution\n", mname);
        return -ENOEXEC;
    }
    if (ts->sh_size != sizeof(module)) {
        _printk(KERN_ERR "module %s: .gnu.linkonce.this_module section size must match the kernel's built struct "
                         "module size at run time\n",
                mname);
        return -ENOEXEC;
    }
    info->mod_idx = thismod;
    info->mod = (module*)((char*)hdr + ts->sh_offset);
    if (!info->name) info->name = info->mod->name;
    // The name is the module's handle everywhere (the record, /proc/modules,
    // its /sys/module directory, the unload call): it must fit the record
    // and be one word.
    size_t name_len = strnlen(info->name, MODULE_NAME_LEN);
    bool name_ok = name_len > 0 && name_len < MODULE_NAME_LEN;
    for (size_t i = 0; i < name_len && name_ok; i++) {
        unsigned char c = (unsigned char)info->name[i];
        name_ok = c > ' ' && c < 0x7f && c != '/';
    }
    if (!name_ok) {
        _printk(KERN_ERR "module name '%.*s' is empty, too long or not one word\n", (int)name_len, info->name);
        return -ENOEXEC;
    }
    if (nsym != 1) {
        _printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", info->name);
        return -ENOEXEC;
    }
    elf32_shdr* symsec = &info->sechdrs[info->sym];
    if (symsec->sh_link == SHN_UNDEF || symsec->sh_link >= hdr->e_shnum) {
        _printk(KERN_ERR "Invalid ELF sh_link!=SHN_UNDEF(%d) or (sh_link(%d) >= hdr->e_shnum(%d)\n", symsec->sh_link,
                symsec->sh_link, hdr->e_shnum);
        return -ENOEXEC;
    }
    info->str = symsec->sh_link;
    elf32_shdr* strtab = &info->sechdrs[info->str];
    info->strtab = (char*)hdr + strtab->sh_offset;
    if (!strtab->sh_size) {
        _printk(KERN_ERR "empty symbol string table\n");
        return -ENOEXEC;
    }
    if (info->strtab[0]) {
        _printk(KERN_ERR "symbol string table missing leading NUL\n");
        return -ENOEXEC;
    }
    if (info->strtab[strtab->sh_size - 1]) {
        _printk(KERN_ERR "symbol string table isn't NUL terminated\n");
        return -ENOEXEC;
    }
    elf32_sym* syms = (elf32_sym*)((char*)hdr + symsec->sh_offset);
    for (unsigned i = 1; i < symsec->sh_size / sizeof(elf32_sym); i++)
        if (syms[i].st_name >= strtab->sh_size) {
            _printk(KERN_ERR "symbol name out of bounds in string table");
            return -ENOEXEC;
        }
    return 0;
}

// ---- layout ----

constexpr u32 UNPLACED = ~0u;

void module_section_place(module* mod, elf32_shdr* s, int type) {
    module_region* r = &mod->mem[type];
    u32 align = s->sh_addralign ? s->sh_addralign : 1;
    u32 off = (r->size + align - 1) & ~(align - 1);
    r->size = off + s->sh_size;
    WARN_ON_ONCE(off & 0xf0000000);
    s->sh_entsize = ((u32)type << 28) | off;
}

// Whether the sections the layout places fit its regions: each alignment a
// power of two, and every offset below the 28 bits of a placement word
// (counting the symbol table and its strings twice, for the kept copy).
bool module_sections_fit(const module_load_context* info) {
    u64 total = 0;
    for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        bool symbols = i == info->sym || i == info->str;
        if (!(s->sh_flags & SHF_ALLOC) && !symbols) continue;
        if (s->sh_addralign & (s->sh_addralign - 1)) {
            _printk(KERN_ERR "%s: section %u has an alignment of %u, not a power of two\n", info->name, i,
                    s->sh_addralign);
            return false;
        }
        total += (u64)s->sh_size * (symbols ? 2 : 1) + s->sh_addralign + 16;
    }
    if (total >= 0x0fffffffull - 4096 * MOD_MEM_NUM_TYPES) {
        _printk(KERN_ERR "%s: sections of %llu bytes do not fit the module's memory\n", info->name,
                (unsigned long long)total);
        return false;
    }
    return true;
}

void module_sections_layout(module* mod, module_load_context* info) {
    static const struct {
        u32 req, excl;
        int core, init;
    } classes[] = {{SHF_EXECINSTR | SHF_ALLOC, 0, MOD_TEXT, MOD_INIT_TEXT},
                   {SHF_ALLOC, SHF_WRITE, MOD_RODATA, MOD_INIT_RODATA},
                   {SHF_RO_AFTER_INIT | SHF_ALLOC, 0, MOD_RO_AFTER_INIT, -1},
                   {SHF_WRITE | SHF_ALLOC, 0, MOD_DATA, MOD_INIT_DATA},
                   {SHF_ALLOC, 0, MOD_DATA, MOD_INIT_DATA}};
    for (unsigned i = 0; i < info->hdr->e_shnum; i++) info->sechdrs[i].sh_entsize = UNPLACED;
    // The record is written by the kernel all the module's life: it lives
    // in the core data region whatever flags the image gives it.
    elf32_shdr* record = &info->sechdrs[info->mod_idx];
    record->sh_flags = (record->sh_flags & ~(SHF_EXECINSTR | SHF_RO_AFTER_INIT)) | SHF_ALLOC | SHF_WRITE;
    for (int pass = 0; pass < 2; pass++) {
        for (auto& c : classes) {
            for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
                elf32_shdr* s = &info->sechdrs[i];
                const char* n = info->secstrings + s->sh_name;
                if ((s->sh_flags & c.req) != c.req || (s->sh_flags & c.excl) || s->sh_entsize != UNPLACED ||
                    is_init_name(n) != (pass == 1))
                    continue;
                int type = pass ? c.init : c.core;
                if (type < 0) {
                    WARN_ONCE(1, "%s: %s is ro_after_init but in the init area\n", mod->name, n);
                    continue;
                }
                module_section_place(mod, s, type);
            }
        }
    }
}

bool module_symbol_class(const elf32_sym* sym, const elf32_shdr* sechdrs, unsigned shnum) {
    if (sym->st_shndx == SHN_UNDEF || sym->st_shndx >= shnum || !sym->st_name) return false;
    const elf32_shdr* s = &sechdrs[sym->st_shndx];
    if (!(s->sh_flags & SHF_ALLOC) || !(s->sh_flags & SHF_EXECINSTR)) return false;
    return s->sh_entsize != UNPLACED && (s->sh_entsize >> 28) < MOD_INIT_TEXT;
}

void module_symtab_layout(module* mod, module_load_context* info) {
    elf32_shdr* symsect = &info->sechdrs[info->sym];
    elf32_shdr* strsect = &info->sechdrs[info->str];
    symsect->sh_flags |= SHF_ALLOC;
    module_section_place(mod, symsect, MOD_INIT_DATA);
    strsect->sh_flags |= SHF_ALLOC;
    module_section_place(mod, strsect, MOD_INIT_DATA);
    const elf32_sym* src = (const elf32_sym*)symsect->sh_addr;
    unsigned nsrc = symsect->sh_size / sizeof(*src), ndst = 1;
    u32 strtab_size = 1;
    for (unsigned i = 1; i < nsrc; i++)
        if (module_symbol_class(&src[i], info->sechdrs, info->hdr->e_shnum)) {
            strtab_size += strlen(info->strtab + src[i].st_name) + 1;
            ndst++;
        }
    module_region* d = &mod->mem[MOD_DATA];
    u32 align = symsect->sh_addralign ? symsect->sh_addralign : 4;
    info->symoffs = (d->size + align - 1) & ~(align - 1);
    info->stroffs = d->size = info->symoffs + ndst * sizeof(elf32_sym);
    d->size += strtab_size;
    info->core_typeoffs = d->size;
    d->size += ndst;
    module_region* id = &mod->mem[MOD_INIT_DATA];
    id->size = (id->size + 3) & ~3u;
    mod->mkobj_reserved[0] = 0;
    info->init_typeoffs = id->size + sizeof(mod_kallsyms);
    info->symoffs |= 0;
    id->size += sizeof(mod_kallsyms) + nsrc;
    info->stroffs |= 0;
    // The init-time record sits at the start of the region-5 piece.
    info->init_typeoffs -= sizeof(mod_kallsyms);
}

int module_memory_alloc(module* mod) {
    for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
        module_region* r = &mod->mem[t];
        if (!r->size) continue;
        r->size = (r->size + 4095) & ~4095u;
        void* p = execmem_allocate(region_is_text(t) && t != MOD_INIT_DATA && t != MOD_INIT_RODATA
                                       ? EXECMEM_MODULE_TEXT
                                       : EXECMEM_MODULE_DATA,
                                   r->size);
        if (!p) {
            for (int u = t - 1; u >= 0; u--)
                if (mod->mem[u].base) executable_memory_free(mod->mem[u].base);
            return -ENOMEM;
        }
        memset(p, 0, r->size);
        r->base = p;
        r->is_rox = 0;
    }
    return 0;
}

void module_memory_free(module* mod) {
    // The record lives in one of the regions: take their bases first.
    void* bases[MOD_MEM_NUM_TYPES];
    for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) bases[t] = mod->mem[t].base;
    for (int t = MOD_MEM_NUM_TYPES - 1; t >= 0; t--)
        if (bases[t]) executable_memory_free(bases[t]);
}

struct module* module_sections_move(module* mod, module_load_context* info) {
    module* copy = nullptr;
    for (unsigned i = 0; i < info->hdr->e_shnum; i++) {
        elf32_shdr* s = &info->sechdrs[i];
        if (!(s->sh_flags & SHF_ALLOC) || s->sh_entsize == UNPLACED) continue;
        void* dest = (char*)mod->mem[s->sh_entsize >> 28].base + (s->sh_entsize & 0x0fffffff);
        if (s->sh_type != SHT_NOBITS) memcpy(dest, (void*)s->sh_addr, s->sh_size);
        if (i == info->mod_idx) copy = (module*)dest;
        s->sh_addr = (unsigned long)dest;
    }
    return copy;
}

char elf_type_letter(const elf32_sym* sym, const module_load_context* info) {
    const elf32_shdr* sechdrs = info->sechdrs;
    if (ELF32_ST_BIND(sym->st_info) == STB_WEAK) return ELF32_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
    if (sym->st_shndx == SHN_UNDEF) return 'U';
    if (sym->st_shndx == SHN_ABS || sym->st_shndx == SHN_LIVEPATCH) return 'a';
    if (sym->st_shndx >= SHN_LORESERVE || sym->st_shndx >= info->hdr->e_shnum) return '?';
    const elf32_shdr* s = &sechdrs[sym->st_shndx];
    if (s->sh_flags & SHF_EXECINSTR) return 't';
    if (s->sh_flags & SHF_ALLOC && s->sh_type == SHT_NOBITS) return 'b';
    if (s->sh_flags & SHF_WRITE) return 'd';
    if (s->sh_flags & SHF_ALLOC) return 'r';
    if (s->sh_type == SHT_NOBITS) return 'b';
    if (!strncmp(info->secstrings + s->sh_name, ".debug", 6)) return 'n';
    return '?';
}

void module_symtab_install(module* mod, module_load_context* info) {
    elf32_shdr* symsec = &info->sechdrs[info->sym];
    mod_kallsyms* init = (mod_kallsyms*)((char*)mod->mem[MOD_INIT_DATA].base + info->init_typeoffs);
    init->symtab = (elf32_sym*)symsec->sh_addr;
    init->num_symtab = symsec->sh_size / sizeof(elf32_sym);
    init->strtab = (char*)info->sechdrs[info->str].sh_addr;
    init->typetab = (char*)(init + 1);
    mod->kallsyms = init;
    for (unsigned i = 0; i < init->num_symtab; i++) init->typetab[i] = elf_type_letter(&init->symtab[i], info);
    char* base = (char*)mod->mem[MOD_DATA].base;
    elf32_sym* dst = (elf32_sym*)(base + info->symoffs);
    char* s = base + info->stroffs;
    char* types = base + info->core_typeoffs;
    mod->core_kallsyms.symtab = dst;
    mod->core_kallsyms.strtab = s;
    mod->core_kallsyms.typetab = types;
    unsigned ndst = 0;
    dst[ndst] = init->symtab[0];
    types[ndst++] = init->typetab[0];
    *s++ = 0;
    // The space the layout reserved for the kept symbols and their names.
    unsigned room = (info->stroffs - info->symoffs) / sizeof(elf32_sym);
    const char* names_end = base + info->core_typeoffs;
    for (unsigned i = 1; i < init->num_symtab && ndst < room; i++) {
        if (!module_symbol_class(&init->symtab[i], info->sechdrs, info->hdr->e_shnum)) continue;
        if (strlen(init->strtab + init->symtab[i].st_name) + 1 > (size_t)(names_end - s)) break;
        dst[ndst] = init->symtab[i];
        dst[ndst].st_name = (u32)(s - mod->core_kallsyms.strtab);
        types[ndst++] = init->typetab[i];
        size_t n = strlen(init->strtab + init->symtab[i].st_name) + 1;
        memcpy(s, init->strtab + init->symtab[i].st_name, n);
        s += n;
    }
    mod->core_kallsyms.num_symtab = ndst;
}

// ---- symbols ----

struct module* module_get_live(module* owner, int* err) {
    *err = 0;
    if (!owner) return nullptr;
    if (owner->state == MODULE_STATE_COMING) {
        *err = -EBUSY;
        return nullptr;
    }
    if (!try_module_get(owner)) *err = -ENOENT;
    return owner;
}

bool already_uses(module* a, module* b) {
    module_dependency* use;
    list_for_each_entry(use, &b->source_list, source_list) if (use->source == a) return true;
    return false;
}

int add_module_usage(module* a, module* b) {
    module_dependency* use = (module_dependency*)kmalloc(sizeof(*use), GFP_ATOMIC);
    if (!use) return -ENOMEM;
    use->source = a;
    use->target = b;
    list_add(&use->source_list, &b->source_list);
    list_add(&use->target_list, &a->target_list);
    return 0;
}

bool namespace_allows(module* mod, const char* ns) {
    if (!ns || !ns[0]) return true;
    if (!strncmp(ns, "module:", 7)) {
        const char* p = ns + 7;
        while (*p) {
            size_t len = strcspn(p, ",");
            bool prefix = len && p[len - 1] == '*';
            size_t cmp = prefix ? len - 1 : len;
            size_t nl = strlen(mod->name);
            bool ok = prefix ? nl >= cmp : nl == cmp;
            for (size_t i = 0; ok && i < cmp; i++) {
                char a = mod->name[i] == '-' ? '_' : mod->name[i], b = p[i] == '-' ? '_' : p[i];
                if (a != b) ok = false;
            }
            if (ok) return true;
            p += len;
            if (*p == ',') p++;
        }
    }
    const char* imp = mod->imported_namespaces;
    while (imp && *imp) {
        size_t len = strcspn(imp, "\n");
        if (len == strlen(ns) && !strncmp(imp, ns, len)) return true;
        imp += len;
        if (*imp) imp++;
    }
    return false;
}

// Looks an undefined symbol up; links the dependency.  -EBUSY while the
// owner is still coming.
int module_import_resolve(module* mod, const char* name, unsigned long* value, char* owner_name) {
    module* owner;
    const exported_symbol* sym = module_symbol_find(name, &owner);
    if (!sym) return -ENOENT;
    strscpy(owner_name, owner ? owner->name : "kernel", MODULE_NAME_LEN);
    if (!namespace_allows(mod, sym->namespace_)) {
        _printk(KERN_ERR "%s: module uses symbol (%s) from namespace %s, but does not import it.\n", mod->name,
                name, sym->namespace_);
        return -EINVAL;
    }
    if (owner && !already_uses(mod, owner)) {
        int err;
        module_get_live(owner, &err);
        if (err) return err;
        if (add_module_usage(mod, owner)) {
            module_put(owner);
            return -ENOMEM;
        }
    }
    *value = sym->value;
    return 0;
}

bool module_load_finished(const char* name);

int module_symbols_simplify(module* mod, module_load_context* info) {
    elf32_shdr* symsec = &info->sechdrs[info->sym];
    elf32_sym* sym = (elf32_sym*)symsec->sh_addr;
    unsigned n = symsec->sh_size / sizeof(elf32_sym);
    const char* strtab = (const char*)info->sechdrs[info->str].sh_addr;
    u32 strtab_size = info->sechdrs[info->str].sh_size;
    int ret = 0;
    for (unsigned i = 1; i < n; i++) {
        if (sym[i].st_name >= strtab_size) {
            _printk(KERN_ERR "%s: symbol %u has a name outside the symbol string table\n", mod->name, i);
            ret = -ENOEXEC;
            continue;
        }
        const char* name = strtab + sym[i].st_name;
        switch (sym[i].st_shndx) {
        case SHN_COMMON:
            if (!strncmp(name, "__gnu_lto", 9)) break;
            _printk(KERN_WARNING "%s: please compile with -fno-common\n", mod->name);
            ret = -ENOEXEC;
            break;
        case SHN_ABS:
        case SHN_LIVEPATCH: break;
        case SHN_UNDEF: {
            unsigned long value;
            char owner[MODULE_NAME_LEN];
            int err;
            for (;;) {
                mutex_lock(&module_list_mutex);
                err = module_import_resolve(mod, name, &value, owner);
                mutex_unlock(&module_list_mutex);
                if (err != -EBUSY) break;
                long left = wait_event_timeout(module_state_waitq, module_load_finished(owner), 30000);
                if (!left) {
                    _printk(KERN_WARNING "%s: gave up waiting for init of module %s.\n", mod->name, owner);
                    break;
                }
            }
            if (!err) {
                sym[i].st_value = value;
                break;
            }
            if (err == -ENOENT && ELF32_ST_BIND(sym[i].st_info) == STB_WEAK) break;
            _printk(KERN_WARNING "%s: Unknown symbol %s (err %d)\n", mod->name, name, err);
            ret = err;
            break;
        }
        default:
            if (sym[i].st_shndx >= info->hdr->e_shnum) {
                _printk(KERN_ERR "%s: Symbol %s has an invalid section index %u (max %u)\n", mod->name, name,
                        sym[i].st_shndx, info->hdr->e_shnum - 1);
                ret = -ENOEXEC;
                break;
            }
            if (sym[i].st_value > info->sechdrs[sym[i].st_shndx].sh_size) {
                _printk(KERN_ERR "%s: Symbol %s lies outside its section %u\n", mod->name, name,
                        sym[i].st_shndx);
                ret = -ENOEXEC;
                break;
            }
            sym[i].st_value += info->sechdrs[sym[i].st_shndx].sh_addr;
        }
    }
    return ret;
}

// The loaded module's own memory: the region holding [p, p + len), or -1.
int module_region_of(const module* mod, const void* p, unsigned long len) {
    unsigned long a = (unsigned long)p;
    for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
        unsigned long base = (unsigned long)mod->mem[t].base, size = mod->mem[t].size;
        if (size && a >= base && a - base <= size && len <= size - (a - base)) return t;
    }
    return -1;
}

// The core region holding [p, p + len), or -1: what the module points at
// outlives its init regions.
int module_core_region_of(const module* mod, const void* p, unsigned long len) {
    int t = module_region_of(mod, p, len);
    return t >= 0 && t < MOD_INIT_TEXT ? t : -1;
}

// The core data region holding [p, p + len), or -1: what the kernel
// writes or reads as data, never the code, which is made read-only and
// executable.
int module_core_data_of(const module* mod, const void* p, unsigned long len) {
    int t = module_core_region_of(mod, p, len);
    return t == MOD_TEXT ? -1 : t;
}

// A string the module points at: inside its core memory and terminated
// there.
bool module_string_ok(const module* mod, const char* p) {
    int t = module_core_region_of(mod, p, 1);
    if (t < 0) return false;
    const char* end = (const char*)mod->mem[t].base + mod->mem[t].size;
    for (; p < end; p++)
        if (!*p) return true;
    return false;
}

// Whether [addr, addr + 4) is a whole instruction of an executable
// section the module placed in one of the given regions (a function
// pointer must name code of its own section, not the padding after it).
bool module_code_at(const module_load_context* info, unsigned long addr, int region, int other_region) {
    if (addr & 3) return false;
    for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        if ((s->sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_EXECINSTR) || s->sh_entsize == UNPLACED ||
            s->sh_type == SHT_NOBITS)
            continue;
        int t = (int)(s->sh_entsize >> 28);
        if (t != region && t != other_region) continue;
        if (addr >= s->sh_addr && addr - s->sh_addr < s->sh_size && s->sh_size - (addr - s->sh_addr) >= 4)
            return true;
    }
    return false;
}

// Operations of the kernel's own parameter types: an exported "param_..."
// object.
bool kernel_param_ops(const param_ops* ops) {
    for (const exported_symbol* e = __start___ksymtab; e < __stop___ksymtab; e++)
        if (e->value == (unsigned long)ops && !strncmp(e->name, "param_", 6)) return true;
    return false;
}

// A routine a parameter's operations name: the module's core code or the
// kernel's text.
template <typename F>
bool param_routine_ok(const module_load_context* info, F* fn) {
    unsigned long a = (unsigned long)fn;
    return !fn || (a >= (unsigned long)_stext && a < (unsigned long)_etext) || module_code_at(info, a, MOD_TEXT, MOD_TEXT);
}

// Bytes the kernel's own parameter types read and write at the argument
// (the variable, or the description of a string or an array); one for a
// type of the module's own.
unsigned long param_arg_size(const param_ops* ops) {
    static const struct {
        const param_ops* ops;
        unsigned long size;
    } sizes[] = {{&param_ops_byte, 1},
                 {&param_ops_u8, 1},
                 {&param_ops_bool, 1},
                 {&param_ops_short, 2},
                 {&param_ops_ushort, 2},
                 {&param_ops_int, 4},
                 {&param_ops_uint, 4},
                 {&param_ops_bool_int, 4},
                 {&param_ops_bint, 4},
                 {&param_ops_ulong, sizeof(unsigned long)},
                 {&param_ops_charp, sizeof(char*)},
                 {&param_ops_ullong, 8},
                 {&param_ops_u64, 8},
                 {&param_ops_string, sizeof(param_string_desc)},
                 {&param_array_ops, sizeof(param_array_desc)}};
    for (const auto& s : sizes)
        if (s.ops == ops) return s.size;
    return 1;
}

// Whether [p, p + len) shares a byte with the module record, which is the
// kernel's own.
bool module_record_overlaps(const module* mod, const void* p, unsigned long len) {
    const char *a = (const char*)p, *r = (const char*)mod;
    return a < r + sizeof(module) && a + len > r;
}

// Pointers that the loader and sysfs follow, as relocation left them: a
// damaged image may have aimed them anywhere.
int module_pointers_check(module* mod, const module_load_context* info) {
    const char* bad = nullptr;
    for (unsigned i = 0; i < mod->num_syms && !bad; i++) {
        const exported_symbol* e = &mod->syms[i];
        if (!module_string_ok(mod, e->name) || (e->namespace_ && !module_string_ok(mod, e->namespace_)))
            bad = "an exported symbol's name";
    }
    for (unsigned i = 0; i < mod->num_kp && !bad; i++) {
        const param_entry* k = &mod->kp[i];
        if (!module_string_ok(mod, k->name))
            bad = "a parameter's name";
        // Its owner picks the lock that setting it takes: none (the
        // build's word) or this module.
        else if (k->mod && k->mod != mod)
            bad = "a parameter's owner";
        // A type of the module's own: data naming a set routine (setting
        // the parameter calls it unasked) and code for the others.
        else if (!kernel_param_ops(k->ops) &&
                 (module_core_data_of(mod, k->ops, sizeof(param_ops)) < 0 || !k->ops->set ||
                  !param_routine_ok(info, k->ops->set) || !param_routine_ok(info, k->ops->get) ||
                  !param_routine_ok(info, k->ops->free)))
            bad = "a parameter's operations";
        else if (k->arg && (module_core_data_of(mod, k->arg, param_arg_size(k->ops)) < 0 ||
                            module_record_overlaps(mod, k->arg, param_arg_size(k->ops))))
            bad = "a parameter's variable";
    }
    if (!bad && mod->init && !module_code_at(info, (unsigned long)mod->init, MOD_TEXT, MOD_INIT_TEXT))
        bad = "the init function";
    if (!bad && mod->exit && !module_code_at(info, (unsigned long)mod->exit, MOD_TEXT, MOD_TEXT))
        bad = "the exit function";
    if (bad) {
        _printk(KERN_ERR "%s: %s lies outside the module\n", mod->name, bad);
        return -ENOEXEC;
    }
    // A parameter file may be read by all, written by its owner and group,
    // nothing more.
    for (unsigned i = 0; i < mod->num_kp; i++)
        if (mod->kp[i].perm & ~0664u) {
            _printk(KERN_ERR "%s: parameter %s has invalid permissions 0%o\n", mod->name, mod->kp[i].name,
                    (unsigned)mod->kp[i].perm);
            return -EINVAL;
        }
    return 0;
}

// The build fills only the init and exit pointers of the record by
// relocation, each with a whole address; every other field is the
// kernel's own once the record is linked.
bool module_record_relocations_ok(const elf32_shdr* rela_section) {
    const elf32_rela* r = (const elf32_rela*)rela_section->sh_addr;
    for (unsigned i = 0; i < rela_section->sh_size / sizeof(*r); i++)
        if ((r[i].r_offset != __builtin_offsetof(module, init) && r[i].r_offset != __builtin_offsetof(module, exit)) ||
            ELF32_R_TYPE(r[i].r_info) != 1 /* a 32-bit address */)
            return false;
    return true;
}

// A relocation of loaded memory must not refer to a section that is not
// loaded: its address is that of the image, which is freed after loading.
bool module_relocation_symbols_loaded(const module* mod, const module_load_context* info, unsigned relsec) {
    const elf32_shdr* s = &info->sechdrs[relsec];
    const elf32_rela* r = (const elf32_rela*)s->sh_addr;
    const elf32_sym* syms = (const elf32_sym*)info->sechdrs[info->sym].sh_addr;
    unsigned nsyms = info->sechdrs[info->sym].sh_size / sizeof(elf32_sym);
    for (unsigned i = 0; i < s->sh_size / sizeof(*r); i++) {
        unsigned sym = ELF32_R_SYM(r[i].r_info);
        if (sym >= nsyms) continue;  // the relocation routine refuses it
        unsigned shndx = syms[sym].st_shndx;
        if (shndx == SHN_UNDEF || shndx >= SHN_LORESERVE || shndx >= info->hdr->e_shnum) continue;
        if (!(info->sechdrs[shndx].sh_flags & SHF_ALLOC)) {
            _printk(KERN_ERR "%s: relocation %u of section %u refers to section %u, which is not loaded\n",
                    mod->name, i, relsec, shndx);
            return false;
        }
    }
    return true;
}

int module_relocations_apply(module* mod, module_load_context* info) {
    for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
        elf32_shdr* s = &info->sechdrs[i];
        if (s->sh_type != SHT_RELA && s->sh_type != SHT_REL) continue;
        // The targets were checked with the section table.
        unsigned target = s->sh_info;
        if (!(info->sechdrs[target].sh_flags & SHF_ALLOC)) continue;
        // Left for live patching, which this system does not do: nothing
        // would ever apply them.
        if (s->sh_flags & SHF_RELA_LIVEPATCH) {
            _printk(KERN_ERR "%s: relocation section %u is kept for live patching, which is not supported\n",
                    mod->name, i);
            return -ENOEXEC;
        }
        if (s->sh_type == SHT_REL) {
            _printk(KERN_ERR "module %s: REL relocation unsupported\n", mod->name);
            return -ENOEXEC;
        }
        if (s->sh_type != SHT_RELA) continue;
        if (target == info->sym || target == info->str) {
            _printk(KERN_ERR "%s: relocation section %u patches the symbol table\n", mod->name, i);
            return -ENOEXEC;
        }
        if (target == info->mod_idx && !module_record_relocations_ok(s)) {
            _printk(KERN_ERR "%s: a relocation of the module record patches a field the build does not fill\n",
                    mod->name);
            return -ENOEXEC;
        }
        if (!module_relocation_symbols_loaded(mod, info, i)) return -ENOEXEC;
        int err = module_relocate_add(info->sechdrs, info->strtab, info->sym, i, mod);
        if (err) return err;
    }
    return 0;
}

void widen_address_range(module* mod) {
    for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
        module_region* r = &mod->mem[t];
        if (!r->size) continue;
        unsigned long lo = (unsigned long)r->base, hi = lo + r->size;
        bool text = region_is_text(t);
        unsigned long& l = text ? module_address_range.text_lo : module_address_range.data_lo;
        unsigned long& h = text ? module_address_range.text_hi : module_address_range.data_hi;
        if (lo < l) l = lo;
        if (hi > h) h = hi;
    }
}

struct module* module_find_any_by_name(const char* name, bool include_forming) {
    module* m;
    list_for_each_entry(m, &module_list, list) {
        if (!include_forming && m->state == MODULE_STATE_UNFORMED) continue;
        if (!strcmp(m->name, name)) return m;
    }
    return nullptr;
}

bool module_load_finished(const char* name) {
    mutex_lock(&module_list_mutex);
    module* m = module_find_any_by_name(name, true);
    bool ret = !m || m->state == MODULE_STATE_LIVE || m->state == MODULE_STATE_GOING;
    mutex_unlock(&module_list_mutex);
    return ret;
}

// Called and returns with the list mutex held.
int module_name_busy_check(const char* name) {
    module* m = module_find_any_by_name(name, true);
    if (!m) return 0;
    if (m->state == MODULE_STATE_COMING || m->state == MODULE_STATE_UNFORMED) {
        mutex_unlock(&module_list_mutex);
        int err = wait_event_interruptible(module_state_waitq, module_load_finished(name));
        mutex_lock(&module_list_mutex);
        if (err) return -ERESTARTSYS;
        m = module_find_any_by_name(name, true);
    }
    if (m && m->state == MODULE_STATE_LIVE) return -EEXIST;
    return -EBUSY;
}

void module_add_taint(module* mod, unsigned flag, const char* msg) {
    if (msg && !taint_test(flag)) _printk(KERN_WARNING "%s: %s", mod->name, msg);
    kernel_taint_set(flag, true);
    mod->taints |= 1ul << flag;
}

int module_unknown_param(char* param, char* val, const char* modname, void* arg) {
    module* mod = (module*)arg;
    if (!strcmp(param, "async_probe")) {
        bool v = true;
        if (val) kstrtobool(val, &v);
        mod->async_probe_requested = v;
        return 0;
    }
    if (!strcmp(param, "dyndbg")) {
        _printk(KERN_WARNING "dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
        return 0;
    }
    _printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", modname, param);
    return 0;
}

// Drops every link to the modules this one uses.
void module_uses_release(module* mod) {
    module_dependency *use, *tmp;
    list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
        module* target = use->target;
        list_del(&use->source_list);
        list_del(&use->target_list);
        kfree(use);
        module_put(target);
    }
}

void module_release(module* mod) {
    mutex_lock(&module_list_mutex);
    mod->state = MODULE_STATE_UNFORMED;
    module_uses_release(mod);
    list_del(&mod->list);
    mutex_unlock(&module_list_mutex);
    module_bug_table_detach(mod);
    wake_up_all(&module_state_waitq);
    // Parameters hold something to free only once they were parsed, which
    // follows the copy of the parameter string; before the relocations
    // their entries do not even point anywhere yet.
    if (mod->kp && mod->args) params_free_all(mod->kp, mod->num_kp);
    kfree(mod->args);
    kfree((void*)mod->version);
    kfree((void*)mod->srcversion);
    kfree((void*)mod->imported_namespaces);
    module_memory_free(mod);
}

int module_sysfs_add(module* mod, const module_load_context* info);
void module_sysfs_remove(module* mod);
int module_run_init(module* mod);

}  // namespace

// ---- the loader ----

int module_load_image(const void* image, unsigned long len, const char* uargs, int flags) {
    module_load_context info = {};
    info.hdr = (elf32_hdr*)image;
    info.len = len;
    int err = module_elf_check(&info);
    if (err) return err;
    if (blacklisted(info.name)) {
        _printk(KERN_ERR "Module %s is blacklisted\n", info.name);
        return -EPERM;
    }
    for (unsigned i = 1; i < info.hdr->e_shnum; i++)
        info.sechdrs[i].sh_addr = (unsigned long)info.hdr + info.sechdrs[i].sh_offset;
    if (!(flags & 0x1)) {
        info.vers = find_any_sec(&info, "__versions");
        unsigned crcs = find_any_sec(&info, "__version_ext_crcs"), names = find_any_sec(&info, "__version_ext_names");
        if (!crcs != !names) {
            _printk(KERN_ERR "%s: extended version crc+name presence does not match", info.name);
            return -ENOEXEC;
        }
        if (crcs) {
            // One NUL-terminated name for every crc word.
            const char* p = (const char*)info.sechdrs[names].sh_addr;
            const char* end = p + info.sechdrs[names].sh_size;
            for (unsigned n = info.sechdrs[crcs].sh_size / 4; n; n--) {
                while (p < end && *p) p++;
                if (p == end) {
                    _printk(KERN_ERR "%s: more extended version crcs than names", info.name);
                    return -ENOEXEC;
                }
                p++;
            }
        }
        const unsigned version_secs[] = {info.vers, crcs, names};
        for (unsigned s : version_secs)
            if (s) info.sechdrs[s].sh_flags &= ~SHF_ALLOC;
    }
    if (info.info) info.sechdrs[info.info].sh_flags &= ~SHF_ALLOC;
    module* mod = info.mod;
    strscpy(mod->name, info.name, sizeof(mod->name));
    const char* vermagic = module_modinfo_get(&info, "vermagic");
    bool forced = (flags & 0x2) || !vermagic;
    if (!forced && strcmp(vermagic, VERMAGIC_STRING)) {
        _printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", info.name, vermagic, VERMAGIC_STRING);
        return -ENOEXEC;
    }
    if (module_modinfo_get(&info, "livepatch")) {
        _printk(KERN_ERR "%s: module is marked as livepatch module, but livepatch support is disabled", info.name);
        return -ENOEXEC;
    }
    mutex_lock(&module_list_mutex);
    err = module_name_busy_check(info.name);
    mutex_unlock(&module_list_mutex);
    if (err) return err;
    err = module_arch_sections_prepare(info.hdr, info.sechdrs, info.secstrings, mod);
    if (err) return err;
    module_ro_after_init_mark(&info);
    memset(mod->mem, 0, sizeof(mod->mem));
    if (!module_sections_fit(&info)) return -ENOEXEC;
    module_sections_layout(mod, &info);
    module_symtab_layout(mod, &info);
    err = module_memory_alloc(mod);
    if (err) return err;
    module_region saved[MOD_MEM_NUM_TYPES];
    memcpy(saved, mod->mem, sizeof(saved));
    mod = module_sections_move(mod, &info);
    memcpy(mod->mem, saved, sizeof(saved));
    info.mod = mod;
    mod->state = MODULE_STATE_UNFORMED;
    mutex_lock(&module_list_mutex);
    err = module_name_busy_check(mod->name);
    if (err) {
        mutex_unlock(&module_list_mutex);
        module_memory_free(mod);
        return err;
    }
    widen_address_range(mod);
    INIT_LIST_HEAD(&mod->source_list);
    INIT_LIST_HEAD(&mod->target_list);
    INIT_LIST_HEAD(&mod->bug_list);
    mod->refcnt = 2;
    mod->taints = 0;
    mod->args = nullptr;
    mod->version = mod->srcversion = mod->imported_namespaces = nullptr;
    mod->kp = nullptr;
    mod->num_kp = 0;
    // The sysfs records are the kernel's own, whatever the image's copy
    // of the record holds.
    mod->mkobj = nullptr;
    mod->modinfo_attrs = nullptr;
    mod->holders_dir = nullptr;
    mod->sect_attrs = nullptr;
    mod->notes_attrs = nullptr;
    list_add(&mod->list, &module_list);
    mutex_unlock(&module_list_mutex);

    if (forced) module_add_taint(mod, TAINT_FORCED_MODULE, "bad vermagic: kernel tainted.\n");
    if (!module_modinfo_get(&info, "intree"))
        module_add_taint(mod, TAINT_OOT_MODULE, "loading out-of-tree module taints kernel.\n");
    if (module_modinfo_get(&info, "staging"))
        module_add_taint(mod, TAINT_CRAP,
                         "module is from the staging directory, the quality is unknown, you have been warned.\n");
    if (module_modinfo_get(&info, "test")) module_add_taint(mod, TAINT_TEST, "loading test module taints kernel.\n");

    unsigned n;
    mod->kp = (param_entry*)module_section_array(&info, "__param", sizeof(param_entry), &mod->num_kp);
    mod->syms = (const exported_symbol*)module_section_array(&info, "__ksymtab", sizeof(exported_symbol), &mod->num_syms);
    mod->crcs = (const u32*)module_section_array(&info, "__kcrctab", 4, &n);
    mod->flagstab = (const u8*)module_section_array(&info, "__kflagstab", 1, &n);
    mod->noinstr_text_start = module_section_array(&info, ".noinstr.text", 1, &mod->noinstr_text_size);
    mod->jump_entries = module_section_array(&info, "__jump_table", 12, &mod->num_jump_entries);
    mod->static_call_sites = module_section_array(&info, ".static_call_sites", 8, &mod->num_static_call_sites);
    mod->extable = (exception_table_entry*)module_section_array(&info, "__ex_table", 8, &mod->num_exentries);
    mod->bug_table = (bug_entry*)module_section_array(&info, "__bug_table", 12, &mod->num_bugs);
    if (module_section_find(&info, "__ksymtab_gpl")) _printk(KERN_WARNING "%s: ignoring obsolete section __ksymtab_gpl\n", mod->name);
    if (module_section_find(&info, "__kcrctab_gpl")) _printk(KERN_WARNING "%s: ignoring obsolete section __kcrctab_gpl\n", mod->name);
    if (module_section_find(&info, "__obsparm")) _printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
    if (mod->num_syms && !mod->flagstab) {
        _printk(KERN_ERR "%s: no flags for exported symbols\n", mod->name);
        err = -ENOEXEC;
        goto free_module;
    }
    if (const char* v = module_modinfo_get(&info, "version")) mod->version = kstrdup(v, GFP_KERNEL);
    if (const char* v = module_modinfo_get(&info, "srcversion")) mod->srcversion = kstrdup(v, GFP_KERNEL);
    {
        size_t total = 0;
        for (const char* ns = module_modinfo_get(&info, "import_ns"); ns; ns = module_modinfo_next(&info, "import_ns", ns)) {
            if (!strncmp(ns, "module:", 7)) {
                _printk(KERN_ERR "%s: module tries to import module namespace: %s\n", mod->name, ns);
                err = -EPERM;
                goto free_module;
            }
            total += strlen(ns) + 1;
        }
        if (total) {
            char* buf = (char*)kmalloc(total, GFP_KERNEL);
            if (!buf) {
                err = -ENOMEM;
                goto free_module;
            }
            char* p = buf;
            for (const char* ns = module_modinfo_get(&info, "import_ns"); ns; ns = module_modinfo_next(&info, "import_ns", ns)) {
                if (p != buf) *p++ = '\n';
                size_t l = strlen(ns);
                memcpy(p, ns, l + 1);
                p += l;
            }
            mod->imported_namespaces = buf;
        }
    }
    err = module_symbols_simplify(mod, &info);
    if (err) goto free_module;
    err = module_relocations_apply(mod, &info);
    if (err) goto free_module;
    if (mod->num_exentries) {
        extable_sort(mod->extable, mod->extable + mod->num_exentries);
        extable_trim_init(mod);
    }
    err = module_pointers_check(mod, &info);
    if (err) goto free_module;
    module_symtab_install(mod, &info);
    module_arch_finalize(info.hdr, info.sechdrs, mod);
    for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
        if (mod->mem[t].size)
            flush_icache_range((unsigned long)mod->mem[t].base, (unsigned long)mod->mem[t].base + mod->mem[t].size);
    mod->args = kstrdup(uargs ? uargs : "", GFP_KERNEL);
    if (!mod->args) {
        err = -ENOMEM;
        goto free_module;
    }
    mutex_lock(&module_list_mutex);
    for (unsigned i = 0; i < mod->num_syms; i++) {
        module* owner;
        const exported_symbol* s = module_symbol_find(mod->syms[i].name, &owner);
        if (s && s != &mod->syms[i]) {
            _printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name, mod->syms[i].name,
                    owner ? owner->name : "kernel");
            mutex_unlock(&module_list_mutex);
            err = -ENOEXEC;
            goto free_module;
        }
    }
    err = module_text_rox_apply(mod);
    if (err) {
        mutex_unlock(&module_list_mutex);
        goto free_module;
    }
    mod->state = MODULE_STATE_COMING;
    mutex_unlock(&module_list_mutex);
    err = blocking_notifier_invoke_robust(&module_event_chain, MODULE_STATE_COMING, MODULE_STATE_GOING, mod);
    err = notifier_to_errno(err);
    if (err) goto free_module;
    {
        char* after = params_parse_string(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod,
                                          module_unknown_param);
        if (IS_ERR(after)) {
            err = (int)PTR_ERR(after);
            goto going;
        }
        if (after) _printk(KERN_WARNING "%s: parameters '%s' after `--' ignored\n", mod->name, after);
    }
    err = module_sysfs_add(mod, &info);
    if (err) goto going;
    return module_run_init(mod);
going:
    mod->state = MODULE_STATE_GOING;
    blocking_notifier_call_chain(&module_event_chain, MODULE_STATE_GOING, mod);
free_module:
    module_release(mod);
    return err;
}

// ---- life cycle ----

namespace {

struct module_init_free_record {
    module_init_free_record* next;
    void* bases[3];
};
module_init_free_record* module_init_free_list;

void module_init_free_fn(work_item*) {
    module_init_free_record* list = __atomic_exchange_n(&module_init_free_list, nullptr, __ATOMIC_SEQ_CST);
    synchronize_rcu();
    while (list) {
        module_init_free_record* next = list->next;
        for (void* b : list->bases)
            if (b) executable_memory_free(b);
        kfree(list);
        list = next;
    }
}
work_item module_init_free_work = {WORK_DATA_INIT, LIST_HEAD_INIT(module_init_free_work.entry), module_init_free_fn};

bool module_init_address(module* mod, unsigned long addr) {
    for (int t = MOD_INIT_TEXT; t <= MOD_INIT_RODATA; t++) {
        unsigned long b = (unsigned long)mod->mem[t].base;
        if (mod->mem[t].size && addr >= b && addr < b + mod->mem[t].size) return true;
    }
    return false;
}

unsigned long exception_entry_insn(const exception_table_entry* e) { return (unsigned long)&e->insn + e->insn; }

}  // namespace

namespace {

kset* module_kset;

void module_kobj_release(kobject* k) { kfree(container_of(k, module_sysfs_object, kobj)); }
const kobj_type module_ktype = {.release = module_kobj_release, .sysfs_ops = &kobj_sysfs_ops};

// /sys/module exists from start-up, whether or not a module ever loads.
int module_kset_start() {
    if (!module_kset) module_kset = kset_create_and_add("module", nullptr, nullptr);
    return module_kset ? 0 : -ENOMEM;
}

module* kobj_module(kobject* k) { return container_of(k, module_sysfs_object, kobj)->mod; }

ssize_t modinfo_uevent_store(kobject* k, kobj_attribute*, const char* buf, size_t count) {
    int r = kobject_uevent_from_text(k, buf, count);
    return r ? r : (ssize_t)count;
}
ssize_t modinfo_version_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%s\n", kobj_module(k)->version);
}
ssize_t modinfo_srcversion_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%s\n", kobj_module(k)->srcversion);
}
ssize_t modinfo_import_ns_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%s\n", kobj_module(k)->imported_namespaces);
}
ssize_t modinfo_initstate_show(kobject* k, kobj_attribute*, char* buf) {
    module* m = kobj_module(k);
    const char* st = m->state == MODULE_STATE_LIVE ? "live" : m->state == MODULE_STATE_COMING ? "coming" : "going";
    return sysfs_emit(buf, "%s\n", st);
}
unsigned regions_size(module* m, int first, int last) {
    unsigned n = 0;
    for (int t = first; t <= last; t++) n += m->mem[t].size;
    return n;
}
ssize_t modinfo_coresize_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", regions_size(kobj_module(k), MOD_TEXT, MOD_TEXT));
}
ssize_t modinfo_datasize_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", regions_size(kobj_module(k), MOD_DATA, MOD_RO_AFTER_INIT));
}
ssize_t modinfo_initsize_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", regions_size(kobj_module(k), MOD_INIT_TEXT, MOD_INIT_RODATA));
}
ssize_t modinfo_taint_show(kobject* k, kobj_attribute*, char* buf) {
    char letters[TAINT_FLAGS_COUNT + 1];
    module_taint_letters(kobj_module(k), letters);
    return sysfs_emit(buf, "%s\n", letters);
}
ssize_t modinfo_refcnt_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%i\n", kobj_module(k)->refcnt - 1);
}

// The files of /sys/module/<name>, in order; some only when the module
// carries the value.
struct modinfo_attr {
    kobj_attribute attr;
    bool (*present)(module* m);
};
const modinfo_attr modinfo_attrs[] = {
    {{{"uevent", 0200}, nullptr, modinfo_uevent_store}, nullptr},
    {{{"version", 0444}, modinfo_version_show, nullptr}, [](module* m) { return m->version != nullptr; }},
    {{{"srcversion", 0444}, modinfo_srcversion_show, nullptr}, [](module* m) { return m->srcversion != nullptr; }},
    {{{"import_ns", 0444}, modinfo_import_ns_show, nullptr},
     [](module* m) { return m->imported_namespaces != nullptr; }},
    {{{"initstate", 0444}, modinfo_initstate_show, nullptr}, nullptr},
    {{{"coresize", 0444}, modinfo_coresize_show, nullptr}, nullptr},
    {{{"datasize", 0444}, modinfo_datasize_show, nullptr}, nullptr},
    {{{"initsize", 0444}, modinfo_initsize_show, nullptr}, nullptr},
    {{{"taint", 0444}, modinfo_taint_show, nullptr}, nullptr},
    {{{"refcnt", 0444}, modinfo_refcnt_show, nullptr}, nullptr},
};
constexpr unsigned kModinfoAttrs = sizeof(modinfo_attrs) / sizeof(modinfo_attrs[0]);

bool modinfo_attr_present(module* m, const modinfo_attr* a) { return !a->present || a->present(m); }

void modinfo_attrs_remove(module* m, unsigned upto) {
    for (unsigned i = 0; i < upto; i++)
        if (modinfo_attr_present(m, &modinfo_attrs[i]))
            sysfs_remove_file_ns(&m->mkobj->kobj, &modinfo_attrs[i].attr.attr, nullptr);
}

int modinfo_attrs_add(module* m) {
    for (unsigned i = 0; i < kModinfoAttrs; i++) {
        if (!modinfo_attr_present(m, &modinfo_attrs[i])) continue;
        int err = sysfs_create_file_ns(&m->mkobj->kobj, &modinfo_attrs[i].attr.attr, nullptr);
        if (err) {
            modinfo_attrs_remove(m, i);
            return err;
        }
    }
    m->modinfo_attrs = (void*)modinfo_attrs;
    return 0;
}

// "sections" and "notes": one file per section, made from the section
// table of the file while it is loaded.
struct section_files {
    sysfs_attr_group group;
    const sysfs_bin_attribute** list;
    sysfs_bin_attribute* files;
    unsigned n;
};

long section_address_read(file* f, kobject*, const sysfs_bin_attribute* a, char* buf, s64 off, size_t count) {
    if (off != 0) return -EINVAL;
    bool visible = f && f->cred && symbol_addresses_visible(f->cred);
    char text[16];
    int n = snprintf(text, sizeof(text), "0x%px\n", visible ? a->priv : nullptr);
    size_t c = count < (size_t)n ? count : (size_t)n;
    memcpy(buf, text, c);
    return (long)c;
}

long note_read(file*, kobject*, const sysfs_bin_attribute* a, char* buf, s64 off, size_t count) {
    if (off < 0 || off >= (s64)a->size) return 0;
    size_t c = count < (size_t)(a->size - off) ? count : (size_t)(a->size - off);
    memcpy(buf, (const char*)a->priv + off, c);
    return (long)c;
}

void section_files_free(section_files* sf) {
    if (!sf) return;
    for (unsigned i = 0; i < sf->n; i++) kfree((void*)sf->files[i].attr.name);
    kfree(sf->files);
    kfree(sf->list);
    kfree(sf);
}

void section_files_remove(module* m, void** slot) {
    auto* sf = (section_files*)*slot;
    if (!sf) return;
    sysfs_remove_group(&m->mkobj->kobj, &sf->group);
    section_files_free(sf);
    *slot = nullptr;
}

bool section_is_listed(const elf32_shdr* s) { return (s->sh_flags & SHF_ALLOC) && s->sh_size; }
bool section_is_note(const elf32_shdr* s) { return section_is_listed(s) && s->sh_type == SHT_NOTE; }

int section_files_add(module* m, const module_load_context* info, const char* dir, bool (*pick)(const elf32_shdr*),
                      u16 mode, bool notes, void** slot) {
    unsigned n = 0;
    for (unsigned i = 1; i < info->hdr->e_shnum; i++) n += pick(&info->sechdrs[i]);
    if (!n) return 0;
    auto* sf = (section_files*)kzalloc(sizeof(section_files), GFP_KERNEL);
    if (!sf) return -ENOMEM;
    sf->files = (sysfs_bin_attribute*)kcalloc(n, sizeof(sysfs_bin_attribute), GFP_KERNEL);
    sf->list = (const sysfs_bin_attribute**)kcalloc(n + 1, sizeof(void*), GFP_KERNEL);
    if (!sf->files || !sf->list) {
        section_files_free(sf);
        return -ENOMEM;
    }
    for (unsigned i = 1; i < info->hdr->e_shnum; i++) {
        const elf32_shdr* s = &info->sechdrs[i];
        if (!pick(s)) continue;
        // Sections may share a name (or have none): one file per name,
        // the first section's.
        const char* name = info->secstrings + s->sh_name;
        bool listed = !*name || strchr(name, '/');
        for (unsigned k = 0; k < sf->n && !listed; k++) listed = !strcmp(sf->list[k]->attr.name, name);
        if (listed) continue;
        sysfs_bin_attribute* a = &sf->files[sf->n];
        a->attr.name = kstrdup(name, GFP_KERNEL);
        if (!a->attr.name) {
            section_files_free(sf);
            return -ENOMEM;
        }
        a->attr.mode = mode;
        a->size = notes ? s->sh_size : 11;
        a->priv = (void*)s->sh_addr;
        a->read = notes ? note_read : section_address_read;
        sf->list[sf->n++] = a;
    }
    sf->group.name = dir;
    sf->group.bin_attrs = sf->list;
    int err = sysfs_create_group(&m->mkobj->kobj, &sf->group);
    if (err) {
        section_files_free(sf);
        return err;
    }
    *slot = sf;
    return 0;
}

void holders_links_remove(module* m) {
    module_dependency* use;
    list_for_each_entry(use, &m->target_list, target_list) {
        module* used = use->target;
        if (used->holders_dir) sysfs_remove_link((kobject*)used->holders_dir, m->name);
    }
}

int module_sysfs_add(module* mod, const module_load_context* info) {
    if (!module_kset) module_kset = kset_create_and_add("module", nullptr, nullptr);
    if (!module_kset) {
        _printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
        return -EINVAL;
    }
    kobject* existing = kset_lookup_name(module_kset, mod->name);
    if (existing) {
        _printk(KERN_ERR "%s: module is already loaded\n", mod->name);
        kobject_put(existing);
        return -EINVAL;
    }
    module_sysfs_object* mk = (module_sysfs_object*)kzalloc(sizeof(*mk), GFP_KERNEL);
    if (!mk) return -ENOMEM;
    mk->mod = mod;
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", mod->name);
    if (err) {
        kobject_put(&mk->kobj);
        return err;
    }
    mod->mkobj = mk;
    mod->holders_dir = kobject_create_and_add("holders", &mk->kobj);
    if (!mod->holders_dir) {
        module_sysfs_remove(mod);
        return -ENOMEM;
    }
    err = module_params_sysfs_add(&mk->kobj, mod->kp, mod->num_kp, &mk->mp);
    if (!err) err = modinfo_attrs_add(mod);
    if (!err) {
        mutex_lock(&module_list_mutex);
        module_dependency* use;
        list_for_each_entry(use, &mod->target_list, target_list) {
            kobject* holders = (kobject*)use->target->holders_dir;
            if (holders && (err = sysfs_create_link(holders, &mk->kobj, mod->name))) break;
        }
        mutex_unlock(&module_list_mutex);
    }
    if (!err) err = section_files_add(mod, info, "sections", section_is_listed, 0400, false, &mod->sect_attrs);
    if (!err) err = section_files_add(mod, info, "notes", section_is_note, 0444, true, &mod->notes_attrs);
    if (err) module_sysfs_remove(mod);
    return err;
}

}  // namespace

// The /sys/module object of that name, made (with no module behind it)
// when there is none yet; null when it cannot be made.
module_sysfs_object* module_sysfs_find_or_add(const char* name) {
    if (module_kset_start()) return nullptr;
    kobject* existing = kset_lookup_name(module_kset, name);
    if (existing) {
        kobject_put(existing);
        return container_of(existing, module_sysfs_object, kobj);
    }
    auto* mk = (module_sysfs_object*)kzalloc(sizeof(module_sysfs_object), GFP_KERNEL);
    if (!mk) return nullptr;
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (err) {
        kobject_put(&mk->kobj);
        _printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    return mk;
}

namespace {

void module_sysfs_remove(module* mod) {
    if (!mod->mkobj) return;
    mutex_lock(&module_list_mutex);
    holders_links_remove(mod);
    mutex_unlock(&module_list_mutex);
    if (mod->modinfo_attrs) {
        modinfo_attrs_remove(mod, kModinfoAttrs);
        mod->modinfo_attrs = nullptr;
    }
    if (mod->mkobj->drivers_dir) kobject_put(mod->mkobj->drivers_dir);
    module_params_sysfs_drop(&mod->mkobj->kobj, mod->mkobj->mp);
    mod->mkobj->mp = nullptr;
    if (mod->holders_dir) {
        kobject_put((kobject*)mod->holders_dir);
        mod->holders_dir = nullptr;
    }
    section_files_remove(mod, &mod->notes_attrs);
    section_files_remove(mod, &mod->sect_attrs);
    kobject_del(&mod->mkobj->kobj);
    kobject_put(&mod->mkobj->kobj);
    mod->mkobj = nullptr;
}

int module_run_init(module* mod) {
    module_init_free_record* freeinit = (module_init_free_record*)kmalloc(sizeof(*freeinit), GFP_KERNEL);
    if (!freeinit) {
        mod->state = MODULE_STATE_GOING;
        mod->refcnt--;
        blocking_notifier_call_chain(&module_event_chain, MODULE_STATE_GOING, mod);
        module_sysfs_remove(mod);
        module_release(mod);
        return -ENOMEM;
    }
    int ret = 0;
    if (mod->init) ret = mod->init();
    if (ret < 0) {
        kfree(freeinit);
        if (ret == -EEXIST) ret = -EBUSY;
        mod->state = MODULE_STATE_GOING;
        mod->refcnt--;
        blocking_notifier_call_chain(&module_event_chain, MODULE_STATE_GOING, mod);
        module_sysfs_remove(mod);
        module_release(mod);
        return ret;
    }
    if (ret > 0)
        _printk(KERN_WARNING "%s: init suspiciously returned %d, it should follow 0/-E convention\n", mod->name, ret);
    mod->state = MODULE_STATE_LIVE;
    blocking_notifier_call_chain(&module_event_chain, MODULE_STATE_LIVE, mod);
    if (!mod->async_probe_requested) async_wait_all();
    mutex_lock(&module_list_mutex);
    mod->refcnt--;
    // Exception entries of the init text go from both ends of the table.
    while (mod->num_exentries && module_init_address(mod, exception_entry_insn(&mod->extable[0]))) {
        mod->extable++;
        mod->num_exentries--;
    }
    while (mod->num_exentries &&
           module_init_address(mod, exception_entry_insn(&mod->extable[mod->num_exentries - 1])))
        mod->num_exentries--;
    mod->kallsyms = &mod->core_kallsyms;
    // The init regions are freed by the work item, after a grace period.
    for (int t = MOD_INIT_TEXT; t <= MOD_INIT_RODATA; t++) {
        freeinit->bases[t - MOD_INIT_TEXT] = mod->mem[t].base;
        mod->mem[t].base = nullptr;
        mod->mem[t].size = 0;
    }
    module_init_free_record* head = __atomic_load_n(&module_init_free_list, __ATOMIC_ACQUIRE);
    do {
        freeinit->next = head;
    } while (!__atomic_compare_exchange_n(&module_init_free_list, &head, freeinit, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_ACQUIRE));
    if (!head) schedule_work(&module_init_free_work);
    mutex_unlock(&module_list_mutex);
    wake_up_all(&module_state_waitq);
    return 0;
}

}  // namespace

subsys_initcall(module_kset_start);

int module_unload(const char* name, unsigned int flags) {
    if (mutex_lock_interruptible(&module_list_mutex)) return -EINTR;
    module* mod = module_find_any_by_name(name, false);
    int ret = 0;
    if (!mod) {
        ret = -ENOENT;
        goto out;
    }
    if (!list_empty(&mod->source_list)) {
        ret = -EWOULDBLOCK;
        goto out;
    }
    if (mod->state != MODULE_STATE_LIVE) {
        ret = -EBUSY;
        goto out;
    }
    if (mod->init && !mod->exit) {
        if (!(flags & 0x200)) {
            ret = -EBUSY;
            goto out;
        }
        kernel_taint_set(TAINT_FORCED_RMMOD, false);
    }
    if (__atomic_sub_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST) != 0) {
        if (!(flags & 0x200)) {
            __atomic_add_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
            ret = -EWOULDBLOCK;
            goto out;
        }
        kernel_taint_set(TAINT_FORCED_RMMOD, false);
    }
    mod->state = MODULE_STATE_GOING;
    mutex_unlock(&module_list_mutex);
    if (mod->exit) mod->exit();
    blocking_notifier_call_chain(&module_event_chain, MODULE_STATE_GOING, mod);
    async_wait_all();
    strscpy(module_last_unloaded.name, mod->name, sizeof(module_last_unloaded.name));
    module_taint_letters_format(mod, module_last_unloaded.taints, false);
    module_sysfs_remove(mod);
    module_release(mod);
    return 0;
out:
    mutex_unlock(&module_list_mutex);
    return ret;
}

// ---- references and lookups ----

bool try_module_get(module* mod) {
    if (!mod) return true;
    if (mod->state == MODULE_STATE_GOING) return false;
    int old = __atomic_load_n(&mod->refcnt, __ATOMIC_RELAXED);
    do {
        if (!old) return false;
    } while (!__atomic_compare_exchange_n(&mod->refcnt, &old, old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    return true;
}

void __module_get(module* mod) {
    if (mod) __atomic_add_fetch(&mod->refcnt, 1, __ATOMIC_SEQ_CST);
}

void module_put(module* mod) {
    if (!mod) return;
    int old = __atomic_load_n(&mod->refcnt, __ATOMIC_RELAXED);
    do {
        if (WARN_ON_ONCE(!old)) return;
    } while (!__atomic_compare_exchange_n(&mod->refcnt, &old, old - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

const exported_symbol* exported_symbol_search(const exported_symbol* table, unsigned count, const char* name) {
    unsigned lo = 0, hi = count;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        int c = strcmp(name, table[mid].name);
        if (!c) return &table[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

const exported_symbol* module_symbol_find(const char* name, module** owner) {
    const exported_symbol* s =
        exported_symbol_search(__start___ksymtab, (unsigned)(__stop___ksymtab - __start___ksymtab), name);
    if (s) {
        *owner = nullptr;
        return s;
    }
    module* m;
    list_for_each_entry(m, &module_list, list) {
        if (m->state == MODULE_STATE_UNFORMED) continue;
        s = exported_symbol_search(m->syms, m->num_syms, name);
        if (s) {
            *owner = m;
            return s;
        }
    }
    return nullptr;
}

struct module* module_find_by_name(const char* name) { return module_find_any_by_name(name, false); }

bool module_within(unsigned long addr, const module* mod) {
    for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
        unsigned long b = (unsigned long)mod->mem[t].base;
        if (mod->mem[t].size && addr >= b && addr < b + mod->mem[t].size) return true;
    }
    return false;
}

struct module* module_find_by_address(unsigned long addr) {
    bool in_text = addr >= module_address_range.text_lo && addr < module_address_range.text_hi;
    bool in_data = addr >= module_address_range.data_lo && addr < module_address_range.data_hi;
    if (!in_text && !in_data) return nullptr;
    module* m;
    list_for_each_entry(m, &module_list, list) if (module_within(addr, m)) return m->state == MODULE_STATE_UNFORMED
                                                                                ? nullptr
                                                                                : m;
    return nullptr;
}

bool module_address_is_module(unsigned long addr) { return module_find_by_address(addr) != nullptr; }

struct module* module_text_owner(unsigned long addr) {
    module* m = module_find_by_address(addr);
    if (!m) return nullptr;
    const int text_regions[] = {MOD_TEXT, MOD_INIT_TEXT};
    for (int t : text_regions) {
        unsigned long b = (unsigned long)m->mem[t].base;
        if (m->mem[t].size && addr >= b && addr < b + m->mem[t].size) return m;
    }
    return nullptr;
}

const char* module_symbol_at(module* mod, unsigned long addr, unsigned long* size, unsigned long* offset) {
    mod_kallsyms* ks = mod->kallsyms;
    if (!ks) return nullptr;
    unsigned best = 0;
    bool init = false;
    for (int t = MOD_INIT_TEXT; t <= MOD_INIT_RODATA; t++) {
        unsigned long b = (unsigned long)mod->mem[t].base;
        if (mod->mem[t].size && addr >= b && addr < b + mod->mem[t].size) init = true;
    }
    unsigned long nextval = (unsigned long)mod->mem[init ? MOD_INIT_TEXT : MOD_TEXT].base +
                            mod->mem[init ? MOD_INIT_TEXT : MOD_TEXT].size;
    for (unsigned i = 1; i < ks->num_symtab; i++) {
        const elf32_sym* s = &ks->symtab[i];
        const char* n = ks->strtab + s->st_name;
        if (s->st_shndx == SHN_UNDEF || !*n || (n[0] == '.' && n[1] == 'L') || (n[0] == 'L' && n[1] == '0') ||
            n[0] == '$')
            continue;
        if (s->st_value <= addr && s->st_value > ks->symtab[best].st_value) best = i;
        if (s->st_value > addr && s->st_value < nextval) nextval = s->st_value;
    }
    if (!best) return nullptr;
    if (size) *size = nextval - ks->symtab[best].st_value;
    if (offset) *offset = addr - ks->symtab[best].st_value;
    return ks->strtab + ks->symtab[best].st_name;
}

void* __symbol_get(const char* name) {
    preempt_guard g;
    module* owner;
    const exported_symbol* s = module_symbol_find(name, &owner);
    if (!s) return nullptr;
    int err;
    module_get_live(owner, &err);
    return err ? nullptr : (void*)s->value;
}

void __symbol_put(const char* name) {
    preempt_guard g;
    module* owner;
    if (module_symbol_find(name, &owner)) module_put(owner);
}

int module_event_register(notifier_entry* nb) { return blocking_notifier_chain_register(&module_event_chain, nb); }
int module_event_unregister(notifier_entry* nb) { return blocking_notifier_chain_unregister(&module_event_chain, nb); }

size_t module_taint_letters(module* mod, char* buf) {
    static const char letters[] = "PFSRMBUDAWCIOELKXTNJ";
    size_t l = 0;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++)
        if (mod->taints & (1ul << i)) buf[l++] = letters[i];
    buf[l] = 0;
    return l;
}

size_t module_taint_letters_format(module* mod, char* buf, bool with_state) {
    size_t l = 0;
    bool st = with_state && (mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING);
    if (mod->taints || st) {
        buf[l++] = '(';
        l += module_taint_letters(mod, buf + l);
        if (with_state && mod->state == MODULE_STATE_GOING) buf[l++] = '-';
        if (with_state && mod->state == MODULE_STATE_COMING) buf[l++] = '+';
        buf[l++] = ')';
    }
    buf[l] = 0;
    return l;
}

extern "C" void module_print_loaded_list() {
    _printk(KERN_DEFAULT "Modules linked in:");
    module* m;
    char buf[32];
    list_for_each_entry(m, &module_list, list) {
        if (m->state == MODULE_STATE_UNFORMED) continue;
        module_taint_letters_format(m, buf, true);
        _printk(KERN_CONT " %s%s", m->name, buf);
    }
    if (module_last_unloaded.name[0])
        _printk(KERN_CONT " [last unloaded: %s%s]", module_last_unloaded.name, module_last_unloaded.taints);
    _printk(KERN_CONT "\n");
}

// ---- system calls ----

namespace {
bool module_load_may() { return has_capability_noaudit(current, 16) && !modules_disabled; }

// The parameter string from user memory, in a buffer of the kernel.
long module_user_args_copy(user_ptr<const char> uargs, char** out) {
    for (long size = 4096;; size *= 2) {
        char* args = (char*)kmalloc(size, GFP_KERNEL);
        long n = args ? strncpy_from_user(args, uargs, size) : -ENOMEM;
        if (n >= 0 && n < size) {
            *out = args;
            return 0;
        }
        kfree(args);
        if (n < 0 || size >= (1l << 20)) return n < 0 ? n : -E2BIG;
    }
}

// Loads of one file at once are done once: the others wait for the
// first and share its result.
struct load_once_entry {
    list_head node;
    const void* key;
    completion done;
    long result;
    bool has_result;
};
DEFINE_SPINLOCK(load_once_lock);
LIST_HEAD(load_once_list);

long module_file_load(file* f, const char* args, int flags) {
    void* buf = nullptr;
    long len = file_read_into_kernel(f, 0, &buf, 0x7fffffff, nullptr, 0);
    if (len < 0) return len;
    if (flags & 0x4) {
        vfree(buf);
        return -EOPNOTSUPP;
    }
    long err = module_load_image(buf, (unsigned long)len, args, flags);
    vfree(buf);
    return err;
}
}  // namespace

extern "C" long module_syscall_load_image(register_frame* regs) {
    if (!module_load_may()) return -EPERM;
    user_ptr<const char> uimage = user_ptr_from_addr<const char>(regs->gpr[3]);
    unsigned long len = regs->gpr[4];
    user_ptr<const char> uargs = user_ptr_from_addr<const char>(regs->gpr[5]);
    if (len < sizeof(elf32_hdr)) return -ENOEXEC;
    char* buf = (char*)__vmalloc(len, GFP_KERNEL | __GFP_NOWARN);  // the size is the caller's: no warning
    if (!buf) return -ENOMEM;
    for (unsigned long off = 0; off < len;) {
        unsigned long n = len - off > 65536 ? 65536 : len - off;
        if (copy_from_user(buf + off, uimage + off, n)) {
            vfree(buf);
            return -EFAULT;
        }
        off += n;
    }
    char* args;
    long aerr = module_user_args_copy(uargs, &args);
    if (aerr) {
        vfree(buf);
        return aerr;
    }
    int err = module_load_image(buf, len, args, 0);
    kfree(args);
    vfree(buf);
    return err;
}

extern "C" long module_syscall_load_file(register_frame* regs) {
    if (!module_load_may()) return -EPERM;
    int fd = (int)regs->gpr[3];
    user_ptr<const char> uargs = user_ptr_from_addr<const char>(regs->gpr[4]);
    unsigned long flags = regs->gpr[5];
    if (flags > 7) return -EINVAL;
    file* f = fget((unsigned)fd);
    if (!f) return -EBADF;
    if (!(f->mode & FM_READ)) {
        fput(f);
        return -EBADF;
    }
    char* args;
    long err = module_user_args_copy(uargs, &args);
    if (err) {
        fput(f);
        return err;
    }
    load_once_entry me = {};
    INIT_LIST_HEAD(&me.node);
    me.key = f->inode;
    init_completion(&me.done);
    bool first = true;
    spin_lock(&load_once_lock);
    load_once_entry* e;
    list_for_each_entry(e, &load_once_list, node) if (e->key == me.key) first = false;
    list_add_tail(&me.node, &load_once_list);
    spin_unlock(&load_once_lock);
    if (first) {
        long result = module_file_load(f, args, (int)flags);
        load_once_entry* n;
        spin_lock(&load_once_lock);
        list_for_each_entry_safe(e, n, &load_once_list, node) {
            if (e->key != me.key) continue;
            list_del_init(&e->node);
            e->result = result;
            e->has_result = true;
            complete(&e->done);
        }
        spin_unlock(&load_once_lock);
    } else if (wait_for_completion_interruptible(&me.done)) {
        spin_lock(&load_once_lock);
        if (!list_empty(&me.node)) list_del_init(&me.node);
        spin_unlock(&load_once_lock);
    }
    kfree(args);
    fput(f);
    spin_lock(&load_once_lock);
    err = me.has_result ? me.result : -EINTR;
    spin_unlock(&load_once_lock);
    return err;
}

extern "C" long module_syscall_unload(register_frame* regs) {
    if (!module_load_may()) return -EPERM;
    char name[MODULE_NAME_LEN];
    long n = strncpy_from_user(name, user_ptr_from_addr<const char>(regs->gpr[3]), MODULE_NAME_LEN);
    if (n < 0) return n;
    if (n == 0 || n == MODULE_NAME_LEN) return -ENOENT;
    return module_unload(name, (unsigned)regs->gpr[4]);
}

core_param(nomodule, modules_disabled, bint, 0);
core_param(module_blacklist, module_blacklist, charp, 0400);

param_attr_group* module_param_files(module* mod) { return mod->mkobj ? mod->mkobj->mp : nullptr; }

bool module_text_address_is_module(unsigned long addr) { return module_text_owner(addr) != nullptr; }

const exception_table_entry* module_extable_search(unsigned long addr) {
    preempt_guard g;
    module* mod = module_find_by_address(addr);
    if (!mod || !mod->num_exentries) return nullptr;
    return extable_search(mod->extable, mod->num_exentries, addr);
}

void module_code_put(unsigned long addr) {
    if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext) return;
    preempt_guard g;
    module_put(module_text_owner(addr));
}

void __module_put_and_kthread_exit(module* mod, long code) {
    module_put(mod);
    kernel_thread_exit(code);
}

// Appends to the text of size bytes at buf; *len counts what did not fit too.
static __printf(4, 5) void module_list_put(char* buf, size_t size, size_t* len, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    *len += vsnprintf(*len < size ? buf + *len : nullptr, *len < size ? size - *len : 0, fmt, args);
    va_end(args);
}

// The /proc/modules text: one line per module that is not forming.
size_t module_list_format(char* buf, size_t size, bool show_addresses) {
    size_t len = 0;
    mutex_lock(&module_list_mutex);
    module* m;
    list_for_each_entry(m, &module_list, list) {
        if (m->state == MODULE_STATE_UNFORMED) continue;
        unsigned total = 0;
        for (auto& r : m->mem) total += r.size;
        module_list_put(buf, size, &len, "%s %u", m->name, total);
        module_list_put(buf, size, &len, " %i ", m->refcnt - 1);
        module_dependency* use;
        bool users = false;
        list_for_each_entry(use, &m->source_list, source_list) {
            module_list_put(buf, size, &len, "%s,", use->source->name);
            users = true;
        }
        if (m->init && !m->exit)
            module_list_put(buf, size, &len, "[permanent],");
        else if (!users)
            module_list_put(buf, size, &len, "-");
        module_list_put(buf, size, &len, " %s", m->state == MODULE_STATE_GOING    ? "Unloading"
                                                 : m->state == MODULE_STATE_COMING ? "Loading"
                                                                                   : "Live");
        module_list_put(buf, size, &len, " 0x%px", show_addresses ? m->mem[MOD_TEXT].base : nullptr);
        char taints[32];
        if (module_taint_letters_format(m, taints, true)) module_list_put(buf, size, &len, " %s", taints);
        module_list_put(buf, size, &len, "\n");
    }
    mutex_unlock(&module_list_mutex);
    return len;
}

// The symbol of a module that holds addr, copied into name (KSYM_NAME_LEN)
// with the module's name; the name's length, 0 when no module holds it.
int module_address_symbol(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                          char* name) {
    preempt_guard g;
    module* mod = module_find_by_address(addr);
    if (!mod) return 0;
    const char* sym = module_symbol_at(mod, addr, size, offset);
    if (!sym) return 0;
    if (modname) strscpy(modname, mod->name, MODULE_NAME_LEN);
    return (int)strscpy(name, sym, KSYM_NAME_LEN) < 0 ? KSYM_NAME_LEN - 1 : (int)strlen(name);
}

// The idx-th symbol over all formed modules, in list order: its value, type
// letter, name, module name and whether the module exports it.  -ERANGE
// past the last.
int module_symbol_by_index(unsigned idx, unsigned long* value, char* type, char* name, char* modname,
                           bool* exported) {
    preempt_guard g;
    module* m;
    list_for_each_entry(m, &module_list, list) {
        if (m->state == MODULE_STATE_UNFORMED || !m->kallsyms) continue;
        mod_kallsyms* ks = m->kallsyms;
        if (idx >= ks->num_symtab) {
            idx -= ks->num_symtab;
            continue;
        }
        const elf32_sym* s = &ks->symtab[idx];
        *value = s->st_value;
        *type = ks->typetab[idx];
        strscpy(name, ks->strtab + s->st_name, KSYM_NAME_LEN);
        strscpy(modname, m->name, MODULE_NAME_LEN);
        *exported = exported_symbol_search(m->syms, m->num_syms, name) != nullptr;
        return 0;
    }
    return -ERANGE;
}


// Once set, "modules_disabled" stays set: both bounds are 1.
extern const ctl_table module_sysctl_table[];
const ctl_table module_sysctl_table[] = {
    {"modules_disabled", &modules_disabled, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ONE, SYSCTL_ONE},
    {},
};
