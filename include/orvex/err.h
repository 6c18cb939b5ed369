// Error pointers: a pointer in the top 4095 bytes of the address space
// carries a negative error number.
#pragma once

#include <orvex/compiler.h>
#include <orvex/errno.h>

#define IS_ERR_VALUE(x) unlikely((unsigned long)(void*)(x) >= (unsigned long)-MAX_ERRNO)

static __always_inline void* ERR_PTR(long error) { return (void*)error; }
static __always_inline long PTR_ERR(const void* ptr) { return (long)ptr; }
static __always_inline bool IS_ERR(const void* ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static __always_inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR(ptr); }
static __always_inline void* ERR_CAST(const void* ptr) { return (void*)ptr; }
static __always_inline int PTR_ERR_OR_ZERO(const void* ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }

// Typed form for C++ callers: ERR_PTR_T<inode>(-ENOMEM).
template <typename T> static __always_inline T* ERR_PTR_T(long error) { return (T*)error; }
