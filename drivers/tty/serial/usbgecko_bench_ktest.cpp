// Figures of the USB Gecko terminal in the console model, from the time
// base (12 instructions a tick): the throughput of a 64 KiB write to the
// line, and the instructions per character typed and echoed in raw mode
// (polled from the adapter, fed through the flip buffer and the discipline,
// echoed and read back).  Run by hand; the echo figure needs typed input:
//   head -c 2000 /dev/zero | tr '\0' a > /tmp/a; WIISIM_KTEST_OPTS="--input /tmp/a" \
//   ktest.py boot WIISIM BOOTPACK LOG manual_bench_console
#include <asm/time.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/tty.h>

namespace {

constexpr unsigned kWriteBytes = 65536;
constexpr unsigned kEchoChars = 1000;
constexpr u32 kGeckoLine = (4u << 20) | 65;

// The lower time-base word: these runs last far less than its wrap.
u32 tb_now() { return (u32)get_tbl(); }

file* open_gecko_line() {
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, "/kt-gecko", &parent, 0);
    if (!IS_ERR(d)) {
        vfs_mknod(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, S_IFCHR | 0600, kGeckoLine);
        path_create_done(&parent, d);
    }
    return filp_open("/kt-gecko", O_RDWR | O_NOCTTY, 0);
}

}  // namespace

KTEST(manual_bench_console, throughput_and_echo) {
    file* f = open_gecko_line();
    KT_ASSERT(!IS_ERR(f));
    tty* t = ((tty_file_record*)f->private_data)->line;
    char* buf = (char*)kmalloc(kWriteBytes, GFP_KERNEL);
    KT_ASSERT(buf);
    for (unsigned i = 0; i < kWriteBytes; i++) buf[i] = (i % 64 == 63) ? '\n' : (char)('a' + i % 26);
    s64 pos = 0;
    u32 start = tb_now();
    long n = kernel_write(f, buf, kWriteBytes, &pos);
    u32 ticks = tb_now() - start;
    KT_CHECK_EQ(n, (long)kWriteBytes);
    ktest_diag("64 KiB write: %lu bytes per guest second, %lu instructions per byte",
               (unsigned long)((u64)kWriteBytes * tb_ticks_per_sec / ticks),
               (unsigned long)((u64)ticks * 12 / kWriteBytes));
    // Raw mode with echo: every typed character comes back at once.
    ktermios raw = t->termios;
    raw.c_lflag &= ~(ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    KT_CHECK_EQ(tty_change_termios(t, &raw), 0);
    unsigned got = 0;
    u32 first = 0, last = 0;
    unsigned long deadline = jiffies + 3 * HZ;
    f->open_flags |= O_NONBLOCK;
    while (got < kEchoChars && time_before(jiffies, deadline)) {
        long r = kernel_read(f, buf, kEchoChars - got, &pos);
        if (r > 0) {
            if (!got) first = tb_now();
            got += (unsigned)r;
            last = tb_now();
        } else {
            schedule_timeout_interruptible(1);
        }
    }
    if (got > 1)
        ktest_diag("typed and echoed: %u characters, %lu instructions each", got,
                   (unsigned long)((u64)(last - first) * 12 / (got - 1)));
    else
        ktest_diag("typed and echoed: no input (give the model --input)");
    kfree(buf);
    fput(f);
}
