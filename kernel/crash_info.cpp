// The crash-dump information note ("VMCOREINFO"): text lines naming the
// addresses, sizes and offsets a reader of a memory dump needs, wrapped as
// one ELF note in a buffer whose physical address is published.
#include <generated/utsrelease.h>
#include <asm/mmu.h>
#include <orvex/bug.h>
#include <orvex/buildid.h>
#include <orvex/crash_info.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/utsname.h>
#include <orvex/vmalloc.h>

extern "C" {
extern char _stext[];
extern const u32 kallsyms_num_syms, kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
extern const char __start_notes[], __stop_notes[];

char* vmcoreinfo_data;
size_t vmcoreinfo_size;
u32* vmcoreinfo_note;

void vmcoreinfo_add_text(const char* fmt, ...) {
    // Text sent before crash_info_init has its page, or after that set-up failed, is dropped
    // without a message.
    if (!vmcoreinfo_data) return;
    // One call formats into 80 bytes, so a longer line is cut here before it is appended.
    char buf[80];
    va_list args;
    va_start(args, fmt);
    int r = vsnprintf_clamped(buf, sizeof(buf), fmt, args);
    va_end(args);
    size_t n = (size_t)r;
    // Clamps to the room left. vmcoreinfo_size never passes VMCOREINFO_BYTES, so the subtraction
    // cannot wrap. With 10 bytes left, a 25-character line adds its first 10, the size reaches the
    // limit and the warning below fires; later calls then copy nothing.
    if (n > VMCOREINFO_BYTES - vmcoreinfo_size) n = VMCOREINFO_BYTES - vmcoreinfo_size;
    // The terminating zero is not copied: the text is delimited by vmcoreinfo_size alone.
    memcpy(vmcoreinfo_data + vmcoreinfo_size, buf, n);
    vmcoreinfo_size += n;
    WARN_ONCE(vmcoreinfo_size == VMCOREINFO_BYTES, "vmcoreinfo data exceeds allocated size, truncating");
}
}

// Name size, data size, type, the name and the data (each padded to four
// bytes), then an empty note.
void vmcoreinfo_note_update() {
    // Rebuilds the whole note from the current text, so it can be called again after more lines
    // are added. The layout takes 12 header bytes, 12 for the name, the padded text and 12 for the
    // closing note, which VMCOREINFO_NOTE_BYTES has to cover.
    if (!vmcoreinfo_note || !vmcoreinfo_size) return;
    u32* w = vmcoreinfo_note;
    *w++ = sizeof("VMCOREINFO");
    *w++ = (u32)vmcoreinfo_size;
    *w++ = 0;
    // The name is 11 bytes with its terminating zero and fills three words; clearing them first
    // leaves the pad byte zero.
    memset(w, 0, 12);
    memcpy(w, "VMCOREINFO", sizeof("VMCOREINFO"));
    w += 3;
    // Rounds up to a multiple of four, so 1001 bytes of text take 1004. The header keeps the
    // unpadded 1001, which tells a reader where the text ends.
    size_t padded = (vmcoreinfo_size + 3) & ~3ul;
    memset(w, 0, padded);
    memcpy(w, vmcoreinfo_data, vmcoreinfo_size);
    w += padded / 4;
    w[0] = w[1] = w[2] = 0;
}

// Undoes the fixed offset of the linear mapping, so 0xc1234000 gives 0x01234000. This holds
// because the note comes from kzalloc; a vmalloc address could not be converted this way.
unsigned long vmcoreinfo_note_physical() { return (unsigned long)vmcoreinfo_note - 0xc0000000ul; }

namespace {

void symbol_line(const char* name, const void* addr) {
    vmcoreinfo_add_text("SYMBOL(%s)=%lx\n", name, (unsigned long)addr);
}

void build_id_line() {
    u8 id[BUILD_ID_SIZE_MAX] = {};
    // The linker's bounds of one section: compared as addresses, since two
    // distinct arrays compare as the compiler likes.
    unsigned long start = (unsigned long)__start_notes, stop = (unsigned long)__stop_notes;
    // An empty section leaves the id all zero, and the line is still written.
    if (stop > start) build_id_from_buffer(__start_notes, id, (u32)(stop - start));
    vmcoreinfo_add_text("BUILD-ID=%20phN\n", id);
}

}  // namespace

// The text page has to exist before the first line is added, since vmcoreinfo_add_text drops text
// without it. Both buffers stay allocated for the life of the kernel once this succeeds.
int crash_info_init() {
    vmcoreinfo_data = (char*)get_zeroed_page(GFP_KERNEL);
    if (!vmcoreinfo_data) {
        _printk(KERN_WARNING "Memory allocation for vmcoreinfo_data failed\n");
        return -ENOMEM;
    }
    vmcoreinfo_note = (u32*)kzalloc(VMCOREINFO_NOTE_BYTES, GFP_KERNEL);
    if (!vmcoreinfo_note) {
        free_pages((unsigned long)vmcoreinfo_data, 0);
        // Cleared so that later vmcoreinfo_add_text calls return early instead of writing into the
        // freed page.
        vmcoreinfo_data = nullptr;
        _printk(KERN_WARNING "Memory allocation for vmcoreinfo_note failed\n");
        return -ENOMEM;
    }
    vmcoreinfo_add_text("OSRELEASE=%s\n", UTS_RELEASE);
    build_id_line();
    vmcoreinfo_add_text("PAGESIZE=%ld\n", (long)PAGE_SIZE);

    symbol_line("init_uts_ns", &init_uts_ns);
    vmcoreinfo_add_text("OFFSET(%s.%s)=%lu\n", "uts_namespace", "name",
                        (unsigned long)__builtin_offsetof(uts_namespace, name));
    symbol_line("node_online_map", &node_online_map);
    symbol_line("swapper_pg_dir", swapper_pg_dir);
    symbol_line("_stext", _stext);
    vmcoreinfo_add_text("NUMBER(VMALLOC_START)=0x%lx\n", vmalloc_area_start);
    symbol_line("mem_map", &mem_map);
    symbol_line("contig_page_data", &contig_page_data);

    static const struct {
        const char* name;
        unsigned long size;
    } sizes[] = {{"page", sizeof(page)},           {"pglist_data", sizeof(pglist_data)},
                 {"zone", sizeof(zone)},           {"free_area", sizeof(free_area)},
                 {"list_head", sizeof(list_head)}, {"nodemask_t", sizeof(nodemask_t)}};
    for (auto& s : sizes) vmcoreinfo_add_text("SIZE(%s)=%lu\n", s.name, s.size);

// Takes the published name and the offset from one spelling, so the two cannot drift apart. The
// "private" entry is written by hand because the member is called private_ here, while the text
// carries the name without the underscore.
#define FIELD(type, field) {#type, #field, __builtin_offsetof(type, field)}
    static const struct {
        const char* type;
        const char* field;
        unsigned long offset;
    } offsets[] = {
        FIELD(page, flags),
        FIELD(page, _refcount),
        FIELD(page, mapping),
        FIELD(page, lru),
        FIELD(page, _mapcount),
        {"page", "private", __builtin_offsetof(page, private_)},
        FIELD(page, compound_info),
        FIELD(pglist_data, node_zones),
        FIELD(pglist_data, nr_zones),
        FIELD(pglist_data, node_mem_map),
        FIELD(pglist_data, node_start_pfn),
        FIELD(pglist_data, node_spanned_pages),
        FIELD(pglist_data, node_id),
        FIELD(zone, free_area),
        FIELD(zone, vm_stat),
        FIELD(zone, spanned_pages),
        FIELD(free_area, free_list),
        FIELD(list_head, next),
        FIELD(list_head, prev),
    };
#undef FIELD
    for (auto& o : offsets) vmcoreinfo_add_text("OFFSET(%s.%s)=%lu\n", o.type, o.field, o.offset);

    vmcoreinfo_add_text("LENGTH(%s)=%lu\n", "zone.free_area", (unsigned long)NR_PAGE_ORDERS);
    vmcoreinfo_add_text("LENGTH(%s)=%lu\n", "free_area.free_list", (unsigned long)MIGRATE_TYPES);

    static const struct {
        const char* name;
        long value;
    } numbers[] = {
        {"NR_FREE_PAGES", NR_FREE_PAGES},
        {"PG_lru", PG_lru},
        {"PG_private", PG_private},
        {"PG_swapcache", PG_swapcache},
        {"PG_swapbacked", PG_swapbacked},
        {"PAGE_SLAB_MAPCOUNT_VALUE", (long)PAGE_SLAB_MAPCOUNT_VALUE},
        {"PG_head_mask", (long)PG_head_mask},
        {"PAGE_BUDDY_MAPCOUNT_VALUE", (long)PAGE_BUDDY_MAPCOUNT_VALUE},
        {"PAGE_HUGETLB_MAPCOUNT_VALUE", (long)PAGE_HUGETLB_MAPCOUNT_VALUE},
        {"PAGE_OFFLINE_MAPCOUNT_VALUE", (long)PAGE_OFFLINE_MAPCOUNT_VALUE},
    };
    for (auto& n : numbers) vmcoreinfo_add_text("NUMBER(%s)=%ld\n", n.name, n.value);

    symbol_line("kallsyms_names", kallsyms_names);
    // The address of the counter is published, not its value, as with the tables around it.
    symbol_line("kallsyms_num_syms", &kallsyms_num_syms);
    symbol_line("kallsyms_token_table", kallsyms_token_table);
    symbol_line("kallsyms_token_index", kallsyms_token_index);
    symbol_line("kallsyms_offsets", kallsyms_offsets);

    printk_crash_info();
    crash_info_arch_lines();
    // Comes last because it copies the text as it stands; a line added afterwards reaches the note
    // with the next update.
    vmcoreinfo_note_update();
    return 0;
}
