/*
 * Watches how fast virtual time advances against host time and prints one line when a window falls
 * well below the run's own average. Polling closes a window once enough host time has passed,
 * judges it against the earlier windows, and then either reports it or adds it to the average. The
 * report combines the guest's position, the change in code cache counters since a stored baseline,
 * and the pending device events. Building a report also moves that baseline.
 */
#include "machine/slow_report.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace wiisim {

// "0.1/500ms" gives a fraction of 0.1 and 0.5 seconds. `out` is written only after both parts have
// passed, so a refused text leaves it unchanged.
bool parse_slow_report(const std::string& text, SlowReportOptions& out) {
    size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    char* end = nullptr;
    std::string f = text.substr(0, slash), t = text.substr(slash + 1);
    double fraction = std::strtod(f.c_str(), &end);
    // A nonzero *end means text was left after the number. Writing the range test as a negation
    // also refuses NaN, for which both comparisons are false.
    if (*end || !(fraction > 0 && fraction < 1)) return false;
    double scale = 1;
    // "ms" has to be tried first, because it ends in "s" as well.
    if (t.size() > 2 && t.compare(t.size() - 2, 2, "ms") == 0) {
        scale = 0.001;
        t.resize(t.size() - 2);
    } else if (t.size() > 1 && t.back() == 's') {
        t.pop_back();
    } else {
        return false;
    }
    if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    double seconds = std::strtod(t.c_str(), &end) * scale;
    if (*end || !(seconds > 0)) return false;
    out.fraction = fraction;
    out.host_seconds = seconds;
    return true;
}

SlowReporter::SlowReporter(const SlowReportOptions& options, Cpu& cpu, Clock& clock, std::FILE* out)
    : options_(options), cpu_(cpu), clock_(clock), out_(out), last_(cpu.code_cache_stats()) {}

// The first call only opens a window. Later calls return until host_seconds have passed, so a
// window is at least that long and may be longer, depending on when polls come.
void SlowReporter::poll_at(Steady::time_point host_now) {
    if (options_.host_seconds <= 0) return;
    uint64_t now = clock_.now();
    if (!started_) {
        started_ = true;
        window_host_ = host_now;
        window_virtual_ = now;
        return;
    }
    double host = std::chrono::duration<double>(host_now - window_host_).count();
    if (host < options_.host_seconds) return;
    uint64_t cycles = now - window_virtual_;
    // The first full window has nothing to be compared with and only seeds the average. With a
    // fraction of 0.05 and a usual rate of 1.0, a 20 s window that advances 0.5 s has a rate of
    // 0.025 and is reported.
    if (usual_host_ > 0 && usual_virtual_ > 0) {
        double usual = double(usual_virtual_) / kCoreHz / usual_host_;
        double rate = double(cycles) / kCoreHz / host;
        if (rate < options_.fraction * usual) {
            std::fprintf(out_, "%s\n", report(cycles, host, usual).c_str());
            std::fflush(out_);
            ++reports_;
        } else {
            // The baseline moves after a normal window too, so a later report does not include its
            // cache activity.
            last_ = cpu_.code_cache_stats();
        }
    }
    // A slow window does not lower the rate later windows are held to.
    if (usual_host_ == 0 || double(cycles) / host >= options_.fraction * double(usual_virtual_) / usual_host_) {
        usual_host_ += host;
        usual_virtual_ += cycles;
    }
    window_host_ = host_now;
    window_virtual_ = now;
}

// Both host_seconds and usual are divisors and must not be zero; poll_at calls this only when they
// are positive. A second call straight after the first shows cache changes only since that first
// one.
std::string SlowReporter::report(uint64_t virtual_cycles, double host_seconds, double usual) {
    char buf[256];
    std::string r;
    std::snprintf(buf, sizeof buf,
                  "wiisim: slow: %.3f ms of virtual time in %.1f s of host time (%.2f%% of the usual %.3f s per s);",
                  double(virtual_cycles) * 1000 / kCoreHz, host_seconds,
                  100 * double(virtual_cycles) / kCoreHz / host_seconds / usual, usual);
    r += buf;
    const CpuState& st = cpu_.state();
    std::snprintf(buf, sizeof buf, " guest at 0x%08x (%s), lr 0x%08x, back chain", st.pc,
                  (st.msr & 0x4000) ? "user" : "kernel", st.lr);
    r += buf;
    uint32_t sp = st.gpr[1];
    // The walk stops at a null or misaligned stack pointer, a failed read, or a frame that does
    // not lie higher than the last, so a looping chain cannot hold it. Return addresses are
    // printed as saved, after the byte swap from guest order.
    for (int depth = 0; depth < 12 && sp && !(sp & 3); ++depth) {
        uint32_t frame[2];
        if (!cpu_.debug_read(sp, &frame[0], 4)) break;
        uint32_t next = __builtin_bswap32(frame[0]);
        if (next <= sp || !cpu_.debug_read(next + 4, &frame[1], 4)) break;
        std::snprintf(buf, sizeof buf, " 0x%08x", __builtin_bswap32(frame[1]));
        r += buf;
        sp = next;
    }
    CodeCacheStats now = cpu_.code_cache_stats();
    std::snprintf(buf, sizeof buf,
                  "; code cache since the last report: %llu writes over decoded code threw away %llu blocks "
                  "(%llu translated), %llu blocks decoded (%llu again on such pages), %llu translated, "
                  "%llu buffer refills",
                  (unsigned long long)(now.write_drops - last_.write_drops),
                  (unsigned long long)(now.blocks_dropped - last_.blocks_dropped),
                  (unsigned long long)(now.translations_dropped - last_.translations_dropped),
                  (unsigned long long)(now.blocks_built - last_.blocks_built),
                  (unsigned long long)(now.blocks_rebuilt - last_.blocks_rebuilt),
                  (unsigned long long)(now.blocks_translated - last_.blocks_translated),
                  (unsigned long long)(now.buffer_refills - last_.buffer_refills));
    r += buf;
    std::map<uint32_t, uint64_t> before(last_.write_drops_by_page.begin(), last_.write_drops_by_page.end());
    std::vector<std::pair<uint64_t, uint32_t>> pages;
    for (const auto& [pa, n] : now.write_drops_by_page)
        if (n > before[pa]) pages.push_back({n - before[pa], pa});
    std::sort(pages.rbegin(), pages.rend());
    if (!pages.empty()) {
        r += "; code pages written most:";
        for (size_t i = 0; i < pages.size() && i < 4; ++i) {
            std::snprintf(buf, sizeof buf, " 0x%08x (%llu times)", pages[i].second,
                          (unsigned long long)pages[i].first);
            r += buf;
        }
    }
    std::vector<uint64_t> pending = clock_.pending_device_events();
    std::snprintf(buf, sizeof buf, "; %zu device events pending", pending.size());
    r += buf;
    uint64_t t = clock_.now();
    for (size_t i = 0; i < pending.size() && i < 6; ++i) {
        std::snprintf(buf, sizeof buf, "%s+%.1f us", i ? ", " : " at ",
                      pending[i] > t ? double(pending[i] - t) * 1e6 / kCoreHz : 0.0);
        r += buf;
    }
    last_ = now;
    return r;
}

}  // namespace wiisim
