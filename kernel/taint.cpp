// The taint mask and its texts.
#include <orvex/panic.h>
#include <orvex/sprintf.h>

namespace {

// set is shown when the flag's bit is on, clear when it is off in the short text.
struct taint_flag {
    char set, clear;
    const char* name;
};

// The index is the bit number in taint_mask, so the order must follow the flag numbering. The
// first entry shows 'G' instead of a blank when clear.
constexpr taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {'P', 'G', "PROPRIETARY_MODULE"}, {'F', ' ', "FORCED_MODULE"},
    {'S', ' ', "CPU_OUT_OF_SPEC"},    {'R', ' ', "FORCED_RMMOD"},
    {'M', ' ', "MACHINE_CHECK"},      {'B', ' ', "BAD_PAGE"},
    {'U', ' ', "USER"},               {'D', ' ', "DIE"},
    {'A', ' ', "OVERRIDDEN_ACPI_TABLE"}, {'W', ' ', "WARN"},
    {'C', ' ', "CRAP"},               {'I', ' ', "FIRMWARE_WORKAROUND"},
    {'O', ' ', "OOT_MODULE"},         {'E', ' ', "UNSIGNED_MODULE"},
    {'L', ' ', "SOFTLOCKUP"},         {'K', ' ', "LIVEPATCH"},
    {'X', ' ', "AUX"},                {'T', ' ', "RANDSTRUCT"},
    {'N', ' ', "TEST"},               {'J', ' ', "FWCTL"},
};

unsigned long taint_mask;
// Long enough for the verbose text with every flag set.
char taint_buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT * 32];

// Builds the text in one static buffer, so a later call of either form overwrites an earlier
// result. The short form prints a column per flag, blanks included, which keeps letters in fixed
// places; the verbose form lists set flags alone, as in "Tainted: [P]=PROPRIETARY_MODULE".
const char* taint_text(bool verbose) {
    if (!taint_mask) return "Not tainted";
    int len = scnprintf(taint_buf, sizeof(taint_buf), "Tainted: ");
    bool first = true;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; i++) {
        bool set = taint_mask & (1ul << i);
        if (!verbose) {
            len += scnprintf(taint_buf + len, sizeof(taint_buf) - len, "%c",
                             set ? taint_flags[i].set : taint_flags[i].clear);
        } else if (set) {
            len += scnprintf(taint_buf + len, sizeof(taint_buf) - len, "%s[%c]=%s", first ? "" : ", ",
                             taint_flags[i].set, taint_flags[i].name);
            first = false;
        }
    }
    return taint_buf;
}

}  // namespace

void kernel_taint_set(unsigned int flag, bool) {
    // The atomic OR keeps concurrent setters from losing each other's bits. A flag out of range is
    // ignored.
    if (flag < TAINT_FLAGS_COUNT) __atomic_fetch_or(&taint_mask, 1ul << flag, __ATOMIC_RELAXED);
}

int panicking_cpu = -1;

unsigned long taint_mask_get() { return taint_mask; }
const char* taint_state_text() { return taint_text(false); }
const char* taint_state_text_verbose() { return taint_text(true); }
