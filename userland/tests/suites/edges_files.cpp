// Numbers at their edges in the calls on open files: counts, positions,
// lengths and flag words of the read and write family, their vectors,
// seeks, truncation, space allocation, advice, ranges synced, the
// copying calls, the file-size limit and opens of large files without the
// large-file flag.  As root and as 65534.

#include "edges_common.h"

using namespace edges;

namespace {

// Equals 2^63 - 4096, the last page-aligned offset a signed 64-bit position can hold. Adding a
// small count still fits the type, so the one-byte pwrite64 here must fail with -27 for size,
// while the same write at 2^63 - 6 with count 10 wraps the sign and must give -22. With count 8192
// the sum does overflow, which is why the sendfile64 row at this offset expects -22.
constexpr long long k2p63m4096 = kLLMax - 4095;
// The largest tmpfs file.
constexpr long long kMaxBytes = 0xffffffff000ll;

// Sets the file-size limit to the file's size (so a write at its end passes it).
bool limit_at_end(fixture&, const row&) {
    // Soft and hard limit, both 8192, in the 32-bit layout setrlimit reads on this machine.
    // Lowering the hard limit cannot be taken back by 65534, which does no harm because the row's
    // child ends right after the row. It has to come after set_up has written its 8192 bytes.
    long lim[2] = {kFileSize, kFileSize};
    // The call gives 0 on success; a false return makes run_row report a failed set-up (3) instead
    // of judging the row. Passing the limit also raises SIGXFSZ, which set_up has already set to
    // ignored, so the rows see -27 and the child lives on.
    return call("setrlimit", 1 /* RLIMIT_FSIZE */, (long)lim) == 0;
}
// A memory file of kFileSize bytes sealed against growing, and the limit at its end.
bool sealed_at_limit(fixture& f, const row& r) {
    // Without this flag a memory file starts out sealed against further seals, and the ADD_SEALS
    // below would be refused.
    long fd = call("memfd_create", (long)"edge", 2 /* ALLOW_SEALING */);
    // run_row turns argument tokens into values only after the prep has run, so storing the
    // descriptor here is what lets the row name it as t_chosen.
    f.chosen() = fd;
    // The order matters: the file must reach 8192 bytes before the GROW seal, since the seal would
    // refuse that very ftruncate. Afterwards the row asks for byte 8192, a new size of 8193, which
    // breaks both the limit and the seal. Expecting -27 rather than -1 (EPERM) shows which of the
    // two is judged first.
    return fd >= 0 && call("ftruncate", fd, kFileSize) == 0 && call("fcntl", fd, 1033 /* ADD_SEALS */, 4 /* GROW */) == 0 &&
           limit_at_end(f, r);
}
// Moves the file's offset to INT_MAX.
bool offset_at_int_max(fixture& f, const row&) {
    // Has to be 64 bits wide: _llseek stores a full loff_t through this pointer, whatever the size
    // of long.
    long long pos;
    // High word 0, low word INT_MAX, whence SET. The position is compared too, so the row starts
    // at exactly 2147483647; its lseek by 1 from there gives 2147483648, which no longer fits the
    // 32-bit result. The prep runs before the first snapshot, so this offset is already part of
    // the "before" state.
    return call("_llseek", f.value(t_file), 0, kIntMax, (long)&pos, 0) == 0 && pos == kIntMax;
}
// Makes the file one byte past 2 GiB less the row's first offset.
bool size_from_off0(fixture& f, const row& r) { return call("ftruncate64", f.value(t_file), 0, EDGE64(r.off[0])) == 0; }
// The file opened again without the large-file flag.
bool open_small(fixture& f, const row&) { return (f.chosen() = call("open", (long)f.path, 2, 0)) >= 0; }
// Two entries whose lengths add up past SSIZE_MAX, and one of 2^31.
bool huge_iovs(fixture& f, const row&) {
    // Each length is valid alone, but two of them add up to 0xfffffffe, past the 0x7fffffff a
    // result can report. The writev row expects no refusal: the total is cut, and the copy ends at
    // the unmapped page after the buffer, giving 65536. From kBufAt the range ends at 0x9fffffff,
    // still below kTop, so the address check does not refuse it first.
    f.iovs[0] = {kBufAt, (unsigned long)kIntMax};
    f.iovs[1] = {kBufAt, (unsigned long)kIntMax};
    // As a signed 32-bit length this is negative, hence -22. The two-entry writev row never
    // reaches this slot; the rows for a length of 2^31 copy it over entry 0 and pass a single
    // entry.
    f.iovs[2] = {kBufAt, 0x80000000ul};
    // Nothing here can fail. The entries belong to the fixture of this row's child, so later rows
    // still find the {kBufAt, 16} entries that set_up writes.
    return true;
}

// The comparison behind most size checks. It takes the wanted size as long long because several
// rows go past what a 32-bit long holds. A false return becomes verdict 2 in run_row, whose
// message says only that the effect does not match, so the two sizes are printed here.
bool size_is(long long want, const state& after) {
    if (after.size == want) return true;
    printf("# size %lld, expected %lld\n", after.size, want);
    return false;
}
// ftruncate gives 0 for any accepted length, so the result alone cannot show that the file was
// emptied; the size comes from the fstat in the second snapshot.
bool size_zero(const fixture&, const row&, long, const state&, const state& a) { return size_is(0, a); }
// Serves two rows. ftruncate sets this size directly. The pwrite64 through the descriptor without
// the large-file flag asks for 2 bytes at 2147483646: only the first fits below the 2^31 - 1 stop,
// so the result is 1 and the file ends at 2147483647.
bool size_int_max(const fixture&, const row&, long, const state&, const state& a) { return size_is(kIntMax, a); }
// One byte more than a 32-bit off_t can express, so this size is reached by ftruncate64 and not by
// ftruncate.
bool size_2g(const fixture&, const row&, long, const state&, const state& a) { return size_is(0x80000000ll, a); }
// Reached in two ways: ftruncate64 to exactly kMaxBytes, and a pwrite64 of 2 bytes at kMaxBytes -
// 1, where one byte fits, the result is 1 and the second byte is dropped.
bool size_max(const fixture&, const row&, long, const state&, const state& a) { return size_is(kMaxBytes, a); }
// run_row compares the whole state by itself only when a call was refused. A call that succeeds
// but must not grow the file needs this check.
bool size_unchanged(const fixture&, const row&, long, const state& b, const state& a) {
    // The blocks are compared as well because space can be allocated without the size moving. In
    // the row across the limit, 10 bytes at 8191 are cut to 1; that byte overwrites the file's
    // last one, whose page already exists, so both numbers stay put.
    return size_is(b.size, a) && a.blocks == b.blocks;
}
// For a copy appended at the file's old end. Length -1 is the largest unsigned count and gets cut
// at the end of the source: 8192 bytes copied to offset 8192 must leave a file of 16384.
bool size_end_plus(const fixture&, const row&, long result, const state&, const state& a) {
    return size_is(kFileSize + result, a);
}
// The result is the new offset, and the file's offset says the same.
bool offset_is_result(const fixture&, const row&, long result, const state&, const state& a) {
    // Going through unsigned long widens the result with zeros. A direct conversion would extend
    // the sign, and an offset of 0x80000000 would turn into -2147483648 and never equal the 64-bit
    // offset the snapshot reads.
    return a.offset == (long long)(unsigned long)result;
}
// _llseek writes the new offset; the file's offset says the same.
bool llseek_wrote_offset(const fixture& f, const row&, long, const state&, const state& a) {
    // The rows pass t_rec as the result pointer, and rec is aligned to 8 bytes, so it can be read
    // as one long long. The fixture is static and starts as zeros, so a call that wrote nothing
    // leaves 0 here.
    long long got = *(const long long*)f.rec;
    // Only agreement between the two is tested, not the offset that was asked for. Both rows seek
    // far from 0 (to kMaxBytes and to 4294967295), so an unwritten record or an offset that stayed
    // at 0 on one side shows up as a difference.
    if (got == a.offset) return true;
    printf("# _llseek wrote %lld, the offset is %lld\n", got, a.offset);
    return false;
}
// For calls given an explicit offset pointer, which advance the caller's variable instead of the
// descriptor's offset.
bool offset0_moved_by_result(const fixture& f, const row& r, long result, const state&, const state&) {
    // set_up copied r.off[0] into f.off[0] and the row itself is const, so the start value is
    // still at hand. For sendfile64 with count INT_MAX the result is 8192 and the variable must go
    // from 0 to 8192; for splice it moves by the pipe's 16 bytes.
    return f.off[0] == r.off[0] + result;
}

// Fields in order: label, call, arguments, root's result, 65534's result, prep, check, the two
// offsets, changes_when_refused. Negative results are negated errno values; arguments left out are
// 0. A 64-bit argument must start at an even position, so pread64 and ftruncate64 carry a 0 of
// padding before EDGE64, while fallocate needs none. preadv and its relatives take two plain words
// instead, low first, hence lo before hi. A row with a negative result and no check is still held
// to an unchanged state.
const row rows[] = {
    // read and write: counts.
    {"read count 0", "read", {t_file, t_buf, 0}, 0, e_same, nullptr, offset_moved_by_result},
    {"read count 1", "read", {t_file, t_buf, 1}, 1, e_same, nullptr, offset_moved_by_result},
    {"read count -1", "read", {t_file, t_buf, -1}, -14},
    {"read count INT_MAX", "read", {t_file, t_buf, kIntMax}, kFileSize, e_same, nullptr, offset_moved_by_result},
    {"read count 2^31", "read", {t_file, t_buf, kIntMin}, -22},
    {"read count 4097 to the buffer's end", "read", {t_file, (long)(kBufAt + kBufSize - 4096), 4097}, 4096, e_same,
     nullptr, offset_moved_by_result},
    {"write count 0", "write", {t_file, t_buf, 0}, 0, e_same, nullptr, size_unchanged},
    {"write count -1", "write", {t_file, t_buf, -1}, -14},
    {"write count INT_MAX", "write", {t_file, t_buf, kIntMax}, kBufSize, e_same, nullptr, file_size_is_result},
    {"write count 4097 from the buffer's end", "write", {t_file, (long)(kBufAt + kBufSize - 4096), 4097}, 4096,
     e_same, nullptr, offset_moved_by_result},
    // Buffers at the top of user space (the stack's last page) and past it.
    {"read 1 byte just below the top", "read", {t_file, kTop - 1, 1}, 1, e_same, nullptr, offset_moved_by_result},
    {"read 2 bytes across the top", "read", {t_file, kTop - 1, 2}, -14},
    {"read 1 byte at the top", "read", {t_file, kTop, 1}, -14},
    {"write 1 byte from just below the top", "write", {t_file, kTop - 1, 1}, 1, e_same, nullptr,
     offset_moved_by_result},
    {"write 2 bytes across the top", "write", {t_file, kTop - 1, 2}, -14},
    {"write 0 bytes at -1", "write", {t_file, -1, 0}, -14},
    {"read 0 bytes at the top", "read", {t_file, kTop, 0}, 0},
    // Positions.
    {"pread64 at -1", "pread64", {t_file, t_buf, 1, 0, EDGE64(-1)}, -22},
    {"pread64 at -2^63", "pread64", {t_file, t_buf, 1, 0, EDGE64(kLLMin)}, -22},
    {"pread64 at 2^63-6 count 10", "pread64", {t_file, t_buf, 10, 0, EDGE64(kLLMax - 5)}, -22},
    {"pread64 at 2^63-1 count 0", "pread64", {t_file, t_buf, 0, 0, EDGE64(kLLMax)}, 0},
    {"pread64 at 2^32-1", "pread64", {t_file, t_buf, 1, 0, EDGE64(0xffffffffll)}, 0},
    {"pwrite64 at -1", "pwrite64", {t_file, t_buf, 1, 0, EDGE64(-1)}, -22},
    {"pwrite64 at 2^63-6 count 10", "pwrite64", {t_file, t_buf, 10, 0, EDGE64(kLLMax - 5)}, -22},
    {"pwrite64 at 2^63-4096", "pwrite64", {t_file, t_buf, 1, 0, EDGE64(k2p63m4096)}, -27},
    {"pwrite64 at the largest size", "pwrite64", {t_file, t_buf, 2, 0, EDGE64(kMaxBytes - 1)}, 1, e_same, nullptr,
     size_max},
    {"pwrite64 at 2^31", "pwrite64", {t_file, t_buf, 1, 0, EDGE64(0x80000000ll)}, 1, e_same, nullptr,
     [](const fixture&, const row&, long, const state&, const state& a) { return size_is(0x80000001ll, a); }},
    // Vectors.
    {"readv 0 entries", "readv", {t_file, t_iov, 0}, 0},
    {"readv 1 entry", "readv", {t_file, t_iov, 1}, 16, e_same, nullptr, offset_moved_by_result},
    {"readv 1024 entries", "readv", {t_file, t_iov, 1024}, kFileSize, e_same, nullptr, offset_moved_by_result},
    {"readv 1025 entries", "readv", {t_file, t_iov, 1025}, -22},
    {"readv -1 entries", "readv", {t_file, t_iov, -1}, -22},
    {"writev 1024 entries", "writev", {t_file, t_iov, 1024}, 16384, e_same, nullptr, file_size_is_result},
    {"writev 1025 entries", "writev", {t_file, t_iov, 1025}, -22},
    {"writev INT_MIN entries", "writev", {t_file, t_iov, kIntMin}, -22},
    {"writev lengths past SSIZE_MAX", "writev", {t_file, t_iov, 2}, kBufSize, e_same, huge_iovs, file_size_is_result},
    {"writev a length of 2^31", "writev", {t_file, t_iov, 1}, -22, e_same,
     [](fixture& f, const row&) { return huge_iovs(f, {}) && (f.iovs[0] = f.iovs[2], true); }, nullptr},
    {"readv a length of 2^31", "readv", {t_file, t_iov, 1}, -22, e_same,
     [](fixture& f, const row&) { return huge_iovs(f, {}) && (f.iovs[0] = f.iovs[2], true); }, nullptr},
    {"preadv at -1", "preadv", {t_file, t_iov, 1, -1, -1}, -22},
    {"preadv at 2^63-6", "preadv", {t_file, t_iov, 1, lo(kLLMax - 5), hi(kLLMax - 5)}, -22},
    {"pwritev at 2^63-6", "pwritev", {t_file, t_iov, 1, lo(kLLMax - 5), hi(kLLMax - 5)}, -22},
    {"pwritev2 at 2^63-6", "pwritev2", {t_file, t_iov, 1, lo(kLLMax - 5), hi(kLLMax - 5), 0}, -22},
    {"preadv2 at -1 (the file's offset)", "preadv2", {t_file, t_iov, 1, -1, -1, 0}, 16, e_same, nullptr,
     offset_moved_by_result},
    {"preadv2 flags -1", "preadv2", {t_file, t_iov, 1, 0, 0, -1}, -95},
    {"preadv2 1025 entries", "preadv2", {t_file, t_iov, 1025, 0, 0, 0}, -22},
    // Seeks with every whence.
    {"lseek SET -1", "lseek", {t_file, -1, 0}, -22},
    {"lseek SET INT_MAX", "lseek", {t_file, kIntMax, 0}, kIntMax, e_same, nullptr, offset_is_result},
    {"lseek SET INT_MIN", "lseek", {t_file, kIntMin, 0}, -22},
    // A seek whose result does not fit 32 bits is refused after it moved the offset.
    {"lseek CUR 1 past INT_MAX", "lseek", {t_file, 1, 1}, -75, e_same, offset_at_int_max,
     [](const fixture&, const row&, long, const state&, const state& a) { return a.offset == 0x80000000ll; }, {},
     true},
    {"lseek CUR INT_MIN", "lseek", {t_file, kIntMin, 1}, -22},
    {"lseek END 0", "lseek", {t_file, 0, 2}, kFileSize, e_same, nullptr, offset_is_result},
    {"lseek END -8193", "lseek", {t_file, -kFileSize - 1, 2}, -22},
    {"lseek END INT_MAX", "lseek", {t_file, kIntMax, 2}, -75, e_same, nullptr,
     [](const fixture&, const row&, long, const state&, const state& a) {
         // The cast keeps the sum out of 32-bit arithmetic: 8192 + 2147483647 is 2147491839, which
         // would overflow a long. The row sets changes_when_refused, so the usual comparison of
         // states is skipped and this line alone judges where the refused seek left the offset.
         return a.offset == (long long)kFileSize + kIntMax;
     },
     {}, true},
    {"lseek DATA 0", "lseek", {t_file, 0, 3}, 0},
    {"lseek DATA at the end", "lseek", {t_file, kFileSize, 3}, -6},
    {"lseek DATA -1", "lseek", {t_file, -1, 3}, -6},
    {"lseek HOLE 0", "lseek", {t_file, 0, 4}, kFileSize, e_same, nullptr, offset_is_result},
    {"lseek HOLE past the end", "lseek", {t_file, kFileSize + 1, 4}, -6},
    {"lseek whence 5", "lseek", {t_file, 0, 5}, -22},
    {"lseek whence -1", "lseek", {t_file, 0, -1}, -22},
    {"_llseek SET 2^63-1", "_llseek", {t_file, hi(kLLMax), lo(kLLMax), t_rec, 0}, -22},
    {"_llseek SET the largest size", "_llseek", {t_file, hi(kMaxBytes), lo(kMaxBytes), t_rec, 0}, 0, e_same, nullptr,
     llseek_wrote_offset},
    {"_llseek SET -2^63", "_llseek", {t_file, hi(kLLMin), lo(kLLMin), t_rec, 0}, -22},
    {"_llseek SET 2^32-1", "_llseek", {t_file, 0, -1, t_rec, 0}, 0, e_same, nullptr, llseek_wrote_offset},
    {"_llseek CUR -1", "_llseek", {t_file, -1, -1, t_rec, 1}, -22},
    {"_llseek END 2^63-4096", "_llseek", {t_file, hi(k2p63m4096), lo(k2p63m4096), t_rec, 2}, -22},
    {"_llseek DATA 2^63-1", "_llseek", {t_file, hi(kLLMax), lo(kLLMax), t_rec, 3}, -6},
    {"_llseek HOLE -1", "_llseek", {t_file, -1, -1, t_rec, 4}, -6},
    {"_llseek whence INT_MAX", "_llseek", {t_file, 0, 0, t_rec, kIntMax}, -22},
    // Truncation.
    {"ftruncate -1", "ftruncate", {t_file, -1}, -22},
    {"ftruncate 0", "ftruncate", {t_file, 0}, 0, e_same, nullptr, size_zero},
    {"ftruncate INT_MAX", "ftruncate", {t_file, kIntMax}, 0, e_same, nullptr, size_int_max},
    {"ftruncate read-only", "ftruncate", {t_rdonly, 0}, -22},
    {"ftruncate64 2^31", "ftruncate64", {t_file, 0, EDGE64(0x80000000ll)}, 0, e_same, nullptr, size_2g},
    {"ftruncate64 2^63-1", "ftruncate64", {t_file, 0, EDGE64(kLLMax)}, -27},
    {"ftruncate64 the largest size", "ftruncate64", {t_file, 0, EDGE64(kMaxBytes)}, 0, e_same, nullptr, size_max},
    {"ftruncate64 -2^63", "ftruncate64", {t_file, 0, EDGE64(kLLMin)}, -22},
    {"truncate -1", "truncate", {t_path, -1}, -22},
    {"truncate64 2^63-4096", "truncate64", {t_path, 0, EDGE64(k2p63m4096)}, -27},
    {"truncate64 2^32-1", "truncate64", {t_path, 0, EDGE64(0xffffffffll)}, 0, e_same, nullptr,
     [](const fixture&, const row&, long, const state&, const state& a) { return size_is(0xffffffffll, a); }},
    // Space allocation, every mode.
    {"fallocate length 0", "fallocate", {t_file, 0, EDGE64(0), EDGE64(0)}, -22},
    {"fallocate at -1", "fallocate", {t_file, 0, EDGE64(-1), EDGE64(1)}, -22},
    {"fallocate length -2^63", "fallocate", {t_file, 0, EDGE64(0), EDGE64(kLLMin)}, -22},
    {"fallocate at 2^63-256", "fallocate", {t_file, 0, EDGE64(kLLMax - 255), EDGE64(4096)}, -27},
    {"fallocate keep-size at 2^63-256", "fallocate", {t_file, 1, EDGE64(kLLMax - 255), EDGE64(4096)}, -27},
    {"fallocate punch at 2^63-4096", "fallocate", {t_file, 3, EDGE64(k2p63m4096), EDGE64(8192)}, -27},
    {"fallocate at the largest size", "fallocate", {t_file, 0, EDGE64(kMaxBytes), EDGE64(1)}, -27},
    {"fallocate 1 byte at 4095", "fallocate", {t_file, 0, EDGE64(kFileSize + 4095), EDGE64(1)}, 0, e_same, nullptr,
     [](const fixture&, const row&, long, const state&, const state& a) { return size_is(kFileSize + 4096, a); }},
    {"fallocate keep-size 4097 at the end", "fallocate", {t_file, 1, EDGE64(kFileSize), EDGE64(4097)}, 0, e_same,
     nullptr, [](const fixture&, const row&, long, const state& b, const state& a) {
         // With keep-size the file must still report 8192 bytes, so only the block count can prove
         // that the 4097 bytes past the end were allocated. Without that half, a call that
         // returned 0 and did nothing would pass.
         return size_is(kFileSize, a) && a.blocks > b.blocks;
     }},
    {"fallocate punch without keep-size", "fallocate", {t_file, 2, EDGE64(0), EDGE64(4096)}, -95},
    {"fallocate punch 4096 at 4096", "fallocate", {t_file, 3, EDGE64(4096), EDGE64(4096)}, 0, e_same, nullptr,
     [](const fixture&, const row&, long, const state& b, const state& a) {
         // Punching frees the second of the file's two pages while the size stays 8192. The blocks
         // can fall because set_up wrote all 8192 bytes, so the page really exists beforehand.
         return size_is(kFileSize, a) && a.blocks < b.blocks;
     }},
    {"fallocate collapse", "fallocate", {t_file, 8, EDGE64(0), EDGE64(4096)}, -95},
    {"fallocate zero range", "fallocate", {t_file, 0x10, EDGE64(0), EDGE64(4096)}, -95},
    {"fallocate insert", "fallocate", {t_file, 0x20, EDGE64(0), EDGE64(4096)}, -95},
    {"fallocate unshare", "fallocate", {t_file, 0x40, EDGE64(0), EDGE64(4096)}, -95},
    {"fallocate mode -1", "fallocate", {t_file, -1, EDGE64(0), EDGE64(4096)}, -95},
    {"fallocate mode INT_MIN", "fallocate", {t_file, kIntMin, EDGE64(0), EDGE64(4096)}, -95},
    {"fallocate read-only", "fallocate", {t_rdonly, 0, EDGE64(0), EDGE64(4096)}, -9},
    {"fallocate on a pipe", "fallocate", {t_pipe_w, 0, EDGE64(0), EDGE64(4096)}, -29},
    // Advice, read-ahead, synced ranges.
    {"fadvise64_64 length -1", "fadvise64_64", {t_file, 0, EDGE64(0), EDGE64(-1)}, -22},
    {"fadvise64_64 at -2^63", "fadvise64_64", {t_file, 0, EDGE64(kLLMin), EDGE64(0)}, -22},
    {"fadvise64_64 2^63-1 from 2^63-1", "fadvise64_64", {t_file, 4, EDGE64(kLLMax), EDGE64(kLLMax)}, 0},
    {"fadvise64_64 advice 6", "fadvise64_64", {t_file, 6, EDGE64(0), EDGE64(0)}, -22},
    {"fadvise64_64 advice -1", "fadvise64_64", {t_file, -1, EDGE64(0), EDGE64(0)}, -22},
    {"fadvise64_64 on a pipe", "fadvise64_64", {t_pipe_w, 0, EDGE64(0), EDGE64(0)}, -29},
    {"readahead count -1", "readahead", {t_file, 0, EDGE64(0), -1}, 0},
    {"readahead at 2^63-1", "readahead", {t_file, 0, EDGE64(kLLMax), 4096}, 0},
    {"readahead at -1", "readahead", {t_file, 0, EDGE64(-1), 4096}, -22},
    {"readahead on a pipe", "readahead", {t_pipe_r, 0, EDGE64(0), 4096}, -22},
    {"sync_file_range2 at -1", "sync_file_range2", {t_file, 2, EDGE64(-1), EDGE64(1)}, -22},
    {"sync_file_range2 length -1", "sync_file_range2", {t_file, 2, EDGE64(0), EDGE64(-1)}, -22},
    {"sync_file_range2 2^63-1 plus 1", "sync_file_range2", {t_file, 2, EDGE64(kLLMax), EDGE64(1)}, -22},
    {"sync_file_range2 1 plus 2^63-1", "sync_file_range2", {t_file, 2, EDGE64(1), EDGE64(kLLMax)}, -22},
    {"sync_file_range2 flags 8", "sync_file_range2", {t_file, 8, EDGE64(0), EDGE64(0)}, -22},
    {"sync_file_range2 flags -1", "sync_file_range2", {t_file, -1, EDGE64(0), EDGE64(0)}, -22},
    {"sync_file_range2 whole file", "sync_file_range2", {t_file, 7, EDGE64(0), EDGE64(0)}, 0},
    // The copying calls.
    {"copy_file_range length 0", "copy_file_range", {t_file, t_off0, t_file, t_off1, 0, 0}, 0, e_same, nullptr,
     nullptr, {0, 8192}},
    {"copy_file_range flags 1", "copy_file_range", {t_file, t_off0, t_file, t_off1, 1, 1}, -22, e_same, nullptr,
     nullptr, {0, 8192}},
    {"copy_file_range input at 2^63-1", "copy_file_range", {t_file, t_off0, t_file, t_off1, 2, 0}, 0, e_same,
     nullptr, nullptr, {kLLMax, 8192}},
    {"copy_file_range output at 2^63-4096", "copy_file_range", {t_file, t_off0, t_file, t_off1, 8192, 0}, -27,
     e_same, nullptr, nullptr, {0, k2p63m4096}},
    {"copy_file_range input at -1", "copy_file_range", {t_file, t_off0, t_file, t_off1, 1, 0}, -75, e_same, nullptr,
     nullptr, {-1, 8192}},
    {"copy_file_range overlapping", "copy_file_range", {t_file, t_off0, t_file, t_off1, 4096, 0}, -22, e_same,
     nullptr, nullptr, {0, 4095}},
    {"copy_file_range length -1 to the end", "copy_file_range", {t_file, t_off0, t_file, t_off1, -1, 0}, kFileSize,
     e_same, nullptr, size_end_plus, {0, 8192}},
    {"splice input at 2^63-6", "splice", {t_file, t_off0, t_pipe_w, 0, 10, 0}, -22, e_same, nullptr, nullptr,
     {kLLMax - 5}},
    {"splice input at -1", "splice", {t_file, t_off0, t_pipe_w, 0, 10, 0}, -22, e_same, nullptr, nullptr, {-1}},
    {"splice output at 2^63-6", "splice", {t_pipe_r, 0, t_file, t_off0, kPipeBytes, 0}, -22, e_same, nullptr, nullptr,
     {kLLMax - 5}},
    {"splice output at 2^63-4096", "splice", {t_pipe_r, 0, t_file, t_off0, kPipeBytes, 0}, -27, e_same, nullptr,
     nullptr, {k2p63m4096}},
    {"splice length 0", "splice", {t_pipe_r, 0, t_file, t_off0, 0, 0}, 0, e_same, nullptr, nullptr, {0}},
    {"splice length -1", "splice", {t_pipe_r, 0, t_file, t_off0, -1, 0}, -22, e_same, nullptr, nullptr, {0}},
    {"splice length INT_MAX", "splice", {t_pipe_r, 0, t_file, t_off0, kIntMax, 0}, kPipeBytes, e_same, nullptr,
     offset0_moved_by_result, {0}},
    {"splice flags -1", "splice", {t_pipe_r, 0, t_file, t_off0, 1, -1}, -22, e_same, nullptr, nullptr, {0}},
    {"splice offset with a pipe", "splice", {t_pipe_r, t_off0, t_file, t_off1, 1, 0}, -29, e_same, nullptr, nullptr,
     {0, 0}},
    {"tee length 0", "tee", {t_pipe_r, t_pipe_w, 0, 0}, 0},
    {"tee length -1", "tee", {t_pipe_r, t_pipe_w, -1, 0}, kPipeBytes},
    {"tee flags -1", "tee", {t_pipe_r, t_pipe_w, 1, -1}, -22},
    {"tee a file", "tee", {t_file, t_pipe_w, 1, 0}, -22},
    {"vmsplice 0 entries", "vmsplice", {t_pipe_w, t_iov, 0, 0}, 0},
    // Each entry takes a slot of the pipe's 16.
    {"vmsplice 1024 entries", "vmsplice", {t_pipe_w, t_iov, 1024, 0}, 16 * 16},
    {"vmsplice 1025 entries", "vmsplice", {t_pipe_w, t_iov, 1025, 0}, -22},
    {"vmsplice -1 entries", "vmsplice", {t_pipe_w, t_iov, -1, 0}, -22},
    {"vmsplice flags -1", "vmsplice", {t_pipe_w, t_iov, 1, -1}, -22},
    {"sendfile64 at 2^63-4096 count 8192", "sendfile64", {t_pipe_w, t_file, t_off0, 8192}, -22, e_same, nullptr,
     nullptr, {k2p63m4096}},
    {"sendfile64 at -1", "sendfile64", {t_pipe_w, t_file, t_off0, 1}, -22, e_same, nullptr, nullptr, {-1}},
    {"sendfile64 count 0", "sendfile64", {t_pipe_w, t_file, t_off0, 0}, 0, e_same, nullptr, nullptr, {0}},
    {"sendfile64 count -1", "sendfile64", {t_pipe_w, t_file, t_off0, -1}, -22, e_same, nullptr, nullptr, {0}},
    {"sendfile64 count INT_MAX", "sendfile64", {t_pipe_w, t_file, t_off0, kIntMax}, kFileSize, e_same, nullptr,
     offset0_moved_by_result, {0}},
    {"sendfile at a 32-bit -1", "sendfile", {t_pipe_w, t_file, t_rec, 1}, -22, e_same,
     [](fixture& f, const row&) { return *(long*)f.rec = -1, true; }},
    {"sendfile count INT_MAX", "sendfile", {t_pipe_w, t_file, 0, kIntMax}, kFileSize, e_same, nullptr,
     offset_moved_by_result},
    // The file-size limit at the file's end.
    {"pwrite64 at the limit", "pwrite64", {t_file, t_buf, 1, 0, EDGE64(kFileSize)}, -27, e_same, limit_at_end},
    {"pwrite64 count 0 at the limit", "pwrite64", {t_file, t_buf, 0, 0, EDGE64(kFileSize)}, 0, e_same, limit_at_end,
     size_unchanged},
    {"pwrite64 across the limit", "pwrite64", {t_file, t_buf, 10, 0, EDGE64(kFileSize - 1)}, 1, e_same, limit_at_end,
     size_unchanged},
    {"ftruncate past the limit", "ftruncate", {t_file, kFileSize + 1}, -27, e_same, limit_at_end},
    {"ftruncate to the limit", "ftruncate", {t_file, kFileSize}, 0, e_same, limit_at_end, size_unchanged},
    {"fallocate past the limit", "fallocate", {t_file, 0, EDGE64(kFileSize), EDGE64(1)}, -27, e_same, limit_at_end},
    // The new size is judged before the seal.
    {"fallocate past the limit of a sealed file", "fallocate", {t_chosen, 0, EDGE64(kFileSize), EDGE64(1)}, -27,
     e_same, sealed_at_limit},
    // Opens without the large-file flag.
    {"open of 2^31-1 bytes", "open", {t_path, 2, 0}, e_positive, e_same, size_from_off0, nullptr, {0x7fffffff}},
    {"open of 2^31 bytes", "open", {t_path, 2, 0}, -75, e_same, size_from_off0, nullptr, {0x80000000ll}},
    {"open of 2^31 bytes, large", "open", {t_path, 0x10002, 0}, e_positive, e_same, size_from_off0, nullptr,
     {0x80000000ll}},
    // Writes through a descriptor opened without it stop at 2^31 - 1.
    {"pwrite64 small across 2^31", "pwrite64", {t_chosen, t_buf, 2, 0, EDGE64(kIntMax - 1)}, 1, e_same, open_small,
     size_int_max},
    {"pwrite64 small at 2^31", "pwrite64", {t_chosen, t_buf, 1, 0, EDGE64(0x80000000ll)}, -27, e_same, open_small},
    {"openat of 2^32-1 bytes", "openat", {-100, t_path, 0, 0}, -75, e_same, size_from_off0, nullptr, {0xffffffffll}},
};
// Taken from the array itself, so a new row is run without touching a count; the cast matches the
// int that run_rows takes.
constexpr int kRows = (int)(sizeof(rows) / sizeof(rows[0]));

}  // namespace

// Each row gets a fresh child, so a row that fails, hangs or lowers its own limits does not stop
// the ones after it. The CHECK fails if even one row did, and the printed "# " lines tell which.
UTEST(edges_files, rows_as_root) { CHECK(run_rows(rows, kRows, false)); }
// The child becomes 65534 before set_up, so the file, the queue and the semaphores belong to that
// user and the rows are not stopped by ownership. Every row leaves expect_nobody at e_same, so
// these edges must give the same results without root's privileges.
UTEST(edges_files, rows_as_nobody) { CHECK(run_rows(rows, kRows, true)); }
UTEST(edges_files, kernel_stayed_quiet) { CHECK(sweep::log_quiet()); }
