// Counts the kernel-log records written after a mark that contain a text.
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
    int count(const char* text) {
        int found = 0;
        long n;
        while ((n = kmsg_read(u_, line_, kLine - 1, true)) != -EAGAIN) {
            if (n <= 0) continue;
            line_[n] = 0;
            if (strstr(line_, text)) {
                found++;
                memcpy(last_, line_, n + 1);
            }
        }
        return found;
    }
    const char* last() const { return last_; }

private:
    static constexpr size_t kLine = 2048;
    kmsg_reader* u_;
    char* line_;
    char* last_;
};

}  // namespace ktest_log
