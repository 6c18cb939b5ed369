// The first user process: the initial console as descriptors 0-2, the
// choice of the program (the ramdisk command, "init=", the fallback
// chain) and its start in the init thread.
#include <orvex/binfmts.h>
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/init_fs.h>
#include <orvex/moduleparam.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>


namespace {
// Bounds the loop in init_args_clear, so init_argv must have at least this many slots.
constexpr int init_args_max = 32;
const char* ramdisk_execute_command = "/init";
bool ramdisk_execute_command_set;
const char* execute_command;

// Drops arguments stored before the option that names the program. Slot 0 is left alone because
// init_program_run writes the path there.
void init_args_clear() {
    for (int i = 1; i < init_args_max; i++) init_argv[i] = nullptr;
}

// Keeps the pointer, not a copy, so the option's text must stay in place until the program is
// started. The flag lets ramdisk_command_check warn about a program that was asked for while
// staying quiet about a missing default.
int rdinit_setup(char* str) {
    ramdisk_execute_command = str;
    ramdisk_execute_command_set = true;
    init_args_clear();
    return 1;
}
__setup("rdinit=", rdinit_setup);

int init_setup(char* str) {
    execute_command = str;
    init_args_clear();
    return 1;
}
__setup("init=", init_setup);
}  // namespace

void initial_console_open() {
    file* f = filp_open("/dev/console", O_RDWR, 0);
    if (IS_ERR(f)) {
        printk(KERN_ERR "Warning: unable to open an initial console.\n");
        return;
    }
    // Each descriptor takes its own reference through get_file, and the fput below drops the one
    // from filp_open. With no descriptor in use yet, the numbers handed out are 0, 1 and 2.
    for (unsigned fd = 0; fd < 3; fd++) {
        int got = get_unused_fd_flags(0);
        if (got < 0) break;
        fd_install((unsigned)got, get_file(f));
    }
    fput(f);
}

// Forgets the ramdisk command when its program cannot be reached.
void ramdisk_command_check() {
    stat_result st;
    int err = init_stat(ramdisk_execute_command, &st, true);
    if (!err) return;
    if (ramdisk_execute_command_set)
        printk(KERN_WARNING "check access for rdinit=%s failed: %i, ignoring\n", ramdisk_execute_command, err);
    // A null command makes init_process_start pass over the ramdisk, so the real root has to be
    // prepared here instead.
    ramdisk_execute_command = nullptr;
    root_mount_prepare();
}

int init_program_run(const char* path) {
    init_argv[0] = path;
    printk(KERN_INFO "Run %s as init process\n", path);
    printk(KERN_DEBUG "  with arguments:\n");
    for (const char* const* p = init_argv; *p; p++) printk(KERN_DEBUG "    %s\n", *p);
    printk(KERN_DEBUG "  with environment:\n");
    for (const char* const* p = init_envp; *p; p++) printk(KERN_DEBUG "    %s\n", *p);
    return exec_kernel_program(path, init_argv, init_envp);
}

int init_program_try(const char* path) {
    int err = init_program_run(path);
    // A system need not have every fallback path, so -ENOENT is not reported.
    if (err && err != -ENOENT)
        printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n", path, err);
    return err;
}

// Answers 0 once a program was started: the init thread returns into it.
int init_process_start() {
    if (ramdisk_execute_command) {
        int err = init_program_run(ramdisk_execute_command);
        if (!err) return 0;
        printk(KERN_ERR "Failed to execute %s (error %d)\n", ramdisk_execute_command, err);
    }
    // A program named by "init=" has no fallback: its failure panics, while a failed ramdisk
    // command only logs and falls through to here.
    if (execute_command) {
        int err = init_program_run(execute_command);
        if (!err) return 0;
        panic("Requested init %s failed (error %d).", execute_command, err);
    }
    static const char* const fallbacks[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
    for (const char* p : fallbacks)
        if (!init_program_try(p)) return 0;
    panic("No working init found.  Try passing init= option to kernel. See Orvex "
          "Documentation/admin-guide/init.rst for guidance.");
}
