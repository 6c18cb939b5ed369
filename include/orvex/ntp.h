// The kernel side of the NTP clock discipline (adjtimex) and leap seconds.
#pragma once

#include <orvex/ktime.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

// Defines the request bits, status bits and clock states of adjtimex, the record that carries
// them, and the calls that apply a record and handle leap seconds. Several calls take a number
// that selects which clock's state they work on.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
// Contains the ADJ_OFFSET bit, so a plain test for ADJ_OFFSET also matches it; compare the whole
// value to tell them apart. ADJ_OFFSET_SS_READ likewise contains ADJ_NANO.
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001

#define STA_PLL 0x0001
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
// Covers the whole high byte, including STA_CLOCKERR, STA_NANO and STA_MODE.
#define STA_RONLY 0xff00

#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

struct timex_record {
    u32 modes;
    s64 offset, freq, maxerror, esterror;
    s32 status;
    s64 constant, precision, tolerance;
    s64 time_sec, time_usec;
    s64 tick, ppsfreq, jitter;
    s32 shift;
    s64 stabil, jitcnt, calcnt, errcnt, stbcnt;
    s32 tai;
    // Brings the size to 208: the fields up to stbcnt end at byte 160, tai takes 4 and this 44.
    u8 pad[44];
};
static_assert(sizeof(timex_record) == 208, "the in-kernel adjtimex record is 208 bytes");

extern "C" {
void ntp_init();
void ntp_reset(unsigned int number);
int ntp_second_overflow(unsigned int number, time64_t secs);
u64 ntp_tick_length_get(unsigned int number);
ktime_t ntp_next_leap_time(unsigned int number);
time64_t ntp_clock_seconds(unsigned int number);
int ntp_apply_timex(unsigned int number, timex_record* tx, const timespec64* now, s32* tai);
int timekeeping_adjtimex(timex_record* tx);
int ntp_tick_adj_setup(const char* value);
void ntp_rtc_sync_kick(bool stepped);
long adjtimex_syscall32(user_ptr<s32> utx);
}
