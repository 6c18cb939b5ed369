// Naming code addresses.  The image carries its own table of text symbols
// (written by the second link, see scripts/kallsyms-link): addresses in
// ascending order and names coded as token bytes.  Module addresses are
// named from the module's kept symbol table.  /proc/kallsyms lists both.
#include <orvex/capability.h>
#include <orvex/ctype.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kallsyms.h>
#include <orvex/module.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/user_namespace.h>

extern "C" {
extern const u32 kallsyms_num_syms;
extern const u32 kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const u32 kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
extern char _stext[], _etext[], _sinittext[], _einittext[];
}

namespace {

bool in_kernel_text(unsigned long a) { return a >= (unsigned long)_stext && a < (unsigned long)_etext; }
bool in_init_text(unsigned long a) { return a >= (unsigned long)_sinittext && a < (unsigned long)_einittext; }

// Length of the coded name at off, and where its token bytes start.
unsigned name_length_at(unsigned off, unsigned* data) {
    unsigned len = kallsyms_names[off];
    if (len & 0x80) {
        len = (len & 0x7f) | ((unsigned)kallsyms_names[off + 1] << 7);
        *data = off + 2;
    } else {
        *data = off + 1;
    }
    return len;
}

// Stream offset of symbol idx: the marker of its group of 256, then a walk.
unsigned name_offset_of(unsigned idx) {
    unsigned off = kallsyms_markers[idx >> 8];
    for (unsigned i = idx & ~0xffu; i < idx; i++) {
        unsigned data;
        unsigned len = name_length_at(off, &data);
        off = data + len;
    }
    return off;
}

}  // namespace

// Expands the coded name at stream offset off: the type letter into *type
// and the name into buf (at most maxlen bytes with the NUL).  Returns the
// offset of the next name.
unsigned symbol_name_expand(unsigned off, char* type, char* buf, size_t maxlen) {
    unsigned data;
    unsigned len = name_length_at(off, &data);
    size_t n = 0;
    bool first = true;
    for (unsigned i = 0; i < len; i++) {
        const char* tok = &kallsyms_token_table[kallsyms_token_index[kallsyms_names[data + i]]];
        for (; *tok; tok++) {
            if (first) {
                if (type) *type = *tok;
                first = false;
            } else if (n + 1 < maxlen) {
                buf[n++] = *tok;
            }
        }
    }
    if (maxlen) buf[n] = 0;
    return data + len;
}

// The index of the first symbol holding addr (the first of its aliases),
// with its size and the offset of addr into it; -1 outside the texts.
long symbol_position(unsigned long addr, unsigned long* size, unsigned long* offset) {
    bool init = in_init_text(addr);
    if ((!in_kernel_text(addr) && !init) || !kallsyms_num_syms) return -1;
    unsigned lo = 0, hi = kallsyms_num_syms;
    while (hi - lo > 1) {
        unsigned mid = lo + (hi - lo) / 2;
        if (kallsyms_offsets[mid] <= addr)
            lo = mid;
        else
            hi = mid;
    }
    if (kallsyms_offsets[lo] > addr) return -1;
    while (lo && kallsyms_offsets[lo - 1] == kallsyms_offsets[lo]) lo--;
    unsigned long start = kallsyms_offsets[lo];
    unsigned long end = init ? (unsigned long)_einittext : (unsigned long)_etext;
    for (unsigned i = lo + 1; i < kallsyms_num_syms; i++) {
        if (kallsyms_offsets[i] > start) {
            if (kallsyms_offsets[i] < end) end = kallsyms_offsets[i];
            break;
        }
    }
    if (size) *size = end - start;
    if (offset) *offset = addr - start;
    return lo;
}

int symbol_lookup_address(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                          char* name) {
    if (modname) modname[0] = 0;
    long idx = symbol_position(addr, size, offset);
    if (idx >= 0) {
        symbol_name_expand(name_offset_of((unsigned)idx), nullptr, name, KSYM_NAME_LEN);
        return (int)strlen(name);
    }
    return module_address_symbol(addr, size, offset, modname, name);
}

int symbol_name_lookup(unsigned long addr, char* buf) {
    unsigned long size, offset;
    return symbol_lookup_address(addr, &size, &offset, nullptr, buf) ? 0 : -ERANGE;
}

namespace {

// "name", "name+0x%lx/0x%lx", each with " [module]" for module symbols;
// "0x%lx" of an address no symbol holds.  adjust is looked up below addr
// (a return address names its call) and added back to the offset.
int symbol_format(char* buf, unsigned long addr, unsigned long adjust, bool with_offset) {
    unsigned long size = 0, offset = 0;
    char modname[MODULE_NAME_LEN];
    char name[KSYM_NAME_LEN];
    if (!symbol_lookup_address(addr - adjust, &size, &offset, modname, name)) return sprintf(buf, "0x%lx", addr);
    offset += adjust;
    int len = snprintf(buf, KSYM_SYMBOL_LEN, "%s", name);
    if (with_offset) len += snprintf(buf + len, KSYM_SYMBOL_LEN - len, "+%#lx/%#lx", offset, size);
    if (modname[0]) len += snprintf(buf + len, KSYM_SYMBOL_LEN - len, " [%s]", modname);
    return len;
}

}  // namespace

extern "C" {
int symbol_name_of_address(char* buf, unsigned long addr) { return symbol_format(buf, addr, 0, false); }
int symbol_format_with_offset(char* buf, unsigned long addr) { return symbol_format(buf, addr, 0, true); }
int symbol_format_with_offset_build_id(char* buf, unsigned long addr) { return symbol_format(buf, addr, 0, true); }
int symbol_format_backtrace(char* buf, unsigned long addr) { return symbol_format(buf, addr, 1, true); }
int symbol_format_backtrace_build_id(char* buf, unsigned long addr) { return symbol_format(buf, addr, 1, true); }
}

bool symbol_addresses_visible(const cred* c) {
    if (kptr_restrict > 1) return false;
    return !cap_check_in_namespace(c, &init_user_ns, CAP_SYSLOG, CAP_OPT_NOAUDIT);
}

// ---- /proc/kallsyms ----

// One open's walk: kernel symbols by index, then module symbols by index.
struct kallsyms_iterator {
    s64 pos;
    s64 pos_mod_end;     // first position past the module symbols
    s64 pos_ftrace_end;  // later sections of the walk: none on this system
    s64 pos_bpf_end;
    unsigned long value;
    unsigned nameoff;
    char type;
    char name[KSYM_NAME_LEN];
    char module_name[MODULE_NAME_LEN];
    bool exported;
    bool show_value;
};

namespace {

bool kallsyms_iterator_fill(kallsyms_iterator* it, s64 pos) {
    if (pos != it->pos || pos == 0) {
        // Random access: find the name from the markers.
        it->nameoff = pos < kallsyms_num_syms ? name_offset_of((unsigned)pos) : 0;
    }
    it->pos = pos;
    if (pos < kallsyms_num_syms) {
        it->value = kallsyms_offsets[pos];
        it->module_name[0] = 0;
        it->exported = true;
        it->nameoff = symbol_name_expand(it->nameoff, &it->type, it->name, KSYM_NAME_LEN);
        it->pos = pos + 1;
        return true;
    }
    if (!it->pos_mod_end || pos < it->pos_mod_end) {
        if (!module_symbol_by_index((unsigned)(pos - kallsyms_num_syms), &it->value, &it->type, it->name,
                                    it->module_name, &it->exported)) {
            it->pos = pos + 1;
            return true;
        }
        it->pos_mod_end = pos;
    }
    return false;
}

void* kallsyms_start(seq_file* m, s64* pos) {
    kallsyms_iterator* it = (kallsyms_iterator*)m->sf_private;
    if (*pos == 0) {
        it->show_value = m->sf_file && symbol_addresses_visible(m->sf_file->cred);
        it->pos_mod_end = 0;
    }
    return kallsyms_iterator_fill(it, *pos) ? it : nullptr;
}

void* kallsyms_next(seq_file* m, void*, s64* pos) {
    (*pos)++;
    kallsyms_iterator* it = (kallsyms_iterator*)m->sf_private;
    return kallsyms_iterator_fill(it, *pos) ? it : nullptr;
}

void kallsyms_stop(seq_file*, void*) {}

int kallsyms_show(seq_file* m, void* v) {
    kallsyms_iterator* it = (kallsyms_iterator*)v;
    void* value = it->show_value ? (void*)it->value : nullptr;
    if (it->module_name[0]) {
        char type = (char)(it->exported ? toupper(it->type) : tolower(it->type));
        seq_printf(m, "%px %c %s\t[%s]\n", value, type, it->name, it->module_name);
    } else {
        seq_printf(m, "%px %c %s\n", value, it->type, it->name);
    }
    return 0;
}

const seq_ops kallsyms_seq_ops = {kallsyms_start, kallsyms_stop, kallsyms_next, kallsyms_show};

int kallsyms_proc_start() {
    proc_create_seq_private("kallsyms", 0444, nullptr, &kallsyms_seq_ops, sizeof(kallsyms_iterator), nullptr);
    return 0;
}
fs_initcall(kallsyms_proc_start);

}  // namespace
