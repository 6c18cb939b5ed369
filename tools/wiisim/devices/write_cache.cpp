/*
 * Holds written blocks in two maps that must stay in step: one finds a block by LBA, the other
 * orders the same blocks by sequence number. A cached write fills both, eviction and drop() remove
 * from both, and a read lays the cached blocks over the file's bytes. The file descriptor belongs
 * to the caller and is passed to the calls that touch the file.
 */
#include "devices/write_cache.h"

#include <unistd.h>

#include <cstring>

namespace wiisim {

bool WriteCache::set_on(int fd, bool on) {
    bool ok = on || flush(fd);
    on_ = on;
    return ok;
}

// Needs a non-empty cache. Both entries go even when pwrite fails, which is why the loop in
// flush() ends on a failing file; the return value alone reports it.
bool WriteCache::evict_oldest(int fd) {
    auto a = age_.begin();
    auto b = blocks_.find(a->second);
    bool ok = ::pwrite(fd, b->second.data.data(), kBlock, off_t(b->first * kBlock)) == ssize_t(kBlock);
    blocks_.erase(b);
    age_.erase(a);
    return ok;
}

bool WriteCache::write(int fd, uint64_t lba, const uint8_t* data, size_t count, bool fua) {
    if (!on() || fua) {
        // A cached older copy would otherwise hide this write from reads and replace it at the
        // next flush.
        drop(lba, count);
        size_t bytes = count * kBlock;
        return bytes == 0 || ::pwrite(fd, data, bytes, off_t(lba * kBlock)) == ssize_t(bytes);
    }
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
        auto it = blocks_.find(lba + i);
        if (it == blocks_.end()) {
            if (blocks_.size() == capacity_blocks_) ok = evict_oldest(fd) && ok;
            it = blocks_.emplace(lba + i, Entry{next_seq_, std::vector<uint8_t>(kBlock)}).first;
            age_.emplace(next_seq_++, lba + i);
        }
        // Rewriting a cached block keeps its first sequence number, so its turn for eviction does
        // not move.
        std::memcpy(it->second.data.data(), data + i * kBlock, kBlock);
    }
    return ok;
}

bool WriteCache::read(int fd, uint64_t lba, uint8_t* data, size_t count) const {
    size_t bytes = count * kBlock;
    ssize_t got = bytes ? ::pread(fd, data, bytes, off_t(lba * kBlock)) : 0;
    if (got < 0) return false;
    if (size_t(got) < bytes) std::memset(data + got, 0, bytes - size_t(got));  // past the file's end
    for (auto it = blocks_.lower_bound(lba); it != blocks_.end() && it->first < lba + count; ++it)
        std::memcpy(data + (it->first - lba) * kBlock, it->second.data.data(), kBlock);
    return true;
}

bool WriteCache::flush(int fd) {
    ++flushes_;
    bool ok = true;
    while (!age_.empty()) ok = evict_oldest(fd) && ok;
    return ok;
}

void WriteCache::drop(uint64_t lba, uint64_t count) {
    for (auto it = blocks_.lower_bound(lba); it != blocks_.end() && it->first < lba + count;) {
        age_.erase(it->second.seq);
        it = blocks_.erase(it);
    }
}

// "64K" gives 64 * 1024 = 65536; "1000" fails because 1000 % 512 is 488. Nine digits at most keep
// the product within a 64-bit size_t, and out is untouched on failure.
bool parse_cache_size(const std::string& text, size_t& out) {
    if (text.empty()) return false;
    size_t mult = 1, digits = text.size();
    char last = text.back();
    if (last == 'K' || last == 'k') mult = 1024, --digits;
    else if (last == 'M' || last == 'm') mult = 1024 * 1024, --digits;
    if (digits == 0 || digits > 9) return false;
    size_t n = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        n = n * 10 + size_t(text[i] - '0');
    }
    n *= mult;
    if (n == 0 || n % WriteCache::kBlock) return false;
    out = n;
    return true;
}

}  // namespace wiisim
