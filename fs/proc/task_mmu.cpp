// A process's address space area by area: maps (one line per area),
// smaps (the line and the area's memory use) and map_files/ (one link per
// file-backed area, named by its address range).
#include <orvex/buildid.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/ptrace.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/kstrtox.h>
#include <orvex/sprintf.h>
#include <orvex/string_helpers.h>
#include <orvex/user_namespace.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "internal.h"
#include "../../mm/shmem.h"
#include "../../mm/swap_state.h"

// Position of a finished listing. Zero could not serve as the mark: a fresh file begins its search
// at address 0, and an area reaching the top of the address space has an end of 0 as well.
#define MAPS_DONE ((s64)-1)

// State of one open file, used by maps, smaps and smaps_rollup. ino and mm are set at open and
// stay until release, while task and locked are set in maps_start and undone in maps_stop. The
// rollup leaves those two alone, since it takes and gives back the lock within its one show call.
struct proc_maps_private {
    inode* ino;
    task_struct* task;
    mm_struct* mm;   // count reference of the open file
    bool locked;     // the mmap lock and a user reference are held
};

// The position is the address from which the next area is searched: the
// end of the last area shown.
static void* maps_start(seq_file* m, s64* pos) {
    proc_maps_private* priv = (proc_maps_private*)m->sf_private;
    // A null mm, which the open of maps and smaps accepts, gives an empty listing rather than an
    // error. Nothing has been taken at this point, so maps_stop finds locked false and task null
    // and has nothing to undo.
    if (*pos == MAPS_DONE || !priv->mm) return nullptr;
    priv->task = proc_node_task(priv->ino);
    if (!priv->task) return (void*)ERR_PTR(-ESRCH);
    mm_struct* mm = priv->mm;
    {
        preempt_guard g;
        // The open file's reference keeps the mm_struct but not the areas in it, so a user
        // reference is needed before walking them. A count already at zero must not be raised
        // again: the address space is going away, and the listing simply ends.
        if (!atomic_inc_not_zero(&mm->mm_users)) {
            put_task_struct(priv->task);
            priv->task = nullptr;
            return nullptr;
        }
    }
    // A failed start gives back what it took itself and clears task. maps_stop releases by what
    // locked and task say, so a stale pointer left here would be put a second time.
    if (down_read_killable(&mm->mmap_lock)) {
        mm_drop_user(mm);
        put_task_struct(priv->task);
        priv->task = nullptr;
        return (void*)ERR_PTR(-EINTR);
    }
    priv->locked = true;
    // The search gives the first area that ends above the address, so areas that came or went
    // between two reads do not upset the listing. When none is left, locked stays true and
    // maps_stop still drops the lock and the user reference.
    vm_area_struct* a = mm_area_find(mm, (unsigned long)*pos);
    if (!a) *pos = MAPS_DONE;
    return a;
}

static void* maps_next(seq_file*, void* v, s64* pos) {
    vm_area_struct* a = (vm_area_struct*)v;
    *pos = a->vm_end;
    // An end of 0 means the area runs to the top of the address space. Searching from 0 would
    // return the first area again and the listing would not end.
    vm_area_struct* n = a->vm_end ? mm_area_find(a->vm_mm, a->vm_end) : nullptr;
    if (!n) *pos = MAPS_DONE;
    return n;
}

// Undoes maps_start on success and failure alike, guided by locked and task. The lock goes before
// the user reference, because dropping the last user may tear down the address space that the lock
// protects.
static void maps_stop(seq_file* m, void*) {
    proc_maps_private* priv = (proc_maps_private*)m->sf_private;
    if (priv->locked) {
        up_read(&priv->mm->mmap_lock);
        mm_drop_user(priv->mm);
        priv->locked = false;
    }
    if (priv->task) put_task_struct(priv->task);
    priv->task = nullptr;
}

// Writes the line that maps and smaps have in common. An area without a file shows offset, device
// and inode as 0, and gets a name only if area_name knows one or it is the vdso.
static void maps_line_show(seq_file* m, vm_area_struct* a) {
    unsigned long flags = a->vm_flags;
    file* f = a->vm_file;
    // vm_pgoff counts pages and is widened before the shift, so offsets past 4 GiB keep their high
    // bits. With 4096-byte pages, a vm_pgoff of 0x100000 gives 0x100000000.
    unsigned long long off = f ? (unsigned long long)a->vm_pgoff << PAGE_SHIFT : 0;
    unsigned dev = f ? f->inode->i_sb->s_dev : 0;
    unsigned long ino = f ? (unsigned long)f->inode->i_number : 0;
    // The name column is measured from where this line begins in the buffer, so it must be set
    // before the first character is written. seq_pad_to_column uses it further down.
    m->sf_pad_until = m->sf_count + 48;
    // The device number holds the major above bit 20 and the minor in the low 20 bits: 0x800003
    // prints as 08:03. The s or p letter follows VM_MAYSHARE, not VM_SHARED.
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", a->vm_start, a->vm_end, flags & VM_READ ? 'r' : '-',
               flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p', off,
               dev >> 20, dev & 0xfffff, ino);
    const char* name = nullptr;
    if (!f) {
        name = a->vm_mm ? area_name(a) : "[vdso]";
        if (!name && a->vm_mm && a->vm_mm->vdso && a->vm_start == a->vm_mm->vdso) name = "[vdso]";
    }
    // Padding is written only when a name follows, so an unnamed area's line ends right after the
    // inode number and its space.
    if (f || name) {
        seq_pad_to_column(m, ' ');
        if (f) seq_put_file_path(m, f, "\n");
        else seq_puts(m, name);
    }
    seq_putc(m, '\n');
}

static int maps_show(seq_file* m, void* v) {
    maps_line_show(m, (vm_area_struct*)v);
    return 0;
}

// The initialisers go by position: start, stop, next, show. Two functions swapped here need not be
// noticed by the compiler where their types agree.
static const seq_ops proc_pid_maps_seq_ops = {maps_start, maps_stop, maps_next, maps_show};

// ---- smaps ----

struct smaps_totals {
    // Byte counts in whole pages. Each resident page lands in exactly one of the four clean and
    // dirty sums, so these add up to resident; referenced, anonymous and lazyfree overlap with
    // them.
    unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, anonymous,
        lazyfree, swap;
    // Proportional sums: bytes shifted left by PSS_SHIFT.
    u64 pss, pss_anon, pss_file, pss_shmem, pss_dirty, pss_locked, swap_pss;
};

// Fraction bits that keep small shares from being rounded away page by page. A 4096-byte page
// mapped three times adds 16777216 / 3 = 5592405; a thousand of them shift back to 1365333 bytes,
// where adding whole bytes would give 1365000.
#define PSS_SHIFT 12

// One page of an area: its share goes to the anonymous, shared-memory or
// file part by what the page is, not by the area, since a private file
// mapping holds anonymous copies.
static void smaps_account_page(smaps_totals* s, vm_area_struct* a, page* p, bool present, bool young,
                               bool dirty) {
    bool anon = page_is_anon(p);
    bool swapbacked = test_page_flag(p, PG_swapbacked);
    // Dirty may be known from the entry or from the page, so either is enough. The merged value
    // must be ready before the lazyfree test, which counts an anonymous page only if it is neither
    // swap-backed nor dirty.
    dirty = dirty || test_page_flag(p, PG_dirty);
    if (anon) {
        s->anonymous += PAGE_SIZE;
        if (!swapbacked && !dirty) s->lazyfree += PAGE_SIZE;
    }
    s->resident += PAGE_SIZE;
    if (young || test_page_flag(p, PG_referenced)) s->referenced += PAGE_SIZE;
    // Starts as the whole page and is divided only when several mappings are found. For four
    // mappings of a 4096-byte page, 16777216 becomes 4194304, which shows as 1024 bytes after the
    // shift back.
    u64 share = (u64)PAGE_SIZE << PSS_SHIFT;
    bool priv = true;
    // A page mid-migration is counted whole: its map count is not its own.
    if (page_ref_count(p) != 1 && present) {
        // Below two mappings the page counts as private and whole, which also keeps a count of 0
        // from being used as a divisor.
        int maps = page_mapcount(p);
        if (maps >= 2) share /= (unsigned)maps;
        priv = maps < 2;
    }
    s->pss += share;
    if (anon) s->pss_anon += share;
    else if (swapbacked) s->pss_shmem += share;
    else s->pss_file += share;
    if (a->vm_flags & VM_LOCKED) s->pss_locked += share;
    if (dirty) {
        s->pss_dirty += share;
        (priv ? s->private_dirty : s->shared_dirty) += PAGE_SIZE;
    } else {
        (priv ? s->private_clean : s->shared_clean) += PAGE_SIZE;
    }
}

// A slot shared by n entries gives each of them 1/n of the page.
static void smaps_account_swap(smaps_totals* s, unsigned long word) {
    s->swap += PAGE_SIZE;
    u64 share = (u64)PAGE_SIZE << PSS_SHIFT;
    // A count of 0 or 1 leaves the share whole. With n at 4, swap grows by the full page and
    // swap_pss by a quarter of it.
    int n = swap_entry_count(swp_entry(swap_word_type(word), swap_word_offset(word)));
    s->swap_pss += n >= 2 ? share / (unsigned)n : share;
}

// Gathers the area from start (0: the whole area).
static void smaps_area_gather(vm_area_struct* a, smaps_totals* s, unsigned long start = 0) {
    mm_struct* mm = a->vm_mm;
    // A start at or past the end leaves the totals untouched. Sums are added to s, so a caller may
    // gather many areas into one record, as the rollup does.
    if (start >= a->vm_end) return;
    // A shared-memory object's swapped pages have no entries of their own:
    // take its count whole unless a private writable mapping may hold
    // copies of some of them, or only part is gathered; then look them up
    // at each empty entry. A System V segment's area maps the segment's
    // object through its own file, which shares the object's page cache.
    bool holes = false;
    page_cache_mapping* shm_mapping = nullptr;
    if (a->vm_file && a->vm_file->mapping && mapping_is_shmem(a->vm_file->mapping)) {
        // A partial gather cannot use the object's count for the whole area, since the part before
        // start was counted earlier. It therefore skips the query and goes on to the page by page
        // lookup.
        unsigned long swapped = start ? 0 : shmem_area_swap_usage(a);
        if (!start && (!swapped || (a->vm_flags & VM_SHARED) || !(a->vm_flags & VM_WRITE))) {
            s->swap += swapped;
        } else {
            holes = true;
            shm_mapping = a->vm_file->mapping;
        }
    }
    // The test for addr being nonzero ends the walk if adding a page wraps past the top of the
    // address space.
    for (unsigned long addr = start > a->vm_start ? start : a->vm_start; addr < a->vm_end && addr;
         addr += PAGE_SIZE) {
        pte_t* ptep = pte_offset_lookup(mm, addr);
        pte_t e = 0;
        page* p = nullptr;
        bool present = false;
        if (ptep) {
            // The entry is read and its page accounted under the page table lock, so the entry
            // cannot be changed between the two. The guard ends with this block, before the
            // shared-memory lookup below.
            spinlock_guard g(&mm->page_table_lock);
            e = *ptep;
            if (pte_present(e)) {
                // May be null for a mapping with no ordinary page behind it; such an entry then
                // adds nothing to the totals.
                p = pte_to_normal_page(a, addr, e);
                present = true;
            } else if (!pte_none(e)) {
                // Of the non-present entries, swap adds to the swap sums and a migration entry
                // leads back to its page, which is still resident. Other kinds, such as markers,
                // are not counted.
                unsigned long word = pte_to_swap_word(e);
                swap_kind k = swap_word_kind(word);
                if (k == SWAP_KIND_SWAP) smaps_account_swap(s, word);
                else if (swap_kind_is_migration(k) && pfn_valid(swap_word_offset(word)))
                    p = pfn_to_page(swap_word_offset(word));
            }
            if (p)
                smaps_account_page(s, a, p, present, present && (e & _PAGE_ACCESSED),
                                   present && (e & _PAGE_DIRTY));
        }
        if (holes && pte_none(e)) {
            // The page's index in the object, not in the area. With 4096-byte pages, a vm_pgoff of
            // 16 and an address 0x3000 past vm_start give index 19.
            unsigned long index = a->vm_pgoff + ((addr - a->vm_start) >> PAGE_SHIFT);
            s->swap += shmem_swap_usage_range(shm_mapping, index, index + 1);
        }
    }
}

// Each label passed in is already padded to 16 characters, so the numbers line up. Bytes are cut
// down to whole kB: 1365 prints as 1.
static void smap_line(seq_file* m, const char* label, unsigned long bytes) {
    seq_printf(m, "%s%8lu kB\n", label, bytes >> 10);
}

// The counter lines; the proportional breakdown only for the rollup.
static void show_smap_counters(seq_file* m, const smaps_totals& s, bool rollup) {
    smap_line(m, "Rss:            ", s.resident);
    // The fraction bits are dropped only here, after the summing. The shift comes before the cast,
    // because the shifted sum may not fit an unsigned long.
    smap_line(m, "Pss:            ", (unsigned long)(s.pss >> PSS_SHIFT));
    smap_line(m, "Pss_Dirty:      ", (unsigned long)(s.pss_dirty >> PSS_SHIFT));
    if (rollup) {
        smap_line(m, "Pss_Anon:       ", (unsigned long)(s.pss_anon >> PSS_SHIFT));
        smap_line(m, "Pss_File:       ", (unsigned long)(s.pss_file >> PSS_SHIFT));
        smap_line(m, "Pss_Shmem:      ", (unsigned long)(s.pss_shmem >> PSS_SHIFT));
    }
    smap_line(m, "Shared_Clean:   ", s.shared_clean);
    smap_line(m, "Shared_Dirty:   ", s.shared_dirty);
    smap_line(m, "Private_Clean:  ", s.private_clean);
    smap_line(m, "Private_Dirty:  ", s.private_dirty);
    smap_line(m, "Referenced:     ", s.referenced);
    smap_line(m, "Anonymous:      ", s.anonymous);
    // Lines with a constant 0 are still printed, so a reader that looks for them by name or
    // position finds the same set for each area.
    smap_line(m, "KSM:            ", 0);
    smap_line(m, "LazyFree:       ", s.lazyfree);
    smap_line(m, "AnonHugePages:  ", 0);
    smap_line(m, "ShmemPmdMapped: ", 0);
    smap_line(m, "FilePmdMapped:  ", 0);
    smap_line(m, "Shared_Hugetlb: ", 0);
    // This label with its space is 17 characters, one more than the others, so the number is one
    // narrower and still ends in column 24.
    seq_printf(m, "Private_Hugetlb: %7lu kB\n", 0ul);
    smap_line(m, "Swap:           ", s.swap);
    smap_line(m, "SwapPss:        ", (unsigned long)(s.swap_pss >> PSS_SHIFT));
    smap_line(m, "Locked:         ", (unsigned long)(s.pss_locked >> PSS_SHIFT));
}

static int smaps_show(seq_file* m, void* v) {
    static const char* const vm_flag_names[32] = {"rd", "wr", "ex", "sh", "mr", "mw", "me", "ms",
                                                  "gd", "um", "pf", "gu", "uw", "lo", "io", "sr",
                                                  "rr", "dc", "de", "lf", "ac", "nr", "ht", "sf",
                                                  "dp", "wf", "dd", "??", "mm", "hg", "nh", "mg"};
    vm_area_struct* a = (vm_area_struct*)v;
    smaps_totals s{};
    // Gathering runs first and only fills s; the text is written afterwards. The mmap lock taken
    // in maps_start is held throughout, so the numbers and the address line describe the same
    // area.
    smaps_area_gather(a, &s);
    maps_line_show(m, a);
    unsigned long kps = a->vm_ops && a->vm_ops->pagesize ? a->vm_ops->pagesize(a) : PAGE_SIZE;
    smap_line(m, "Size:           ", a->vm_end - a->vm_start);
    smap_line(m, "KernelPageSize: ", kps);
    smap_line(m, "MMUPageSize:    ", PAGE_SIZE);
    show_smap_counters(m, s, false);
    seq_printf(m, "THPeligible:    %8u\n", 0u);
    seq_puts(m, "VmFlags: ");
    for (int b = 0; b < 32; b++)
        if (a->vm_flags & (1ul << b)) seq_printf(m, "%s ", vm_flag_names[b]);
    seq_putc(m, '\n');
    return 0;
}

static const seq_ops proc_pid_smaps_seq_ops = {maps_start, maps_stop, maps_next, smaps_show};

// Common open of maps and smaps, which differ only in the operations passed. Access is checked
// here, once, and the address space is fixed for the life of the open file; later reads use the
// saved mm.
static int proc_maps_open_with(inode* i, file* f, const seq_ops* ops) {
    mm_struct* mm = proc_mem_attach(i, PTRACE_MODE_READ);
    if (IS_ERR(mm)) return (int)PTR_ERR(mm);
    proc_maps_private* priv = (proc_maps_private*)seq_open_private_area(f, ops, sizeof(proc_maps_private));
    if (!priv) {
        // The reference from proc_mem_attach has no owner until priv holds it, so a failed
        // allocation must drop it here.
        if (mm) mmdrop(mm);
        return -ENOMEM;
    }
    priv->ino = i;
    priv->mm = mm;
    return 0;
}

static int proc_maps_open(inode* i, file* f) { return proc_maps_open_with(i, f, &proc_pid_maps_seq_ops); }
static int proc_smaps_open(inode* i, file* f) { return proc_maps_open_with(i, f, &proc_pid_smaps_seq_ops); }

static int proc_maps_release(inode* i, file* f) {
    seq_file* m = (seq_file*)f->private_data;
    proc_maps_private* priv = (proc_maps_private*)m->sf_private;
    // The reference is dropped first, because the call below frees priv and with it the only
    // pointer to mm.
    if (priv->mm) mmdrop(priv->mm);
    return seq_release_freeing_private(i, f);
}

// ---- the area query of maps ----

#define PROCMAP_QUERY 0xc0686611u
// Size of the full record: nine 64-bit fields, four 32-bit ones and two more 64-bit ones, 72 + 16
// + 16 = 104 bytes.
#define QUERY_RECORD_SIZE 104u
#define QUERY_FLAGS_ALL 0x3fu

// Layout shared with user space, read on the way in and written back on the way out. The two name
// and build id sizes carry the caller's buffer size in and the stored length out. Fields can be
// added only at the end, since shorter records are accepted by length.
struct maps_query_record {
    u64 size, query_flags, query_addr, vma_start, vma_end, vma_flags, vma_page_size, vma_offset, inode;
    u32 dev_major, dev_minor, vma_name_size, build_id_size;
    u64 vma_name_addr, build_id_addr;
};
static_assert(sizeof(maps_query_record) == QUERY_RECORD_SIZE);

// Finds one area for the caller's address and filters, fills the record under the mmap lock and
// copies to user space only after letting the lock go. The name goes through a kernel buffer for
// that reason: a user copy may fault and need the same lock.
static long maps_query(proc_maps_private* priv, user_ptr<void> uarg) {
    maps_query_record q{};
    u64 usize;
    if (copy_from_user(&usize, uarg, sizeof(usize))) return -EFAULT;
    if (usize > PAGE_SIZE) return -E2BIG;
    // 24 bytes cover size, query_flags and query_addr, the least that makes a query. Fields that a
    // shorter record lacks stay zero from the initialiser, so no name or build id is asked for.
    if (usize < 24) return -EINVAL;
    // Only the record's own bytes are copied in; a longer record must carry
    // zeros beyond them.
    size_t take = usize < QUERY_RECORD_SIZE ? (size_t)usize : QUERY_RECORD_SIZE;
    if (copy_from_user(&q, uarg, take)) return -EFAULT;
    // A nonzero byte past the known fields asks for something this code does not know, so it is
    // refused instead of ignored.
    if (usize > QUERY_RECORD_SIZE) {
        int z = user_range_is_zeroed(uarg + QUERY_RECORD_SIZE, usize - QUERY_RECORD_SIZE);
        if (z < 0) return z;
        if (!z) return -E2BIG;
    }
    if (q.query_flags & ~(u64)QUERY_FLAGS_ALL) return -EINVAL;
    // A size and its address must be given together or both be zero. The code below then needs to
    // test only the size.
    if (!!q.vma_name_size != !!q.vma_name_addr || !!q.build_id_size != !!q.build_id_addr) return -EINVAL;
    mm_struct* mm = priv->mm ? mm_get_users_of(priv->mm) : nullptr;
    if (!mm) return -ESRCH;
    if (down_read_killable(&mm->mmap_lock)) {
        mm_drop_user(mm);
        return -EINTR;
    }
    unsigned long addr = (unsigned long)q.query_addr;
    vm_area_struct* a;
    // Bit 0x10 lets the search go on to later areas; without it, only an area covering the address
    // counts. For address 0x5000 and an area at 0x8000, the query fails without the bit and may
    // return that area with it.
    for (;;) {
        a = mm_area_find(mm, addr);
        if (!a) break;
        unsigned long f = a->vm_flags;
        bool ok = !((q.query_flags & 0x20) && !a->vm_file) && !((q.query_flags & 1) && !(f & VM_READ)) &&
                  !((q.query_flags & 2) && !(f & VM_WRITE)) && !((q.query_flags & 4) && !(f & VM_EXEC)) &&
                  !((q.query_flags & 8) && !(f & VM_MAYSHARE));
        if (!(q.query_flags & 0x10) && addr < a->vm_start) {
            a = nullptr;
            break;
        }
        if (ok) break;
        if (!(q.query_flags & 0x10) || !a->vm_end) {
            a = nullptr;
            break;
        }
        // Moves past an area that fails the filters. The end was just checked to be nonzero, so
        // the address grows each round and the loop ends.
        addr = a->vm_end;
    }
    long err = a ? 0 : -ENOENT;
    char* name = nullptr;
    u32 name_len = 0;
    u8 build_id[20];
    u32 build_id_len = 0;
    if (a) {
        q.vma_start = a->vm_start;
        q.vma_end = a->vm_end;
        q.vma_flags = (a->vm_flags & VM_READ ? 1 : 0) | (a->vm_flags & VM_WRITE ? 2 : 0) |
                      (a->vm_flags & VM_EXEC ? 4 : 0) | (a->vm_flags & VM_MAYSHARE ? 8 : 0);
        q.vma_page_size = PAGE_SIZE;
        if (a->vm_file) {
            q.vma_offset = (u64)a->vm_pgoff << PAGE_SHIFT;
            u32 dev = a->vm_file->inode->i_sb->s_dev;
            q.dev_major = dev >> 20;
            q.dev_minor = dev & 0xfffff;
            q.inode = a->vm_file->inode->i_number;
            // A build id that cannot be read is not an error: the length goes back to 0 and the
            // query succeeds without one.
            if (q.build_id_size && build_id_from_mapping(a, build_id, &build_id_len)) build_id_len = 0;
            if (build_id_len > q.build_id_size) err = -ENAMETOOLONG;
        }
        if (q.vma_name_size) {
            // The caller's size is capped at one page, so a huge value cannot ask for a huge
            // kernel buffer.
            u32 size = q.vma_name_size < PAGE_SIZE ? q.vma_name_size : PAGE_SIZE;
            const char* plain = a->vm_file ? nullptr : area_name(a);
            if (a->vm_file || plain) {
                name = (char*)kmalloc(size, GFP_KERNEL);
                if (!name) {
                    err = -ENOMEM;
                } else if (a->vm_file) {
                    // d_path may place the string anywhere in the buffer, so it is moved to the
                    // front for the copy out. The ranges can overlap, which is why memmove is
                    // needed. The length includes the terminator.
                    char* s = d_path(&a->vm_file->path, name, (int)size);
                    if (IS_ERR(s)) err = PTR_ERR(s) == -ENAMETOOLONG ? -ENAMETOOLONG : PTR_ERR(s);
                    else {
                        name_len = (u32)strlen(s) + 1;
                        memmove(name, s, name_len);
                    }
                } else {
                    name_len = (u32)strlen(plain) + 1;
                    if (name_len > size) err = -ENAMETOOLONG;
                    else memcpy(name, plain, name_len);
                }
            }
            q.vma_name_size = name_len;
        }
    }
    // From here on the area must not be touched; q, name and build_id already hold what the caller
    // gets.
    up_read(&mm->mmap_lock);
    mm_drop_user(mm);
    if (q.build_id_size) q.build_id_size = build_id_len;
    if (!err && build_id_len && copy_to_user(user_ptr_from_addr<void>(q.build_id_addr), build_id, build_id_len))
        err = -EFAULT;
    if (!err && name_len && copy_to_user(user_ptr_from_addr<void>(q.vma_name_addr), name, name_len)) err = -EFAULT;
    kfree(name);
    // The record is written last and only up to the size read in, so a caller with a short record
    // has nothing written past it.
    if (!err && copy_to_user(uarg, &q, take)) err = -EFAULT;
    return err;
}

static long proc_maps_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    seq_file* m = (seq_file*)f->private_data;
    if (cmd != PROCMAP_QUERY) return -ENOIOCTLCMD;
    return maps_query((proc_maps_private*)m->sf_private, arg);
}

const file_ops proc_pid_maps_ops = {
    .seek = seq_lseek,
    .read_iter = seq_read_iter,
    .ioctl = proc_maps_ioctl,
    .open = proc_maps_open,
    .release = proc_maps_release,
};

const file_ops proc_pid_smaps_ops = {
    .seek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_smaps_open,
    .release = proc_maps_release,
};

// ---- map_files/ ----

// "start-end" in lowercase hexadecimal without leading zeros.
static int map_files_name_parse(const hashed_name* q, unsigned long* start, unsigned long* end) {
    const unsigned char* s = q->name;
    unsigned len = q->len, k = 0;
    unsigned long v[2];
    for (int part = 0; part < 2; part++) {
        unsigned first = k;
        unsigned long long x = 0;
        while (k < len && s[k] != '-') {
            unsigned c = s[k], d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else return -EINVAL;
            x = x * 16 + d;
            // Checked after each digit, so x cannot overflow its 64 bits: it is at most 0xffffffff
            // before a digit is added. The name 100000000 fails at its ninth digit.
            if (x > 0xffffffffull) return -EINVAL;
            k++;
        }
        // An empty number is tested first, so s[first] is read only when a digit exists there. A
        // lone 0 passes, as in 0-1000.
        if (k == first || (s[first] == '0' && k - first > 1)) return -EINVAL;
        v[part] = (unsigned long)x;
        if (part == 0) {
            if (k >= len) return -EINVAL;
            k++;  // the '-'
        }
    }
    // The second round also stops at a dash, so 1000-2000-3000 gets this far with characters left
    // over and is refused.
    if (k != len) return -EINVAL;
    *start = v[0];
    *end = v[1];
    return 0;
}

// The file mapped exactly at the named range, with a reference; its open
// mode in *fmode.
static file* map_files_area_file(mm_struct* mm, const hashed_name* q, u32* fmode) {
    unsigned long start, end;
    if (map_files_name_parse(q, &start, &end)) return nullptr;
    // An interrupted wait gives null like a missing area, so callers cannot tell the two apart.
    if (down_read_killable(&mm->mmap_lock)) return nullptr;
    vm_area_struct* a = mm_area_find(mm, start);
    file* f = nullptr;
    // The search may return an area that merely contains or follows start, so both ends are
    // compared. An area that has grown or been split since the name was made no longer matches.
    if (a && a->vm_start == start && a->vm_end == end && a->vm_file) {
        // The reference must be taken under the lock, since the area and its hold on the file may
        // go once the lock is released. The caller gives it back with fput.
        f = get_file(a->vm_file);
        if (fmode) *fmode = f->mode;
    }
    up_read(&mm->mmap_lock);
    return f;
}

static int proc_mapfile_path(dentry* d, path* out) {
    inode* i = d->d_inode_ref;
    task_struct* t = proc_node_task(i);
    if (!t) return -ENOENT;
    mm_struct* mm = task_mm_access_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
    put_task_struct(t);
    // A task without an address space has no such link, so -ESRCH turns into -ENOENT; other
    // errors, such as a refused access, are passed on.
    if (IS_ERR(mm)) return PTR_ERR(mm) == -ESRCH ? -ENOENT : (int)PTR_ERR(mm);
    file* f = map_files_area_file(mm, &d->d_qname, nullptr);
    mm_drop_user(mm);
    if (!f) return -ENOENT;
    *out = f->path;
    // The path gets its own reference before the file is let go, as the file may be the last thing
    // holding it. On success the caller owns the path; on failure out is not written.
    path_get(out);
    fput(f);
    return 0;
}

static int proc_mapfile_link_read(dentry* d, user_ptr<char> ubuf, int len) {
    path p;
    return proc_readlink_path(proc_mapfile_path(d, &p), &p, ubuf, len);
}

// Following opens the mapped file itself, even without a name: kept for
// the privileged (checkpoint and restore).
static const char* proc_mapfile_follow(dentry* d, inode*, delayed_call* done) {
    // A null dentry means a lookup that may not sleep. -ECHILD has the caller try again in the
    // ordinary mode, and the check precedes the locking work below.
    if (!d) return (const char*)ERR_PTR(-ECHILD);
    if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN)) return (const char*)ERR_PTR(-EPERM);
    path p;
    return proc_jump_to_path(proc_mapfile_path(d, &p), &p, done);
}

static const inode_ops proc_mapfile_link_inode_ops = {
    .get_link = proc_mapfile_follow,
    .readlink = proc_mapfile_link_read,
    .setattr = proc_node_setattr,
};

// Decides whether a cached link may still be used: 1 keeps it, 0 discards it. The link is good
// only while the task exists, access to it is allowed and a file is mapped at exactly the named
// range, so the whole check is made again each time.
static int proc_mapfile_revalidate(inode*, const hashed_name*, dentry* d, unsigned flags) {
    if (flags & PW_RCU) return -ECHILD;
    inode* i = d->d_inode_ref;
    task_struct* t = i ? proc_node_task(i) : nullptr;
    if (!t) return 0;
    bool valid = false;
    mm_struct* mm = task_mm_access_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
    if (!IS_ERR(mm)) {
        file* f = map_files_area_file(mm, &d->d_qname, nullptr);
        mm_drop_user(mm);
        if (f) {
            valid = true;
            fput(f);
            // The task may have changed its credentials since the inode was made, so a link that
            // stays valid has its owner and group brought up to date.
            proc_task_file_owner(t, 0, &i->i_owner, &i->i_group);
        }
    }
    put_task_struct(t);
    return valid;
}

static const dentry_ops proc_mapfile_dentry_ops = {
    .revalidate = proc_mapfile_revalidate,
    .d_delete = proc_pid_node_dead,
};

// Makes the link's inode and joins it to the dentry, for both lookup and directory reading. arg
// points to the file's open mode, and the permission bits follow from it: a file open for reading
// and writing gives 0600, one open only for reading 0400.
static dentry* proc_mapfile_instantiate(dentry* d, task_struct* t, const void* arg) {
    u32 fmode = *(const u32*)arg;
    u16 mode = S_IFLNK;
    if (fmode & FM_READ) mode |= 0400;
    if (fmode & FM_WRITE) mode |= 0200;
    inode* i = proc_pid_inode_new(d->d_super, t, mode);
    if (!i) return (dentry*)ERR_PTR(-ENOENT);
    i->i_size = 64;
    i->i_ops = &proc_mapfile_link_inode_ops;
    dentry_flags_set(d, DENTRY_NO_MOUNT);
    return d_splice_alias_ops(i, d, &proc_mapfile_dentry_ops);
}

static dentry* proc_mapfile_lookup(inode* dir, dentry* d, unsigned) {
    task_struct* t = proc_node_task(dir);
    if (!t) return (dentry*)ERR_PTR(-ENOENT);
    unsigned long s, e;
    dentry* r = (dentry*)ERR_PTR(-ENOENT);
    // The name is checked before the address space is looked up, so a malformed one costs little
    // and gives -ENOENT. The parsed numbers are not kept, as map_files_area_file parses the name
    // itself.
    if (!map_files_name_parse(&d->d_qname, &s, &e)) {
        mm_struct* mm = task_mm_access_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
        if (IS_ERR(mm)) {
            r = (dentry*)mm;
        } else {
            u32 fmode = 0;
            file* f = map_files_area_file(mm, &d->d_qname, &fmode);
            mm_drop_user(mm);
            if (f) {
                // Only the mode is needed from here on, and it has been copied, so the file
                // reference can go before the inode is made.
                fput(f);
                r = proc_mapfile_instantiate(d, t, &fmode);
            }
        }
    }
    put_task_struct(t);
    return r;
}

// Copy of what one link needs, so that emitting works without the area, which may be gone once the
// lock is released.
struct map_files_entry {
    unsigned long start, end;
    u32 fmode;
};

static int proc_mapfile_readdir(file* dir, dir_iter_context* ctx) {
    task_struct* t = proc_node_task(dir->inode);
    if (!t) return -ENOENT;
    int err = 0;
    if (!proc_emit_dots(dir, ctx)) goto out;
    {
        // The block around this part lets the earlier goto pass over it: C++ does not allow a jump
        // into the scope of an initialised variable.
        mm_struct* mm = task_mm_access_checked(t, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
        if (IS_ERR(mm)) {
            // A task with no address space lists as an empty directory, not as an error.
            err = PTR_ERR(mm) == -ESRCH ? 0 : (int)PTR_ERR(mm);
            goto out;
        }
        if (down_read_killable(&mm->mmap_lock)) {
            mm_drop_user(mm);
            err = -EINTR;
            goto out;
        }
        // Collected under the lock, emitted after it: emitting allocates.
        unsigned n = 0, cap = 0;
        map_files_entry* v = nullptr;
        // Positions 0 and 1 belong to the two dot entries, so the first file-backed area becomes 3
        // and is collected when ctx->pos is 2. With ctx->pos at 4, the first two file-backed areas
        // are passed over.
        s64 pos = 2;
        for (vm_area_struct* a = mm_area_find(mm, 0); a; a = a->vm_end ? mm_area_find(mm, a->vm_end) : nullptr) {
            if (!a->vm_file) continue;
            if (++pos <= ctx->pos) continue;
            if (n == cap) {
                cap = cap ? cap * 2 : 16;
                // On failure krealloc leaves the old block in place. Keeping its result in nv
                // means v still points to that block, and it is freed at the end.
                map_files_entry* nv = (map_files_entry*)krealloc(v, cap * sizeof(*v), GFP_KERNEL);
                if (!nv) {
                    err = -ENOMEM;
                    break;
                }
                v = nv;
            }
            v[n++] = {a->vm_start, a->vm_end, a->vm_file->mode};
        }
        up_read(&mm->mmap_lock);
        mm_drop_user(mm);
        for (unsigned k = 0; !err && k < n; k++) {
            // Two eight-digit addresses, the dash and the terminator take 18 bytes.
            char name[24];
            int len = snprintf(name, sizeof(name), "%lx-%lx", v[k].start, v[k].end);
            // A refused entry does not advance the position, so the next call starts with it
            // again.
            if (!proc_emit_cached_entry(dir, ctx, name, len, proc_mapfile_instantiate, t, &v[k].fmode)) break;
            ctx->pos++;
        }
        kfree(v);
    }
out:
    put_task_struct(t);
    return err;
}

const inode_ops proc_map_files_inode_ops = {
    .lookup = proc_mapfile_lookup,
    .permission = proc_fd_dir_permission,
    .setattr = proc_node_setattr,
};
const file_ops proc_map_files_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_mapfile_readdir,
};

// ---- smaps_rollup ----

static int proc_smaps_rollup_show(seq_file* m, void*) {
    proc_maps_private* priv = (proc_maps_private*)m->sf_private;
    mm_struct* mm = priv->mm ? mm_get_users_of(priv->mm) : nullptr;
    if (!mm) return -ESRCH;
    if (down_read_killable(&mm->mmap_lock)) {
        mm_drop_user(mm);
        return -EINTR;
    }
    smaps_totals s{};
    vm_area_struct* first = mm_area_find(mm, 0);
    // The first area may go while the lock is given up: keep its start.
    unsigned long first_start = first ? first->vm_start : 0;
    unsigned long last_end = 0;
    // The step uses only last_end, not the area just handled, because the area may have been freed
    // while the lock was open. An end of 0 finishes the walk.
    for (vm_area_struct* a = first; a; a = last_end ? mm_area_find(mm, last_end) : nullptr) {
        smaps_area_gather(a, &s);
        last_end = a->vm_end;
        if (!last_end || !rwsem_is_contended(&mm->mmap_lock)) continue;
        // Let a waiting writer in; the areas may change meanwhile, so go
        // on from where the last one ended. The woken writer must get to
        // run before the lock is taken again, or with one processor the
        // reader wins it back at once.
        up_read(&mm->mmap_lock);
        schedule();
        // When the wait is broken off the lock is not held, so only the user reference is dropped.
        if (int err = down_read_killable(&mm->mmap_lock)) {
            mm_drop_user(mm);
            return err;
        }
        a = mm_area_find(mm, last_end);
        if (!a) break;
        // An area may have grown over the point reached. If 0x1000-0x5000 was counted and is now
        // 0x1000-0x9000, the search from 0x5000 returns it and only 0x5000 onward is added. An
        // area starting at or after last_end is gathered whole.
        smaps_area_gather(a, &s, a->vm_start < last_end ? last_end : 0);
        last_end = a->vm_end;
    }
    up_read(&mm->mmap_lock);
    mm_drop_user(mm);
    m->sf_pad_until = m->sf_count + 48;
    // Same columns as an area's line, so a parser of smaps can read it; the range goes from the
    // first area's start to the last end reached.
    seq_printf(m, "%08lx-%08lx ---p %08x %02x:%02x %u ", first_start, last_end, 0u, 0u, 0u, 0u);
    seq_pad_to_column(m, ' ');
    seq_puts(m, "[rollup]\n");
    show_smap_counters(m, s, true);
    return 0;
}

static int proc_smaps_rollup_open(inode* i, file* f) {
    mm_struct* mm = proc_mem_attach(i, PTRACE_MODE_READ);
    if (IS_ERR(mm)) return (int)PTR_ERR(mm);
    // Unlike maps, which opens and reads as empty, the rollup refuses a task without an address
    // space at open.
    if (!mm) return -ESRCH;
    proc_maps_private* priv = (proc_maps_private*)kzalloc(sizeof(*priv), GFP_KERNEL);
    int err = priv ? single_open(f, proc_smaps_rollup_show, priv) : -ENOMEM;
    if (err) {
        // priv is null when its own allocation failed, which kfree accepts. The mm reference is
        // not yet in priv and must be dropped separately.
        kfree(priv);
        mmdrop(mm);
        return err;
    }
    priv->ino = i;
    priv->mm = mm;
    return 0;
}

static int proc_smaps_rollup_release(inode* i, file* f) {
    // priv is fetched first and freed here, since this file allocated it itself; single_release is
    // left with the seq_file.
    proc_maps_private* priv = (proc_maps_private*)((seq_file*)f->private_data)->sf_private;
    if (priv->mm) mmdrop(priv->mm);
    kfree(priv);
    return single_release(i, f);
}

const file_ops proc_pid_smaps_rollup_ops = {
    .seek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_smaps_rollup_open,
    .release = proc_smaps_rollup_release,
};

// ---- pagemap ----

#define PM_PRESENT (1ull << 63)
#define PM_SWAP (1ull << 62)
#define PM_FILE (1ull << 61)
#define PM_GUARD_REGION (1ull << 58)
#define PM_UFFD_WP (1ull << 57)
#define PM_MMAP_EXCLUSIVE (1ull << 56)
// The low 5 bits hold the swap type and the offset sits above them: type 1 with offset 0x10 gives
// 0x201. The result is cut to the 55 bits below the flags.
#define PM_SWAP_TYPE_BITS 5
#define PM_PFN_MASK ((1ull << 55) - 1)
// Address span handled per hold of the mmap lock. With 4096-byte pages it is 1024 entries, or 8192
// bytes of buffer.
#define PAGEMAP_WINDOW 0x400000ul

// The marks of a marker entry (0 for other non-present entries).
static unsigned long swap_word_marks(unsigned long word) {
    return swap_word_kind(word) == SWAP_KIND_MARKER ? swap_word_offset(word) : 0;
}

// Whether a non-present entry names a page that is not anonymous: only a
// migration entry names a page (its offset is the frame).
static bool swap_word_names_file_page(unsigned long word) {
    if (!swap_kind_is_migration(swap_word_kind(word)) || !pfn_valid(swap_word_offset(word))) return false;
    // The frame is checked with pfn_valid above before being turned into a page, as the offset is
    // otherwise just a number.
    return !folio_test_anon(page_folio(pfn_to_page(swap_word_offset(word))));
}

// A non-present entry: the area's type below the offset (a migration
// entry's offset is the frame it stands for), the marker kinds, and
// whether the page it names is a file's.
static u64 pagemap_swap_entry(pte_t e, bool show_pfn) {
    unsigned long word = pte_to_swap_word(e);
    unsigned long marks = swap_word_marks(word);
    u64 v = PM_SWAP;
    if (marks & PTE_MARKER_UFFD_WP) v |= PM_UFFD_WP;
    if (marks & PTE_MARKER_GUARD) v |= PM_GUARD_REGION;
    if (swap_word_names_file_page(word)) v |= PM_FILE;
    // Type and offset reveal where a page lies, so they are left out like a frame number when
    // show_pfn is false; the flag bits remain.
    if (show_pfn) v |= ((u64)swap_word_type(word) | (u64)swap_word_offset(word) << PM_SWAP_TYPE_BITS) & PM_PFN_MASK;
    return v;
}

// Gives the 64-bit value for one page, with the mmap lock held by the caller. No page table or an
// empty entry gives 0, whether or not an area covers the address.
static u64 pagemap_entry(mm_struct* mm, unsigned long addr, bool show_pfn) {
    pte_t* ptep = pte_offset_lookup(mm, addr);
    if (!ptep) return 0;
    spinlock_guard g(&mm->page_table_lock);
    pte_t e = *ptep;
    if (pte_none(e)) return 0;
    vm_area_struct* a = mm_area_find(mm, addr);
    if (!pte_present(e)) return pagemap_swap_entry(e, show_pfn);
    u64 v = PM_PRESENT;
    page* p = a ? pte_to_normal_page(a, addr, e) : nullptr;
    if (show_pfn) v |= (u64)(e >> PAGE_SHIFT) & PM_PFN_MASK;
    if (p) {
        // The low bit of mapping marks an anonymous page, so a clear bit means the page belongs to
        // a file or shared memory. Entries without an ordinary page get neither this flag nor the
        // exclusive one.
        if (!((unsigned long)p->mapping & 1)) v |= PM_FILE;
        if (page_mapcount(p) == 1) v |= PM_MMAP_EXCLUSIVE;
    }
    return v;
}

static long proc_pagemap_read(file* f, user_ptr<char> ubuf, size_t count, s64* ppos) {
    mm_struct* mm = mm_get_users_of((mm_struct*)f->private_data);
    if (!mm) return 0;
    long ret = 0;
    u64 pos = (u64)*ppos;
    u64* buf = nullptr;
    // Judged by the credentials of the opener, not of the reader, so passing the descriptor to
    // another process does not change what it shows. The check returns 0 when granted, hence the
    // negation. Without it the read still works, with frame numbers left as zero.
    bool show_pfn = !cap_check_in_namespace(f->cred, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT);
    // Entries are 8 bytes, so both position and length must be multiples of 8; or-ing them tests
    // both at once.
    if ((pos | count) & 7) {
        ret = -EINVAL;
    } else if (count && pos / 8 < (1u << 20) && (buf = (u64*)kmalloc(PAGEMAP_WINDOW / PAGE_SIZE * 8, GFP_KERNEL))) {
        // The position is the page number times 8. With 4096-byte pages, position 0x40240 is page
        // 0x8048 and so address 0x8048000.
        unsigned long addr = (unsigned long)(pos / 8) << PAGE_SHIFT;
        u64 endl = (u64)addr + ((u64)(count / 8) << PAGE_SHIFT);
        unsigned long end = endl > TASK_SIZE ? TASK_SIZE : (unsigned long)endl;
        while (addr < end && count) {
            // Ends the window at the next 4 MiB boundary, so it cannot exceed the buffer. From
            // 0x8048000 it ends at 0x8400000, which is 952 pages of 4096 bytes. A sum that wraps
            // falls below addr and is replaced by end.
            unsigned long wend = (addr + PAGEMAP_WINDOW) & ~(PAGEMAP_WINDOW - 1);
            if (wend > end || wend < addr) wend = end;
            if (down_read_killable(&mm->mmap_lock)) {
                ret = -EINTR;
                break;
            }
            size_t n = 0;
            for (unsigned long a = addr; a < wend; a += PAGE_SIZE) buf[n++] = pagemap_entry(mm, a, show_pfn);
            // The lock is released before the copy, since writing to the user's buffer may fault
            // and need the same lock when a process reads its own pagemap.
            up_read(&mm->mmap_lock);
            size_t bytes = n * 8 < count ? n * 8 : count;
            // The entries are 64-bit values in the processor's order.
            if (copy_to_user(ubuf, buf, bytes)) {
                ret = -EFAULT;
                break;
            }
            ubuf += bytes;
            count -= bytes;
            ret += (long)bytes;
            *ppos += bytes;
            addr = wend;
        }
    } else if (count && pos / 8 < (1u << 20)) {
        // Reached only when the buffer could not be allocated. A position past the last page, or a
        // count of 0, falls through both tests and returns 0.
        ret = -ENOMEM;
    }
    kfree(buf);
    mm_drop_user(mm);
    return ret;
}

// ---- the page-range scan of pagemap ----

#define PAGEMAP_SCAN 0xc0606610u
#define PAGE_IS_WPALLOWED (1ull << 0)
#define PAGE_IS_WRITTEN (1ull << 1)
#define PAGE_IS_FILE (1ull << 2)
#define PAGE_IS_PRESENT (1ull << 3)
#define PAGE_IS_SWAPPED (1ull << 4)
#define PAGE_IS_PFNZERO (1ull << 5)
#define PAGE_IS_GUARD (1ull << 8)
#define PAGE_CATEGORIES_ALL 0x1ffull
#define PAGEMAP_SCAN_BUFFER 1024u

// Layout shared with user space: twelve 64-bit fields. Apart from walk_end, which is written back,
// the fields are input.
struct pagemap_scan_record {
    u64 size, flags, start, end, walk_end, vec, vec_len, max_pages, category_inverted, category_mask,
        category_anyof_mask, return_mask;
};
static_assert(sizeof(pagemap_scan_record) == 96);

struct page_region {
    u64 start, end, categories;
};
static_assert(sizeof(page_region) == 24);

// Progress of one scan. buf_fill is the index of the entry being extended, not a count; an entry
// with start equal to end is unused. found_pages runs over the whole scan, while buf_fill and
// stopped are reset for each batch.
struct pagemap_scan_state {
    pagemap_scan_record arg;
    u64 interest;
    page_region* buf;
    unsigned buf_len, buf_fill;
    u64 found_pages;
    bool stopped;
};

// Inversion comes first, so a mask can ask for the absence of a category. With PAGE_IS_PRESENT in
// both category_inverted and category_mask, a present page's bit flips to 0 and fails, and an
// absent one's flips to 1 and passes.
static bool pagemap_scan_match(const pagemap_scan_state* p, u64 cat) {
    cat ^= p->arg.category_inverted;
    if ((cat & p->arg.category_mask) != p->arg.category_mask) return false;
    return !p->arg.category_anyof_mask || (cat & p->arg.category_anyof_mask);
}

// Adds [start, end) with its categories to the buffer, merging with the
// entry before it; false (the walk stops at start) when it cannot.
static bool pagemap_scan_emit(pagemap_scan_state* p, unsigned long start, unsigned long end, u64 cat) {
    // Without an output buffer there is nothing to store, so the walk goes on to the end and
    // counts no pages.
    if (!p->buf_len) return true;
    // Masked before the comparison, so neighbouring pages that differ only in categories the
    // caller did not ask for merge into one region.
    cat &= p->arg.return_mask;
    u64 pages = (end - start) >> PAGE_SHIFT;
    bool last = false;
    // Cuts the range at the page limit. With max_pages 3 and 2 found, one more page reaches the
    // limit: it is still stored, and the walk stops just after it.
    if (p->arg.max_pages && p->found_pages + pages >= p->arg.max_pages) {
        pages = p->arg.max_pages - p->found_pages;
        end = start + (unsigned long)(pages << PAGE_SHIFT);
        last = true;
    }
    page_region* cur = &p->buf[p->buf_fill];
    if (cur->end == start && cur->categories == cat && cur->end != cur->start) {
        cur->end = end;
    } else if (cur->end == cur->start) {
        *cur = {start, end, cat};
    } else if (p->buf_fill + 1 < p->buf_len) {
        cur = &p->buf[++p->buf_fill];
        *cur = {start, end, cat};
    } else {
        // The page did not fit, so walk_end is its start and the next batch, or the caller's next
        // call, begins with it.
        p->arg.walk_end = start;
        p->stopped = true;
        return false;
    }
    p->found_pages += pages;
    if (last) {
        p->arg.walk_end = end;
        p->stopped = true;
        return false;
    }
    return true;
}

static u64 pagemap_page_category(pagemap_scan_state* p, vm_area_struct* a, unsigned long addr, pte_t e) {
    if (pte_none(e)) return PAGE_IS_WRITTEN;
    if (!pte_present(e)) {
        unsigned long word = pte_to_swap_word(e);
        u64 cat = PAGE_IS_WRITTEN | PAGE_IS_SWAPPED;
        if (swap_word_marks(word) & PTE_MARKER_GUARD) cat |= PAGE_IS_GUARD;
        // The page behind the entry is looked up only if the caller filters on or asks for the
        // file category, which saves the work otherwise.
        if ((p->interest & PAGE_IS_FILE) && swap_word_names_file_page(word)) cat |= PAGE_IS_FILE;
        return cat;
    }
    u64 cat = PAGE_IS_WRITTEN | PAGE_IS_PRESENT;
    if ((e >> PAGE_SHIFT) == zero_page_pfn) cat |= PAGE_IS_PFNZERO;
    if (p->interest & PAGE_IS_FILE) {
        page* pg = pte_to_normal_page(a, addr, e);
        if (pg && !((unsigned long)pg->mapping & 1)) cat |= PAGE_IS_FILE;
    }
    return cat;
}

// Walks [start, end) of mm (its mmap lock held); 0 or an error.
static int pagemap_scan_walk(mm_struct* mm, pagemap_scan_state* p, unsigned long start, unsigned long end) {
    // Areas are cut to the wanted range, and gaps between them are not reported. If the walk stops
    // early, pagemap_scan_emit has already set walk_end; only a full walk sets it to end.
    for (vm_area_struct* a = mm_area_find(mm, start); a && a->vm_start < end;
         a = a->vm_end ? mm_area_find(mm, a->vm_end) : nullptr) {
        if (p->arg.flags & 2) return -EPERM;  // no write protection here
        if ((p->arg.flags & 1) || (a->vm_flags & VM_PFNMAP) || (p->arg.category_mask & PAGE_IS_WPALLOWED)) continue;
        unsigned long s = a->vm_start > start ? a->vm_start : start, e = a->vm_end < end ? a->vm_end : end;
        for (unsigned long addr = s; addr < e; addr += PAGE_SIZE) {
            pte_t* ptep = pte_offset_lookup(mm, addr);
            u64 cat = 0;
            if (ptep) {
                spinlock_guard g(&mm->page_table_lock);
                cat = pagemap_page_category(p, a, addr, *ptep);
            }
            if (pagemap_scan_match(p, cat) && !pagemap_scan_emit(p, addr, addr + PAGE_SIZE, cat)) return 0;
        }
        if (!a->vm_end) break;
    }
    p->arg.walk_end = end;
    return 0;
}

static long pagemap_scan(mm_struct* mm, user_ptr<void> uarg) {
    pagemap_scan_state p{};
    if (copy_from_user(&p.arg, uarg, sizeof(p.arg))) return -EFAULT;
    pagemap_scan_record& a = p.arg;
    if (a.size != sizeof(a) || a.flags > 3 || ((a.category_inverted | a.category_mask | a.category_anyof_mask |
                                                 a.return_mask) & ~PAGE_CATEGORIES_ALL))
        return -EINVAL;
    if (a.start & ~PAGE_MASK) return -EINVAL;
    if (a.start > TASK_SIZE || a.end > TASK_SIZE || a.start > a.end) return -EFAULT;
    if (a.vec) {
        if (a.vec_len >> 32) return -EINVAL;
        if (a.vec_len > 178956970ull || a.vec + a.vec_len * sizeof(page_region) > TASK_SIZE) return -EFAULT;
    } else if (a.vec_len) {
        return -EINVAL;
    }
    // The end is rounded up to a page: with 4096-byte pages, 0x1001 becomes 0x2000. The start is
    // not rounded but has to be aligned already.
    a.end = (a.end + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
    a.walk_end = 0;
    p.interest = a.category_mask | a.category_anyof_mask | a.return_mask;
    p.buf_len = a.vec_len < PAGEMAP_SCAN_BUFFER ? (unsigned)a.vec_len : PAGEMAP_SCAN_BUFFER;
    if (p.buf_len) {
        p.buf = (page_region*)kzalloc(p.buf_len * sizeof(page_region), GFP_KERNEL);
        if (!p.buf) return -ENOMEM;
    }
    long written = 0, err = 0;
    u64 uvec = a.vec, left = a.vec_len;
    unsigned long at = (unsigned long)a.start;
    // Each round fills the buffer under the lock and copies it out without it. The areas may
    // change between rounds, so each walk searches afresh from an address.
    for (;;) {
        if (fatal_signal_pending(current)) {
            err = -EINTR;
            break;
        }
        if (down_read_killable(&mm->mmap_lock)) {
            err = -EINTR;
            break;
        }
        p.stopped = false;
        err = pagemap_scan_walk(mm, &p, at, (unsigned long)a.end);
        up_read(&mm->mmap_lock);
        if (err) break;
        // buf_fill is an index, so the entry it names adds one if it is in use. With buf_fill at
        // 2, three regions are copied; with an untouched first entry, none.
        unsigned n = p.buf_len ? p.buf_fill + (p.buf[p.buf_fill].end != p.buf[p.buf_fill].start ? 1 : 0) : 0;
        if (n && copy_to_user(user_ptr_from_addr<void>(uvec), p.buf, n * sizeof(page_region))) {
            err = -EFAULT;
            break;
        }
        written += n;
        uvec += n * sizeof(page_region);
        left -= n;
        // Goes on only if the walk stopped because the buffer filled up and the caller has room,
        // page allowance and range left.
        if (!p.stopped || !left || (a.max_pages && p.found_pages >= a.max_pages) || a.walk_end >= a.end) break;
        at = (unsigned long)a.walk_end;
        p.buf_fill = 0;
        // Zeroing makes start equal end in each entry, which is how pagemap_scan_emit recognises
        // an unused one.
        memset(p.buf, 0, p.buf_len * sizeof(page_region));
        // Keeps the next batch within the caller's array. For vec_len 1500 the first round can
        // give 1024 regions and the second at most 476.
        if (p.buf_len > left) p.buf_len = (unsigned)left;
    }
    kfree(p.buf);
    // Only walk_end is written back; it tells the caller where to resume if the array or the page
    // limit cut the scan short.
    if (!err && copy_to_user(uarg + offsetof(pagemap_scan_record, walk_end), &a.walk_end, 8)) err = -EFAULT;
    return err ? err : written;
}

static long proc_pagemap_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    if (cmd != PAGEMAP_SCAN) return -EINVAL;
    mm_struct* mm = mm_get_users_of((mm_struct*)f->private_data);
    if (!mm) return -ESRCH;
    long r = pagemap_scan(mm, arg);
    mm_drop_user(mm);
    return r;
}

static int proc_pagemap_open(inode* i, file* f) {
    int err = proc_mem_file_open(i, f, PTRACE_MODE_READ);
    // A reader finds a page's entry by its offset in the file, so seeking and positional reads
    // must be allowed.
    if (!err) f->mode |= FM_SEEK | FM_PREAD;
    return err;
}

const file_ops proc_pagemap_ops = {
    .flags = 0x20,
    .seek = proc_mem_lseek,
    .read = proc_pagemap_read,
    .ioctl = proc_pagemap_ioctl,
    .open = proc_pagemap_open,
    .release = proc_mem_file_release,
};

// ---- clear_refs ----

static long proc_clear_refs_write(file* f, user_ptr<const char> ubuf, size_t count, s64*) {
    // One byte longer than the most that is copied, so the text is terminated whatever the user
    // writes.
    char buf[13] = {};
    size_t n = count < 12 ? count : 12;
    if (copy_from_user(buf, ubuf, n)) return -EFAULT;
    int cmd;
    int err = kstrtoint(strim(buf), 10, &cmd);
    if (err) return err;
    if (cmd < 1 || cmd > 5) return -EINVAL;
    task_struct* t = proc_node_task(f->inode);
    if (!t) return -ESRCH;
    mm_struct* mm = task_mm_get_ref(t);
    put_task_struct(t);
    // A task without an address space has nothing to clear, which counts as success.
    if (!mm) return (long)n;
    if (down_write_killable(&mm->mmap_lock)) {
        mm_drop_user(mm);
        return -EINTR;
    }
    if (cmd == 5) {
        // Brings the recorded peak down to the present resident size, so that later growth is
        // measured from here.
        mm->hiwater_rss = mm_rss(mm);
    } else if (cmd != 4) {
        for (vm_area_struct* a = mm_area_find(mm, 0); a; a = a->vm_end ? mm_area_find(mm, a->vm_end) : nullptr) {
            if (a->vm_flags & VM_PFNMAP) continue;
            // Command 2 leaves out file-backed areas and 3 leaves out those without a file, while
            // 1 takes both kinds.
            if ((cmd == 2 && a->vm_file) || (cmd == 3 && !a->vm_file)) continue;
            for (unsigned long addr = a->vm_start; addr < a->vm_end && addr; addr += PAGE_SIZE) {
                pte_t* ptep = pte_offset_lookup(mm, addr);
                if (!ptep) continue;
                // The guard is taken for one page at a time and released at each continue, so the
                // spinlock is not held across the whole area.
                spinlock_guard g(&mm->page_table_lock);
                pte_t e = *ptep;
                if (!pte_present(e)) continue;
                page* p = pte_to_normal_page(a, addr, e);
                if (!p) continue;
                if (e & _PAGE_ACCESSED) mm_pte_write(mm, addr, ptep, e & ~(pte_t)_PAGE_ACCESSED);
                // smaps counts a page as referenced if either the entry's accessed bit or this
                // flag is set, so both must be cleared for the count to start again from zero.
                clear_page_flag(p, PG_referenced);
            }
        }
    }
    up_write(&mm->mmap_lock);
    mm_drop_user(mm);
    return (long)n;
}

const file_ops proc_clear_refs_ops = {
    .seek = noop_llseek,
    .write = proc_clear_refs_write,
};
