// Volume-wide services of FAT: messages, the error policy, time-stamp
// conversion and block reads of the volume.
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/time.h>
#include <orvex/time64.h>

#include "fat.h"

// Prints a caller's message under the volume's id and builds the error policy on top of it: an
// error is logged on request, then the mount option decides between a panic, a switch to read-only
// and carrying on. Time stamps are converted both ways between UTC seconds and the packed
// local-time fields of an entry, with the zone offset added on the way in and subtracted on the
// way out. Block reads and batched writes go to the buffer cache, the reads with the block size of
// the super_block.
void fat_log(super_block* sb, const char* level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    printk("%sFAT-fs (%s): %pV\n", level, sb->s_id, &vaf);
    va_end(args);
}

void fat_volume_error(super_block* sb, int report, const char* fmt, ...) {
    fat_options* opts = &MSDOS_SB(sb)->options;
    if (report) {
        va_list args;
        va_start(args, fmt);
        va_format vaf = {fmt, &args};
        fat_log(sb, KERN_ERR, "error, %pV", &vaf);
        va_end(args);
    }
    if (opts->errors == FAT_ERRORS_PANIC) {
        panic("FAT-fs (%s): fs panic from previous error\n", sb->s_id);
    } else if (opts->errors == FAT_ERRORS_RO && !(sb->s_flags & SB_RDONLY)) {
        // The flag also guards the message: a later error finds it set and does not announce the
        // switch again.
        sb->s_flags |= SB_RDONLY;
        fat_log(sb, KERN_ERR, "Filesystem has been set read-only");
    }
}

// ---- time stamps ----

namespace {

constexpr int SECS_PER_MIN = 60, SECS_PER_HOUR = 3600, SECS_PER_DAY = 86400;
// Days before each month of a year that is not a leap year.
constexpr int days_in_year[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0};
constexpr int YEAR_2100 = 120;
constexpr bool IS_LEAP_YEAR(int y) { return !(y & 3) && y != YEAR_2100; }
constexpr s64 UNIX_SECS_1980 = 315532800LL;
constexpr s64 UNIX_SECS_2108 = 4354819200LL;

}  // namespace

// The zone offset in seconds: UTC = local time + offset.
s64 fat_tz_offset(const fat_volume* v) {
    const timezone_record& sys_tz = system_timezone;
    return (v->options.flags & FATF_TZ_SET) ? -60LL * v->options.time_offset : (s64)sys_tz.tz_minuteswest * SECS_PER_MIN;
}

void fat_time_to_unix(fat_volume* v, timespec64* ts, u16 time, u16 date, u8 time_cs) {
    s64 year = date >> 9;
    s64 month = (date >> 5) & 0xf;
    s64 day = date & 0x1f;
    if (!month) month = 1;
    if (!day) day = 1;
    // Counts the leap days of the years already over; the year's own is added below once February
    // has passed. For 1 March 2000, year is 20, so (20 + 3) / 4 = 5, then 6, and 7300 + 6 + 59 + 1
    // + 3652 - 1 = 11017 days since 1970.
    s64 leap_day = (year + 3) / 4;
    if (year > YEAR_2100) leap_day--;
    if (IS_LEAP_YEAR((int)year) && month > 2) leap_day++;
    s64 second = (time & 0x1f) << 1;
    second += ((time >> 5) & 0x3f) * SECS_PER_MIN;
    second += (s64)(time >> 11) * SECS_PER_HOUR;
    second += (year * 365 + leap_day + days_in_year[month] + day + 3652 - 1) * SECS_PER_DAY;
    second += fat_tz_offset(v);
    if (time_cs) {
        ts->tv_sec = second + (time_cs / 100);
        ts->tv_nsec = (time_cs % 100) * 10000000;
    } else {
        ts->tv_sec = second;
        ts->tv_nsec = 0;
    }
}

void unix_to_fat_time(fat_volume* v, timespec64* ts, u16* time, u16* date, u8* time_cs) {
    s64 local = ts->tv_sec - fat_tz_offset(v);
    if (local < UNIX_SECS_1980) {
        *time = 0;
        *date = (u16)((0 << 9) | (1 << 5) | 1);
        if (time_cs) *time_cs = 0;
        return;
    }
    if (local >= UNIX_SECS_2108) {
        *time = (u16)((23 << 11) | (59 << 5) | 29);
        *date = (u16)((127 << 9) | (12 << 5) | 31);
        if (time_cs) *time_cs = 199;
        return;
    }
    struct tm tm;
    time64_to_tm(local, 0, &tm);
    *time = (u16)((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1));
    *date = (u16)(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Holds the odd second that the two-second time field drops, plus hundredths: 7.5 s gives 3 in
    // the field and 150 here.
    if (time_cs) *time_cs = (u8)((ts->tv_sec & 1) * 100 + ts->tv_nsec / 10000000);
}

// ---- blocks ----

buffer_head* fat_sb_bread(super_block* sb, u64 block) {
    return __bread_gfp((bdev*)sb->s_bdev, block, (unsigned)sb->s_blocksize, GFP_NOFS | __GFP_MOVABLE);
}

buffer_head* fat_sb_getblk(super_block* sb, u64 block) {
    return bdev_getblk((bdev*)sb->s_bdev, block, (unsigned)sb->s_blocksize, GFP_NOFS | __GFP_MOVABLE);
}

int fat_sync_bhs(buffer_head** bhs, int nr_bhs) {
    int err = 0;
    // Starts the whole batch before the first wait so that the writes can overlap; the first
    // failure is kept while the rest are still waited for.
    for (int i = 0; i < nr_bhs; i++) write_dirty_buffer(bhs[i], 0);
    for (int i = 0; i < nr_bhs; i++) {
        __wait_on_buffer(bhs[i]);
        if (!err && !(bhs[i]->b_state & BS_UPTODATE)) err = -EIO;
    }
    return err;
}
