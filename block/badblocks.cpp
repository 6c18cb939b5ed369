// Bad-block lists: a sorted table of up to 512 sector ranges in one page,
// each acknowledged or not; marking, unmarking, lookup and the text form.
#include <orvex/badblocks.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/irqflags.h>
#include <orvex/kernel.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

// Packs a range into one u64: bit 63 holds the acknowledged flag, bits 9 to 62 the start, and the
// low 9 bits the length less one, so 512 sectors fit and an empty range cannot be stored. bb_mark
// and bb_unmark edit the table in place under a bb_write_guard, which keeps bb->seq odd meanwhile;
// bb_lookup and bb_format take no lock and start over when seq is odd or has moved. With a nonzero
// shift, sectors are scaled to coarser units on entry and back on output.
static inline u64 bb_entry(sector_t s, unsigned len, bool ack) {
    return ((u64)s << 9) | (u64)(len - 1) | ((u64)ack << 63);
}
static inline sector_t bb_offset(u64 e) { return (e & 0x7FFFFFFFFFFFFE00ull) >> 9; }
static inline unsigned bb_len(u64 e) { return (unsigned)(e & 0x1FF) + 1; }
static inline bool bb_ack(u64 e) { return e >> 63; }
static inline sector_t bb_end(u64 e) { return bb_offset(e) + bb_len(e); }

// Interrupts go off before seq turns odd: a reader in an interrupt on the same CPU would otherwise
// spin on the odd value forever, since the edit it waits for could not go on.
struct bb_write_guard {
    badblocks* bb;
    unsigned long flags;
    explicit bb_write_guard(badblocks* b) : bb(b) {
        flags = arch_local_irq_save();
        __atomic_fetch_add(&bb->seq, 1, __ATOMIC_SEQ_CST);
    }
    ~bb_write_guard() {
        __atomic_fetch_add(&bb->seq, 1, __ATOMIC_SEQ_CST);
        arch_local_irq_restore(flags);
    }
};

// A shift of -1 switches the list off: marking, unmarking, lookup and formatting test for it and
// return at once.
int badblocks_init(badblocks* bb, int enable) {
    memset(bb, 0, sizeof(*bb));
    bb->page = (u64*)__get_free_page(GFP_KERNEL | __GFP_ZERO);
    if (!bb->page) return -ENOMEM;
    bb->shift = enable ? 0 : -1;
    return 0;
}

void badblocks_exit(badblocks* bb) {
    if (bb->page) free_page((unsigned long)bb->page);
    bb->page = nullptr;
}

// Returns the index of the last entry that starts at or before s, or -1 when none does; that entry
// may end before s. The hint and the entry after it are checked before use, so a stale hint does
// no harm.
int bb_find_prev(badblocks* bb, sector_t s, int hint) {
    u64* p = bb->page;
    int count = bb->count;
    if (!count || s < bb_offset(p[0])) return -1;
    if (s >= bb_offset(p[count - 1])) return count - 1;
    if (hint >= 0 && hint < count) {
        if (bb_offset(p[hint]) <= s && (hint + 1 >= count || bb_offset(p[hint + 1]) > s)) return hint;
        if (hint + 1 < count && bb_offset(p[hint + 1]) <= s && (hint + 2 >= count || bb_offset(p[hint + 2]) > s))
            return hint + 1;
    }
    int lo = 0, hi = count;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        sector_t a = bb_offset(p[mid]);
        if (a == s) return mid;
        if (a < s)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// The caller must have checked that count is below BB_MAX_ENTRIES; the tail moves up one slot
// without a bounds test.
static void bb_insert(badblocks* bb, int at, u64 e) {
    memmove(&bb->page[at + 1], &bb->page[at], (size_t)(bb->count - at) * 8);
    bb->page[at] = e;
    bb->count++;
}

static void bb_delete(badblocks* bb, int at) {
    memmove(&bb->page[at], &bb->page[at + 1], (size_t)(bb->count - at - 1) * 8);
    bb->count--;
}

// Merges entry at with the next one when contiguous, equally acknowledged
// and at most 512 sectors together.
static bool bb_merge_next(badblocks* bb, int at) {
    if (at < 0 || at + 1 >= bb->count) return false;
    u64 a = bb->page[at], b = bb->page[at + 1];
    if (bb_end(a) != bb_offset(b) || bb_ack(a) != bb_ack(b) || bb_len(a) + bb_len(b) > BB_MAX_LEN) return false;
    bb->page[at] = bb_entry(bb_offset(a), bb_len(a) + bb_len(b), bb_ack(a));
    bb_delete(bb, at + 1);
    return true;
}

// Clears unacked_exist once no unacknowledged entry remains, an empty table included. Setting the
// flag is left to bb_mark.
static void bb_refresh_unacked(badblocks* bb) {
    for (int i = 0; i < bb->count; i++)
        if (!bb_ack(bb->page[i])) return;
    bb->unacked_exist = 0;
}

// Each turn handles the piece that lies before, inside or after the entry found by bb_find_prev,
// then moves s past it. When the table fills up the result is false, and the pieces entered until
// then stay.
bool bb_mark(badblocks* bb, sector_t s, sector_t sectors, int acknowledged) {
    if (bb->shift < 0 || !sectors) return false;
    if (bb->shift) {
        // Rounds outward, so no bad sector is missed: with shift 3, sectors 5 to 10 become units 0
        // and 1, that is sectors 0 to 15.
        sector_t next = s + sectors;
        s >>= bb->shift;
        next = (next + (1ull << bb->shift) - 1) >> bb->shift;
        sectors = next - s;
    }
    bool ack = acknowledged;
    bool recorded = false, all = true;
    bb_write_guard g(bb);
    int hint = -1;
    while (sectors) {
        u64* p = bb->page;
        int prev = bb_find_prev(bb, s, hint);
        int at;
        if (prev < 0) {
            sector_t len = min<sector_t>(sectors, BB_MAX_LEN);
            if (bb->count && bb_offset(p[0]) - s < len) len = bb_offset(p[0]) - s;
            if (bb->count >= BB_MAX_ENTRIES) {
                all = false;
                break;
            }
            bb_insert(bb, 0, bb_entry(s, (unsigned)len, ack));
            at = 0;
            s += len;
            sectors -= len;
        } else {
            u64 e = p[prev];
            sector_t pend = bb_end(e);
            // The next entry starts after s, because prev is the last one at or before it. Pieces
            // cut at next_start are therefore at least one unit long, and the loop moves on.
            sector_t next_start = prev + 1 < bb->count ? bb_offset(p[prev + 1]) : ~0ull;
            if (s < pend) {
                sector_t over = min(sectors, pend - s);
                if (bb_ack(e) == ack || bb_ack(e)) {
                    // Already recorded, or an acknowledged entry keeps its state.
                } else {
                    // An acknowledged range over an unacknowledged entry.
                    sector_t estart = bb_offset(e);
                    // Each unacknowledged remainder takes one more slot. Acknowledging 120 to 129
                    // within an unacknowledged 100 to 199 leaves 100-119, 120-129 and 130-199, so
                    // need is 2; the room is checked before anything changes.
                    int need = (s > estart) + (s + over < pend);
                    if (bb->count + need > BB_MAX_ENTRIES) {
                        all = false;
                        break;
                    }
                    at = prev;
                    if (s > estart) {
                        p[prev] = bb_entry(estart, (unsigned)(s - estart), false);
                        bb_insert(bb, prev + 1, bb_entry(s, (unsigned)over, true));
                        at = prev + 1;
                    } else {
                        p[prev] = bb_entry(s, (unsigned)over, true);
                    }
                    if (s + over < pend) bb_insert(bb, at + 1, bb_entry(s + over, (unsigned)(pend - s - over), false));
                    recorded = true;
                    bb_merge_next(bb, at);
                    if (at > 0 && bb_merge_next(bb, at - 1)) at--;
                }
                s += over;
                sectors -= over;
                hint = prev;
                continue;
            }
            // Grows the entry up to its limit and leaves the rest to the next turn. Adding 20
            // sectors after an entry of 500 puts 12 into it and 8 into a new entry.
            if (s == pend && bb_ack(e) == ack && bb_len(e) < BB_MAX_LEN) {
                sector_t len = min(min<sector_t>(sectors, BB_MAX_LEN - bb_len(e)), next_start - s);
                p[prev] = bb_entry(bb_offset(e), bb_len(e) + (unsigned)len, ack);
                at = prev;
                s += len;
                sectors -= len;
            } else {
                sector_t len = min(min<sector_t>(sectors, BB_MAX_LEN), next_start - s);
                if (bb->count >= BB_MAX_ENTRIES) {
                    all = false;
                    break;
                }
                bb_insert(bb, prev + 1, bb_entry(s, (unsigned)len, ack));
                at = prev + 1;
                s += len;
                sectors -= len;
            }
        }
        recorded = true;
        bb_merge_next(bb, at);
        if (at > 0 && bb_merge_next(bb, at - 1)) at--;
        hint = at;
    }
    if (recorded) {
        bb->changed = 1;
        if (ack)
            bb_refresh_unacked(bb);
        else
            bb->unacked_exist = 1;
    }
    return all && !sectors;
}

bool bb_unmark(badblocks* bb, sector_t s, sector_t sectors) {
    if (bb->shift < 0 || !sectors) return false;
    if (bb->shift) {
        sector_t target = s + sectors;
        // Rounds inward, the opposite of bb_mark, so a unit is cleared just when all of it is
        // named: with shift 3, s 5 and 14 sectors, the start becomes 1 and the end 2, which clears
        // unit 1 alone.
        s = (s + (1ull << bb->shift) - 1) >> bb->shift;
        target >>= bb->shift;
        if (target <= s) return true;
        sectors = target - s;
    }
    sector_t end = s + sectors;
    bool processed = false;
    bb_write_guard g(bb);
    int i = 0;
    while (i < bb->count) {
        u64 e = bb->page[i];
        sector_t a = bb_offset(e), b = bb_end(e);
        if (b <= s) {
            i++;
            continue;
        }
        if (a >= end) break;
        if (a >= s && b <= end) {
            bb_delete(bb, i);
            processed = true;
            continue;
        }
        if (a < s && b > end) {
            // Cutting a hole needs one more slot; in a full table the entry stays whole and the
            // result is false.
            if (bb->count >= BB_MAX_ENTRIES) break;
            processed = true;
            bb->page[i] = bb_entry(a, (unsigned)(s - a), bb_ack(e));
            bb_insert(bb, i + 1, bb_entry(end, (unsigned)(b - end), bb_ack(e)));
            break;
        }
        processed = true;
        if (a < s) {
            bb->page[i] = bb_entry(a, (unsigned)(s - a), bb_ack(e));
            i++;
            continue;
        }
        bb->page[i] = bb_entry(end, (unsigned)(b - end), bb_ack(e));
        break;
    }
    if (processed) {
        bb_refresh_unacked(bb);
        bb->changed = 1;
    }
    return processed;
}

// Returns 0 for no overlap, 1 when every overlapping entry is acknowledged and -1 when one is not.
// The outputs describe the first overlapping entry in full, which may begin before s, and mean
// nothing when the result is 0.
int bb_lookup(badblocks* bb, sector_t s, sector_t sectors, sector_t* first_bad, sector_t* bad_sectors) {
    if (bb->shift < 0) return 0;
    if (bb->shift) {
        sector_t target = s + sectors;
        s >>= bb->shift;
        target = (target + (1ull << bb->shift) - 1) >> bb->shift;
        sectors = target - s;
    }
    for (;;) {
        unsigned seq = __atomic_load_n(&bb->seq, __ATOMIC_ACQUIRE);
        if (seq & 1) continue;
        int acked = 0, unacked = 0;
        bool first = true;
        sector_t end = s + sectors;
        for (int i = 0; i < bb->count; i++) {
            u64 e = bb->page[i];
            if (bb_end(e) <= s) continue;
            if (bb_offset(e) >= end) break;
            if (first) {
                *first_bad = bb_offset(e) << bb->shift;
                *bad_sectors = (sector_t)bb_len(e) << bb->shift;
                first = false;
            }
            if (bb_ack(e))
                acked++;
            else
                unacked++;
        }
        if (__atomic_load_n(&bb->seq, __ATOMIC_ACQUIRE) != seq) continue;
        if (unacked) return -1;
        return acked ? 1 : 0;
    }
}

ssize_t bb_format(badblocks* bb, char* page, int unack) {
    if (bb->shift < 0) return 0;
    size_t len;
    for (;;) {
        unsigned seq = __atomic_load_n(&bb->seq, __ATOMIC_ACQUIRE);
        if (seq & 1) continue;
        len = 0;
        for (int i = 0; i < bb->count && len < 4096; i++) {
            u64 e = bb->page[i];
            if (unack && bb_ack(e)) continue;
            // snprintf returns the length it wanted, so len can pass 4096; the loop then stops
            // before 4096 - len could wrap, and len is cut back below.
            len += (size_t)snprintf(page + len, 4096 - len, "%llu %u\n",
                                    (unsigned long long)(bb_offset(e) << bb->shift), bb_len(e) << bb->shift);
        }
        if (__atomic_load_n(&bb->seq, __ATOMIC_ACQUIRE) == seq) break;
    }
    if (len > 4096) len = 4096;
    if (unack && !len) bb->unacked_exist = 0;
    return (ssize_t)len;
}

// The character right after the length, if there is one, must be a newline. A disabled list gives
// -ENOSPC just as a full table does, since bb_mark returns false for both.
ssize_t bb_parse_store(badblocks* bb, const char* page, size_t len, int unack) {
    unsigned long long sector;
    int length;
    char newline;
    int n = sscanf(page, "%llu %d%c", &sector, &length, &newline);
    if (n == 3) {
        if (newline != '\n') return -EINVAL;
    } else if (n != 2) {
        return -EINVAL;
    }
    if (length <= 0) return -EINVAL;
    if (!bb_mark(bb, sector, (sector_t)length, !unack)) return -ENOSPC;
    return (ssize_t)len;
}
