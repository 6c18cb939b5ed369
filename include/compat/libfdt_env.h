/* libfdt's environment for the kernel: fixed-size types, big-endian cell
 * conversion and the string routines, from our own headers only.  It takes
 * the place of the host-oriented libfdt_env.h that ships with dtc. */
#ifndef LIBFDT_ENV_H
#define LIBFDT_ENV_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define FDT_FORCE
#define FDT_BITWISE

typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

/* Tree cells are big-endian: go byte by byte so this holds on any host
 * order (the console's processor is big-endian, the code stays portable). */
static inline uint16_t fdt16_to_cpu(fdt16_t x)
{
	const uint8_t* b = (const uint8_t*)&x;
	return (uint16_t)((b[0] << 8) | b[1]);
}
static inline uint32_t fdt32_to_cpu(fdt32_t x)
{
	const uint8_t* b = (const uint8_t*)&x;
	return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
static inline uint64_t fdt64_to_cpu(fdt64_t x)
{
	const uint8_t* b = (const uint8_t*)&x;
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v = (v << 8) | b[i];
	return v;
}
/* The conversion is its own inverse. */
static inline fdt16_t cpu_to_fdt16(uint16_t x) { return (fdt16_t)fdt16_to_cpu((fdt16_t)x); }
static inline fdt32_t cpu_to_fdt32(uint32_t x) { return (fdt32_t)fdt32_to_cpu((fdt32_t)x); }
static inline fdt64_t cpu_to_fdt64(uint64_t x) { return (fdt64_t)fdt64_to_cpu((fdt64_t)x); }

#endif
