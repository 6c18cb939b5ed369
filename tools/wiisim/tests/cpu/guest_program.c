/* A freestanding program built with the project's toolchain: integer,
 * floating-point and memory work, reported on descriptor 1. */
typedef unsigned int u32;

/* System call in the PowerPC Linux convention: number in r0, arguments from r3, result in r3. The
   in-out operands and clobbers tell the compiler what the call may change; the memory clobber
   makes it store out first. */
static long sys3(long n, long a, long b, long c) {
    register long r0 __asm__("r0") = n;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    __asm__ volatile("sc" : "+r"(r3), "+r"(r0), "+r"(r4), "+r"(r5) : : "memory", "cr0", "r6", "r7", "r8",
                     "r9", "r10", "r11", "r12", "ctr");
    return r3;
}

static char out[512];
static u32 len;

/* Adds no terminator and checks no bound, so the report must fit in out: _start appends 21 + 8 * 9
   + 1 = 94 bytes. */
static void put(const char* s) { while (*s) out[len++] = *s++; }
static void put_hex(u32 v) {
    for (int i = 7; i >= 0; --i) out[len++] = "0123456789abcdef"[(v >> (i * 4)) & 15];
    out[len++] = ' ';
}

static u32 table[256];

/* Needs table filled first. The digits 1 to 9 give the standard check value cbf43926. */
static u32 crc32(const unsigned char* p, u32 n) {
    u32 c = ~0u;
    while (n--) c = table[(c ^ *p++) & 0xff] ^ (c >> 8);
    return ~c;
}

static void sort(u32* a, int n) {
    for (int i = 1; i < n; ++i) {
        u32 v = a[i];
        /* Signed, so the scan can end at -1 when v is the new smallest. */
        int j = i - 1;
        while (j >= 0 && a[j] > v) { a[j + 1] = a[j]; --j; }
        a[j + 1] = v;
    }
}

void _start(void) {
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    put("hello from the model\n");
    put_hex(crc32((const unsigned char*)"123456789", 9));

    u32 a[64];
    u32 x = 12345;
    for (int i = 0; i < 64; ++i) { x = x * 1103515245u + 12345u; a[i] = x >> 8; }
    sort(a, 64);
    put_hex(a[0]);
    put_hex(a[63]);
    put_hex(crc32((const unsigned char*)a, sizeof a));

    /* volatile forces a load and a store of d in each pass, so the loop cannot be folded at
       compile time. */
    volatile double d = 1.0;
    double s = 0.0;
    for (int i = 1; i <= 200; ++i) { d = d * 1.0001 + 0.5 / i; s += d / (i + 0.25); }
    float f = (float)s;
    union { double d; u32 w[2]; } ud = {s};
    union { float f; u32 w; } uf = {f};
    put_hex(ud.w[0]);
    put_hex(ud.w[1]);
    put_hex(uf.w);
    put_hex((u32)(int)(s * 1000.0));
    put("\n");
    sys3(4, 1, (long)out, len);
    sys3(1, 42, 0, 0);
    /* _start has no caller to return to. */
    for (;;) {}
}
