// Which shard of "ktest=shard:K/N" runs a suite.  The harness computes the
// same assignment from the image (tests/harness/ktest.py), so the two must
// stay alike.
#include <orvex/ktest.h>
#include <orvex/string.h>

// Virtual time (ms) that the long suites took in their boot, heaviest
// first.  They are spread over the shards one by one, each to the shard
// with the least cost so far (the last of equals); every other suite goes
// by the hash of its name.  Refresh from the boot tests' "long suites"
// lines when a shard comes near its time limit.
extern "C" const ktest_suite_cost ktest_suite_costs[] = {
    {"ipv6_dad", 6123},     {"sched_class", 5112},   {"blk_timeout", 3748},  {"fat_fuzz", 3686},
    {"netdev_stack", 2665}, {"jbd2_recovery", 1866}, {"input_poller", 1796}, {"ipv6_forward", 1638},
    {"leds", 1636},         {"secure_seq", 1526},    {"jbd2_cut_a", 1345},   {"jbd2_thread", 1286},
    {"jbd2_cut_b", 1283},   {"inet_frag", 1265},     {"dev_addr_lists", 1206}, {"bpf_random", 1168},
    {"ipv6_ndisc", 1146},   {"crypto_rsa", 1029},    {"oops", 988},          {"input_core", 889},
    {"vt_blanking", 781},   {"ipv6_autoconf", 778},  {"neighbour", 774},     {"scsi_dispatch", 732},
    {"fat_names", 728},     {"fat_mount", 707},      {"usbgecko", 607},      {"ext4_fuzz_d", 584},
    {"ext4_fuzz_c", 574},   {"ext4_fuzz_b", 572},    {"ext4_fuzz_a", 528},   {"ext4_trim", 497},
    {"ext4_mballoc", 488},  {"ext4_mend", 472},      {"blk_stream", 397},    {"ext4_read_4k", 356},
    {"ext4_read_1k", 354},  {"ext4_recovery", 339},  {"fat_files", 298},     {"kbd_outputs", 294},
    {"flow_dissector", 258}, {"ext4_es_shrink", 235}, {"x509_parse", 213},
    // Added after the measured list, so that the shards above keep theirs.
    {"tcp_timeout_advice", 7600}, {"tcp_timer_ends", 3500}, {"tcp_timeout_failures", 2000},
    {"user_copy", 1434},
    {nullptr, 0},  // the end, which the harness looks for too
};

namespace {

constexpr unsigned kShardsMax = 64;

// FNV-1a of a suite's name.
uint32_t suite_hash(const char* name) {
    uint32_t h = 2166136261u;
    for (; *name; ++name) h = (h ^ static_cast<unsigned char>(*name)) * 16777619u;
    return h;
}

unsigned suite_shard(const char* suite, unsigned n) {
    if (n <= kShardsMax) {
        unsigned long load[kShardsMax] = {};
        for (const ktest_suite_cost* c = ktest_suite_costs; c->suite; ++c) {
            unsigned least = n - 1;
            for (unsigned k = n - 1; k-- > 0;)
                if (load[k] < load[least]) least = k;
            if (!strcmp(c->suite, suite)) return least;
            load[least] += c->cost_ms;
        }
    }
    return suite_hash(suite) % n;
}

}  // namespace

unsigned ktest_suite_shard(const char* suite, unsigned n) {
    // The cases of a suite mostly follow each other in the table.
    static const char* last_suite;
    static unsigned last_n, last_shard;
    if (suite != last_suite || n != last_n) {
        last_suite = suite;
        last_n = n;
        last_shard = suite_shard(suite, n);
    }
    return last_shard;
}
