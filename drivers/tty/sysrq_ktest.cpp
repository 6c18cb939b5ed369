// SysRq from the in-kernel entry: the help line, the memory report, the
// enable mask, key indexes and operation swaps.
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/sysrq.h>

#include "../../fs/proc/proc_ktest.h"
#include "../../tests/ktest/log_watch.h"
#include "../../tests/ktest/user_program.h"

using ktest_log::log_watch;

KTEST(sysrq, help_line_and_memory_report) {
    log_watch log;
    sysrq_handle_key('h', true);
    KT_CHECK_EQ(log.count("sysrq: HELP : "), 1);
    const char* help = log.last();
    const char* first = strstr(help, "loglevel(0-9) ");
    KT_CHECK(first && !strstr(first + 1, "loglevel(0-9)"));  // once for ten keys
    KT_CHECK(strstr(help, "reboot(b) crash(c) terminate-all-tasks(e) kill-all-tasks(i) show-memory-usage(m) "));
    KT_CHECK(strstr(help, "replay-kernel-logs(R) "));
    sysrq_handle_key('m', true);
    KT_CHECK_EQ(log.count("sysrq: Show Memory"), 1);
    sysrq_handle_key('m', true);
    KT_CHECK_EQ(log.count("Mem-Info:"), 1);
    sysrq_handle_key('m', true);
    KT_CHECK_EQ(log.count(" pages RAM"), 1);
}

KTEST(sysrq, enable_mask) {
    log_watch log;
    int saved = sysrq_enable_mask;
    sysrq_enable_mask = 0x10;
    sysrq_handle_key('b', true);
    KT_CHECK_EQ(log.count("sysrq: This sysrq operation is disabled."), 1);
    sysrq_enable_mask = 0x8;
    sysrq_handle_key('m', true);
    KT_CHECK_EQ(log.count("sysrq: Show Memory"), 1);
    sysrq_handle_key('q', true);  // an operation without mask bits needs mask 1
    sysrq_handle_key('7', true);
    KT_CHECK_EQ(log.count("sysrq: This sysrq operation is disabled."), 2);
    sysrq_enable_mask = saved;
    sysrq_handle_key('7', true);
    KT_CHECK_EQ(log.count("sysrq: Loglevel set to 7"), 1);
}

namespace {
int handled;
void t_handler(u8 key) { handled = key; }
const sysrq_op t_op = {t_handler, "ktest(x)", "Ktest action", 0};
}  // namespace

KTEST(sysrq, key_indexes_and_swaps) {
    struct { int key, index; } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'z', 35}, {'A', 36}, {'Z', 61},
                                          {'_', -1}, {' ', -1}, {0x80, -1}};
    for (auto& c : cases) KT_CHECK_EQ(sysrq_key_index(c.key), c.index);
    KT_CHECK_EQ(sysrq_register_key('x', &t_op), 0);
    KT_CHECK_EQ(sysrq_register_key('x', &t_op), -1);  // taken
    KT_CHECK_EQ(sysrq_register_key('_', &t_op), -1);
    handled = 0;
    sysrq_handle_key('x', true);
    KT_CHECK_EQ(handled, 'x');
    KT_CHECK_EQ(sysrq_unregister_key('x', &t_op), 0);
    handled = 0;
    sysrq_handle_key('x', true);
    KT_CHECK_EQ(handled, 0);
}

// The trigger file handles its first character, or every one after a
// leading underscore; the sysctl shows and sets the mask.
KTEST(sysrq, trigger_file_and_sysctl) {
    KT_ASSERT(proc_kt::mount_proc());
    log_watch log;
    char* user = (char*)ktest_user::map_data_for_kernel();
    char* page = (char*)ktest_user::data();
    auto trigger = [&](const char* keys) {
        file* f = filp_open("/proc/sysrq-trigger", O_WRONLY, 0);
        if (IS_ERR(f)) return PTR_ERR(f);
        strcpy(page, keys);
        s64 pos = 0;
        long n = vfs_write_user(f, user, strlen(keys), &pos);
        fput(f);
        return n;
    };
    KT_CHECK_EQ(trigger("7m"), 2);
    KT_CHECK_EQ(log.count("sysrq: Show Memory"), 0);
    KT_CHECK_EQ(trigger("_7_m"), 4);
    KT_CHECK_EQ(log.count("sysrq: Show Memory"), 1);
    KT_CHECK_EQ(proc_kt::read_file("/proc/sys/kernel/sysrq"), 2l);
    KT_CHECK_STREQ(proc_kt::text, "1\n");
    ktest_user::unmap_data_for_kernel();
}

KTEST(manual_sysrq, reboot_key_restarts) { sysrq_handle_key('b', true); }
