// Container access and the arithmetic helpers every file uses.
#pragma once

#include <orvex/compiler.h>
#include <orvex/types.h>

// The object that embeds `member` at `ptr`.  The pointer's type must match
// the member's type, so a wrong member name or object type does not compile.
#define container_of(ptr, type, member)                                        \
    ({                                                                         \
        static_assert(__is_same(__typeof__(*(ptr)),                            \
                                __typeof__(((type*)0)->member)) ||             \
                          __is_same(__typeof__(*(ptr)), void),                 \
                      "container_of: pointer type does not match member");     \
        (type*)((char*)(ptr)-__builtin_offsetof(type, member));                \
    })

template <typename T> constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max(T a, T b) { return a > b ? a : b; }
template <typename T> constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }

#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a)-1))
#define ALIGN(x, a) ALIGN_DOWN((x) + ((__typeof__(x))(a)-1), (a))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a)-1)) == 0)
#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
