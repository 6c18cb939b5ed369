// The generic start routine, reached from the head code with translation
// on and external interrupts off, and the init thread's work: the
// start-up functions level by level, then the first user program.
#include <orvex/init.h>
#include <orvex/key.h>
#include <orvex/initrd.h>
#include <orvex/irqflags.h>
#include <asm/machdep.h>
#include <orvex/device.h>
#include <asm/code-patching.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <orvex/clocksource.h>
#include <orvex/dma-mapping.h>
#include <orvex/hrtimer.h>
#include <orvex/irq.h>
#include <orvex/timekeeping.h>
#include <orvex/timer.h>
#include <orvex/gfp.h>
#include <orvex/async.h>
#include <orvex/cpuhotplug.h>
#include <orvex/crash_info.h>
#include <orvex/interrupt.h>
#include <orvex/ioport.h>
#include <orvex/jump_label.h>
#include <orvex/static_call.h>
#include <orvex/maple_tree.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/moduleparam.h>
#include <orvex/percpu.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/version.h>
#include <orvex/completion.h>
#include <orvex/rcupdate.h>
#include <orvex/scatterlist.h>
#include <orvex/sched.h>
#include <orvex/srcu.h>
#include <orvex/workqueue.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/xarray.h>
#include <orvex/kallsyms.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/bug.h>
#include <orvex/preempt.h>
#ifdef CONFIG_KTEST
#include <orvex/ktest.h>
#endif

extern "C" void printk_log_buffer_announce();
extern "C" void futex_init();
void sched_start_multiprocessor();

// Interrupt descriptors and the machine's controllers, then the timers,
// timekeeping and the time base with its tick.  The clock-source choice
// follows once the early sources are registered; the atomic DMA pool last.
static void time_and_interrupts_init() {
    early_irq_init();
    interrupt_stacks_setup();
    timers_init();
    timekeeping_init();
    hrtimers_init();
    time_init();
    delay_calibrate_from_timebase();
    clocksource_boot_finish();
    atomic_pool_init();
}

// A long line goes out in pieces of at most 1000 characters, broken at
// spaces, each but the last ending in " \\".
void command_line_print(const char* line) {
    const char* prefix = "Kernel command line: ";
    size_t left = strlen(line);
    while (left > 1000) {
        size_t len = 1000;
        while (len > 0 && line[len] != ' ') len--;
        if (!len) len = 1000;
        printk(KERN_NOTICE "%s%.*s \\\n", prefix, (int)len, line);
        prefix = "";
        line += len;
        left -= len;
        if (*line == ' ') {
            line++;
            left--;
        }
    }
    printk(KERN_NOTICE "%s%s\n", prefix, line);
}

extern "C" {
int spawn_kernel_thread(int (*fn)(void*), void* arg, const char* name, unsigned long flags);
int spawn_user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags);
int kthreadd(void*);
void tasks_init();
__noreturn void cpu_idle_enter(int state);
}
extern task_struct* kthreadd_task;

extern "C" int system_state;  // 0 booting, 1 scheduling, 2 freeing init memory, 3 running
static DECLARE_COMPLETION(kthreadd_done);

#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CPUHP_ONLINE 236

int kernel_kobject_init();
void vfs_caches_init();
extern "C" void proc_root_init();
void locks_proc_init();

extern "C" initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[], __initcall2_start[],
    __initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[], __initcall7_start[],
    __initcall_end[];

// Where each level starts, and the end of the last.
static initcall_t* const initcall_levels[] = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};
static const char* const initcall_level_names[] = {
    "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

// Names point into the static command line, which stays.
#define INITCALL_BLACKLIST_MAX 16
static const char* initcall_blacklist_names[INITCALL_BLACKLIST_MAX];
static unsigned initcall_blacklist_count;

int initcall_blacklist(char* str) {
    while (str && *str) {
        char* next = strchr(str, ',');
        if (next) *next++ = '\0';
        if (*str) {
            printk(KERN_DEBUG "blacklisting initcall %s\n", str);
            if (initcall_blacklist_count < INITCALL_BLACKLIST_MAX)
                initcall_blacklist_names[initcall_blacklist_count++] = str;
            else
                printk(KERN_WARNING "initcall blacklist full, %s not blacklisted\n", str);
        }
        str = next;
    }
    return 1;
}
__setup("initcall_blacklist=", initcall_blacklist);

// The pointer-hashing options of the formatted printing, read early so
// that the memory set-up settles the mode.
static int hash_pointers_setup(char* value) { return hash_pointers_mode_parse(value); }
static int no_hash_pointers_setup(char* value) { return no_hash_pointers_option(value); }
static int debug_boot_weak_hash_setup(char* value) { return debug_boot_weak_hash_option(value); }
early_param("hash_pointers", hash_pointers_setup);
early_param("no_hash_pointers", no_hash_pointers_setup);
early_param("debug_boot_weak_hash", debug_boot_weak_hash_setup);

bool initcall_is_blacklisted(initcall_t fn) {
    if (!initcall_blacklist_count) return false;
    char name[128];
    snprintf(name, sizeof(name), "%ps", (void*)fn);
    // A module's symbol carries " [module]".
    if (char* space = strchr(name, ' ')) *space = '\0';
    for (unsigned i = 0; i < initcall_blacklist_count; i++) {
        if (!strcmp(name, initcall_blacklist_names[i])) {
            printk(KERN_DEBUG "initcall %s blacklisted\n", name);
            return true;
        }
    }
    return false;
}

int initcall_run_one(initcall_t fn) {
    if (initcall_is_blacklisted(fn)) return -1;
    int count = preempt_count();
    u64 start = 0;
    if (initcall_debug) {
        printk(KERN_DEBUG "calling  %pS @ %i\n", (void*)fn, current->pid);
        start = ktime_get();
    }
    int ret = fn();
    if (initcall_debug) {
        long long usecs = (long long)(ktime_get() - start) / 1000;
        printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", (void*)fn, ret, usecs);
    }
    char msgbuf[64];
    msgbuf[0] = '\0';
    if (preempt_count() != count) {
        strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        *preempt_count_ptr() = count;
    }
    if (irqs_disabled()) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pS returned with %s\n", (void*)fn, msgbuf);
    return ret;
}

static void initcall_level_run(const char* name, initcall_t* from, initcall_t* to) {
    if (initcall_debug) printk(KERN_DEBUG "entering initcall level: %s\n", name);
    for (initcall_t* call = from; call < to; call++) initcall_run_one(*call);
}

static int initcall_level_unknown(char*, char*, const char*, void*) { return 0; }

static void do_initcalls() {
    size_t len = strlen(boot_command_line) + 1;
    char* command_line = (char*)kzalloc(len, GFP_KERNEL);
    if (!command_line) panic("%s: Failed to allocate %zu bytes\n", "do_initcalls", len);
    for (unsigned level = 0; level < ARRAY_SIZE(initcall_level_names); level++) {
        // A parameter of a level takes effect just before that level's calls.
        memcpy(command_line, boot_command_line, len);
        params_parse_string(initcall_level_names[level], command_line, __start___param,
                            (unsigned)(__stop___param - __start___param), (s16)level, (s16)level, nullptr,
                            initcall_level_unknown);
        initcall_level_run(initcall_level_names[level], initcall_levels[level], initcall_levels[level + 1]);
    }
    kfree(command_line);
}
void mount_proc_files_init();

static void init_thread_setup() {
    gfp_allowed_mask = __GFP_BITS_MASK;
    // The reboot key signals init unless told otherwise.
    cad_pid = get_task_pid(current, PIDTYPE_PID);
    softirq_threads_init();
    workqueue_full_init();
    workqueue_topology_init();
    initcall_level_run("early", __initcall_start, __initcall0_start);
    sched_start_multiprocessor();
    async_wq_init();
    // The sysfs tree comes up with the mount tree, before any object.
    vfs_caches_init();
    kernel_kobject_init();
    driver_core_start();
    crash_info_init();
    proc_root_init();
    memory_statistics_init();
    locks_proc_init();
    mount_proc_files_init();
    do_initcalls();
    initramfs_populate();
    wait_for_initramfs();
    initial_console_open();
    ramdisk_command_check();
}

static int init_thread_main(void*) {
    wait_for_completion(&kthreadd_done);
    init_thread_setup();
    async_wait_all();
    do_sysctl_args();
    system_state = 2;
    free_initmem();
    printk(KERN_WARNING "Kernel memory protection not selected by kernel config.\n");
    system_state = 3;
#ifdef CONFIG_KTEST
    ktest_run(boot_command_line);
    machine_power_off();
#endif
    return init_process_start();
}

// The hand-over to the first two threads; the boot thread becomes the
// idle loop.
static __noreturn void boot_thread_finish() {
    rcu_scheduler_start();
    spawn_user_mode_thread(init_thread_main, nullptr, CLONE_FS);
    spawn_kernel_thread(kthreadd, nullptr, "kthreadd", CLONE_FS | CLONE_FILES);
    system_state = 1;
    complete(&kthreadd_done);
    schedule_with_preempt_held();
    cpu_idle_enter(CPUHP_ONLINE);
}

extern "C" __init __noreturn void kernel_generic_start() {
    // Before any option can switch a key.
    jump_label_init();
    jump_label_events_init();
    static_call_init();
    cpu_online_mark(0, true);
    printk(KERN_NOTICE "%s", orvex_banner);
    command_line_print(boot_command_line);
    early_options_parse(boot_command_line);
    boot_command_line_parse(boot_command_line);
    char* command_line;
    arch_setup(&command_line);
    printk_log_buffer_announce();
    // Memory comes up in its fixed order: per-CPU areas, the memory model,
    // then the buddy, slab and vmalloc allocators.
    setup_per_cpu_areas();
    hotplug_boot_cpu_online();
    memory_model_init();
    jump_label_init();
    if (initrd_start)
        initrd_end = initrd_start + initrd_bootconfig_strip((const u8*)initrd_start, initrd_end - initrd_start);
    memory_core_init();
    // The pointer-hashing mode settles once memory is up (this build has
    // no slab debugging to weigh in).
    hash_pointers_finalize(false);
    patch_text_area_init(0);
    maple_tree_init();
    radix_tree_init();
    resource_tree_boot_init();
    resource_tree_platform_init();
    sg_pool_init();
    workqueue_early_init();
    sched_core_startup();
    rng_boot_init_early(boot_command_line);
    // Plain %p prints "(ptrval)" until the generator is seeded and the
    // hash key filled.
    vsprintf_hash_pointers_init();
    if (irqs_disabled() == false) {
        printk(KERN_WARNING "Interrupts were enabled *very* early, fixing it\n");
        local_irq_disable();
    }
    gfp_allowed_mask = __GFP_BITS_MASK;
    init_per_zone_wmark_min();
    tasks_init();
    softirq_init();
    time_and_interrupts_init();
    rng_boot_init();
    if (init_panic_later) panic("Too many boot %s vars at `%s'", init_panic_later, init_panic_param);
    rcu_init();
    srcu_init();
    futex_init();
    key_service_init();
    boot_thread_finish();
}
