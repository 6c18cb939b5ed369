// Seeded sequences of user operations on the seven layouts of the move
// card (tests/user/ext4_image.py make-move): writes with and without a
// sync, direct, appended and mapped writes, truncation, every fallocate
// mode, extent moves onto preallocated, written and sparse donors, flags,
// the mapping queries, renames, links and attributes, against a model of
// every file's bytes, read back after each round and after a remount;
// then several processes at once in one shared folder. The host judges
// every volume (e2fsck -fn, dumpe2fs -h) and reads the model back with
// debugfs (check-move).
//
// The host draws the seed (EXT4_SEQ_SEED repeats one) and each case
// prints it; a seed that once failed is kept in kKept.
#include <sys/wait.h>

#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

struct layout {
    const char* dev;
    int vol;
    const char* mnt;
    long block;
    bool can_move;
    bool block_mapped;
    long shift_unit;
};

const layout kLayouts[] = {
    {"/dev/mmcblk0p2", 2, "/mnt-seq2", 1024, true, false, 4096},
    {"/dev/mmcblk0p3", 3, "/mnt-seq3", 4096, true, false, 4096},
    {"/dev/mmcblk0p5", 5, "/mnt-seq5", 1024, true, false, 4096},
    {"/dev/mmcblk0p6", 6, "/mnt-seq6", 4096, true, false, 4096},
    {"/dev/mmcblk0p7", 7, "/mnt-seq7", 4096, true, false, 4096},
    {"/dev/mmcblk0p8", 8, "/mnt-seq8", 4096, false, false, 16384},
    {"/dev/mmcblk0p9", 9, "/mnt-seq9", 1024, false, true, 4096},
};

constexpr int kRounds = 6, kOpsPerRound = 40;

// Seeds that once failed, each with the volume it failed on, run again
// before the fresh seed.
struct kept_seed {
    int vol;
    unsigned seed;
};
constexpr kept_seed kKept[] = {
    // Unwritten blocks moved onto a written donor: -EIO part-way.
    {7, 29823146u},
};

void setup(model* m, const layout& l, unsigned seed, const char* prefix, const char* dir) {
    memset(m, 0, sizeof *m);
    m->mnt = dir;
    m->seed = seed;
    m->block_mapped = l.block_mapped;
    m->shift_unit = l.shift_unit;
    m->wide = true;
    m->can_move = l.can_move;
    m->block = l.block;
    m->prefix = prefix;
}

// Rounds of the stream, each read back through the cache. The model's
// failures and differences count.
int rounds(model* m) {
    int bad = 0;
    for (int r = 0; r < kRounds; r++) {
        run_stream(m, kOpsPerRound);
        bad += verify(m);
    }
    return bad + m->failures;
}

// The model's lines for the host, with its folder (below the mount) put
// before every path.
void note_model(model* m, int vol, const char* folder) {
    static char text[32 << 10];
    int len = describe(m, vol, text, (int)sizeof text);
    text[len] = 0;
    for (char* line = text; *line;) {
        char* eol = strchr(line, '\n');
        if (!eol) break;
        *eol = 0;
        char* rest;
        long v = strtol(line + 1, &rest, 10);
        if (*rest == ' ')
            g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "%c %ld %s%s\n", line[0], v, folder, rest + 1);
        line = eol + 1;
    }
}

// One sequence in a folder of its own, read back after each round, and
// directly and through the cache after a remount.
void sequence_on(const layout& l, unsigned seed) {
    static model m;
    printf("# ext4_seq: %s seed %u\n", l.dev, seed);
    char folder[32], dir[64];
    snprintf(folder, sizeof folder, "/s%u", seed);
    snprintf(dir, sizeof dir, "%s%s", l.mnt, folder);
    setup(&m, l, seed, "n", dir);
    wait_for_disk();
    mkdir(l.mnt, 0755);
    REQUIRE(mount(l.dev, l.mnt, "ext4", 0, nullptr) == 0);
    REQUIRE(mkdir(dir, 0755) == 0);
    int bad = rounds(&m);
    sync();
    REQUIRE(umount2(l.mnt, 0) == 0);
    REQUIRE(mount(l.dev, l.mnt, "ext4", 0, nullptr) == 0);
    bad += verify(&m, true) + verify(&m);
    REQUIRE(umount2(l.mnt, 0) == 0);
    if (bad) printf("# ext4_seq: %s seed %u: %d failures\n", l.dev, seed, bad);
    CHECK(bad == 0);
    note_model(&m, l.vol, folder);
    CHECK(save_text());
}

// The seed the host drew for the card (manifest line "R seed").
unsigned fresh_seed() {
    const char* pos = nullptr;
    const char* text = manifest();
    const char* line = text ? next_line(text, &pos, 'R') : nullptr;
    return line ? (unsigned)strtoul(line, nullptr, 10) : 1;
}

void sequences_on(int k) {
    const layout& l = kLayouts[k];
    for (const kept_seed& kept : kKept)
        if (kept.vol == l.vol) sequence_on(l, kept.seed);
    sequence_on(l, fresh_seed() + (unsigned)l.vol);
}

}  // namespace

UTEST(ext4_seq, sequences_on_1k_blocks_with_a_journal) { sequences_on(0); }
UTEST(ext4_seq, sequences_on_4k_blocks_with_a_journal) { sequences_on(1); }
UTEST(ext4_seq, sequences_on_1k_blocks_without_a_journal) { sequences_on(2); }
UTEST(ext4_seq, sequences_on_4k_blocks_without_journal_or_checksums) { sequences_on(3); }
UTEST(ext4_seq, sequences_on_inline_data) { sequences_on(4); }
UTEST(ext4_seq, sequences_on_bigalloc) { sequences_on(5); }
UTEST(ext4_seq, sequences_on_block_maps) { sequences_on(6); }

// Four processes, each with a model of its own names, race in one folder
// of the 1 KiB journalled volume; each reads its files back, and the host
// every file after the unmount.
UTEST(ext4_seq, four_processes_race_in_one_folder) {
    const layout& l = kLayouts[0];
    constexpr int kProcs = 4;
    unsigned seed = fresh_seed();
    printf("# ext4_seq: racing processes, seed %u\n", seed);
    wait_for_disk();
    mkdir(l.mnt, 0755);
    REQUIRE(mount(l.dev, l.mnt, "ext4", 0, nullptr) == 0);
    char shared[64];
    snprintf(shared, sizeof shared, "%s/shared", l.mnt);
    mkdir(shared, 0777);
    int pipes[kProcs][2];
    pid_t pids[kProcs];
    for (int k = 0; k < kProcs; k++) {
        REQUIRE(pipe(pipes[k]) == 0);
        pids[k] = fork();
        if (pids[k] == 0) {
            static model m;
            static char prefix[8];
            snprintf(prefix, sizeof prefix, "p%d-", k);
            setup(&m, l, seed + (unsigned)k, prefix, shared);
            int bad = rounds(&m);
            g_len = 0;
            note_model(&m, l.vol, "/shared");
            // The model's lines go to the parent, which saves them all.
            for (int at = 0; at < g_len;) {
                long w = write(pipes[k][1], g_text + at, g_len - at);
                if (w <= 0) _exit(99);
                at += (int)w;
            }
            _exit(bad > 98 ? 98 : bad);
        }
        close(pipes[k][1]);
    }
    for (int k = 0; k < kProcs; k++) {
        char buf[4096];
        for (long n; (n = read(pipes[k][0], buf, sizeof buf)) > 0;) {
            if (g_len + n >= (long)sizeof g_text) n = (long)sizeof g_text - 1 - g_len;
            memcpy(g_text + g_len, buf, n);
            g_len += (int)n;
        }
        close(pipes[k][0]);
        int st;
        CHECK(waitpid(pids[k], &st, 0) == pids[k] && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    REQUIRE(umount2(l.mnt, 0) == 0);
    CHECK(save_text());
}
