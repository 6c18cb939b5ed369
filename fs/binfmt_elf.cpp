// The ELF loader: 32-bit big-endian PowerPC executables and position-
// independent executables, with or without a program interpreter.  The
// segments are private mappings of the file; the part of a segment beyond
// its file size is anonymous zero memory.
#include <asm/cache.h>
#include <asm/cputable.h>
#include <asm/uaccess.h>
#include <orvex/binfmts.h>
#include <orvex/bug.h>
#include <orvex/coredump.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <asm/switch_to.h>

namespace {

// Loads an ELF program into the current process and starts it. load_elf_binary drives the work: it
// reads the program headers and any interpreter, commits to the new program, maps the segments,
// loads the interpreter, builds the stack and sets the registers. Both images go through
// elf_load_segment, which maps the file part and adds the zero memory. Addresses in the file are
// turned into real ones by adding a bias, which is known for certain once the first segment is
// mapped. Functions returning an address return errors as negative values in the same unsigned
// type, so callers test for both errors and addresses beyond kEnd.
struct elf_hdr {
    u8 ident[16];
    u16 type, machine;
    u32 version, entry, phoff, shoff, flags;
    u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_phdr {
    u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
// Both structures are filled straight from file bytes, so any padding or changed field size would
// shift what follows.
static_assert(sizeof(elf_hdr) == 52 && sizeof(elf_phdr) == 32);

constexpr u32 PT_LOAD = 1, PT_INTERP = 3, PT_GNU_STACK = 0x6474e551;
constexpr unsigned long kEnd = EXEC_STACK_END;

// The last 4095 values of the address range stand for negative errnos; -EINVAL, for example, is
// 0xffffffea in 32 bits.
bool is_err_addr(unsigned long v) { return v >= (unsigned long)-4095; }

// Type 2 is an executable at fixed addresses, type 3 a position-independent one, and machine 20 is
// 32-bit PowerPC.
bool elf_header_ok(const elf_hdr* h) {
    return !memcmp(h->ident, "\177ELF", 4) && (h->type == 2 || h->type == 3) && h->machine == 20;
}

// Segments are mapped from the file, so its operations must offer exactly
// one way of mapping it.
bool elf_file_mappable(file* f) {
    if (!f->ops) return false;
    bool a = f->ops->mmap != nullptr, b = f->ops->mmap_setup != nullptr;
    if (a && b) {
        WARN_ON_ONCE(1);
        return false;
    }
    return a || b;
}

// The caller owns the returned buffer and frees it with kfree. Every failure gives null, so the
// caller chooses the error code.
elf_phdr* elf_read_phdrs(const elf_hdr* h, file* f) {
    if (h->phentsize != sizeof(elf_phdr)) return nullptr;
    unsigned long size = (unsigned long)h->phnum * sizeof(elf_phdr);
    // The limit allows 2048 headers of 32 bytes. An empty table is refused too.
    if (size == 0 || size > 65536) return nullptr;
    elf_phdr* ph = (elf_phdr*)kmalloc(size, GFP_KERNEL);
    if (!ph) return nullptr;
    s64 off = h->phoff;
    if (kernel_read(f, ph, size, &off) != (long)size) {
        kfree(ph);
        return nullptr;
    }
    return ph;
}

// The span runs from the page start of the lowest segment to the memory end of the highest.
// Segments at 0x10000 with size 0x1234 and at 0x1ff00 with size 0x300 give 0x20200 - 0x10000 =
// 0x10200. The end is not rounded here, and 0 means there is nothing to load.
unsigned long total_mapping_size(const elf_phdr* ph, int n) {
    unsigned long lo = ~0ul, hi = 0;
    for (int i = 0; i < n; i++) {
        if (ph[i].type != PT_LOAD) continue;
        if ((ph[i].vaddr & PAGE_MASK) < lo) lo = ph[i].vaddr & PAGE_MASK;
        if (ph[i].vaddr + ph[i].memsz > hi) hi = ph[i].vaddr + ph[i].memsz;
    }
    return hi > lo && lo != ~0ul ? hi - lo : 0;
}

// Alignments that are zero or not a power of two are ignored, so the result can be used as a mask
// by subtracting one. It is never below PAGE_SIZE.
unsigned long maximum_alignment(const elf_phdr* ph, int n) {
    unsigned long a = PAGE_SIZE;
    for (int i = 0; i < n; i++)
        if (ph[i].type == PT_LOAD && ph[i].align && !(ph[i].align & (ph[i].align - 1)) && ph[i].align > a)
            a = ph[i].align;
    return a;
}

// Maps the file part of a segment at addr (its virtual address plus the
// bias) straight from the file, so its pages come from the page cache and
// are shared with every other process running the program; with a total
// size the whole image is reserved at once and only the segment's part
// kept.  The page start or an error.
unsigned long elf_map_segment(file* f, unsigned long addr, const elf_phdr* p, int prot, int flags,
                              unsigned long total) {
    // A mapping must begin on a page boundary in memory and in the file, so both are moved back by
    // the same amount. With 4 KiB pages, vaddr 0x10000f00, offset 0xf00 and filesz 0x200 give poff
    // 0xf00, size 0x2000 and file offset 0.
    unsigned long poff = p->vaddr & ~PAGE_MASK;
    unsigned long start = addr - poff;
    unsigned long size = PAGE_ALIGN(p->filesz + poff);
    if (!size) return start;
    // Moving back would otherwise wrap the file offset below zero.
    if (p->offset < poff) return (unsigned long)-EINVAL;
    unsigned long off = p->offset - poff;
    // Reserving the whole image with the first segment makes sure that the later ones, mapped at
    // fixed distances from it, fit into free space.
    unsigned long len = total ? PAGE_ALIGN(total) : size;
    unsigned long r = vm_map_user_range_bytes(f, start, len, prot, flags, off);
    if (r == (unsigned long)-EEXIST && (flags & 0x100000))
        pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n", current->pid,
                current->comm, (void*)start);
    if (is_err_addr(r) || r >= kEnd) return r;
    // The rest of the reservation is given up for the later segments to map into. A len of 0x5000
    // with a size of 0x2000 unmaps 0x3000 bytes from r + 0x2000.
    if (total && len > size) vm_unmap_user_range(r + size, len - size);
    return r;
}

bool user_page_mapped(unsigned long addr) {
    mm_struct* mm = current->mm;
    down_read(&mm->mmap_lock);
    bool mapped = mm_area_find_intersection(mm, addr, addr + PAGE_SIZE) != nullptr;
    up_read(&mm->mmap_lock);
    return mapped;
}

// One loadable segment: the file part mapped from the file, the rest of
// its last file page zeroed and anonymous zero pages up to the memory
// size.  The mapped address of the segment's first byte or an error.
unsigned long elf_load_segment(file* f, unsigned long addr, const elf_phdr* p, int prot, int flags,
                               unsigned long total) {
    unsigned long poff = p->vaddr & ~PAGE_MASK;
    unsigned long map_addr, zero_start, zero_end;
    if (p->filesz) {
        map_addr = elf_map_segment(f, addr, p, prot, flags, total);
        if (is_err_addr(map_addr) || map_addr >= kEnd) return map_addr;
        // Both ends are counted from the address actually obtained, which can differ from the
        // requested one when the placement was left open.
        zero_start = map_addr + poff + p->filesz;
        zero_end = map_addr + poff + p->memsz;
        // The last file page also carries whatever follows the segment in the file, while the
        // program expects zeros there. With 4 KiB pages and zero_start at 0x10012345, the 0xcbb
        // bytes up to 0x10013000 are cleared.
        if (p->memsz > p->filesz && (zero_start & ~PAGE_MASK)) {
            unsigned long n = PAGE_SIZE - (zero_start & ~PAGE_MASK);
            bool failed = zero_start >= kEnd || clear_user(user_ptr_from_addr<char>(zero_start), n) != 0;
            // A segment that is not writable keeps the file's bytes there.
            if (failed && (prot & 2)) return (unsigned long)-EFAULT;
        }
    } else {
        // Without a file part nothing is mapped from the file, and the whole segment is zero
        // memory.
        map_addr = addr & PAGE_MASK;
        zero_start = addr;
        zero_end = addr + p->memsz;
        // A page shared with a segment mapped before keeps that segment's
        // bytes: the zero pages begin above it.
        if (!poff || !user_page_mapped(map_addr)) zero_start = map_addr;
    }
    if (p->memsz > p->filesz) {
        // Rounding up skips the page already filled from the file, or the one shared with an
        // earlier segment. If both ends round to the same page boundary, no anonymous page is
        // needed.
        zero_start = PAGE_ALIGN(zero_start);
        zero_end = PAGE_ALIGN(zero_end);
        if (zero_end > zero_start) {
            int err = mm_extend_anon_region(zero_start, zero_end - zero_start, prot & 4);
            if (err) return (unsigned long)err;
        }
    }
    // The offset within the page is included, so callers mask it off when they want the page
    // start.
    return map_addr + poff;
}

// load_addr is the interpreter's bias, 0 for a type 2 image; entry already has it added.
struct load_result {
    unsigned long load_addr, entry;
};

// Returns 0 on success and fills res only then. Any other value is an error or an address beyond
// kEnd, which load_elf_binary turns into -EINVAL.
unsigned long elf_load_interp(const elf_hdr* ih, file* f, const elf_phdr* ph, unsigned long bias, load_result* res) {
    if (!elf_header_ok(ih) || !elf_file_mappable(f)) return (unsigned long)-EPERM;
    unsigned long total = total_mapping_size(ph, ih->phnum);
    if (!total) return (unsigned long)-EINVAL;
    unsigned long load_addr = 0;
    bool placed = false;
    for (int i = 0; i < ih->phnum; i++) {
        const elf_phdr* p = &ph[i];
        if (p->type != PT_LOAD) continue;
        // The file's flags use 4 for read and 1 for execute, the mapping's protection the reverse;
        // write is 2 in both. Flags 6 therefore become 3, while flags 5 stay 5.
        int prot = ((p->flags & 4) ? 1 : 0) | ((p->flags & 2) ? 2 : 0) | ((p->flags & 1) ? 4 : 0);
        int flags = 0x2 | ((ih->type == 2 || placed) ? 0x10 : 0);
        // This cancels the segment's own address, so the first request is for address 0 and states
        // no preferred place.
        if (ih->type == 3 && !placed && bias) load_addr = -(unsigned long)p->vaddr;
        unsigned long m = elf_load_segment(f, load_addr + p->vaddr, p, prot, flags, placed ? 0 : total);
        if (is_err_addr(m) || m >= kEnd) return m;
        // The first segment fixes the bias for the others: with vaddr 0x1000 mapped at 0x30001000,
        // it becomes 0x30000000.
        if (!placed && ih->type == 3) load_addr = (m & PAGE_MASK) - (p->vaddr & PAGE_MASK);
        placed = true;
        if (p->vaddr >= kEnd || p->filesz > p->memsz || p->memsz > kEnd || kEnd - p->memsz < p->vaddr)
            return (unsigned long)-ENOMEM;
    }
    res->load_addr = load_addr;
    res->entry = load_addr + ih->entry;
    return 0;
}

// From the top down the new stack holds the argument and environment strings already there, the
// platform names, 16 random bytes, the auxiliary vector, the two pointer arrays and argc at the
// final stack pointer. The strings must lie packed from mm->arg_start, arguments first, since they
// are walked in that order.
int elf_build_stack(exec_params* bprm, const elf_hdr* h, unsigned long bias, unsigned long interp_addr,
                    unsigned long entry, unsigned long phdr_addr) {
    mm_struct* mm = current->mm;
    unsigned long p = stack_top_randomize_align(bprm->pos);
    // The processor's platform names sit above the random bytes.
    auto put_string = [&](const char* text) -> unsigned long {
        // The strings grow downwards from p. A failed copy returns 0, which the callers below take
        // as the error, so an address of 0 is never a valid result.
        unsigned long len = strlen(text) + 1;
        p -= len;
        return copy_to_user(user_ptr_from_addr<char>(p), text, len) ? 0 : p;
    };
    const char* platform = cur_cpu_spec ? cur_cpu_spec->platform : nullptr;
    unsigned long platform_addr = 0, base_platform_addr = 0;
    if (platform && !(platform_addr = put_string(platform))) return -EFAULT;
    if (powerpc_base_platform && !(base_platform_addr = put_string(powerpc_base_platform))) return -EFAULT;
    p &= ~15ul;
    u8 rnd[16];
    get_random_bytes(rnd, sizeof(rnd));
    p -= 16;
    unsigned long random_addr = p;
    if (copy_to_user(user_ptr_from_addr<u8>(p), rnd, 16)) return -EFAULT;
    const cred* c = current_cred();
    user_namespace* ns = c->user_ns;
    // Room for 40 pairs; the entries below make at most 30. A new entry must keep within this
    // array and come before the closing pair of zeros.
    u32 auxv[80];
    int n = 0;
    auto add = [&](u32 type, u32 val) {
        auxv[n++] = type;
        auxv[n++] = val;
    };
    add(22, 22);
    add(22, 22);
    add(19, L1_CACHE_BYTES);
    add(20, L1_CACHE_BYTES);
    add(21, 0);
    add(33, current->mm->vdso);
    add(51, 1616);
    add(16, cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0);
    add(6, PAGE_SIZE);
    add(17, 100);
    // phdr_addr comes without the bias, as does h->entry below, so each has it added here.
    add(3, bias + phdr_addr);
    add(4, sizeof(elf_phdr));
    add(5, h->phnum);
    add(7, interp_addr);
    add(8, 0);
    // This is the program's own entry even when an interpreter runs first, so that the interpreter
    // knows where to go on.
    add(9, h->entry + bias);
    add(11, from_kuid_munged(ns, c->uid));
    add(12, from_kuid_munged(ns, c->euid));
    add(13, from_kgid_munged(ns, c->gid));
    add(14, from_kgid_munged(ns, c->egid));
    add(23, (bprm->flags & EXEC_SECURE) ? 1 : 0);
    add(25, random_addr);
    add(26, cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0);
    add(31, bprm->exec_name_pos);
    if (platform_addr) add(15, platform_addr);
    if (base_platform_addr) add(24, base_platform_addr);
    if (bprm->flags & EXEC_EXECFD) add(2, bprm->exec_fd);
    add(27, 0x21);
    add(28, 0x40);
    add(0, 0);
    (void)entry;
    // The three extra words are argc and the null ending each pointer array. With 60 auxiliary
    // words, 2 arguments and 3 environment strings, that is 240 + 32 = 272 bytes, and the result
    // is rounded down to a multiple of 16.
    unsigned long sp = (p - n * 4 - 4 * (bprm->argc + bprm->envc + 3)) & ~15ul;
    bprm->pos = sp;
    unsigned long w = sp;
    // Writes upwards from sp and advances w only when the copy succeeded.
    auto put = [&](u32 v) { return copy_to_user(user_ptr_from_addr<u32>(w), &v, 4) == 0 ? (w += 4, true) : false; };
    if (!put(bprm->argc)) return -EFAULT;
    unsigned long s = mm->arg_start;
    for (int i = 0; i < bprm->argc; i++) {
        // The length includes the terminating zero, so adding it to s reaches the next string. A
        // result of 0 means the string could not be read, and the extra byte in the limit lets an
        // overlong string show itself.
        long len = strnlen_user(user_ptr_from_addr<const char>(s), EXEC_MAX_ARG_STRLEN + 1);
        if (len <= 0 || (unsigned long)len > EXEC_MAX_ARG_STRLEN) return -EINVAL;
        if (!put(s)) return -EFAULT;
        s += len;
    }
    if (!put(0)) return -EFAULT;
    mm->arg_end = mm->env_start = s;
    for (int i = 0; i < bprm->envc; i++) {
        long len = strnlen_user(user_ptr_from_addr<const char>(s), EXEC_MAX_ARG_STRLEN + 1);
        if (len <= 0 || (unsigned long)len > EXEC_MAX_ARG_STRLEN) return -EINVAL;
        if (!put(s)) return -EFAULT;
        s += len;
    }
    if (!put(0)) return -EFAULT;
    mm->env_end = s;
    // By now w stands just past the null that ends the environment pointers, where the vector has
    // to begin.
    if (copy_to_user(user_ptr_from_addr<u32>(w), auxv, n * 4)) return -EFAULT;
    static_assert(sizeof(auxv) == sizeof(mm->saved_auxv));
    // Only the n words filled in are copied; the remainder of auxv was never set.
    memcpy(mm->saved_auxv, auxv, n * 4);
    return 0;
}

// The interpreter is opened and both header tables are read before exec_commit, and this
// function's own changes to the current process come after it. Failures from the first header read
// on leave through out, with ret set beforehand.
int load_elf_binary(exec_params* bprm) {
    const elf_hdr* h = (const elf_hdr*)bprm->header;
    if (!elf_header_ok(h) || !elf_file_mappable(bprm->file)) return -ENOEXEC;
    elf_phdr* ph = elf_read_phdrs(h, bprm->file);
    if (!ph) return -ENOEXEC;
    int ret = -ENOEXEC;
    file* interp = nullptr;
    elf_hdr ih{};
    elf_phdr* iph = nullptr;
    int stack_mode = 0;
    bool randomize_brk = false;
    for (int i = 0; i < h->phnum; i++) {
        // Only the first interpreter header counts.
        if (ph[i].type != PT_INTERP || interp) continue;
        // The path includes its terminating zero, so the shortest possible one has two bytes.
        if (ph[i].filesz < 2 || ph[i].filesz > 4096) goto out;
        char* name = (char*)kmalloc(ph[i].filesz, GFP_KERNEL);
        ret = -ENOMEM;
        if (!name) goto out;
        s64 off = ph[i].offset;
        long r = kernel_read(bprm->file, name, ph[i].filesz, &off);
        // The final byte must be zero before the buffer may be used as a string. A read error is
        // passed on, a short read gives -EIO and a missing terminator -ENOEXEC.
        if (r != (long)ph[i].filesz || name[ph[i].filesz - 1]) {
            ret = r < 0 ? (int)r : r != (long)ph[i].filesz ? -EIO : -ENOEXEC;
            kfree(name);
            goto out;
        }
        interp = open_exec(name);
        kfree(name);
        if (IS_ERR(interp)) {
            ret = (int)PTR_ERR(interp);
            // The error pointer must not reach the cleanup, which releases any interp that is not
            // null.
            interp = nullptr;
            goto out;
        }
        exec_note_unreadable(bprm, interp);
        off = 0;
        if (kernel_read(interp, &ih, sizeof(ih), &off) != (long)sizeof(ih)) {
            ret = -EIO;
            goto out;
        }
    }
    // The mode stays 0 if the program has no such header, and is 1 for a stack without execute
    // permission and 2 for one with it. If there are several headers, the last decides.
    for (int i = 0; i < h->phnum; i++)
        if (ph[i].type == PT_GNU_STACK) stack_mode = (ph[i].flags & 1) ? 2 : 1;
    if (interp) {
        ret = -80 /* ELIBBAD */;
        if (memcmp(ih.ident, "\177ELF", 4) || ih.machine != 20) goto out;
        iph = elf_read_phdrs(&ih, interp);
        if (!iph) goto out;
    }
    ret = exec_commit(bprm);
    if (ret) goto out;
    current->personality &= ~0xffu;
    if (stack_mode == 0) current->personality |= 0x400000;
    {
        // Read once: the break's randomisation follows the same value.
        int rnd_setting = READ_ONCE(randomize_va_space);
        if (!(current->personality & 0x40000) && rnd_setting) current->process_flags |= PF_RANDOMIZE;
        // A setting of 1 randomises without moving the break; only larger values move it as well.
        randomize_brk = (current->process_flags & PF_RANDOMIZE) && rnd_setting > 1;
    }
    exec_prepare_layout(bprm);
    ret = exec_setup_stack(bprm, stack_top_randomize(kEnd), stack_mode);
    if (ret) goto out;
    {
        unsigned long bias = 0, phdr_addr = 0;
        unsigned long start_code = ~0ul, end_code = 0, start_data = 0, end_data = 0, brk = 0;
        bool first = true;
        unsigned long total = 0;
        for (int i = 0; i < h->phnum; i++) {
            const elf_phdr* p = &ph[i];
            if (p->type != PT_LOAD) continue;
            int prot = ((p->flags & 4) ? 1 : 0) | ((p->flags & 2) ? 2 : 0) | ((p->flags & 1) ? 4 : 0);
            int flags = 0x2;
            if (!first) {
                // Later segments must keep their distance from the first, so their address is
                // binding.
                flags |= 0x10;
            } else if (h->type == 2) {
                flags |= 0x100000;
            } else {
                // Only a position-independent image reserves its full span, because its place is
                // still to be chosen.
                total = total_mapping_size(ph, h->phnum);
                ret = -EINVAL;
                if (!total) goto out;
                unsigned long align = maximum_alignment(ph, h->phnum);
                unsigned long base = 0;
                if (interp) {
                    base = 0x400000;
                    if (current->process_flags & PF_RANDOMIZE) base += mmap_random_offset();
                    flags |= 0x100000;
                } else if (align > PAGE_SIZE) {
                    // A trial mapping finds a free range with room for the alignment, and is
                    // removed again once its address is known. With align 0x10000 and r at
                    // 0x30001000, the base becomes 0x30010000; the extra align bytes ensure that
                    // the image still fits after rounding up.
                    unsigned long r = vm_map_user_range(nullptr, 0, total + align, 0, 0x22, 0);
                    if (is_err_addr(r) || r >= kEnd) {
                        ret = is_err_addr(r) ? (int)r : -EINVAL;
                        goto out;
                    }
                    vm_unmap_user_range(r, total + align);
                    base = (r + align - 1) & ~(align - 1);
                    flags |= 0x100000;
                }
                base &= ~(align - 1);
                // Chosen so that the first segment lands on base: base 0x400000 and vaddr 0x1000
                // give 0x3ff000. A smaller base wraps around, which the later addition undoes.
                bias = (base - p->vaddr) & PAGE_MASK;
            }
            // The end is tested by subtracting from kEnd, since adding vaddr and memsz could wrap.
            // The test of memsz against kEnd has to come first to keep that subtraction from
            // wrapping.
            if (p->vaddr >= kEnd || p->filesz > p->memsz || p->memsz > kEnd || kEnd - p->memsz < p->vaddr) {
                ret = -EINVAL;
                goto out;
            }
            unsigned long m = elf_load_segment(bprm->file, bias + p->vaddr, p, prot, flags, first ? total : 0);
            if (is_err_addr(m) || m >= kEnd) {
                ret = is_err_addr(m) ? (int)m : -EINVAL;
                goto out;
            }
            // Corrects the bias by the distance between the requested page and the one obtained.
            // It adds 0 if the request was met; a request for 0 answered with 0x30000000 moves the
            // bias by that amount.
            if (first && h->type == 3) bias += (m & PAGE_MASK) - ((bias + p->vaddr) & PAGE_MASK);
            first = false;
            // The header table is visible to the program only if a segment's file part covers it.
            // With phoff 52, offset 0 and vaddr 0x10000000 it lies at 0x10000034, before the bias.
            if (h->phoff >= p->offset && h->phoff < p->offset + p->filesz) phdr_addr = h->phoff - p->offset + p->vaddr;
            // These bounds are gathered without the bias, which is added once when they are stored
            // in the mm.
            if ((p->flags & 1) && p->vaddr < start_code) start_code = p->vaddr;
            if (p->vaddr > start_data) start_data = p->vaddr;
            if ((p->flags & 1) && p->vaddr + p->filesz > end_code) end_code = p->vaddr + p->filesz;
            if (p->vaddr + p->filesz > end_data) end_data = p->vaddr + p->filesz;
            if (p->vaddr + p->memsz > brk) brk = p->vaddr + p->memsz;
        }
        unsigned long entry = h->entry + bias, interp_addr = 0;
        if (interp) {
            load_result lr{};
            unsigned long r = elf_load_interp(&ih, interp, iph, bias, &lr);
            if (r) {
                ret = is_err_addr(r) ? (int)r : -EINVAL;
                goto out;
            }
            // The interpreter gets control first; the program's own entry reaches it through the
            // auxiliary vector.
            entry = lr.entry;
            interp_addr = lr.load_addr;
        }
        if (entry >= kEnd) {
            ret = -EINVAL;
            goto out;
        }
        // The VDSO goes in before the stack: the auxiliary vector names it.
        ret = vdso_setup_pages();
        if (ret) goto out;
        ret = elf_build_stack(bprm, h, bias, interp_addr, entry, phdr_addr);
        if (ret) goto out;
        mm_struct* mm = current->mm;
        mm->start_code = start_code + bias;
        mm->end_code = end_code + bias;
        mm->start_data = start_data + bias;
        mm->end_data = end_data + bias;
        // The heap begins at the first page boundary at or after the highest memory end of any
        // segment.
        mm->start_brk = mm->brk = PAGE_ALIGN(brk + bias);
        if (randomize_brk) {
            // Leaves at least a page between the image and a randomised break.
            mm->brk += PAGE_SIZE;
            mm->start_brk = mm->brk = brk_randomize(mm);
        }
        mm->start_stack = bprm->pos;
        // Page zero for programs that ask for it; below the minimum address
        // the mapping's own check keeps it to holders of the raw-I/O right.
        if (current->personality & 0x100000)
            vm_map_user_range(nullptr, 0, PAGE_SIZE, 5, 0x12 | 0x20, 0);
        exec_finish(bprm);
        // Comes last, when the stack pointer and entry are final and nothing can fail any more.
        program_start(current->thread.regs, entry, bprm->pos);
        ret = 0;
    }
// Success passes through here too. The header buffers may be null, which kfree accepts, and the
// interpreter's file is released on every path once it has been opened.
out:
    kfree(ph);
    kfree(iph);
    if (interp) {
        exe_file_allow_write(interp);
        fput(interp);
    }
    return ret;
}

}  // namespace

extern "C" {
// The loader functions above are local to this file, so this object with C linkage is how the rest
// of the kernel reaches them.
binary_format elf_format = {{nullptr, nullptr}, nullptr, load_elf_binary, elf_core_write, 0x1000};
}
