// Terminal lines: drivers, lines, ports with their flip buffers, line
// disciplines and the termios record of this platform.
#pragma once

#include <orvex/atomic.h>
#include <orvex/mutex.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

// Defines the records and calls that terminal drivers, ports and line disciplines share. Received
// characters go from a driver into its port's flip buffer, then through the port's client hooks
// and ldisc_deliver to the line's discipline, where readers fetch them; writes pass through the
// discipline to the driver's ops. A tty stands for one line and points to its driver, port and
// current discipline. Lines, drivers and ports are reference counted, and a reader-writer
// semaphore in each line guards the discipline against being exchanged while in use.
struct file;
struct module;
struct pid;
struct device;
struct device_class;
struct workqueue_struct;
struct io_cb;
struct iov_iter;
struct file_ops;

// Control-character indexes.
enum : unsigned {
    // Indexes into ktermios.c_cc. The highest is 16, which stays inside the NCCS = 19 entries;
    // slots 17 and 18 have no name here.
    VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VMIN = 5, VEOL = 6, VTIME = 7,
    cc_eol2 = 8, cc_switch = 9, cc_word_erase = 10, cc_reprint = 11, VSUSP = 12,
    VSTART = 13, VSTOP = 14, cc_literal_next = 15, cc_discard = 16,
};
#define NCCS 19

// c_iflag
#define IGNBRK 0x1u
#define BRKINT 0x2u
#define IGNPAR 0x4u
#define PARMRK 0x8u
#define INPCK 0x10u
#define ISTRIP 0x20u
#define INLCR 0x40u
#define IGNCR 0x80u
#define ICRNL 0x100u
#define IXON 0x200u
#define IXANY 0x800u
#define iflag_upper_to_lower 0x1000u
#define iflag_utf8 0x4000u
// c_oflag
#define OPOST 0x1u
#define ONLCR 0x2u
#define oflag_lower_to_upper 0x4u
#define OCRNL 0x8u
#define ONOCR 0x10u
#define ONLRET 0x20u
#define TABDLY 0xc00u
// c_cflag
#define CBAUD 0xffu
// One value of the CBAUD field, not a flag, so compare (c_cflag & CBAUD) == BOTHER. It marks a
// rate given as a plain number in the speed fields instead of as a code.
#define BOTHER 0x1fu
// Two bits, enough for the four POSIX character sizes of 5 to 8 bits.
#define CSIZE 0x300u
#define CREAD 0x800u
#define HUPCL 0x4000u
#define CLOCAL 0x8000u
// CBAUD moved up by IBSHIFT: 0xff << 16 = 0xff0000. An input code must be shifted down before it
// is compared with output codes; BOTHER stands here as 0x1f0000.
#define CIBAUD 0xff0000u
#define IBSHIFT 16
#define cflag_kept 0x20000000u
// c_lflag
#define lflag_echo_ke 0x1u
#define ECHOE 0x2u
#define ECHOK 0x4u
#define ECHO 0x8u
#define ECHONL 0x10u
#define lflag_echo_prt 0x20u
#define lflag_echo_ctl 0x40u
#define ISIG 0x80u
#define ICANON 0x100u
#define IEXTEN 0x400u
#define TOSTOP 0x400000u
#define lflag_ext_proc 0x10000000u
#define NOFLSH 0x80000000u

// The layout is fixed and the asserts below check it: four flag words take 16 bytes, 19 control
// characters reach to byte 34, c_line is byte 35, and the speeds follow at 36 and 40 without
// padding, 44 in all. Adding or reordering a field breaks this.
struct ktermios {
    u32 c_iflag, c_oflag, c_cflag, c_lflag;
    u8 c_cc[NCCS];
    u8 c_line;
    u32 c_ispeed, c_ospeed;
};
static_assert(sizeof(ktermios) == 44, "termios record is 44 bytes");
static_assert(__builtin_offsetof(ktermios, c_line) == 35, "c_line after the 19 control characters");

struct tty_winsize {
    u16 ws_row, ws_col, ws_xpixel, ws_ypixel;
};

// Receive flags of a character.
enum : u8 { TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4 };

struct tty;
struct tty_drv;
struct tty_port;

struct tty_driver_ops {
    tty* (*lookup)(tty_drv*, file*, int);
    int (*install)(tty_drv*, tty*);
    void (*remove)(tty_drv*, tty*);
    int (*open)(tty*, file*);
    void (*close)(tty*, file*);
    void (*shutdown)(tty*);
    void (*cleanup)(tty*);
    // The signed result can carry a negative error as well as a count, and the count may be less
    // than was offered, so a caller has to be ready to go on from a partial write.
    ssize_t (*write)(tty*, const u8*, size_t);
    int (*put_one)(tty*, u8);
    void (*flush_chars)(tty*);
    unsigned (*write_room)(tty*);
    unsigned (*chars_in_buffer)(tty*);
    // The argument is a user-mode address in a type of its own, so it cannot be confused with a
    // kernel pointer; data has to be copied across, not reached by dereferencing.
    int (*ioctl)(tty*, unsigned, user_ptr<void>);
    long (*compat_ioctl)(tty*, unsigned, user_ptr<void>);
    void (*termios_changed)(tty*, const ktermios*);
    void (*throttle)(tty*);
    void (*unthrottle)(tty*);
    void (*stop)(tty*);
    void (*start)(tty*);
    void (*hangup)(tty*);
    int (*break_control)(tty*, int);
    void (*flush_buffer)(tty*);
    int (*ldisc_allowed)(tty*, int);
    void (*ldisc_changed)(tty*);
    void (*drain_output)(tty*, int);
    void (*send_priority_char)(tty*, u8);
    int (*tiocmget)(tty*);
    int (*tiocmset)(tty*, unsigned, unsigned);
    int (*resize)(tty*, tty_winsize*);
    int (*counters_read)(tty*, void*);
    int (*serial_info_read)(tty*, void*);
    int (*serial_info_write)(tty*, void*);
    void (*show_fdinfo)(tty*, void*);
    int (*proc_print)(void*, tty_drv*);
};

// Driver flags.
#define TTY_DRIVER_INSTALLED 0x1u
// These are masks to be or-ed into tty_drv.flags, for example RESET_TERMIOS | REAL_RAW = 0x6,
// while the line flags kept in tty.flags are bit numbers.
#define TTY_DRIVER_RESET_TERMIOS 0x2u
#define TTY_DRIVER_REAL_RAW 0x4u
#define TTY_DRIVER_DYNAMIC_DEV 0x8u
#define TTY_DRIVER_DEVPTS_MEM 0x10u
#define TTY_DRIVER_HARDWARE_BREAK 0x20u
#define TTY_DRIVER_DYNAMIC_ALLOC 0x40u
#define TTY_DRIVER_UNNUMBERED_NODE 0x80u
#define TTY_DRIVER_CUSTOM_WORKQUEUE 0x100u

// Status bytes a pseudo-terminal master reads in packet mode.
#define TIOCPKT_DATA 0x00
// From here on each value is a bit of its own, so several events can gather in one pktstatus byte:
// FLUSHREAD | STOP is 0x05. TIOCPKT_DATA is zero and cannot be tested with &.
#define TIOCPKT_FLUSHREAD 0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20
#define TIOCPKT_IOCTL 0x40

#define TTY_DRIVER_TYPE_PTY 3
#define PTY_TYPE_MASTER 1
#define PTY_TYPE_SLAVE 2

struct cdev;

struct tty_drv {
    atomic_t kref;
    cdev** cdevs;
    module* owner;
    const char* driver_name;
    const char* name;
    int name_offset;
    int major, first_minor;
    unsigned num;
    int type, subtype;
    ktermios default_termios;
    unsigned flags;
    void* proc_node;
    tty_drv* other;
    workqueue_struct* flip_queue;
    // This array and the two after it are reached by line index, so the valid slots are 0 to num -
    // 1.
    tty** ttys;
    tty_port** ports;
    ktermios** termios;
    void* drv_state;
    const tty_driver_ops* ops;
    list_head list;
    device** line_devs;  // the registered device of each line
};

// A chunk of a flip buffer: header, then size characters and size flags
// (or 2 x size characters without flags).
struct flip_chunk {
    flip_chunk* next;
    u32 used, size, commit, lookahead, read;
    bool flags;
    // Characters start right behind the header; with flags set, the flag bytes start at data() +
    // size. Either way a chunk of size 256 needs 512 bytes after the header, and the allocation
    // has to include them.
    u8* data() { return reinterpret_cast<u8*>(this + 1); }
};

struct flip_buffer {
    flip_chunk* head;
    workqueue_struct* flip_queue;
    work_item work;
    mutex lock;
    atomic_t priority;
    // Embedded, not allocated, and without character storage: its data() would point at the free
    // member that follows. It must therefore never be filled or handed to an allocator.
    flip_chunk sentinel;
    flip_chunk* free;
    atomic_t mem_in_use;
    int mem_cap;
    flip_chunk* tail;
};

struct tty_port_client_ops {
    // The character and flag arrays run in parallel. The result tells how many characters were
    // taken, so the rest can stay in the buffer for a later call.
    size_t (*receive_chars)(tty_port*, const u8*, const u8*, size_t);
    void (*lookahead_scan)(tty_port*, const u8*, const u8*, size_t);
    void (*writer_wakeup)(tty_port*);
};

struct tty_port_ops {
    bool (*carrier_present)(tty_port*);
    void (*modem_lines_set)(tty_port*, bool raise);
    void (*shutdown)(tty_port*);
    int (*activate)(tty_port*, tty*);
    void (*destruct)(tty_port*);
};

// Port flag bit 0: a blocked open that sees a hangup fails with -EAGAIN.
#define TTY_PORT_HUPNOTIFY_EAGAIN 0x1u
// Internal port bits.
enum : unsigned { TTY_PORT_INITIALIZED = 0, TTY_PORT_ACTIVE = 2, TTY_PORT_KOPENED = 5 };

struct tty_port {
    flip_buffer buf;
    tty* tty;
    // The member named tty hides the type of that name from here on, hence the struct keyword;
    // buffer_lock needs it for the same reason after the member named mutex.
    struct tty* itty;
    const tty_port_ops* ops;
    const tty_port_client_ops* client_hooks;
    spinlock_t lock;
    int opens_waiting;
    int count;
    waitqueue_head open_wait;
    waitqueue_head delta_msr_wait;
    unsigned long flags;
    // Takes the internal port bits, which are bit numbers: TTY_PORT_KOPENED = 5 means the mask 1ul
    // << 5 = 0x20. The flags field above takes ready masks such as TTY_PORT_HUPNOTIFY_EAGAIN, so
    // the two sets must not be swapped.
    unsigned long iflags;
    bool console;
    mutex mutex;
    struct mutex buffer_lock;
    u8* tx_buffer;
    // In jiffies: the pause after the last close, and how long the close
    // waits for output to drain.
    unsigned close_delay;
    unsigned close_drain;
    unsigned drain_time;
    atomic_t kref;
    void* client_private;
};

// The line-discipline semaphore (drivers/tty/tty_ldsem.cpp).
struct ldisc_semaphore {
    atomic_t count;
    int reader_waits;
    // Readers and writers wait on separate lists, so a release can wake a whole group of readers
    // or a single writer.
    list_head read_wait, write_wait;
    spinlock_t wait_lock;
};

struct tty_ldisc;
struct tty_ldisc_instance {
    // The operations table is const and can serve many lines at once, so what a discipline
    // remembers about one line belongs in tty.ldisc_private, not here.
    const tty_ldisc* ops;
    tty* line;
};

struct tty_ldisc {
    const char* name;
    int num;
    int (*open)(tty*);
    void (*close)(tty*);
    void (*flush_buffer)(tty*);
    ssize_t (*read)(tty*, file*, u8*, size_t, void**, unsigned long);
    ssize_t (*write)(tty*, file*, const u8*, size_t);
    int (*ioctl)(tty*, unsigned, user_ptr<void>);
    int (*compat_ioctl)(tty*, unsigned, user_ptr<void>);
    void (*termios_changed)(tty*, const ktermios*);
    unsigned (*poll)(tty*, file*, void*);
    void (*hangup)(tty*);
    void (*receive_chars)(tty*, const u8*, const u8*, size_t);
    void (*writer_wakeup)(tty*);
    void (*carrier_change)(tty*, bool);
    // Unlike receive_chars, this form returns a count, so a discipline that is short of room can
    // take part of the input and the caller knows where to resume.
    size_t (*receive_chars_room)(tty*, const u8*, const u8*, size_t);
    void (*lookahead_scan)(tty*, const u8*, const u8*, size_t);
    module* owner;
};

// Line flag bits.
enum : unsigned {
    // Bit numbers for tty_flag, tty_flag_set and tty_flag_clear. TTY_HUPPED = 8 means the mask
    // 0x100; used as a mask itself, 8 would hit bit 3, TTY_EXCLUSIVE.
    TTY_THROTTLED = 0, TTY_IO_ERROR = 1, TTY_OTHER_CLOSED = 2, TTY_EXCLUSIVE = 3,
    TTY_DO_WRITE_WAKEUP = 4, TTY_LDISC_OPEN = 5, TTY_PTY_LOCK = 6, TTY_NO_WRITE_SPLIT = 7,
    TTY_HUPPED = 8, TTY_HUPPING = 9, TTY_LDISC_CHANGING = 10, TTY_LDISC_HALTED = 11,
};

// Flow-change state for the safe throttle calls.
enum : int { TTY_FLOW_NONE = 0, TTY_THROTTLE_SAFE = 1, TTY_UNTHROTTLE_SAFE = 2 };

struct tty {
    // Keeps the record's memory alive, through tty_ref_get and tty_kref_put. It is separate from
    // count below, so a line can outlive its last open while someone still holds a reference.
    atomic_t kref;
    int index;
    device* dev;
    tty_drv* driver;
    tty_port* port;
    const tty_driver_ops* ops;
    tty_ldisc_instance* ldisc;
    ldisc_semaphore ldisc_sem;
    mutex write_serial_lock;
    mutex tty_lock_mutex;
    mutex throttle_lock;
    rw_semaphore termios_rwsem;
    mutex winsize_lock;
    ktermios termios, termios_lock_mask;
    char name[64];
    unsigned long flags;
    int count;
    unsigned receive_space;
    tty_winsize winsize;
    struct {
        // flow and ctrl have a spinlock each, so stopping output does not contend with job-control
        // changes. The two stop causes are separate fields, so clearing one leaves the other in
        // force.
        spinlock_t lock;
        bool stopped;
        bool tco_stopped;
    } flow;
    struct {
        spinlock_t lock;
        pid* pgrp;
        pid* session;
        u8 pktstatus;
        bool packet;
    } ctrl;
    int flow_event;
    bool closing;
    tty* link;
    void* fasync;
    waitqueue_head write_wait, read_wait;
    // The handler tty_hangup_work receives only this embedded item and has to work back to the
    // line around it, so the line must stay allocated until queued work has run. The same holds
    // for sak_work_item.
    work_item hangup_work_item;
    void* ldisc_private;
    void* drv_private;
    size_t write_bounce_size;
    // write_bounce_size is the length of this buffer; the two have to change together.
    u8* write_bounce;
    list_head tty_file_list;
    spinlock_t files_lock;
    work_item sak_work_item;
};

// A plain read of one bit: the answer can be out of date as soon as it is returned, so a check
// followed by a set is not one atomic step.
static inline bool tty_flag(const tty* t, unsigned bit) { return (t->flags >> bit) & 1; }
// The atomic or keeps a concurrent change of another bit in the same word from being lost. The old
// value is dropped, so a caller cannot learn whether it was the one that set the bit.
static inline void tty_flag_set(tty* t, unsigned bit) { __atomic_fetch_or(&t->flags, 1ul << bit, __ATOMIC_SEQ_CST); }
static inline void tty_flag_clear(tty* t, unsigned bit) { __atomic_fetch_and(&t->flags, ~(1ul << bit), __ATOMIC_SEQ_CST); }

#define N_TTY 0
#define TTY_LDISC_LOCK_TIMEOUT 5000

extern "C" {
extern const ktermios tty_std_termios;

tty_drv* __tty_alloc_driver(unsigned lines, module* owner, unsigned flags);
void tty_driver_kref_put(tty_drv* driver);
// Takes no buffer size, so the caller must provide room for the whole name and its terminator; the
// name field of a tty has 64 bytes.
int tty_format_line_name(const tty_drv* driver, int index, char* buf);
// The device name of a line (pseudo-terminal lines by letter and digit).
void tty_make_line_name(const tty_drv* driver, int index, char* buf);
struct attribute_group;
device* tty_register_line_device(tty_drv* driver, unsigned index, device* parent, void* drvdata,
                                 const attribute_group** groups);
// Has a name of its own because functions with C linkage cannot be overloaded on their parameters.
device* tty_register_line_device_plain(tty_drv* driver, unsigned index, device* parent);
void tty_unregister_device(tty_drv* driver, unsigned index);
device* tty_port_register_device(tty_port* port, tty_drv* driver, unsigned index, device* parent);
device* port_register_device_groups(tty_port* port, tty_drv* driver, unsigned index, device* parent,
                                    void* drvdata, const attribute_group** groups);
void port_unregister_device(tty_port* port, tty_drv* driver, unsigned index);
void __tty_port_tty_hangup(tty_port* port, bool check_clocal, bool async);
// /dev/tty (5:0) and /dev/console (5:1).
int tty_init();
extern const file_ops console_file_ops;
long tty_console_write(io_cb* cb, iov_iter* from);
// The console redirection: started or ended from a file (TIOCCONS), taken
// out by a hangup of the line it points to.
int tty_console_redirect_set(tty* t, file* f);
file* tty_console_redirect_take(tty* t);
const char* tty_display_name(const tty* t);
const char* tty_drv_name_of(const tty* t);
tty* tty_alloc_line(tty_drv* driver, int index);
tty* tty_init_dev(tty_drv* driver, int index);
int tty_standard_install(tty_drv* driver, tty* t);
void tty_release_line(tty* t, int index);
void tty_kref_put(tty* t);
void tty_ref_get(tty* t);

// Ports and flip buffers.
void tty_port_init(tty_port* port);
void tty_port_destroy(tty_port* port);
void tty_port_put(tty_port* port);
void port_link_device(tty_port* port, tty_drv* driver, unsigned index);
int port_install(tty_port* port, tty_drv* driver, tty* t);
int tty_port_open(tty_port* port, tty* t, file* f);
void tty_port_close(tty_port* port, tty* t, file* f);
int tty_port_close_start(tty_port* port, tty* t, file* f);
void port_close_end(tty_port* port, tty* t);
void port_shutdown(tty_port* port, tty* t);
void tty_port_hangup(tty_port* port);
tty* tty_port_tty_get(tty_port* port);
void port_tty_set(tty_port* port, tty* t);
void tty_port_tty_wakeup(tty_port* port);
bool port_carrier_raised(tty_port* port);
void port_raise_dtr_rts(tty_port* port);
void port_lower_dtr_rts(tty_port* port);
void flip_init(tty_port* port);
// With per_char, flags runs in step with chars, one for each; without it, a single flag serves all
// of them. The result can be less than count when buffer space runs out, and tty_flip_buffer_push
// must follow before the data is passed on.
size_t __tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, bool per_char, size_t count);
void tty_flip_buffer_push(tty_port* port);
size_t flip_insert_and_push(tty_port* port, const u8* chars, size_t count);
int flip_space_avail(tty_port* port);
int flip_set_limit(tty_port* port, int limit);
void flip_flush(tty* t, tty_ldisc_instance* ld);
void flip_lock_exclusive(tty_port* port);
void flip_unlock_exclusive(tty_port* port);
bool flip_restart_work(tty_port* port);
void flip_cancel_work(tty_port* port);
void flip_wait_idle(tty_port* port);
void port_link_flip_wq(tty_port* port, workqueue_struct* wq);
void flip_free_all(tty_port* port);
size_t ldisc_deliver(tty_ldisc_instance* ld, const u8* chars, const u8* flags, size_t count);

// Line disciplines.
tty_ldisc_instance* tty_ldisc_ref(tty* t);
void tty_ldisc_deref(tty_ldisc_instance* ld);
extern const tty_ldisc n_tty_ops;
#define NR_LDISCS 31
#define N_NULL 27
int tty_register_ldisc(const tty_ldisc* ld);
void tty_unregister_ldisc(const tty_ldisc* ld);
// An instance is obtained here first, then opened on the line; teardown goes in reverse,
// ldisc_close_instance before ldisc_instance_put, since closing still needs the instance.
tty_ldisc_instance* ldisc_instance_get(tty* t, int num);
void ldisc_instance_put(tty_ldisc_instance* ld);
int ldisc_open_instance(tty* t, tty_ldisc_instance* ld);
void ldisc_close_instance(tty* t, tty_ldisc_instance* ld);
// Can fail when the timeout runs out, so check the result and call ldisc_unlock_line only after
// success.
int ldisc_lock_line(tty* t, unsigned long timeout);
void ldisc_unlock_line(tty* t);
// Indexed by discipline number: N_TTY uses slot 0 and N_NULL slot 27. Numbers from user mode must
// be checked to be below NR_LDISCS, as slot 30 is the last.
extern const tty_ldisc* tty_ldisc_table[NR_LDISCS];
extern int ldisc_autoload;
// Waits for the discipline as a reader; none once the line has lost it.
tty_ldisc_instance* ldisc_ref_waiting(tty* t);
void ldisc_detach(tty* t);
int ldisc_switch(tty* t, int num);
int ldisc_reinstall(tty* t, int num);
int ldisc_setup_line(tty* t, tty* linked);
void ldisc_release_line(tty* t);
int ldisc_init_line(tty* t);
void ldisc_deinit_line(tty* t);
void ldisc_flush_line(tty* t);
struct seq_ops;
extern const seq_ops tty_ldiscs_seq_ops;
void ldsem_init(ldisc_semaphore* sem);
// False means the semaphore was not obtained; ldsem_up_read may follow only a true result.
bool ldsem_down_read(ldisc_semaphore* sem, long timeout);
bool ldsem_down_read_trylock(ldisc_semaphore* sem);
void ldsem_up_read(ldisc_semaphore* sem);
bool ldsem_down_write(ldisc_semaphore* sem, long timeout);
void ldsem_up_write(ldisc_semaphore* sem);

// Termios, modes and flow.
int tty_change_termios(tty* t, const ktermios* n);
void tty_termios_copy_hw(ktermios* n, const ktermios* old);
bool tty_termios_hw_change(const ktermios* a, const ktermios* b);
unsigned tty_get_char_size(u32 cflag);
u32 tty_termios_baud_rate(const ktermios* t);
u32 termios_input_rate(const ktermios* t);
void termios_encode_speeds(ktermios* t, u32 ibaud, u32 obaud);
void tty_encode_baud_rate(tty* t, u32 ibaud, u32 obaud);
unsigned tty_chars_in_buffer(tty* t);
unsigned tty_room_for_output(tty* t);
void tty_wait_drained(tty* t, long timeout);
void tty_drv_flush_output(tty* t);
bool tty_throttle_checked(tty* t);
bool tty_unthrottle_checked(tty* t);
void tty_unthrottle(tty* t);
int tty_flush_selected(tty* t, int sel);
int tty_mode_ioctl(tty* t, unsigned cmd, user_ptr<void> arg);
int n_tty_ioctl_helper(tty* t, unsigned cmd, user_ptr<void> arg);
void stop_tty(tty* t);
void start_tty(tty* t);
void stop_tty_locked(tty* t);
void start_tty_locked(tty* t);
void tty_output_wakeup(tty* t);
void tty_signal_fg(tty* t, int sig);

// Job control and the tty lock.
void tty_line_lock(tty* t);
// A signal can end the wait, so the result has to be checked: on failure the lock is not held and
// tty_line_unlock must not be called.
int tty_line_lock_interruptible(tty* t);
void tty_line_unlock(tty* t);
void tty_line_lock_subclass(tty* t);
void tty_partner_lock(tty* t);
void tty_partner_unlock(tty* t);
tty* tty_get_current();
pid* tty_fg_group_get(tty* t);
int tty_bg_check_sig(tty* t, int sig);
int tty_bg_check(tty* t);
void tty_set_ctty_on_open(file* f, tty* t);
struct task_struct;
void tty_clear_ctty(task_struct* task);
void tty_clear_session(pid* session);
int tty_hangup_signal_session(tty* t, bool session_exit);
void tty_disassociate_ctty(int on_exit);
int tty_jobctl_ioctl(tty* t, tty* real, file* f, unsigned cmd, user_ptr<void> arg);
}
// The private data of an open terminal file.
struct tty_file_record {
    tty* line;
    file* file;
    // Links this record into the line's tty_file_list, which lets a hangup find the files open on
    // the line.
    list_head list;
    // A hangup with /dev/console open closed the driver for this file
    // already: its release must not close it a second time.
    bool closed_by_hangup;
};

struct io_cb;
struct iov_iter;
struct poll_table;

extern "C" {
int put_user_u32(u32 v, user_ptr<void> arg);
// Allocation can fail and needs only the file, so it can come before a line is opened;
// tty_file_link returns nothing and needs the record to exist already.
int tty_file_alloc(file* f);
void tty_file_link(tty* t, file* f);
void tty_file_free(file* f);
long tty_read(io_cb* cb, iov_iter* to);
long tty_write(io_cb* cb, iov_iter* from);
u32 tty_poll(file* f, poll_table* pt);
long tty_ioctl(file* f, unsigned cmd, user_ptr<void> arg);
int tty_apply_winsize(tty* t, tty_winsize* ws);
struct inode;
struct file_ops;
extern const file_ops tty_file_ops;
int tty_open(inode* i, file* f);
int tty_release(inode* i, file* f);
int tty_register_driver(tty_drv* d);
void tty_unregister_driver(tty_drv* d);
// index is an output: the position of the line within the driver found, which tty_init_dev then
// needs along with that driver.
tty_drv* tty_find_driver(u32 dev, file* f, int* index);
int tty_open_again(tty* t);
extern const file_ops tty_hung_up_fops;
extern bool legacy_tiocsti;
long tty_file_write(file* f, iov_iter* from);
int tty_fasync(int fd, file* f, int on);
void tty_count_check(tty* t, const char* routine);
// With nonblock set, a busy lock gives an error instead of a wait. Pair it with
// tty_atomic_write_unlock only after success.
int tty_atomic_write_lock(tty* t, bool nonblock);
void tty_atomic_write_unlock(tty* t);
int tty_send_break(tty* t, unsigned ms);
int tty_send_priority_char(tty* t, u8 ch);
void tty_copy_fops(file_ops* fops);
u32 tty_line_devnum(const tty* t);
void tty_free_line(tty* t);
void tty_hangup_work(work_item* w);
void tty_sak_work(work_item* w);
void tty_sak_kill(tty* t);
void tty_hangup_own();
bool tty_file_hung_up(const file* f);
void ldisc_hangup_line(tty* t, bool recreate);
void tty_hangup_line(tty* t, bool session_exit);
void tty_hangup_now(tty* t);
void tty_hangup_now_session(tty* t);
void tty_hangup(tty* t);
// The slave of a pseudo-terminal master opened as a new file (ioctl
// TIOCGPTPEER).
int pty_open_peer(file* master, tty* t, int flags);
struct device_class;
extern device_class tty_class;
}
