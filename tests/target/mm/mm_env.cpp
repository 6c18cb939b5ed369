// Environment shims for the memory allocator tests.
#include <orvex/wait.h>
#include "mm_env.h"

#include <orvex/percpu.h>
#include <orvex/pgtable.h>
#include <orvex/mutex.h>
#include <orvex/workqueue.h>
#include <orvex/shrinker.h>
#include <orvex/notifier.h>
#include <orvex/ratelimit.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/xarray.h>
#include <stdarg.h>

#include "../../../mm/slab.h"

unsigned long mm_test_page_offset;
// The vmalloc area sits in a window of the emulator's address space that
// nothing else uses, right above the fake linear map.
unsigned long ioremap_bot = 0x5f000000ul;
void (*sleep_hook)();
// The tick counter, moved by hand in tests of time windows.
volatile unsigned long jiffies;
// The task the allocators see as current (r2, as in the kernel).
task_struct mm_test_task = {.comm = "mm-test"};

namespace {

char log_buf[16384];
size_t log_len;
char boot_log[16384];

void log_put(char c) {
    if (log_len + 1 < sizeof(log_buf)) log_buf[log_len++] = c;
    log_buf[log_len] = 0;
}

void put_num(unsigned long long v, unsigned base, int width, char pad, bool neg, bool alt, bool upper) {
    char tmp[32];
    int n = 0;
    do {
        tmp[n++] = (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v % base];
        v /= base;
    } while (v);
    int len = n + (neg ? 1 : 0) + (alt && base == 16 ? 2 : 0);
    if (pad == '0') {
        if (neg) log_put('-');
        if (alt && base == 16) { log_put('0'); log_put('x'); }
        for (; len < width; len++) log_put('0');
    } else {
        for (; len < width; len++) log_put(' ');
        if (neg) log_put('-');
        if (alt && base == 16) { log_put('0'); log_put('x'); }
    }
    while (n) log_put(tmp[--n]);
}

// Enough of the kernel's formats for the messages of these files.
void log_vformat(const char* fmt, va_list ap) {
    if (fmt[0] == '\001' && fmt[1]) fmt += 2;
    for (; *fmt; fmt++) {
        if (*fmt != '%') { log_put(*fmt); continue; }
        fmt++;
        bool alt = false, left = false;
        char pad = ' ';
        for (;; fmt++) {
            if (*fmt == '#') alt = true;
            else if (*fmt == '0') pad = '0';
            else if (*fmt == '-') left = true;
            else break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            fmt++;
        }
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        int longs = 0;
        while (*fmt == 'l' || *fmt == 'L' || *fmt == 'z') { longs += *fmt == 'L' ? 2 : (*fmt == 'z' ? 0 : 1); fmt++; }
        switch (*fmt) {
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            int n = (int)strlen(s);
            if (!left) for (int i = n; i < width; i++) log_put(' ');
            while (*s) log_put(*s++);
            if (left) for (int i = n; i < width; i++) log_put(' ');
            break;
        }
        case 'c': log_put((char)va_arg(ap, int)); break;
        case 'd': case 'i': {
            long long v = longs >= 2 ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
            put_num(v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v, 10, width, pad, v < 0, false, false);
            break;
        }
        case 'u': case 'x': case 'X': {
            unsigned long long v = longs >= 2 ? va_arg(ap, unsigned long long)
                                 : longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            put_num(v, *fmt == 'u' ? 10 : 16, width, pad, false, alt, *fmt == 'X');
            break;
        }
        case 'p': {
            void* p = va_arg(ap, void*);
            if (fmt[1] == 'a') {
                fmt++;
                if (fmt[1] == 'p') fmt++;
                put_num(*(phys_addr_t*)p, 16, 10, '0', false, true, false);
            } else {
                if (fmt[1] == 'S' || fmt[1] == 's' || fmt[1] == 'K') fmt++;
                put_num((uintptr_t)p, 16, 0, ' ', false, true, false);
            }
            break;
        }
        case '%': log_put('%'); break;
        default: log_put('%'); log_put(*fmt); break;
        }
    }
}

__attribute__((noinline)) void sys_exit(int code) {
    register long r0 __asm__("r0") = 1;
    register long r3 __asm__("r3") = code;
    __asm__ volatile("sc" : "+r"(r0), "+r"(r3) : : "cr0", "memory");
    spin_forever();
}

long syscall6(long nr, long a, long b, long c, long d, long e, long f) {
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    register long r6 __asm__("r6") = d;
    register long r7 __asm__("r7") = e;
    register long r8 __asm__("r8") = f;
    __asm__ volatile("sc\n\tbns+ 1f\n\tneg %1,%1\n1:"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                     : : "cr0", "memory", "r9", "r10", "r11", "r12");
    return r3;
}

// Fake physical memory is a memory file, so that a kernel mapping of a
// page can be a real second mapping of the same bytes.
int phys_fd = -1;

void* sys_mmap(void* hint, unsigned long len, int prot, int flags) {
    register long r0 __asm__("r0") = 90;
    register long r3 __asm__("r3") = (long)hint;
    register long r4 __asm__("r4") = (long)len;
    register long r5 __asm__("r5") = prot;
    register long r6 __asm__("r6") = flags;
    register long r7 __asm__("r7") = -1;
    register long r8 __asm__("r8") = 0;
    __asm__ volatile("sc\n\tbns+ 1f\n\tneg %1,%1\n1:"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                     : : "cr0", "memory", "r9", "r10", "r11", "r12");
    return (void*)r3;
}

void* panic_jmp[5];
bool panic_armed;

// The recording page table: open addressing over virtual page numbers.
constexpr unsigned PT_SLOTS = 1u << 15;
struct pt_slot { unsigned long vpn; unsigned long pte; };
pt_slot page_table[PT_SLOTS];

pt_slot* pt_find(unsigned long va, bool create) {
    unsigned long vpn = (va >> PAGE_SHIFT) + 1;  // 0 marks an empty slot
    unsigned h = (unsigned)(vpn * 2654435761u) & (PT_SLOTS - 1);
    for (unsigned i = 0; i < PT_SLOTS; i++, h = (h + 1) & (PT_SLOTS - 1)) {
        if (page_table[h].vpn == vpn) return &page_table[h];
        if (!page_table[h].vpn) {
            if (!create) return nullptr;
            page_table[h].vpn = vpn;
            return &page_table[h];
        }
    }
    return nullptr;
}

struct memblock saved_memblock;
bool saved_resize;
memblock_region sandbox_memory[INIT_MEMBLOCK_REGIONS];
memblock_region sandbox_reserved[INIT_MEMBLOCK_REGIONS];
slab_state saved_state;
unsigned long saved_offset;
void* sandbox_ram;

}  // namespace

extern "C" int _printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vformat(fmt, ap);
    va_end(ap);
    return 0;
}

extern "C" int vprintk(const char* fmt, va_list ap) {
    log_vformat(fmt, ap);
    return 0;
}

// What the message rate limiter needs (the test program runs in user mode,
// so interrupt disabling is only counted).
extern "C" {
int printk_queue_for_later(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vformat(fmt, ap);
    va_end(ap);
    return 0;
}
void __warn_printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vformat(fmt, ap);
    va_end(ap);
}
void warn_site_report(const char* file, int line, unsigned) { _printk("WARNING: %s:%d\n", file, line); }
void preempt_count_zero_check() {}
// The kernel's shared limit of rate-limited warnings.
int __printk_ratelimit(const char* func) {
    static DEFINE_RATELIMIT_STATE(printk_rate_state, 5 * HZ, 10);
    return ___ratelimit(&printk_rate_state, func);
}
}
// The library the allocators call: user copies are plain copies here, no
// reader is ever inside an RCU section, bottom halves only count.
extern "C" unsigned long user_copy_raw(void* dst, const void* src, unsigned long n) {
    memcpy(dst, src, n);
    return 0;
}
extern "C" unsigned long __arch_clear_user(void* dst, unsigned long n) {
    memset(dst, 0, n);
    return 0;
}
// No page faults here: every copy may run anywhere.
extern "C" void user_copy_context_check(const void*) {}
extern "C" void __local_bh_enable_ip(unsigned long, unsigned int cnt) { mm_test_task.preempt_count -= cnt; }
void call_rcu(rcu_head* head, void (*func)(rcu_head*)) { func(head); }
void rcu_barrier() {}
// No work queues here: the slab flush runs in its caller.
bool queue_work_on(int, workqueue_struct*, work_item* w) {
    w->func(w);
    return true;
}
bool flush_work(work_item*) { return false; }
// Nor a system work queue: the vmap areas' drain waits for a purge.
workqueue_struct* system_wq;
// Reclaim never runs here: a shrinker is made and kept, never called.
shrinker* shrinker_alloc(unsigned flags, const char*, ...) {
    shrinker* s = (shrinker*)kzalloc(sizeof(*s), GFP_KERNEL);
    if (s) s->flags = flags | SHRINKER_ALLOCATED;
    return s;
}
void shrinker_register(shrinker* s) { s->flags |= SHRINKER_REGISTERED; }
// One thread: a sleeping lock is always free.
extern "C" void mutex_lock(mutex*) {}
extern "C" void mutex_unlock(mutex*) {}
extern "C" int mutex_trylock(mutex*) { return 1; }
// No sysfs here: caches have no directories, and a destroyed one is
// freed at once.
int cache_sysfs_add(kmem_cache*) { return 0; }
int cache_sysfs_alias(kmem_cache*, const char*) { return 0; }
void cache_sysfs_unlink(kmem_cache*) {}
bool cache_sysfs_release(kmem_cache*) { return false; }
// Nobody here listens for an exhausted vmalloc space.
int blocking_notifier_call_chain(blocking_notifier_head*, unsigned long, void*) { return 0; }
int blocking_notifier_chain_register(blocking_notifier_head*, notifier_entry*) { return 0; }
int blocking_notifier_chain_unregister(blocking_notifier_head*, notifier_entry*) { return 0; }
// One processor that never goes away: its hot-plug hooks never run.
int __cpuhp_setup_state(int, const char*, bool, int (*)(unsigned int), int (*)(unsigned int), bool) { return 0; }
// Stack dumps and taints leave nothing to check here.
extern "C" void module_print_loaded_list() {}
void dump_stack() {}
void pgtable_cache_init() {}
void mm_struct_cache_init() {}
void kernel_taint_set(unsigned int, bool) {}
// End of low memory, which the MMU set-up records.
unsigned long lowmem_end_addr;

extern "C" void panic(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vformat(fmt, ap);
    va_end(ap);
    if (panic_armed) {
        panic_armed = false;
        __builtin_longjmp(panic_jmp, 1);
    }
    tap_write("panic: ", 7);
    tap_write(log_buf, log_len);
    sys_exit(99);
    spin_forever();
}

// A bug ends the program like a panic.
extern "C" void bug_site_report(const char* file, int line) { panic("kernel BUG at %s:%d!\n", file, line); }

// Interrupt masking: user mode has no MSR; the state is a count.
namespace {
int irqs_off;
}
extern "C" unsigned long arch_local_save_flags() { return (unsigned long)irqs_off; }
extern "C" unsigned long arch_local_irq_save() { return (unsigned long)irqs_off++; }
extern "C" void arch_local_irq_restore(unsigned long flags) { irqs_off = (int)flags; }
extern "C" void arch_local_irq_disable() { irqs_off = 1; }
extern "C" void arch_local_irq_enable() { irqs_off = 0; }
extern "C" bool arch_irqs_disabled_flags(unsigned long flags) { return flags != 0; }

long schedule_timeout_uninterruptible(long) {
    if (sleep_hook) sleep_hook();
    return 0;
}

// Wait queues as the pools use them: the sleep runs the test's hook; a
// wake-up is counted and dequeues every waiter.
unsigned mm_wakeups;
void __init_waitqueue_head(waitqueue_head* wq, const char*, lock_class_key*) { INIT_LIST_HEAD(&wq->head); }
void init_wait_entry(waitqueue_entry* e, int flags) {
    e->flags = flags;
    e->task = current;
    e->func = nullptr;
    INIT_LIST_HEAD(&e->entry);
}
void prepare_to_wait(waitqueue_head* wq, waitqueue_entry* e, int) {
    if (list_empty(&e->entry)) list_add(&e->entry, &wq->head);
}
void finish_wait(waitqueue_head*, waitqueue_entry* e) { list_del_init(&e->entry); }
int __wake_up(waitqueue_head* wq, unsigned int, int, void*) {
    mm_wakeups++;
    while (!list_empty(&wq->head)) list_del_init(wq->head.next);
    return 0;
}
long io_schedule_timeout(long) {
    if (sleep_hook) sleep_hook();
    return 0;
}

extern "C" int kernel_page_map(unsigned long va, phys_addr_t pa, unsigned long flags) {
    pt_slot* s = pt_find(va, true);
    if (!s) return -12;
    if (s->pte & _PAGE_PRESENT) panic("mapping over a present entry %lx\n", va);
    // MAP_SHARED | MAP_FIXED over our own window.
    long r = syscall6(90, (long)va, PAGE_SIZE, 3, 0x01 | 0x10, phys_fd, (long)(pa & PAGE_MASK));
    if ((unsigned long)r != va) return -12;
    s->pte = (pa & PAGE_MASK) | (flags & ~PAGE_MASK) | _PAGE_PRESENT;
    return 0;
}
extern "C" void kernel_page_unmap(unsigned long va) {
    pt_slot* s = pt_find(va, false);
    if (s && (s->pte & _PAGE_PRESENT)) {
        // Back to an inaccessible placeholder page.
        syscall6(90, (long)va, PAGE_SIZE, 0, 0x02 | 0x20 | 0x10, -1, 0);
    }
    if (s) s->pte &= _PAGE_HASHPTE;
}
extern "C" unsigned long* kernel_pte_lookup(unsigned long va) {
    pt_slot* s = pt_find(va, false);
    return s ? &s->pte : nullptr;
}
extern "C" void kernel_tlb_range_flush(unsigned long, unsigned long) {}

bool log_contains(const char* text) {
    size_t n = strlen(text);
    for (size_t i = 0; i + n <= log_len; i++)
        if (!memcmp(log_buf + i, text, n)) return true;
    return false;
}
void log_clear() { log_len = 0; log_buf[0] = 0; }
const char* log_text() { return log_buf; }

bool expect_panic(void (*fn)()) {
    if (__builtin_setjmp(panic_jmp)) return true;
    panic_armed = true;
    fn();
    panic_armed = false;
    return false;
}

memblock_sandbox::memblock_sandbox() {
    saved_memblock = memblock;
    saved_state = allocator_state;
    saved_resize = memblock_can_resize;
    memblock_can_resize = false;
    // Sandbox RAM: the 24 MiB the tests' region lists describe.
    if (!sandbox_ram) sandbox_ram = sys_mmap((void*)0x60000000, 0x01800000, 3, 0x22 | 0x4000);
    saved_offset = mm_test_page_offset;
    mm_test_page_offset = (unsigned long)sandbox_ram;
    allocator_state = DOWN;
    memset(sandbox_memory, 0, sizeof(sandbox_memory));
    memset(sandbox_reserved, 0, sizeof(sandbox_reserved));
    memblock.bottom_up = false;
    memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
    memblock.memory = {0, INIT_MEMBLOCK_REGIONS, 0, sandbox_memory, "memory"};
    memblock.reserved = {0, INIT_MEMBLOCK_REGIONS, 0, sandbox_reserved, "reserved"};
}
memblock_sandbox::~memblock_sandbox() {
    memblock = saved_memblock;
    memblock_can_resize = saved_resize;
    mm_test_page_offset = saved_offset;
    allocator_state = saved_state;
}

unsigned long free_pages_now() { return nr_free_pages(); }

static void map_fake_memory() {
    if (mm_test_page_offset) return;
    // Reserve a 4 GiB-style layout: frames 0 .. end of MEM2, lazily backed.
    phys_fd = (int)syscall6(360, (long)"physmem", 0, 0, 0, 0, 0);  // memfd_create
    if (phys_fd < 0 || syscall6(93, phys_fd, MEM2_BASE + MEM2_SIZE, 0, 0, 0, 0) < 0) {  // ftruncate
        tap_diag("no memory file for fake physical memory");
        sys_exit(98);
    }
    void* base = (void*)syscall6(90, 0x20000000, MEM2_BASE + MEM2_SIZE, 3, 0x01 | 0x10, phys_fd, 0);
    if ((unsigned long)base > 0xfffff000ul || !base) {
        tap_diag("mmap of fake physical memory failed");
        sys_exit(98);
    }
    mm_test_page_offset = (unsigned long)base;
}

void mm_test_model_only() {
    map_fake_memory();
    static memblock_region mem[INIT_MEMBLOCK_REGIONS], rsv[INIT_MEMBLOCK_REGIONS];
    memblock.memory = {0, INIT_MEMBLOCK_REGIONS, 0, mem, "memory"};
    memblock.reserved = {0, INIT_MEMBLOCK_REGIONS, 0, rsv, "reserved"};
    memblock_add(0, MEM1_SIZE);
    memblock_add(MEM2_BASE, MEM2_SIZE);
    memblock_reserve(0, IMAGE_END);
    linear_map_end = PAGE_OFFSET + MEM2_BASE + MEM2_SIZE;
    memblock_set_current_limit(MEM2_BASE + MEM2_SIZE);
    memory_model_init();
}

void mm_test_boot() {
    static bool booted;
    if (booted) return;
    booted = true;
    __asm__ volatile("mr 2, %0" : : "r"(&mm_test_task));
    log_clear();
    map_fake_memory();
    memblock_add(0, MEM1_SIZE);
    memblock_add(MEM2_BASE, MEM2_SIZE);
    memblock_reserve(0, IMAGE_END);
    memblock_allow_resize();
    // The MMU set-up maps all of RAM linearly and limits boot allocations.
    linear_map_end = PAGE_OFFSET + MEM2_BASE + MEM2_SIZE;
    memblock_set_current_limit(MEM2_BASE + MEM2_SIZE);
    setup_per_cpu_areas();
    memory_model_init();
    memory_core_init();
    radix_tree_init();
    gfp_allowed_mask = __GFP_BITS_MASK;
    init_per_zone_wmark_min();
    memcpy(boot_log, log_buf, log_len + 1);
}

bool boot_log_contains(const char* text) {
    size_t n = strlen(text), len = strlen(boot_log);
    for (size_t i = 0; i + n <= len; i++)
        if (!memcmp(boot_log + i, text, n)) return true;
    return false;
}

// The in-kernel suites (mm_ktest.cpp) run here too once ktest exists.
#if __has_include(<orvex/ktest.h>)
#include <orvex/ktest.h>
extern "C" void ktest_fail(ktest* t, const char* file, int line, const char* expr) {
    if (t) t->failures++;
    tap_fail(file, line, expr);
}
extern "C" void ktest_diag(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_clear();
    log_vformat(fmt, ap);
    va_end(ap);
    tap_diag("%s", log_text());
}
#endif

// Reclaim: no file is cached in these tests, so there is nothing to
// reclaim and kswapd does not run.
#include <orvex/pagemap.h>
void __folio_put(folio* f) { free_frozen_pages(&f->page_, folio_order(f)); }
unsigned long direct_reclaim_pages(zoneref*, int, gfp_t, nodemask_t*) { return 0; }
unsigned long zone_reclaimable_pages(zone*) { return 0; }
void reclaim_throttle_wait(pglist_data*, int) {
    if (sleep_hook) sleep_hook();
}
void kswapd_wake(zone*, gfp_t, int, int) {}
bool kswapd_node_failed() { return false; }
void reclaim_threads_start() {}

// Compaction: nothing in these tests is movable, so it always skips.
#include "../../../mm/compaction.h"
compact_result try_to_compact_pages(gfp_t, unsigned int, unsigned int, const alloc_context*, int, page**) {
    return compact_result::skipped;
}
bool compaction_zonelist_suitable(const alloc_context*, int, unsigned int) { return false; }
void compaction_defer_reset(zone*, int, bool) {}
void kcompactd_start(int) {}
extern "C" bool task_sigkill_pending(const task_struct*) { return false; }

// No processes run in these tests: the out-of-memory step finds nothing to
// kill and the allocation fails.
mutex oom_lock;
bool out_of_memory(zoneref*, nodemask_t*, gfp_t, int) { return false; }
void pagefault_out_of_memory() {}
void vmstat_files_init() {}
void memory_state_report(unsigned, const void*, int) {}
void memmap_boot_pages_add(long) {}
