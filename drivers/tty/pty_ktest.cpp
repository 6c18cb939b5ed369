// Pseudo-terminal pairs opened through /dev/ptmx and devpts as files:
// locking, the slave's node, data and termios both ways, packet mode, the
// names of the lines, the master's close hanging the slave up, and a pair
// used from user mode.
#include <orvex/device.h>
#include <orvex/devpts_fs.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/fs_parser.h>
#include <orvex/ktest.h>
#include <orvex/seq_file.h>
#include <orvex/signal_types.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/tty.h>

#include "../../fs/sysfs/sysfs_ktest.h"
#include "../../tests/ktest/user_program.h"

extern "C" mutex tty_registry_mutex;

namespace {

constexpr unsigned TIOCPKT = 0x5420, TIOCGPKT = 0x40045438, TIOCSPTLCK = 0x80045431, TIOCGPTLCK = 0x40045439,
                   TIOCGPTN = 0x40045430, TIOCSIG = 0x80045436;
constexpr u32 kPtmxDev = (5u << 20) | 2;

char buf[10240];

// A devpts mount at dir, made when none is there; the mount or null.
mount* pts_mount_at(const char* dir) {
    path p;
    if (kern_path(dir, PW_FOLLOW, &p) == 0) {
        mount* m = p.mnt->mnt_sb->s_magic == DEVPTS_SUPER_MAGIC ? mntget(p.mnt) : nullptr;
        path_put(&p);
        if (m) return m;
    } else if (init_mkdir(dir, 0755)) {
        return nullptr;
    }
    // Anyone may open new terminals here.
    char opts[] = "ptmxmode=666";
    if (initfs_mount("devpts", dir, "devpts", 0, opts)) return nullptr;
    path where;
    if (kern_path(dir, PW_FOLLOW, &where)) return nullptr;
    mount* m = mntget(where.mnt);
    path_put(&where);
    return m;
}

// /dev/pts and the multiplexer node /dev/ptmx beside it.
bool pts_ready() {
    static bool ready;
    if (ready) return true;
    init_mkdir("/dev", 0755);
    mount* m = pts_mount_at("/dev/pts");
    if (!m) return false;
    mntput(m);
    int err = init_mknod("/dev/ptmx", S_IFCHR | 0666, kPtmxDev);
    ready = !err || err == -EEXIST;
    return ready;
}

tty* line_of(file* f) { return ((tty_file_record*)f->private_data)->line; }

// ioctl with an int in the data page (the argument is a user address).
long ioc(file* f, unsigned cmd, int* value) {
    u32* u = (u32*)ktest_user::kData;
    u[0] = value ? *value : 0;
    long r = f->ops->ioctl(f, cmd, user_ptr_from_addr<void>(ktest_user::kData));
    if (value) *value = u[0];
    return r;
}

long rd(file* f, size_t n = sizeof(buf) - 1) {
    s64 pos = 0;
    long r = kernel_read(f, buf, n, &pos);
    buf[r > 0 ? r : 0] = 0;
    return r;
}

long wr(file* f, const char* s) {
    s64 pos = 0;
    return kernel_write(f, s, strlen(s), &pos);
}

struct pty_pair {
    file* m = nullptr;
    file* s = nullptr;
    int index = -1;
    tty* master() { return line_of(m); }
    tty* slave() { return line_of(s); }
    // Bytes on their way through the flip buffers arrive.
    void settle() {
        for (int i = 0; i < 2; i++) {
            flip_wait_idle(slave()->port);
            flip_wait_idle(master()->port);
        }
    }
    void close_all() {
        if (s) __fput_sync(s);
        if (m) __fput_sync(m);
        s = m = nullptr;
    }
};

// A master from the ptmx node, unlocked, and its slave from dir; both
// non-blocking.
bool pair_open(pty_pair* p, const char* ptmx = "/dev/ptmx", const char* dir = "/dev/pts") {
    p->m = filp_open(ptmx, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (IS_ERR(p->m)) {
        ktest_diag("open %s: %ld", ptmx, PTR_ERR(p->m));
        p->m = nullptr;
        return false;
    }
    int zero = 0;
    if (ioc(p->m, TIOCGPTN, &p->index) || ioc(p->m, TIOCSPTLCK, &zero)) return false;
    char name[48];
    snprintf(name, sizeof(name), "%s/%d", dir, p->index);
    p->s = filp_open(name, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (IS_ERR(p->s)) {
        ktest_diag("open %s: %ld", name, PTR_ERR(p->s));
        p->s = nullptr;
        return false;
    }
    return true;
}

void slave_modes(pty_pair* p, u32 iclear, u32 lclear, u32 oclear) {
    ktermios k = p->slave()->termios;
    k.c_iflag &= ~iclear;
    k.c_lflag &= ~lclear;
    k.c_oflag &= ~oclear;
    tty_change_termios(p->slave(), &k);
}

struct data_page {
    data_page() { ktest_user::map_data_for_kernel(); }
    ~data_page() { ktest_user::unmap_data_for_kernel(); }
};

}  // namespace

// A line that cannot be made (its driver gives it no port) fails the open
// and leaves the slot free; the open path holds the registry mutex all
// along, so the failure must not take it again.
namespace {
ssize_t no_write(tty*, const u8*, size_t n) { return n; }
unsigned no_room(tty*) { return 0; }
const tty_driver_ops portless_ops = {.write = no_write, .write_room = no_room};
}  // namespace

KTEST(pty, failed_line_creation_frees_the_slot) {
    tty_drv* d = __tty_alloc_driver(1, nullptr, TTY_DRIVER_RESET_TERMIOS);
    KT_ASSERT(!IS_ERR(d));
    d->name = "ktnoport";
    d->ops = &portless_ops;
    d->default_termios = tty_std_termios;
    mutex_lock(&tty_registry_mutex);
    tty* t = tty_init_dev(d, 0);
    mutex_unlock(&tty_registry_mutex);
    KT_CHECK_EQ(PTR_ERR(t), (long)-EINVAL);
    KT_CHECK(d->ttys[0] == nullptr);
    tty_driver_kref_put(d);
}

KTEST(pty, lock_nodes_and_master_close) {
    KT_ASSERT(pts_ready());
    data_page dp;
    file* m = filp_open("/dev/ptmx", O_RDWR | O_NOCTTY, 0);
    KT_ASSERT(!IS_ERR(m));
    int n = -1, v = -1;
    KT_CHECK_EQ(ioc(m, TIOCGPTN, &n), 0l);
    KT_CHECK_EQ(ioc(m, TIOCGPTLCK, &v), 0l);
    KT_CHECK_EQ(v, 1);  // a new slave is locked
    char name[32];
    snprintf(name, sizeof(name), "/dev/pts/%d", n);
    path sp;
    KT_ASSERT(kern_path(name, 0, &sp) == 0);
    inode* si = sp.dentry->d_inode_ref;
    KT_CHECK_EQ(si->i_devnum, (136u << 20) | n);
    KT_CHECK_EQ(si->i_number, (u64)n + 3);
    KT_CHECK_EQ(si->i_mode, (u16)020600);
    path_put(&sp);
    file* s = filp_open(name, O_RDWR | O_NOCTTY, 0);
    KT_CHECK_EQ(PTR_ERR(s), (long)-EIO);
    v = 0;
    KT_CHECK_EQ(ioc(m, TIOCSPTLCK, &v), 0l);
    KT_CHECK_EQ(ioc(m, TIOCGPTLCK, &v), 0l);
    KT_CHECK_EQ(v, 0);
    s = filp_open(name, O_RDWR | O_NOCTTY, 0);
    KT_ASSERT(!IS_ERR(s));
    tty* mt = line_of(m);
    tty* st = line_of(s);
    KT_CHECK(mt->link == st && st->link == mt);
    KT_CHECK_EQ(mt->count, 1);
    KT_CHECK_EQ(st->count, 2);  // the master's hold and this file
    KT_CHECK_EQ(mt->termios.c_lflag, 0u);
    KT_CHECK_EQ(mt->termios.c_cflag, 0xb0fu);
    KT_CHECK_EQ(st->termios.c_lflag, 0x5cfu);
    KT_CHECK_EQ(st->termios.c_cflag, 0xb0fu);
    KT_CHECK_EQ(m->ops->ioctl(m, TIOCSIG, user_ptr_from_addr<void>(SIGKILL)), (long)-EINVAL);
    KT_CHECK_EQ(m->ops->ioctl(m, TIOCSIG, user_ptr_from_addr<void>(SIGINT)), 0l);
    // A multiplexer node with no devpts at "pts" beside it opens nothing.
    int err = init_mknod("/ktptmx", S_IFCHR | 0666, kPtmxDev);
    KT_CHECK(!err || err == -EEXIST);
    KT_CHECK_EQ(PTR_ERR(filp_open("/ktptmx", O_RDWR | O_NOCTTY, 0)), (long)-ENODEV);
    // The master's descriptor information names its index.
    char info[32];
    seq_file sf{};
    sf.sf_buf = info;
    sf.sf_size = sizeof(info) - 1;
    m->ops->show_fdinfo(&sf, m);
    info[sf.sf_count] = 0;
    char want[32];
    snprintf(want, sizeof(want), "tty-index:\t%d\n", n);
    KT_CHECK_STREQ(info, want);
    // The multiplexer's device in class "tty", open to everyone.
    KT_ASSERT(ktest_mount_sysfs());
    char text[16];
    KT_CHECK_EQ(ktest_sysfs_read("/sys/class/tty/ptmx/dev", text, sizeof(text), 8), 4l);
    KT_CHECK_STREQ(text, "5:2\n");
    static device probe;
    u16 mode = 0600;
    probe.devt = kPtmxDev;
    tty_class.devnode(&probe, &mode);
    KT_CHECK_EQ(mode, (u16)0666);
    // Master lines cannot be opened by number.
    char direct[32];
    snprintf(direct, sizeof(direct), "/dev/ktptm%d", n);
    KT_ASSERT(init_mknod(direct, S_IFCHR | 0600, (128u << 20) | n) == 0);
    KT_CHECK_EQ(PTR_ERR(filp_open(direct, O_RDWR | O_NOCTTY, 0)), (long)-EIO);
    // Closing the master removes the slave's node and hangs the slave up.
    __fput_sync(m);
    KT_CHECK_EQ(kern_path(name, 0, &sp), -ENOENT);
    KT_CHECK(tty_file_hung_up(s));
    KT_CHECK_EQ(rd(s), 0l);
    KT_CHECK_EQ(wr(s, "x"), (long)-EIO);
    __fput_sync(s);
}

KTEST(pty, data_and_termios_both_ways) {
    KT_ASSERT(pts_ready());
    data_page dp;
    pty_pair p;
    KT_ASSERT(pair_open(&p));
    // The driver takes no more than the other side's flip buffer holds.
    slave_modes(&p, 0, ECHO, 0);
    memset(buf, 'a', 10000);
    KT_CHECK_EQ(p.master()->ops->write(p.master(), (const u8*)buf, 10000), (ssize_t)8192);
    for (int i = 0; i < 3; i++) {
        p.settle();
        tty_flush_selected(p.slave(), 0);
    }
    ktermios echo_on = p.slave()->termios;
    echo_on.c_lflag |= ECHO;
    tty_change_termios(p.slave(), &echo_on);
    static const struct {
        const char* name;
        bool from_master;
        const char* write;
        u32 iclear, lclear, oclear;  // slave modes cleared before the write
        const char* slave_reads;     // null: nothing to read (-EAGAIN)
        const char* master_reads;
    } steps[] = {
        {"canonical input with echo", true, "hello\n", 0, 0, 0, "hello\n", "hello\r\n"},
        {"no line yet", true, "par", 0, 0, 0, nullptr, "par"},
        {"the line ends", true, "t\n", 0, 0, 0, "part\n", "t\r\n"},
        {"output processing", false, "out\n", 0, 0, 0, nullptr, "out\r\n"},
        {"erase", true, "ab\x7f" "c\n", 0, 0, 0, "ac\n", "ab\b \bc\r\n"},
        {"no echo", true, "pw\n", 0, ECHO, 0, "pw\n", nullptr},
        {"raw", true, "xy", 0, ICANON, 0, "xy", nullptr},
        {"no output processing", false, "r\n", 0, 0, OPOST, nullptr, "r\n"},
    };
    for (auto& st : steps) {
        if (st.iclear | st.lclear | st.oclear) slave_modes(&p, st.iclear, st.lclear, st.oclear);
        KT_CHECK_EQ(wr(st.from_master ? p.m : p.s, st.write), (long)strlen(st.write));
        p.settle();
        long n = rd(p.s);
        if (st.slave_reads) {
            if (strcmp(buf, st.slave_reads)) ktest_diag("%s: slave read %ld '%s'", st.name, n, buf);
            KT_CHECK_STREQ(buf, st.slave_reads);
        } else {
            KT_CHECK_EQ(n, (long)-EAGAIN);
        }
        n = rd(p.m);
        if (st.master_reads) {
            if (strcmp(buf, st.master_reads)) ktest_diag("%s: master read %ld '%s'", st.name, n, buf);
            KT_CHECK_STREQ(buf, st.master_reads);
        } else {
            KT_CHECK_EQ(n, (long)-EAGAIN);
        }
    }
    // Parity is never set on the slave: it has no line to run on.
    ktermios k = p.slave()->termios;
    k.c_cflag = (k.c_cflag & ~CSIZE) | 0x1000;
    tty_change_termios(p.slave(), &k);
    KT_CHECK_EQ(p.slave()->termios.c_cflag & (CSIZE | 0x1000u), (u32)CSIZE);
    // A window size set on either side is the pair's.
    auto* ws = (u16*)ktest_user::kData;
    ws[0] = 24;
    ws[1] = 80;
    ws[2] = ws[3] = 0;
    KT_CHECK_EQ(p.m->ops->ioctl(p.m, 0x80087467, user_ptr_from_addr<void>(ktest_user::kData)), 0l);
    memset(ws, 0, 8);
    KT_CHECK_EQ(p.s->ops->ioctl(p.s, 0x40087468, user_ptr_from_addr<void>(ktest_user::kData)), 0l);
    KT_CHECK(ws[0] == 24 && ws[1] == 80);
    // The slave closing: the master reads what is left, then an error.
    KT_CHECK_EQ(wr(p.s, "bye"), 3l);
    p.settle();
    __fput_sync(p.s);
    p.s = nullptr;
    KT_CHECK_EQ(rd(p.m), 3l);
    KT_CHECK_EQ(rd(p.m), (long)-EIO);
    p.close_all();
}

KTEST(pty, packet_mode) {
    KT_ASSERT(pts_ready());
    data_page dp;
    pty_pair p;
    KT_ASSERT(pair_open(&p));
    int v = 1;
    KT_CHECK_EQ(ioc(p.m, TIOCPKT, &v), 0l);
    KT_CHECK_EQ(ioc(p.m, TIOCGPKT, &v), 0l);
    KT_CHECK_EQ(v, 1);
    KT_CHECK_EQ(p.m->ops->poll(p.m, nullptr) & 0x43, 0u);
    tty_flush_selected(p.slave(), 0);  // the slave's input flushed
    KT_CHECK_EQ(p.m->ops->poll(p.m, nullptr) & 0x43, 0x43u);
    KT_CHECK_EQ(rd(p.m), 1l);
    KT_CHECK_EQ(buf[0], (char)TIOCPKT_FLUSHREAD);
    slave_modes(&p, IXON, 0, 0);
    KT_CHECK_EQ(rd(p.m), 1l);
    KT_CHECK_EQ(buf[0], (char)TIOCPKT_NOSTOP);
    stop_tty(p.slave());
    KT_CHECK_EQ(rd(p.m), 1l);
    KT_CHECK_EQ(buf[0], (char)TIOCPKT_STOP);
    start_tty(p.slave());
    KT_CHECK_EQ(rd(p.m), 1l);
    KT_CHECK_EQ(buf[0], (char)TIOCPKT_START);
    // Data comes behind a 0 byte.
    KT_CHECK_EQ(wr(p.s, "z"), 1l);
    p.settle();
    KT_CHECK_EQ(rd(p.m), 2l);
    KT_CHECK(buf[0] == TIOCPKT_DATA && buf[1] == 'z');
    v = 0;
    KT_CHECK_EQ(ioc(p.m, TIOCPKT, &v), 0l);
    KT_CHECK_EQ(ioc(p.m, TIOCGPKT, &v), 0l);
    KT_CHECK_EQ(v, 0);
    p.close_all();
}

// A mount of its own numbers from 0 whatever /dev/pts holds; line 0x1f of
// the pair is "ttyqf" on the slave side, "ptmqf" on the master side.
KTEST(pty, names_and_index_space) {
    KT_ASSERT(pts_ready());
    data_page dp;
    mount* own = pts_mount_at("/dev/ktpts");
    KT_ASSERT(own);
    pty_pair outer;
    KT_ASSERT(pair_open(&outer));
    constexpr int kPairs = 0x20;
    pty_pair pairs[kPairs];
    int opened = 0;
    for (; opened < kPairs; opened++)
        if (!pair_open(&pairs[opened], "/dev/ktpts/ptmx", "/dev/ktpts")) break;
    KT_CHECK_EQ(opened, kPairs);
    KT_CHECK_EQ(pairs[0].index, 0);
    if (opened == kPairs) {
        pty_pair& last = pairs[kPairs - 1];
        KT_CHECK_EQ(last.index, 0x1f);
        KT_CHECK_STREQ(last.slave()->name, "ttyqf");
        KT_CHECK_STREQ(last.master()->name, "ptmqf");
        KT_CHECK_STREQ(pairs[0].slave()->name, "ttyp0");
    }
    for (int i = 0; i < opened; i++) pairs[i].close_all();
    outer.close_all();
    // All closed: the lowest index is free again.
    pty_pair again;
    KT_CHECK(pair_open(&again, "/dev/ktpts/ptmx", "/dev/ktpts"));
    KT_CHECK_EQ(again.index, 0);
    again.close_all();
    mntput(own);
    KT_CHECK_EQ(initfs_umount("/dev/ktpts", 0), 0);
}

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// A program opens /dev/ptmx, unlocks it and opens the slave through
// TIOCGPTPEER; a line goes master -> slave, the slave turns echo and
// canonical mode off with TCSETS, a line goes back; the master's close
// leaves the slave hung up. Results in words 0-13 of the data page.
USER_PROG(prog_pty_pair,
          "  addi 3, 31, 1024\n  li 4, 0x102\n  li 5, 0\n  li 0, 5\n  sc\n  stw 3, 0(31)\n  mr 20, 3\n"
          "  li 9, 0\n  stw 9, 200(31)\n"
          "  mr 3, 20\n  lis 4, 0x8004\n  ori 4, 4, 0x5431\n  addi 5, 31, 200\n  li 0, 54\n  sc\n  stw 3, 4(31)\n"
          "  mr 3, 20\n  lis 4, 0x4004\n  ori 4, 4, 0x5430\n  addi 5, 31, 204\n  li 0, 54\n  sc\n  stw 3, 8(31)\n"
          "  mr 3, 20\n  lis 4, 0x2000\n  ori 4, 4, 0x5441\n  li 5, 0x102\n  li 0, 54\n  sc\n  stw 3, 12(31)\n"
          "  mr 21, 3\n"
          "  mr 3, 20\n  addi 4, 31, 1040\n  li 5, 3\n  li 0, 4\n  sc\n  stw 3, 16(31)\n"
          "  mr 3, 21\n  addi 4, 31, 2048\n  li 5, 64\n  li 0, 3\n  sc\n  stw 3, 20(31)\n"
          "  mr 3, 21\n  lis 4, 0x402c\n  ori 4, 4, 0x7413\n  addi 5, 31, 300\n  li 0, 54\n  sc\n  stw 3, 24(31)\n"
          "  lwz 9, 312(31)\n  li 10, 0x108\n  andc 9, 9, 10\n  stw 9, 312(31)\n"
          "  mr 3, 21\n  lis 4, 0x802c\n  ori 4, 4, 0x7414\n  addi 5, 31, 300\n  li 0, 54\n  sc\n  stw 3, 28(31)\n"
          "  mr 3, 20\n  addi 4, 31, 1044\n  li 5, 1\n  li 0, 4\n  sc\n"
          "  mr 3, 21\n  addi 4, 31, 2112\n  li 5, 64\n  li 0, 3\n  sc\n  stw 3, 32(31)\n"
          "  mr 3, 21\n  addi 4, 31, 1048\n  li 5, 3\n  li 0, 4\n  sc\n  stw 3, 36(31)\n"
          // The master reads until the echo and the slave's line are in.
          "  li 22, 0\n  li 23, 20\n"
          "1: mr 3, 20\n  addi 4, 31, 2176\n  add 4, 4, 22\n  li 5, 64\n  li 0, 3\n  sc\n  bso 2f\n"
          "  add 22, 22, 3\n  cmpwi 22, 8\n  bge 2f\n  addic. 23, 23, -1\n  bne 1b\n"
          "2: stw 22, 40(31)\n"
          "  mr 3, 20\n  li 0, 6\n  sc\n  stw 3, 44(31)\n"
          "  mr 3, 21\n  addi 4, 31, 2300\n  li 5, 64\n  li 0, 3\n  sc\n  stw 3, 48(31)\n"
          "  mr 3, 21\n  addi 4, 31, 1048\n  li 5, 3\n  li 0, 4\n  sc\n  stw 3, 52(31)\n"
          "  mr 3, 21\n  li 0, 6\n  sc\n"
          "  trap\n");

KTEST(pty_user, pair_from_user_mode) {
    KT_ASSERT(pts_ready());
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    char* c = (char*)d;
    strcpy(c + 1024, "/dev/ptmx");
    strcpy(c + 1040, "ab\n");
    strcpy(c + 1044, "q");
    strcpy(c + 1048, "cd\n");
    ktest_user::run(prog_pty_pair, prog_pty_pair_end);
    KT_CHECK((int)d[0] >= 0);        // master
    KT_CHECK_EQ(d[1], 0u);           // unlocked
    KT_CHECK_EQ(d[2], 0u);           // its number, in word 51
    KT_CHECK(d[3] > d[0] && d[3] < 64);  // the peer
    KT_CHECK_EQ(d[4], 3u);
    KT_CHECK_EQ(d[5], 3u);
    KT_CHECK(!memcmp(c + 2048, "ab\n", 3));
    KT_CHECK_EQ(d[6], 0u);
    KT_CHECK_EQ(d[75], 0x300u);  // c_iflag of a new slave
    KT_CHECK_EQ(d[77], 0xb0fu);  // c_cflag
    KT_CHECK_EQ(d[7], 0u);
    KT_CHECK_EQ(d[8], 1u);  // raw: the byte alone
    KT_CHECK_EQ(c[2112], 'q');
    KT_CHECK_EQ(d[9], 3u);
    KT_CHECK_EQ(d[10], 8u);  // "q" was not echoed
    KT_CHECK(!memcmp(c + 2176, "ab\r\ncd\r\n", 8));
    KT_CHECK_EQ(d[11], 0u);
    KT_CHECK_EQ(d[12], 0u);           // hung up: end of file
    KT_CHECK_EQ(d[13], (u32)EIO);     // and no writing
}

// Guest instructions through a raw pair (12 per time-base tick): a
// one-byte round trip master -> slave -> master, and 64 KiB from the
// master to the slave in 1 KiB writes, each read whole before the next.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_pty
USER_PROG(bench_pty,
          "  addi 3, 31, 1024\n  li 4, 0x102\n  li 5, 0\n  li 0, 5\n  sc\n  mr 20, 3\n"
          "  li 9, 0\n  stw 9, 200(31)\n"
          "  mr 3, 20\n  lis 4, 0x8004\n  ori 4, 4, 0x5431\n  addi 5, 31, 200\n  li 0, 54\n  sc\n"
          "  mr 3, 20\n  lis 4, 0x2000\n  ori 4, 4, 0x5441\n  li 5, 0x102\n  li 0, 54\n  sc\n  mr 21, 3\n"
          "  mr 3, 21\n  lis 4, 0x402c\n  ori 4, 4, 0x7413\n  addi 5, 31, 300\n  li 0, 54\n  sc\n"
          "  li 9, 0\n  stw 9, 300(31)\n  stw 9, 304(31)\n  stw 9, 312(31)\n"
          "  mr 3, 21\n  lis 4, 0x802c\n  ori 4, 4, 0x7414\n  addi 5, 31, 300\n  li 0, 54\n  sc\n"
          "  li 24, 1000\n  mftb 25\n"
          "1: mr 3, 20\n  addi 4, 31, 1040\n  li 5, 1\n  li 0, 4\n  sc\n"
          "  mr 3, 21\n  addi 4, 31, 2048\n  li 5, 1\n  li 0, 3\n  sc\n"
          "  mr 3, 21\n  addi 4, 31, 1040\n  li 5, 1\n  li 0, 4\n  sc\n"
          "  mr 3, 20\n  addi 4, 31, 2048\n  li 5, 1\n  li 0, 3\n  sc\n"
          "  addic. 24, 24, -1\n  bne 1b\n"
          "  mftb 26\n  stw 25, 0(31)\n  stw 26, 4(31)\n"
          "  li 24, 64\n  li 27, 0\n  mftb 25\n"
          "2: mr 3, 20\n  mr 4, 31\n  li 5, 1024\n  li 0, 4\n  sc\n  li 22, 0\n"
          "3: mr 3, 21\n  addi 4, 31, 2048\n  li 5, 1024\n  sub 5, 5, 22\n  li 0, 3\n  sc\n  bso 4f\n"
          "  add 22, 22, 3\n  add 27, 27, 3\n  cmpwi 22, 1024\n  blt 3b\n"
          "  addic. 24, 24, -1\n  bne 2b\n"
          "4: mftb 26\n  stw 25, 8(31)\n  stw 26, 12(31)\n  stw 27, 16(31)\n"
          "  mr 3, 21\n  li 0, 6\n  sc\n  mr 3, 20\n  li 0, 6\n  sc\n  trap\n");

KTEST(manual_bench_pty, instructions) {
    KT_ASSERT(pts_ready());
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    strcpy((char*)d + 1024, "/dev/ptmx");
    strcpy((char*)d + 1040, "a");
    ktest_user::run(bench_pty, bench_pty_end);
    KT_CHECK_EQ(d[4], 65536u);
    ktest_diag("one-byte round trip through a pty pair: %lu instructions", (unsigned long)(d[1] - d[0]) * 12 / 1000);
    ktest_diag("64 KiB master to slave: %lu instructions a byte",
               (unsigned long)(d[3] - d[2]) * 12 / 65536);
}

// mount(2) of devpts: "max" out of range refused, then a mount with node
// options whose ptmx and first slave are checked with stat64, unmounted
// again. Results in words 0-6; the stat records at 2048 and 2176.
USER_PROG(prog_devpts_mount,
          "  addi 3, 31, 1040\n  li 4, 0x1ed\n  li 0, 39\n  sc\n"
          "  addi 3, 31, 1024\n  addi 4, 31, 1040\n  addi 5, 31, 1024\n  li 6, 0\n  addi 7, 31, 1056\n"
          "  li 0, 21\n  sc\n  stw 3, 0(31)\n"
          "  addi 3, 31, 1024\n  addi 4, 31, 1040\n  addi 5, 31, 1024\n  li 6, 0\n  addi 7, 31, 1072\n"
          "  li 0, 21\n  sc\n  stw 3, 4(31)\n"
          "  addi 3, 31, 1104\n  addi 4, 31, 2048\n  li 0, 195\n  sc\n  stw 3, 8(31)\n"
          "  addi 3, 31, 1104\n  li 4, 0x102\n  li 5, 0\n  li 0, 5\n  sc\n  stw 3, 12(31)\n  mr 20, 3\n"
          "  mr 3, 20\n  lis 4, 0x4004\n  ori 4, 4, 0x5430\n  addi 5, 31, 200\n  li 0, 54\n  sc\n  stw 3, 16(31)\n"
          "  addi 3, 31, 1136\n  addi 4, 31, 2176\n  li 0, 195\n  sc\n  stw 3, 20(31)\n"
          "  mr 3, 20\n  li 0, 6\n  sc\n"
          "  addi 3, 31, 1040\n  li 4, 0\n  li 0, 52\n  sc\n  stw 3, 24(31)\n"
          "  trap\n");

KTEST(pty_user, devpts_mount_from_user_mode) {
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    char* c = (char*)d;
    strcpy(c + 1024, "devpts");
    strcpy(c + 1040, "/ktdevpts");
    strcpy(c + 1056, "max=1048577");
    strcpy(c + 1072, "ptmxmode=0666,mode=0620,gid=5");
    strcpy(c + 1104, "/ktdevpts/ptmx");
    strcpy(c + 1136, "/ktdevpts/0");
    ktest_user::run(prog_devpts_mount, prog_devpts_mount_end);
    KT_CHECK_EQ(d[0], (u32)EINVAL);
    KT_CHECK_EQ(d[1], 0u);
    KT_CHECK_EQ(d[2], 0u);
    const u32* ptmx = d + 2048 / 4;
    KT_CHECK_EQ(ptmx[3], 2u);         // inode number
    KT_CHECK_EQ(ptmx[4], 020666u);    // mode
    KT_CHECK_EQ(ptmx[9], 0x502u);     // 5:2
    KT_CHECK((int)d[3] >= 0);
    KT_CHECK_EQ(d[4], 0u);
    KT_CHECK_EQ(d[50], 0u);  // a new instance numbers from 0
    KT_CHECK_EQ(d[5], 0u);
    const u32* slave = d + 2176 / 4;
    KT_CHECK_EQ(slave[3], 3u);
    KT_CHECK_EQ(slave[4], 020620u);
    KT_CHECK_EQ(slave[7], 5u);        // group from the option
    KT_CHECK_EQ(slave[9], 0x8800u);   // 136:0
    KT_CHECK_EQ(d[6], 0u);            // unmounted
}

// poll on a master wakes when the slave writes: a child writes after
// 20 ms while the parent polls with a 2 s limit. Words 0-3: poll's
// result, the time base before and after, revents.
USER_PROG(prog_pty_poll,
          "  addi 3, 31, 1024\n  li 4, 0x102\n  li 5, 0\n  li 0, 5\n  sc\n  mr 20, 3\n"
          "  li 9, 0\n  stw 9, 200(31)\n"
          "  mr 3, 20\n  lis 4, 0x8004\n  ori 4, 4, 0x5431\n  addi 5, 31, 200\n  li 0, 54\n  sc\n"
          "  mr 3, 20\n  lis 4, 0x2000\n  ori 4, 4, 0x5441\n  li 5, 0x102\n  li 0, 54\n  sc\n  mr 21, 3\n"
          "  li 0, 2\n  sc\n  cmpwi 3, 0\n  bne 5f\n"
          "  addi 3, 31, 400\n  li 4, 0\n  li 0, 162\n  sc\n"
          "  mr 3, 21\n  addi 4, 31, 1040\n  li 5, 2\n  li 0, 4\n  sc\n"
          "  li 3, 0\n  li 0, 1\n  sc\n"
          "5: stw 20, 300(31)\n  li 9, 1\n  sth 9, 304(31)\n  li 9, 0\n  sth 9, 306(31)\n"
          "  mftb 25\n  addi 3, 31, 300\n  li 4, 1\n  li 5, 2000\n  li 0, 167\n  sc\n  mftb 26\n"
          "  stw 3, 0(31)\n  stw 25, 4(31)\n  stw 26, 8(31)\n  lhz 9, 306(31)\n  stw 9, 12(31)\n"
          "  li 3, -1\n  li 4, 0\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          "  mr 3, 21\n  li 0, 6\n  sc\n  mr 3, 20\n  li 0, 6\n  sc\n"
          "  trap\n");

KTEST(pty_user, poll_wakes_on_the_other_side) {
    KT_ASSERT(pts_ready());
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    char* c = (char*)d;
    strcpy(c + 1024, "/dev/ptmx");
    strcpy(c + 1040, "x\n");
    d[100] = 0;         // the child's 20 ms: seconds
    d[101] = 20000000;  // nanoseconds
    ktest_user::run(prog_pty_poll, prog_pty_poll_end);
    KT_CHECK_EQ(d[0], 1u);
    KT_CHECK(d[3] & 1);  // POLLIN
    u32 ms = (d[2] - d[1]) / 60750;
    if (ms >= 500) ktest_diag("poll took %u ms", ms);
    KT_CHECK(ms >= 10 && ms < 500);
}
