/* End-to-end test guest for the console model: prints over the USB Gecko,
 * takes a decrementer interrupt and a power-button interrupt through the
 * GPIO block and both interrupt controllers, calls the co-processor
 * firmware through the mailbox, and powers off. */
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t *)(addr))

#define PI_CAUSE      0x0c003000
#define PI_MASK       0x0c003004
#define HW_IPC_PPCMSG 0x0d000000
#define HW_IPC_PPCCTL 0x0d000004
#define HW_IPC_ARMMSG 0x0d000008
#define HW_PIC_FLAGS  0x0d800030
#define HW_PIC_MASK   0x0d800034
#define HW_EXI_ENABLE 0x0d800070
#define GPIO_BASE     0x0d8000c0
#define GPIO_LEVEL    (GPIO_BASE + 0x0c)
#define GPIO_FLAGS    (GPIO_BASE + 0x10)
#define GPIO_MASK     (GPIO_BASE + 0x14)
#define GPIO_ST_OUT   (GPIO_BASE + 0x20)
#define GPIO_ST_DIR   (GPIO_BASE + 0x24)
#define GPIO_OWNER    (GPIO_BASE + 0x3c)
#define EXI_BASE      0x0d006800

static volatile int decrementer_seen;
static volatile int button_seen;
static uint32_t gecko;

/* sync waits for earlier loads and stores to finish, isync discards prefetched instructions, and
   the memory clobber stops the compiler moving accesses across the barrier. */
static inline void io_sync(void) { __asm__ volatile("sync; isync" ::: "memory"); }

/* One exchange with the adapter: select, load the command, start, poll until bit 0 of the control
   word clears, deselect. The reply comes back in the register that held the command, so reading it
   before the poll ends would return stale data. */
static uint32_t gecko_transaction(uint32_t channel, uint32_t command) {
    REG(channel + 0x00) = 0xd0;
    REG(channel + 0x10) = command;
    REG(channel + 0x0c) = 0x19;
    while (REG(channel + 0x0c) & 1) {}
    REG(channel + 0x00) = 0;
    return REG(channel + 0x10);
}

/* While gecko is zero all output is dropped, so callers may print before knowing whether an
   adapter answered. A newline recurses just once, because '\r' does not match the test. After 17
   polls without the ready bit the character is lost. */
static void putc(char c) {
    if (!gecko) return;
    if (c == '\n') putc('\r');
    for (int i = 0; i < 17; ++i)
        if (gecko_transaction(gecko, 0xc0000000) & 0x04000000) {
            /* The byte sits in bits 20 to 27, so 'A' (0x41) is sent as 0xb4100000. Without the
               uint8_t cast a negative char would sign-extend into the command bits. */
            gecko_transaction(gecko, 0xb0000000 | ((uint32_t)(uint8_t)c << 20));
            return;
        }
}

static void puts(const char *s) { while (*s) putc(*s++); }

static void puthex(uint32_t v) {
    puts("0x");
    for (int i = 28; i >= 0; i -= 4) putc("0123456789abcdef"[(v >> i) & 15]);
}

static void putdec(uint32_t v) {
    /* Ten digits are enough for 4294967295. Digits come out lowest first and are printed
       backwards; the do loop makes zero print as "0". */
    char buf[12];
    int n = 0;
    do buf[n++] = (char)('0' + v % 10); while (v /= 10);
    while (n) putc(buf[--n]);
}

/* A byte typed on the host console, or -1 after some polls. */
static int getc(void) {
    for (int i = 0; gecko && i < 1000; ++i) {
        if (!(gecko_transaction(gecko, 0xd0000000) & 0x04000000)) continue;
        uint32_t r = gecko_transaction(gecko, 0xa0000000);
        /* Without the valid bit the round counts as one more poll, and the loop goes on. */
        if (r & 0x08000000) return (int)((r >> 16) & 0xff);
    }
    return -1;
}

/* v must not be zero, or the loop never ends; callers test for that first. For 1 << 14 the result
   is 14. */
static uint32_t lowest_bit(uint32_t v) {
    uint32_t n = 0;
    while (!(v & 1)) { v >>= 1; ++n; }
    return n;
}

static void set_dec(uint32_t v) { __asm__ volatile("mtdec %0" :: "r"(v)); }

static void enable_interrupts(void) {
    uint32_t msr;
    __asm__ volatile("mfmsr %0" : "=r"(msr));
    /* Only the external interrupt enable bit is added; the rest of the MSR is kept. The same bit
       also gates the decrementer. */
    msr |= 0x8000;
    __asm__ volatile("mtmsr %0; isync" :: "r"(msr));
}

/* Every vector other than 0x900 is handled as an external interrupt. */
void exception(uint32_t vector) {
    if (vector == 0x900) {
        /* Reloading with the largest positive value puts the next decrementer interrupt far away. */
        set_dec(0x7fffffff);
        decrementer_seen = 1;
        return;
    }
    uint32_t flipper = REG(PI_CAUSE) & REG(PI_MASK);
    /* Returning here leaves button_seen clear, so guest_main goes on waiting. */
    if (!flipper) { puts("guest: spurious external interrupt\n"); return; }
    uint32_t fline = lowest_bit(flipper);
    uint32_t hollywood = REG(HW_PIC_FLAGS) & REG(HW_PIC_MASK);
    /* 99 stands for no line, and keeps zero away from lowest_bit. */
    uint32_t hline = hollywood ? lowest_bit(hollywood) : 99;
    uint32_t gpio = REG(GPIO_FLAGS) & REG(GPIO_MASK);
    uint32_t gline = gpio ? lowest_bit(gpio) : 99;
    puts("guest: external interrupt: flipper line ");
    putdec(fline);
    puts(", hollywood line ");
    putdec(hline);
    puts(", gpio line ");
    putdec(gline);
    putc('\n');
    /* Quiet the source first, then acknowledge inward-out. */
    REG(GPIO_MASK) = 0;
    /* Each controller gets back just the bits read above, so a cause that was not seen is not
       acknowledged. */
    REG(GPIO_FLAGS) = gpio;
    REG(HW_PIC_FLAGS) = hollywood;
    REG(PI_CAUSE) = flipper;
    button_seen = 1;
}

static void mini_call(uint32_t code, uint32_t tag) {
    uint32_t hdr = REG(0x13fffffc);
    const char *magic = (const char *)hdr;
    if (magic[0] != 'I' || magic[1] != 'P' || magic[2] != 'C' || magic[3] != 1) {
        puts("guest: no mini header\n");
        return;
    }
    uint32_t req = REG(hdr + 8), req_count = REG(hdr + 12);
    uint32_t resp = REG(hdr + 16), resp_count = REG(hdr + 20);
    uint32_t local = REG(HW_IPC_PPCMSG);
    /* The low half is our request tail, the high half our response head: 0x00030005 means tail 5,
       head 3. */
    uint32_t tail = local & 0xffff, head = local >> 16;
    uint32_t e = req + tail * 32;
    REG(e) = code;
    REG(e + 4) = tag;
    for (int i = 0; i < 6; ++i) REG(e + 8 + 4 * i) = 0;
    /* The mask wraps the index only if the count is a power of two: with 16 entries, 15 goes to 0. */
    tail = (tail + 1) & (req_count - 1);
    /* The tail moves only after all 32 bytes of the entry are written, and the response head in
       the high half stays as it was. */
    REG(HW_IPC_PPCMSG) = (local & 0xffff0000) | tail;
    REG(HW_IPC_PPCCTL) = 1;
    /* The low half is the response tail; while it equals our head, the response queue is empty. */
    while ((REG(HW_IPC_ARMMSG) & 0xffff) == head) {}
    uint32_t r = resp + head * 32;
    puts("guest: mini answered code ");
    puthex(REG(r));
    puts(" tag ");
    putdec(REG(r + 4));
    puts(" version ");
    puthex(REG(r + 8));
    putc('\n');
    head = (head + 1) & (resp_count - 1);
    /* Moving the head gives the entry back, so it waits until the reply has been printed. The tail
       is repeated because both share one word. */
    REG(HW_IPC_PPCMSG) = (head << 16) | tail;
}

void guest_main(void) {
    REG(HW_EXI_ENABLE) |= 1;
    io_sync();
    /* Both channels are asked the same question; if neither gives the expected answer, gecko stays
       zero and the guest runs silently. */
    if (gecko_transaction(EXI_BASE, 0x90000000) == 0x04700000)
        gecko = EXI_BASE;
    else if (gecko_transaction(EXI_BASE + 0x14, 0x90000000) == 0x04700000)
        gecko = EXI_BASE + 0x14;
    puts("guest: hello over the USB Gecko on channel ");
    putdec((gecko - EXI_BASE) / 0x14);
    putc('\n');
    puts("guest: typed '");
    /* Echoing ends at a newline, after 16 characters, or when getc gives up with -1. */
    for (int i = 0, c; i < 16 && (c = getc()) >= 0 && c != '\n'; ++i) putc((char)c);
    puts("'\n");

    /* Masks are closed and old causes cleared before interrupts are enabled, so the decrementer is
       the only one expected at first. */
    REG(PI_MASK) = 0;
    REG(PI_CAUSE) = 0xffffffff;
    REG(HW_PIC_MASK) = 0;
    REG(HW_PIC_FLAGS) = 0xffffffff;
    enable_interrupts();

    set_dec(2000);
    while (!decrementer_seen) {}
    puts("guest: decrementer interrupt\n");

    /* Power button (GPIO line 0): interrupt while high. */
    REG(GPIO_OWNER) = 0xffffffff;
    REG(GPIO_LEVEL) |= 1;
    REG(GPIO_FLAGS) = 0xffffffff;
    REG(GPIO_MASK) = 1;
    REG(HW_PIC_MASK) = 1u << 10;
    REG(PI_MASK) = 1u << 14;
    puts("guest: waiting for the power button\n");
    while (!button_seen) {}

    mini_call(2, 7);

    puts("guest: powering off\n");
    REG(GPIO_OWNER) &= ~2u;
    REG(GPIO_ST_DIR) |= 2;
    REG(GPIO_ST_OUT) |= 2;
    for (;;) {}
}
