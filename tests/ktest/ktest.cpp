// The ktest runner: picks the cases named by "ktest=" and reports in TAP.
#include <orvex/signal.h>
#include <orvex/console.h>
#include <orvex/kernel.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <stdarg.h>

namespace {

constexpr size_t kSelectionMax = 512;

// The value of "ktest=" copied out of the command line ("" when absent).
void selection_from_cmdline(const char* cmdline, char* out, size_t size) {
    out[0] = '\0';
    if (!cmdline) return;
    for (const char* p = cmdline; *p;) {
        while (*p == ' ') ++p;
        const char* word = p;
        while (*p && *p != ' ') ++p;
        if (p - word > 6 && !strncmp(word, "ktest=", 6)) {
            size_t n = min<size_t>(p - word - 6, size - 1);
            memcpy(out, word + 6, n);
            out[n] = '\0';
        }
    }
}

// "shard:K/N" parsed into k and n; false for any other selection.
bool parse_shard(const char* sel, unsigned* k, unsigned* n) {
    if (strncmp(sel, "shard:", 6)) return false;
    const char* p = sel + 6;
    *k = *n = 0;
    while (*p >= '0' && *p <= '9') *k = *k * 10 + (*p++ - '0');
    if (*p++ != '/') return false;
    while (*p >= '0' && *p <= '9') *n = *n * 10 + (*p++ - '0');
    return !*p && *n && *k < *n;
}

// True when one comma-separated item of sel names the case or its suite.
bool selected(const char* sel, const ktest_case* c) {
    // Suites named manual_* do not return (they stop the machine) and run
    // only when named.
    bool manual = !strncmp(c->suite, "manual_", 7);
    if (!sel[0] || !strcmp(sel, "all")) return !manual;
    unsigned k, n;
    if (parse_shard(sel, &k, &n)) return !manual && ktest_suite_shard(c->suite, n) == k;
    size_t suite_len = strlen(c->suite);
    for (const char* p = sel; *p;) {
        const char* item = p;
        while (*p && *p != ',') ++p;
        size_t len = p - item;
        if (*p == ',') ++p;
        if (len == suite_len && !strncmp(item, c->suite, len)) return true;
        if (len > suite_len && item[suite_len] == '.' && !strncmp(item, c->suite, suite_len) &&
            strlen(c->name) == len - suite_len - 1 &&
            !strncmp(item + suite_len + 1, c->name, len - suite_len - 1))
            return true;
    }
    return false;
}

ktest_log_text* watched;
unsigned watched_count;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past the console's prefix of one line: "<N>" (syslog form) and
// "[sssss.uuuuuu] " (time), either of which may be off.
const char* past_console_prefix(const char* p, const char* end) {
    const char* q = p;
    if (q < end && *q == '<') {
        const char* d = q + 1;
        while (d < end && is_digit(*d)) ++d;
        if (d > q + 1 && d < end && *d == '>') q = p = d + 1;
    }
    if (q < end && *q == '[') {
        ++q;
        while (q < end && *q == ' ') ++q;
        const char* digits = q;
        while (q < end && is_digit(*q)) ++q;
        if (q == digits || q >= end || *q++ != '.') return p;
        digits = q;
        while (q < end && is_digit(*q)) ++q;
        if (q == digits || end - q < 2 || q[0] != ']' || q[1] != ' ') return p;
        return q + 2;
    }
    return p;
}

bool fragment_in(const char* text, unsigned len, const char* want) {
    size_t n = strlen(want);
    for (unsigned i = 0; i + n <= len; ++i)
        if (!memcmp(text + i, want, n)) return true;
    return false;
}

void watch_write(console*, const char* text, unsigned len) {
    for (unsigned w = 0; w < watched_count; ++w) {
        const ktest_log_text& t = watched[w];
        bool hit = t.match == ktest_match::whole_record ? ktest_console_record_is(text, len, t.text)
                                                        : fragment_in(text, len, t.text);
        if (hit) watched[w].seen++;
    }
}

// Enabled from the start: it must print whichever console is /dev/console.
console watch_console = {.name = "ktest-watch", .write = watch_write, .flags = CON_ENABLED};

}  // namespace

bool ktest_console_record_is(const char* record, unsigned len, const char* text) {
    const char* p = record;
    const char* end = record + len;
    static constexpr char kDropped[] = " printk messages dropped **";
    // A note of dropped records may come first, on a line of its own.
    if (len > 3 && !memcmp(p, "** ", 3)) {
        const char* nl = (const char*)memchr(p, '\n', len);
        size_t dl = sizeof(kDropped) - 1;
        if (nl && (size_t)(nl - p) > dl && !memcmp(nl - dl, kDropped, dl)) p = nl + 1;
    }
    size_t want = strlen(text);
    if (want && text[want - 1] == '\n') --want;
    size_t at = 0;
    for (bool first = true; p < end; first = false) {
        const char* nl = (const char*)memchr(p, '\n', end - p);
        const char* line_end = nl ? nl : end;
        if (!first && (at >= want || text[at++] != '\n')) return false;
        const char* body = past_console_prefix(p, line_end);
        size_t n = line_end - body;
        if (n > want - at || memcmp(body, text + at, n)) return false;
        at += n;
        p = nl ? nl + 1 : end;
    }
    return at == want;
}

bool ktest_console_output_has_record(const char* out, size_t len, const char* text) {
    for (const char* p = out; p < out + len;) {
        const char* nl = (const char*)memchr(p, '\n', out + len - p);
        const char* next = nl ? nl + 1 : out + len;
        if (ktest_console_record_is(p, (unsigned)(next - p), text)) return true;
        p = next;
    }
    return false;
}

void ktest_log_watch(ktest_log_text* texts, unsigned count) {
    static bool registered;
    if (!registered) console_add_driver(&watch_console);
    registered = true;
    for (unsigned i = 0; i < count; ++i) texts[i].seen = 0;
    watched_count = 0;
    watched = texts;
    watched_count = count;
}

void ktest_log_unwatch() {
    watched_count = 0;
    watched = nullptr;
}

extern "C" void ktest_fail(ktest* t, const char* file, int line, const char* expr) {
    t->failures++;
    printk("# %s:%d: check failed: %s\n", file, line, expr);
}

extern "C" void ktest_diag(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_format vaf = {fmt, &ap};
    // One record per line: "# " and the message together.
    printk("# %pV\n", &vaf);
    va_end(ap);
}

task_struct* ktest_masking_task;

extern "C" int ktest_run(const char* cmdline) {
    static char sel[kSelectionMax];
    selection_from_cmdline(cmdline, sel, sizeof(sel));
    if (!strcmp(sel, "none")) return 0;

    unsigned planned = 0;
    for (const ktest_case* c = __ktest_suites_start; c < __ktest_suites_end; ++c)
        if (selected(sel, c)) planned++;

    printk("TAP version 13\n");
    printk("1..%u\n", planned);
    unsigned number = 0, failed = 0;
    for (const ktest_case* c = __ktest_suites_start; c < __ktest_suites_end; ++c) {
        if (!selected(sel, c)) continue;
        ktest t{c, 0, 0};
        // Every case starts afresh: a tick that came due meanwhile has run
        // and any reschedule it asked for is done, then interrupts are
        // masked (the tick would move jiffies under cases that set it).
        local_irq_enable();
        if (need_resched()) schedule();
        local_irq_disable();
        ktest_masking_task = current;
        c->run(&t);
        ktest_masking_task = nullptr;
        // Signals a case raised on this thread (faults, traps) would be
        // delivered on a return to user space, which it never makes.
        signal_flush_all(current);
        ++number;
        if (t.failures) failed++;
        printk("%s %u - %s.%s\n", t.failures ? "not ok" : "ok", number, c->suite, c->name);
    }
    printk("# ktest: %u passed, %u failed\n", number - failed, failed);
    return failed;
}
