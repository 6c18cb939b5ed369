// String copies in the general allocator, and the layout of a new
// program's address space.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/mm_area.h>
#include <orvex/moduleparam.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/vmalloc.h>
#include <orvex/string.h>

// Linker symbols of the image; programs without them (the unit tests)
// have no read-only kernel data.
extern "C" char __start_rodata[] __attribute__((weak)), __end_rodata[] __attribute__((weak));

// Where the linker symbols are absent, start is 0 and every pointer counts as outside, so
// kstrdup_const copies and kfree_const frees. The end address is exclusive.
static bool in_rodata(const void* p) {
    unsigned long start = (unsigned long)__start_rodata, end = (unsigned long)__end_rodata;
    __asm__("" : "+r"(start), "+r"(end));  // weak symbols may be 0: keep the test
    return start && (unsigned long)p >= start && (unsigned long)p < end;
}

char* kstrdup(const char* s, gfp_t gfp) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = (char*)kmalloc(n, gfp);
    if (p) memcpy(p, s, n);
    return p;
}

// A string in the image's read-only data is returned uncopied. The result must therefore not be
// written to, and must be released with kfree_const, which repeats the address test; plain kfree
// would get memory the allocator never handed out.
const char* kstrdup_const(const char* s, gfp_t gfp) { return in_rodata(s) ? s : kstrdup(s, gfp); }

void kfree_const(const void* x) {
    if (!in_rodata(x)) kfree(x);
}

void* kmemdup_noprof(const void* src, size_t len, gfp_t gfp) {
    void* p = kmalloc_for_caller(len, gfp, -1, (unsigned long)__builtin_return_address(0));
    if (p) memcpy(p, src, len);
    return p;
}

// A copy of user memory in a new allocation, or an error pointer.
void* memdup_user(user_ptr<const void> src, size_t len) {
    void* p = kmalloc_for_caller(len, GFP_USER | __GFP_NOWARN, -1, (unsigned long)__builtin_return_address(0));
    if (!p) return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

char* kstrndup(const char* s, size_t max, gfp_t gfp) {
    if (!s) return nullptr;
    // strnlen reads at most max bytes, so s needs no terminator within them: "abcdef" with max 3
    // gives n = 3 and a 4-byte block holding "abc".
    size_t n = strnlen(s, max);
    char* p = (char*)kmalloc_for_caller(n + 1, gfp, -1, (unsigned long)__builtin_return_address(0));
    if (!p) return nullptr;
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp) {
    if (!s) return nullptr;
    char* p = (char*)kmalloc_for_caller(len + 1, gfp, -1, (unsigned long)__builtin_return_address(0));
    if (!p) return nullptr;
    memcpy(p, s, len);
    p[len] = 0;
    return p;
}

// A product that overflows asks for the largest size, which fails.
void* kmemdup_array(const void* src, size_t count, size_t size, gfp_t gfp) {
    size_t bytes;
    // With a 32-bit size_t, 0x10000 * 0x10001 would wrap to 0x10000, and the caller would take a
    // short copy for the whole array.
    if (__builtin_mul_overflow(count, size, &bytes)) bytes = ~(size_t)0;
    return kmemdup_noprof(src, bytes, gfp);
}

// A user buffer of len bytes with a terminator added.
char* user_buffer_dup_terminated(user_ptr<const void> src, size_t len) {
    // Refusing lengths with the top bit set also keeps len + 1 below from wrapping to 0.
    if ((long)len < 0) return (char*)ERR_PTR(-EFAULT);
    char* p = (char*)kmalloc_for_caller(len + 1, GFP_USER | __GFP_NOWARN, -1, (unsigned long)__builtin_return_address(0));
    if (!p) return (char*)ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return (char*)ERR_PTR(-EFAULT);
    }
    p[len] = 0;
    return p;
}

void* vmemdup_user(user_ptr<const void> src, size_t len) {
    if ((long)len < 0) return ERR_PTR(-EFAULT);
    // The memory may come from vmalloc, so the caller must release the result with kvfree, not
    // kfree.
    void* p = kvmalloc(len, GFP_USER);
    if (!p) return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kvfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

char* strndup_user(user_ptr<const char> s, long n) {
    // The length counts the terminator, and 0 means a fault. Scanning n + 1 bytes lets a string
    // that is too long show as length > n: "hello" takes 6 bytes, so n = 5 gives -EINVAL and n = 6
    // succeeds.
    long length = strnlen_user(s, n + 1);
    if (!length) return (char*)ERR_PTR(-EFAULT);
    if (length > n) return (char*)ERR_PTR(-EINVAL);
    char* p = (char*)memdup_user(user_ptr_cast<const void>(s), (size_t)length);
    if (IS_ERR(p)) return p;
    // Another thread may rewrite the string between the measuring and the copy, so the terminator
    // is set here whatever was copied.
    p[length - 1] = 0;
    return p;
}

// ---- address-space layout ----

// 0 off, 1 stack, mappings and position-independent programs, 2 also the
// program break.  Test builds that check fixed addresses set it to 0.
int randomize_va_space = 2;

extern int legacy_va_layout;
extern int mmap_rnd_bits;

static constexpr unsigned long kLayoutTop = TASK_SIZE;
static constexpr unsigned long kLegacyBase = TASK_SIZE / 8 * 3;
static constexpr unsigned long kGapMin = 0x8000000;
// Dividing first keeps the product inside 32 bits. A TASK_SIZE of 0xafc00000 gives 0x92755552,
// which is not page aligned, so mmap_layout_choose aligns the base it derives from this.
static constexpr unsigned long kGapMax = TASK_SIZE / 6 * 5;
static constexpr unsigned long kStackRndMask = 0x7ff;
static constexpr unsigned long kBrkRange = 0x2000000;
static constexpr unsigned kLegacyPersonality = 0x200000;

static bool task_layout_randomized() { return current->process_flags & PF_RANDOMIZE; }

unsigned long mmap_random_offset() {
    unsigned bits = (unsigned)mmap_rnd_bits;
    // Shifting a 32-bit value by 32 or more is undefined, hence the separate full mask. With 8
    // bits the offset is 0 to 255 pages.
    u32 mask = bits >= 32 ? ~0u : (1u << bits) - 1;
    return (unsigned long)(get_random_u32() & mask) << PAGE_SHIFT;
}

void mmap_layout_choose(mm_struct* mm, unsigned long stack_limit) {
    unsigned long rnd = task_layout_randomized() ? mmap_random_offset() : 0;
    if ((current->personality & kLegacyPersonality) || stack_limit == RLIM_INFINITY || legacy_va_layout) {
        mm->mmap_base = kLegacyBase + rnd;
        mm->flags &= ~(1ul << MMF_TOPDOWN);
        return;
    }
    // Reserves the largest shift stack_top_randomize can make, so that a lowered stack keeps its
    // full limit and guard gap, unless kGapMax cuts the gap short. Both places must use the same
    // mask.
    unsigned long pad = stack_guard_gap + (task_layout_randomized() ? kStackRndMask << PAGE_SHIFT : 0);
    unsigned long gap = stack_limit + pad;
    // This must come before the clamps: a limit of 0xfffff000 plus a pad of 0x2000 wraps to
    // 0x1000, which would then be raised to kGapMin instead of being cut to kGapMax.
    if (gap < stack_limit) gap = stack_limit;
    if (gap < kGapMin) gap = kGapMin;
    if (gap > kGapMax) gap = kGapMax;
    mm->mmap_base = PAGE_ALIGN(kLayoutTop - gap - rnd);
    mm->flags |= 1ul << MMF_TOPDOWN;
}

unsigned long stack_top_randomize(unsigned long stack_top) {
    unsigned long top = PAGE_ALIGN(stack_top);
    if (task_layout_randomized()) top -= (unsigned long)(get_random_u32() & kStackRndMask) << PAGE_SHIFT;
    return top;
}

// Picks a page-aligned address from start up to, but not including, start + range. PF_RANDOMIZE is
// not consulted here or in brk_randomize, so the caller decides whether to randomise.
unsigned long page_randomize(unsigned long start, unsigned long range) {
    if (start & ~PAGE_MASK) {
        unsigned long up = PAGE_SIZE - (start & ~PAGE_MASK);
        range = range > up ? range - up : 0;
        start += up;
    }
    if (start >= kLayoutTop) return start;
    if (range > kLayoutTop - start) range = kLayoutTop - start;
    unsigned long pages = range >> PAGE_SHIFT;
    // With less than one whole page there is nothing to choose, and the modulo below would divide
    // by zero.
    if (!pages) return start;
    return start + (unsigned long)(get_random_u32() % pages) * PAGE_SIZE;
}

unsigned long brk_randomize(mm_struct* mm) { return page_randomize(mm->brk, kBrkRange); }

// "norandmaps": every program gets the fixed layout.
static int norandmaps_option(char*) {
    randomize_va_space = 0;
    return 1;
}
__setup("norandmaps", norandmaps_option);

static const ctl_table layout_table[] = {
    {"randomize_va_space", &randomize_va_space, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO,
     nullptr},
};

static int layout_sysctl_init() {
    sysctl_register_or_warn("kernel", layout_table, "layout_table", 1);
    return 0;
}
late_initcall(layout_sysctl_init);

// ---- arrays ----

void* vmalloc_array_noprof(size_t n, size_t size) {
    size_t bytes;
    // An overflowing product fails here, before the allocator could return a block too small for n
    // elements.
    if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
    return vmalloc_noprof(bytes);
}

void* vmalloc_array_flags_noprof(size_t n, size_t size, gfp_t gfp) {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
    return __vmalloc_noprof(bytes, gfp);
}
