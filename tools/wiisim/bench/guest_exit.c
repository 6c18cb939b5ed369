/* Exits at once: what a run costs qemu-ppc-static before and after the guest. */
void _start(void) {
    register unsigned r0 __asm__("r0") = 1;
    register unsigned r3 __asm__("r3") = 0;
    __asm__ volatile("sc" : : "r"(r0), "r"(r3));
    for (;;) {}
}
