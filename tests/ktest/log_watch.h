// Counts the kernel-log records written after a mark that contain a text
// (count) or that are the text as a whole (count_record: the record's text
// after its level/sequence/time prefix, as the log keeps it).  A message the
// case knows in full is counted with count_record; see ktest.h for the rule.
#pragma once

#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>

struct kmsg_reader;
extern "C" kmsg_reader* kmsg_open(bool reading);
extern "C" long kmsg_read(kmsg_reader* u, char* buf, size_t size, bool nonblock);
extern "C" long kmsg_seek(kmsg_reader* u, long offset, int whence);
extern "C" void kmsg_release(kmsg_reader* u);

namespace ktest_log {

class log_watch {
public:
    log_watch() : u_(kmsg_open(true)), line_((char*)kzalloc(2 * kLine, GFP_KERNEL)), last_(line_ + kLine) {
        kmsg_seek(u_, 0, 2);
    }
    ~log_watch() {
        kmsg_release(u_);
        kfree(line_);
    }
    log_watch(const log_watch&) = delete;
    log_watch& operator=(const log_watch&) = delete;
    // Records since the mark (or the last count) that contain the text;
    // the text of the last one found stays in last().
    int count(const char* text) { return count_if(text, contains); }
    // Records since the mark (or the last count) whose whole text is the text.
    int count_record(const char* text) { return count_if(text, is_record); }
    const char* last() const { return last_; }

private:
    template <typename Match>
    int count_if(const char* text, Match match) {
        int found = 0;
        long n;
        while ((n = kmsg_read(u_, line_, kLine - 1, true)) != -EAGAIN) {
            if (n <= 0) continue;
            line_[n] = 0;
            if (match(line_, text)) {
                found++;
                memcpy(last_, line_, n + 1);
            }
        }
        return found;
    }
    static bool contains(const char* line, const char* text) { return strstr(line, text) != nullptr; }
    // line is "level,seq,time,flags;text\n" with the text's unprintable
    // bytes written "\xNN", then the record's " KEY=value" lines.
    static bool is_record(const char* line, const char* text) {
        const char* p = strchr(line, ';');
        if (!p) return false;
        ++p;
        size_t want = strlen(text);
        if (want && text[want - 1] == '\n') --want;
        for (size_t i = 0; i < want; ++i) {
            unsigned char c = (unsigned char)text[i];
            if (c < 0x20 || c > 0x7e || c == '\\') {
                static constexpr char kHex[] = "0123456789abcdef";
                if (p[0] != '\\' || p[1] != 'x' || p[2] != kHex[c >> 4] || p[3] != kHex[c & 15]) return false;
                p += 4;
            } else if (*p++ != (char)c) {
                return false;
            }
        }
        return *p == '\n' || !*p;
    }

    static constexpr size_t kLine = 2048;
    kmsg_reader* u_;
    char* line_;
    char* last_;
};

}  // namespace ktest_log
