#pragma once
#include <sys/types.h>
// The 64-bit form the system calls take: on this big-endian machine the
// padding word comes before the nanoseconds.
struct timespec {
    long long tv_sec;
    long __pad;
    long tv_nsec;
};
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#ifdef __cplusplus
extern "C" {
#endif
time_t time(time_t* t);
int clock_gettime(int clock, struct timespec* ts);
int nanosleep(const struct timespec* req, struct timespec* rem);
#ifdef __cplusplus
}
#endif
