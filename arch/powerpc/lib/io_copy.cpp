// Copies to and from device memory: no dcbz, ordered accesses.
#include <asm/io.h>
#include <asm/processor.h>

// Copies between memory and a device, by words once both pointers are word-aligned; pointers that
// differ in their low two bits go by bytes throughout. Device reads are separated by eieio, while
// writes are just bracketed by sync.
extern "C" void _memcpy_fromio(void* dest, const volatile void* src, size_t n) {
    u8* d = (u8*)dest;
    const volatile u8* s = (const volatile u8*)src;
    sync();
    while (n && (((unsigned long)d | (unsigned long)s) & 3)) {
        *d++ = *s++;
        eieio();
        n--;
    }
    for (; n >= 4; n -= 4, d += 4, s += 4) {
        *(u32*)d = *(const volatile u32*)s;
        eieio();
    }
    while (n--) {
        *d++ = *s++;
        eieio();
    }
    sync();
}

extern "C" void _memcpy_toio(volatile void* dest, const void* src, size_t n) {
    volatile u8* d = (volatile u8*)dest;
    const u8* s = (const u8*)src;
    sync();
    // Leading bytes, until both pointers are aligned or n runs out.
    while (n && (((unsigned long)d | (unsigned long)s) & 3)) {
        *d++ = *s++;
        n--;
    }
    for (; n >= 4; n -= 4, d += 4, s += 4) *(volatile u32*)d = *(const u32*)s;
    while (n--) *d++ = *s++;
    sync();
}
