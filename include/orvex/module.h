// Loadable modules: the module record (its layout is part of the module
// file format), exported symbols and module references.
#pragma once

#include <orvex/compiler.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/types.h>

// Fixes the layout of the data that a module and the kernel exchange, and declares the calls that
// load, look up, pin and unload modules. A source built with ORVEX_MODULE drops its exports, flag
// bytes and information strings into named sections; kernel code uses the same export macros, but
// its entries land in one table bounded by two linker symbols. Both kinds of table hold
// exported_symbol entries, so one search routine can take either. The module record ties a
// module's tables, memory regions, parameters and entry points together, and its reference count
// is shared by the get and put calls.
#define MODULE_NAME_LEN 60
#define MODULE_VERMAGIC_SUFFIX " preempt mod_unload "

// LIVE is zero, so a record that has merely been cleared already reads as live until another state
// is stored in it.
enum module_state : u32 {
    MODULE_STATE_LIVE = 0,
    MODULE_STATE_COMING = 1,
    MODULE_STATE_GOING = 2,
    MODULE_STATE_UNFORMED = 3,
};

// Each value is an index into module::mem. The last entry is the count, 7, and sizes that array,
// so a new type adds 12 bytes to the record and moves every field behind mem.
enum module_region_type {
    MOD_TEXT = 0,
    MOD_DATA,
    MOD_RODATA,
    MOD_RO_AFTER_INIT,
    MOD_INIT_TEXT,
    MOD_INIT_DATA,
    MOD_INIT_RODATA,
    MOD_MEM_NUM_TYPES
};

// The explicit padding puts size at offset 8 and makes the entry 12 bytes; the offsets in the
// module record depend on that.
struct module_region {
    void* base;
    u8 is_rox;
    u8 pad[3];
    unsigned int size;
};

// One entry of an exported-symbol table.
struct exported_symbol {
    // The symbol's address, stored as an integer by the export macros.
    unsigned long value;
    const char* name;
    const char* namespace_;
};

struct elf32_sym;
struct param_entry;
struct module_sysfs_object;
struct bug_entry;
struct exception_table_entry;

// The active symbol record: symbols, count, names, type letters.
struct mod_kallsyms {
    elf32_sym* symtab;
    unsigned int num_symtab;
    // ELF symbols hold their names as byte offsets into this table, so symtab and strtab have to
    // be replaced together.
    char* strtab;
    char* typetab;
};

struct module {
    module_state state;                       // 0
    list_head list;                           // 4
    // Room for 59 characters and the terminating null. The array's length also sets the offset of
    // everything after it.
    char name[MODULE_NAME_LEN];               // 12
    module_sysfs_object* mkobj;               // 72: the /sys/module/<name> object
    // Keeps modinfo_attrs in place: 76 + 48 = 124.
    u8 mkobj_reserved[48];                    // 76
    void* modinfo_attrs;                      // 124
    const char* version;                      // 128
    const char* srcversion;                   // 132
    const char* imported_namespaces;          // 136
    void* holders_dir;                        // 140
    const exported_symbol* syms;              // 144
    const u32* crcs;                          // 148
    const u8* flagstab;                       // 152
    unsigned int num_syms;                    // 156
    mutex param_lock;                         // 160: the parameter mutex
    param_entry* kp;                          // 168
    unsigned int num_kp;                      // 172
    u8 reserved0;                             // 176
    u8 async_probe_requested;                 // 177
    // Fills up the two single bytes before it so that num_exentries starts on a 4-byte boundary,
    // at 180.
    u8 pad1[2];
    unsigned int num_exentries;               // 180
    exception_table_entry* extable;           // 184
    int (*init)();                            // 188
    module_region mem[MOD_MEM_NUM_TYPES];     // 192
    unsigned int plt_section;                 // 276
    unsigned int init_plt_section;            // 280
    unsigned long taints;                     // 284
    unsigned int num_bugs;                    // 288
    list_head bug_list;                       // 292
    bug_entry* bug_table;                     // 300
    // Points to the record in use, while core_kallsyms is embedded in the module itself; a reader
    // should go through this pointer and not assume that the two are the same.
    mod_kallsyms* kallsyms;                   // 304
    mod_kallsyms core_kallsyms;               // 308
    void* sect_attrs;                         // 324
    void* notes_attrs;                        // 328
    char* args;                               // 332
    void* noinstr_text_start;                 // 336
    unsigned int noinstr_text_size;           // 340
    void* jump_entries;                       // 344
    unsigned int num_jump_entries;            // 348
    unsigned int num_static_call_sites;       // 352
    void* static_call_sites;                  // 356
    list_head source_list;                    // 360
    list_head target_list;                    // 368
    void (*exit)();                           // 376
    // A plain int, so the type gives no atomicity of its own; change it through the get and put
    // functions.
    int refcnt;                               // 380
};
// The numbers hold for 4-byte pointers and longs. For example, mem starts at 192 and takes 7 * 12
// = 84 bytes, which puts plt_section at 276; refcnt at 380 plus 4 bytes gives 384. A field that is
// added, resized or reordered stops the build here instead of making modules and kernel disagree
// about the record.
static_assert(sizeof(module) == 384);
static_assert(__builtin_offsetof(module, name) == 12 && __builtin_offsetof(module, modinfo_attrs) == 124);
static_assert(__builtin_offsetof(module, param_lock) == 160 && __builtin_offsetof(module, init) == 188);
static_assert(__builtin_offsetof(module, mem) == 192 && __builtin_offsetof(module, plt_section) == 276);
static_assert(__builtin_offsetof(module, kallsyms) == 304 && __builtin_offsetof(module, args) == 332);
static_assert(__builtin_offsetof(module, source_list) == 360 && __builtin_offsetof(module, exit) == 376);

// Kernel-side interfaces.
void __module_get(module* mod);
void module_put(module* mod);
// Can refuse, unlike __module_get, which returns nothing; the result has to be tested before the
// module is used, and only a successful call is paired with module_put.
bool try_module_get(module* mod);
struct module* module_find_by_name(const char* name);
struct module* module_find_by_address(unsigned long addr);
bool module_address_is_module(unsigned long addr);
struct module* module_text_owner(unsigned long addr);
const exported_symbol* module_symbol_find(const char* name, module** owner);
const exported_symbol* exported_symbol_search(const exported_symbol* table, unsigned count, const char* name);
const char* module_symbol_at(module* mod, unsigned long addr, unsigned long* size, unsigned long* offset);
void* __symbol_get(const char* name);
module_sysfs_object* module_sysfs_find_or_add(const char* name);
// The buffers come without lengths, so the caller must provide enough room; for modname that is
// MODULE_NAME_LEN bytes.
int module_address_symbol(unsigned long addr, unsigned long* size, unsigned long* offset, char* modname,
                          char* name);
int module_symbol_by_index(unsigned idx, unsigned long* value, char* type, char* name, char* modname,
                           bool* exported);
void __symbol_put(const char* name);
int module_load_image(const void* image, unsigned long len, const char* uargs, int flags);
int module_unload(const char* name, unsigned int flags);
struct notifier_entry;
int module_event_register(notifier_entry* nb);
int module_event_unregister(notifier_entry* nb);
// The module's taint letters alone.
size_t module_taint_letters(module* mod, char* buf);
size_t module_taint_letters_format(module* mod, char* buf, bool with_state);
extern "C" void module_print_loaded_list();
size_t module_list_format(char* buf, size_t size, bool show_addresses);
bool module_text_address_is_module(unsigned long addr);
const exception_table_entry* module_extable_search(unsigned long addr);
void module_code_put(unsigned long addr);
// A thread that runs module code cannot simply drop its last reference and return, since the text
// it returns to may be gone by then. This call does both steps from kernel code and never comes
// back.
__noreturn void __module_put_and_kthread_exit(module* mod, long code);

// Exporting a symbol (extern "C" functions and global variables).  The
// kernel's entries are sorted by name at link time through their section
// names; a module's go straight to its "__ksymtab" with a flags byte.
#ifdef ORVEX_MODULE
#define EXPORT_SYMBOL_NS(sym, ns)                                                                                \
    static const char __kstrtab_##sym[] = #sym;                                                                  \
    __attribute__((section("__ksymtab"), used, aligned(4))) static const exported_symbol __ksymtab_##sym = {     \
        (unsigned long)&sym, __kstrtab_##sym, ns};                                                               \
    __attribute__((section("__kflagstab"), used)) static const unsigned char __kflags_##sym = 0
#else
// The symbol's name is part of the section name, which gives the linker something to sort by. The
// name is also pasted into identifiers, so sym must be a plain identifier, and exporting it twice
// in one source file is a redefinition error. The attribute used keeps the entry although no code
// refers to it.
#define EXPORT_SYMBOL_NS(sym, ns)                                                                                \
    static const char __kstrtab_##sym[] = #sym;                                                                  \
    __attribute__((section("___ksymtab+" #sym), used, aligned(4))) static const exported_symbol __ksymtab_##sym = \
        {(unsigned long)&sym, __kstrtab_##sym, ns}
#endif
#define EXPORT_SYMBOL(sym) EXPORT_SYMBOL_NS(sym, "")
// Produces the same entry as EXPORT_SYMBOL, so a lookup cannot tell which of the two was used.
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL_NS(sym, "")

extern "C" {
// The table has no stored count: the number of entries is the stop address minus the start
// address, in units of exported_symbol. That works only while entries lie back to back, which is
// why the macros align them to 4 bytes.
extern const exported_symbol __start___ksymtab[], __stop___ksymtab[];
}

// For a module's own source: its record and information strings.
#ifdef ORVEX_MODULE
#define MODULE_INFO(tag, info)                                                                                   \
    __attribute__((section(".modinfo"), used, aligned(1))) static const char KTEST_MODINFO_##tag[] = #tag "=" info
// The argument must be a string literal, because it is joined to the tag at compile time:
// MODULE_NAME("demo") stores "name=demo". The two declarations give the module's entry functions C
// linkage, so they must come before the definitions.
#define MODULE_NAME(n)                                                                                           \
    MODULE_INFO(name, n);                                                                                        \
    extern "C" int init_module();                                                                                \
    extern "C" void cleanup_module();
#endif
