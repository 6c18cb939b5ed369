/* Integer loop: a linear congruential generator folded into a checksum. */
void _start(void) {
    unsigned a = 1, b = 0;
    for (unsigned i = 0; i < 50000000u; i++) {
        a = a * 1664525u + 1013904223u;
        b ^= (a >> 3) + i;
    }
    register unsigned r0 __asm__("r0") = 1;
    register unsigned r3 __asm__("r3") = b & 0xff;
    __asm__ volatile("sc" : : "r"(r0), "r"(r3));
    for (;;) {}
}
