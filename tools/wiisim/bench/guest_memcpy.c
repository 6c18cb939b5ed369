/* Memory-copy loop: word copies between two 64 KiB buffers, back and
   forth, long enough (about 0.7 G instructions) for a steady figure. */
static unsigned src[16384], dst[16384];

void _start(void) {
    for (unsigned i = 0; i < 16384; i++) src[i] = i * 2654435761u;
    unsigned sum = 0;
    for (unsigned round = 0; round < 20000; round++) {
        volatile unsigned* s = (round & 1) ? dst : src;
        volatile unsigned* d = (round & 1) ? src : dst;
        for (unsigned i = 0; i < 16384; i += 4) {
            unsigned x0 = s[i], x1 = s[i + 1], x2 = s[i + 2], x3 = s[i + 3];
            d[i] = x0;
            d[i + 1] = x1;
            d[i + 2] = x2;
            d[i + 3] = x3;
        }
        sum += d[round & 16383];
    }
    register unsigned r0 __asm__("r0") = 1;
    register unsigned r3 __asm__("r3") = sum & 0xff;
    __asm__ volatile("sc" : : "r"(r0), "r"(r3));
    for (;;) {}
}
