// /proc/kcore: the kernel's address space as an ELF core file.  Headers
// and notes are built at each read; memory is copied page by page from the
// ranges the file knows (RAM in the direct map, the vmalloc and module
// areas), and reads as zeros elsewhere.
#include <asm/setup.h>
#include <orvex/capability.h>
#include <orvex/crash_info.h>
#include <orvex/elf.h>
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/list.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>

#include "internal.h"

enum { KCORE_TEXT, KCORE_VMALLOC, KCORE_RAM, KCORE_VMEMMAP, KCORE_USER };
#define KCORE_BASE 0xC0000000u
#define MODULES_START 0xBC000000u

struct kcore_range {
    list_head list;
    u32 start;
    u32 size;
    int type;
};

static LIST_HEAD(kcore_ranges);
static rw_semaphore kcore_lock = __RWSEM_INITIALIZER(kcore_lock);
static bool kcore_need_rebuild = true;
static unsigned kcore_nphdr;
static u32 kcore_notes_len, kcore_data_offset;
static u64 kcore_file_size;
static proc_dir_entry* kcore_entry;
static kcore_range kcore_vmalloc_range, kcore_modules_range;
static int (*kcore_ram_filter)(unsigned long pfn);

void kcore_add_range(kcore_range* r, u32 start, u32 size, int type) {
    r->start = start;
    r->size = size;
    r->type = type;
    list_add_tail(&r->list, &kcore_ranges);
}

int kcore_set_ram_filter(int (*fn)(unsigned long pfn)) {
    if (kcore_ram_filter) return -EBUSY;
    kcore_ram_filter = fn;
    return 0;
}

static u32 vmalloc_start_of_kcore() { return (u32)((linear_map_end + 0x1000000ul) & ~0xfffffful); }

static void kcore_update_layout() {
    unsigned n = 1;
    u64 top = 0;
    kcore_range* r;
    list_for_each_entry(r, &kcore_ranges, list) {
        n++;
        u64 end = (u32)(r->start - KCORE_BASE) + (u64)r->size;
        if ((u32)(r->start - KCORE_BASE) < 0x80000000u && end > top) top = end;
    }
    kcore_nphdr = n;
    kcore_notes_len = (u32)((vmcoreinfo_size + 3) & ~3ul) + 2528;
    kcore_data_offset = (52 + n * 32 + kcore_notes_len + 4095) & ~4095u;
    kcore_file_size = kcore_data_offset + top;
}

struct ram_walk {
    list_head fresh;
    bool failed;
};

static int kcore_ram_run(unsigned long pfn, unsigned long nr, void* arg) {
    ram_walk* w = (ram_walk*)arg;
    if (pfn >= max_mapnr) return 0;
    if (pfn + nr > max_mapnr) nr = max_mapnr - pfn;
    unsigned long start = (unsigned long)__va(PFN_PHYS(pfn));
    if (start < KCORE_BASE) {
        w->failed = true;
        return 1;
    }
    u64 size = (u64)nr << PAGE_SHIFT;
    u32 vstart = vmalloc_start_of_kcore();
    if (start + size > vstart) size = vstart > start ? vstart - start : 0;
    if (!size) return 0;
    kcore_range* r = (kcore_range*)kmalloc(sizeof(*r), GFP_KERNEL);
    if (!r) {
        w->failed = true;
        return 1;
    }
    r->start = (u32)start;
    r->size = (u32)size;
    r->type = KCORE_RAM;
    list_add_tail(&r->list, &w->fresh);
    return 0;
}

// Entered with the range lock held for writing.
static void kcore_rebuild_ram() {
    if (!__atomic_exchange_n(&kcore_need_rebuild, false, __ATOMIC_ACQ_REL)) return;
    ram_walk w;
    INIT_LIST_HEAD(&w.fresh);
    w.failed = false;
    system_ram_walk(0, max_mapnr, &w, kcore_ram_run);
    kcore_range *r, *n;
    if (w.failed) {
        list_for_each_entry_safe(r, n, &w.fresh, list) kfree(r);
        kcore_need_rebuild = true;  // the next open tries again
        return;
    }
    list_for_each_entry_safe(r, n, &kcore_ranges, list) {
        if (r->type == KCORE_RAM || r->type == KCORE_VMEMMAP) {
            list_del(&r->list);
            kfree(r);
        }
    }
    while (!list_empty(&w.fresh)) list_move_tail(w.fresh.next, &kcore_ranges);
    kcore_update_layout();
}

static int kcore_open(inode* i, file* f) {
    if (!capable(CAP_SYS_RAWIO)) return -EPERM;
    void* bounce = kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!bounce) return -ENOMEM;
    f->private_data = bounce;
    down_write(&kcore_lock);
    kcore_rebuild_ram();
    up_write(&kcore_lock);
    if ((u64)i->i_size != kcore_file_size) {
        inode_lock(i);
        i->i_size = (s64)kcore_file_size;
        inode_unlock(i);
    }
    return 0;
}

static int kcore_release(inode*, file* f) {
    kfree(f->private_data);
    return 0;
}

static char* note_put(char* p, const char* name, u32 type, const void* desc, u32 descsz) {
    u32 namesz = (u32)strlen(name) + 1;
    u32 hdr[3] = {namesz, descsz, type};
    memcpy(p, hdr, 12);
    p += 12;
    memset(p, 0, (namesz + 3) & ~3u);
    memcpy(p, name, namesz);
    p += (namesz + 3) & ~3u;
    memset(p, 0, (descsz + 3) & ~3u);
    if (desc) memcpy(p, desc, descsz);
    return p + ((descsz + 3) & ~3u);
}

// The ELF header, program headers and notes: the file's first bytes.
static size_t kcore_build_headers(char* buf) {
    memset(buf, 0, 52 + kcore_nphdr * 32 + kcore_notes_len);
    elf32_hdr* eh = (elf32_hdr*)buf;
    static const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
    memcpy(eh->e_ident, ident, sizeof(ident));
    eh->e_type = 4;
    eh->e_machine = 20;
    eh->e_version = 1;
    eh->e_phoff = 52;
    eh->e_ehsize = 52;
    eh->e_phentsize = 32;
    eh->e_phnum = (u16)kcore_nphdr;
    elf32_phdr* ph = (elf32_phdr*)(buf + 52);
    ph->p_type = 4;
    ph->p_offset = 52 + kcore_nphdr * 32;
    ph->p_filesz = kcore_notes_len;
    kcore_range* r;
    list_for_each_entry(r, &kcore_ranges, list) {
        ph++;
        ph->p_type = 1;
        ph->p_flags = 7;
        ph->p_offset = r->start - KCORE_BASE + kcore_data_offset;
        ph->p_vaddr = r->start;
        ph->p_paddr = (r->type == KCORE_TEXT || r->type == KCORE_RAM) ? r->start - KCORE_BASE : 0xFFFFFFFFu;
        ph->p_filesz = ph->p_memsz = r->size;
        ph->p_align = 4096;
    }
    char* p = buf + 52 + kcore_nphdr * 32;
    char* notes = p;
    p = note_put(p, "CORE", 1, nullptr, 268);
    u8 psinfo[128] = {};
    psinfo[1] = 'R';
    memcpy(psinfo + 32, "orvimage", 8);
    size_t cl = strlen(boot_command_line);
    memcpy(psinfo + 48, boot_command_line, cl < 79 ? cl : 79);
    p = note_put(p, "CORE", 3, psinfo, sizeof(psinfo));
    // The reader's task record, in a descriptor of 2048 bytes whatever its size.
    char* desc = p + 12 + 8;
    p = note_put(p, "CORE", 4, nullptr, 2048);
    memcpy(desc, current, sizeof(task_struct) < 2048 ? sizeof(task_struct) : 2048);
    size_t left = kcore_notes_len - (size_t)(p - notes) - 24;
    p = note_put(p, "VMCOREINFO", 0, vmcoreinfo_data, vmcoreinfo_size < left ? vmcoreinfo_size : left);
    return 52 + kcore_nphdr * 32 + kcore_notes_len;
}

static kcore_range* kcore_find(u32 addr, kcore_range* hint) {
    if (hint && addr - hint->start < hint->size) return hint;
    kcore_range* r;
    list_for_each_entry(r, &kcore_ranges, list) if (addr - r->start < r->size) return r;
    return nullptr;
}

static bool kcore_ram_page_ok(u32 addr) {
    unsigned long pfn = (addr - KCORE_BASE) >> PAGE_SHIFT;
    if (pfn >= max_mapnr) return false;
    if (page_is_type(pfn_to_page(pfn), PGTY_offline)) return false;
    return !kcore_ram_filter || kcore_ram_filter(pfn);
}

static long kcore_read_iter(io_cb* cb, iov_iter* to) {
    char* bounce = (char*)cb->ki_filp->private_data;
    u64 pos = (u64)cb->ki_pos;
    size_t want = iov_iter_count(to);
    long copied = 0;
    down_read(&kcore_lock);
    page_offline_hold();
    size_t header_len = 52 + kcore_nphdr * 32 + kcore_notes_len;
    if (want && pos < header_len) {
        char* hdr = (char*)kmalloc(header_len, GFP_KERNEL);
        if (!hdr) {
            page_offline_release();
            up_read(&kcore_lock);
            return -ENOMEM;
        }
        kcore_build_headers(hdr);
        size_t n = header_len - pos < want ? header_len - pos : want;
        size_t done = copy_to_iter(hdr + pos, n, to);
        kfree(hdr);
        copied += done;
        pos += done;
        want -= done;
        if (done < n) {
            page_offline_release();
            up_read(&kcore_lock);
            cb->ki_pos = (s64)pos;
            return copied ? copied : -EFAULT;
        }
    }
    if (want && pos < kcore_data_offset) {
        size_t n = kcore_data_offset - pos < want ? kcore_data_offset - pos : want;
        size_t done = iov_iter_zero(n, to);
        copied += done;
        pos += done;
        want -= done;
    }
    kcore_range* hint = nullptr;
    while (want) {
        u32 addr = (u32)(pos - kcore_data_offset + KCORE_BASE);
        size_t n = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
        if (n > want) n = want;
        kcore_range* r = kcore_find(addr, hint);
        size_t done;
        if (r) hint = r;
        if (!r) {
            done = iov_iter_zero(n, to);
        } else if (r->type == KCORE_VMALLOC) {
            done = vmalloc_read_into(to, (const char*)(unsigned long)addr, n);
        } else if ((r->type == KCORE_RAM || r->type == KCORE_TEXT) && kcore_ram_page_ok(addr)) {
            memcpy(bounce, (const void*)(unsigned long)addr, n);
            done = copy_to_iter(bounce, n, to);
        } else {
            done = iov_iter_zero(n, to);
        }
        copied += done;
        pos += done;
        want -= done;
        if (done < n) {
            if (!copied) copied = -EFAULT;
            break;
        }
    }
    page_offline_release();
    up_read(&kcore_lock);
    cb->ki_pos = (s64)pos;
    return copied;
}

static const proc_entry_ops kcore_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = kcore_open,
    .proc_read_iter = kcore_read_iter,
    .proc_lseek = default_llseek,
    .proc_release = kcore_release,
};

void proc_kcore_setup() {
    kcore_entry = proc_create("kcore", 0400, nullptr, &kcore_ops);
    if (!kcore_entry) {
        printk(KERN_ERR "couldn't create /proc/kcore\n");
        return;
    }
    u32 vstart = vmalloc_start_of_kcore();
    kcore_add_range(&kcore_vmalloc_range, vstart, (u32)(vmalloc_area_end - vstart), KCORE_VMALLOC);
    if (MODULES_START < vstart && KCORE_BASE <= vstart)
        kcore_add_range(&kcore_modules_range, MODULES_START, KCORE_BASE - MODULES_START, KCORE_VMALLOC);
    down_write(&kcore_lock);
    kcore_rebuild_ram();
    up_write(&kcore_lock);
    proc_set_size(kcore_entry, (s64)kcore_file_size);
}
