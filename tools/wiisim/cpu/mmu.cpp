// Address translation (real mode, BATs, segments and the hash table), the
// translation caches, and the slow paths of memory access.
#include <algorithm>

#include "cpu_impl.h"

namespace wiisim::cpu {

namespace {
constexpr uint32_t kPteR = 0x100, kPteC = 0x80;
// Checked in refill_fetch(); at 4 KiB a page this covers 32 MiB of guest code.
constexpr size_t kMaxCodePages = 8192;
}

// Empties the tables of every mode, not just the current one, but leaves itlb and dtlb alone.
// ifetch_tag has to go too, since it duplicates a fast_code slot.
void Impl::flush_fast() {
    for (auto& t : fast_read) for (auto& e : t) e.tag = kNoTag;
    for (auto& t : fast_write) for (auto& e : t) e.tag = kNoTag;
    for (auto& t : fast_code) for (auto& e : t) e.tag = kNoTag;
    ifetch_tag = kNoTag;
    new_code_epoch();
}

void Impl::flush_fast_write() {
    for (auto& t : fast_write) for (auto& e : t) e.tag = kNoTag;
}

// Table index: bit 1 is MSR_PR, bit 0 is MSR_DR for data or MSR_IR for code. With PR and DR set
// and IR clear, data uses table 3 and code table 2. Each mode keeps its own entries, so a mode
// switch needs no flush.
void Impl::update_mode_tables() {
    unsigned pr = (st.msr & MSR_PR) ? 2 : 0;
    unsigned d = pr | ((st.msr & MSR_DR) ? 1 : 0);
    unsigned i = pr | ((st.msr & MSR_IR) ? 1 : 0);
    cur_read = fast_read[d];
    cur_write = fast_write[d];
    cur_code_tab = fast_code[i];
    code_table = i;
    code_epoch = code_epoch_of[i];
    ifetch_tag = kNoTag;
    attention();
}

// IBAT0-3 are SPRs 528-535 and DBAT0-3 536-543 (upper, lower pairs);
// the 750CL's BAT4-7 repeat the layout at 560-575.
void Impl::load_bat(unsigned spr) {
    // Either half of a pair reloads the whole BAT. SPR 539 gives group 528 and off 11, so it is
    // data, idx 1, and base 538: the pair 538/539 fills dbat[1].
    unsigned group = spr >= SPR_IBAT4U ? SPR_IBAT4U : SPR_IBAT0U;
    unsigned off = spr - group;
    bool data = off >= 8;
    unsigned idx = (off & 7) / 2 + (group == SPR_IBAT4U ? 4 : 0);
    unsigned base = group + (data ? 8 : 0) + ((off & 7) & ~1u);
    uint32_t u = sprs[base], l = sprs[base + 1];
    Bat& b = data ? dbat[idx] : ibat[idx];
    // Block length: 0 gives mask 0xfffe0000 (128 KiB) and 0x7ff gives 0xf0000000 (256 MiB). bepi
    // and brpn are masked here so that translate() can compare and merge them directly.
    uint32_t bl = (u >> 2) & 0x7ff;
    b.mask = ~((bl << 17) | 0x1ffff);
    b.bepi = u & b.mask;
    b.brpn = l & b.mask;
    b.wimg = (l >> 3) & 0xf;
    b.pp = l & 3;
    b.vs = u & 2;
    b.vp = u & 1;
    flush_fast();
}

// tlbie drops both ways of the congruence class, for every VSID; the fast
// caches lose the entries of that class only (index = page & 255, so four
// slots per table).
void Impl::tlbie(uint32_t ea) {
    unsigned set = (ea >> 12) & 63;
    itlb[set] = TlbSet{};
    dtlb[set] = TlbSet{};
    for (unsigned k = set; k < kFastSize; k += 64) {
        for (auto& t : fast_read) t[k].tag = kNoTag;
        for (auto& t : fast_write) t[k].tag = kNoTag;
        for (auto& t : fast_code) t[k].tag = kNoTag;
    }
    ifetch_tag = kNoTag;
    new_code_epoch();
}

// A segment register write only affects translations within its segment.
void Impl::flush_segment(unsigned sr) {
    // A tag is the page's effective address, so its top four bits are the segment number. The itlb
    // and dtlb need no flush because their entries are matched by VSID, which translate() takes
    // from the current segment register.
    auto drop = [sr](auto& tables) {
        for (auto& t : tables)
            for (auto& e : t)
                if (e.tag != kNoTag && (e.tag >> 28) == sr) e.tag = kNoTag;
    };
    drop(fast_read);
    drop(fast_write);
    drop(fast_code);
    ifetch_tag = kNoTag;
    new_code_epoch();
}

// Physical word access for the table walk.
static bool phys_word(Impl& c, uint32_t pa, uint32_t& v, const uint32_t* store) {
    // Table words in RAM are accessed directly and byte-swapped, as guest memory is big-endian.
    // Anything else goes over the bus, after the clock has caught up with the CPU. Only the bus
    // path can return false.
    uint8_t* h = c.bus.ram_pointer(pa, 4);
    if (h) {
        if (store) {
            uint32_t b = __builtin_bswap32(*store);
            std::memcpy(h, &b, 4);
        } else {
            std::memcpy(&v, h, 4);
            v = __builtin_bswap32(v);
        }
        return true;
    }
    uint64_t x = store ? *store : 0;
    c.clock.advance_to(c.cycle);
    bool ok = store ? c.bus.write(pa, 4, x, c.ip) : c.bus.read(pa, 4, x, c.ip);
    v = uint32_t(x);
    return ok;
}

// Searches the primary then the secondary group; returns the address of the
// second word of the matching entry, or 0.
// A probe (debugger read, icbi) walks without side effects: no machine
// check, no R/C update, no new translation-cache entry.
static uint32_t find_pte(Impl& c, uint32_t vsid, uint32_t pindex, uint32_t& pte1, bool probe = false) {
    uint32_t sdr1 = c.sprs[SPR_SDR1];
    uint32_t org = sdr1 & 0xffff0000, mask = sdr1 & 0x1ff;
    // With SDR1 0x00400003, VSID 0x123 and page index 0x45 the hash is 0x166, so the primary group
    // is at 0x00405980. The secondary uses the complement: its low ten bits are 0x299 and the
    // masked upper bits 3, giving 0x0043a640.
    uint32_t hash = (vsid & 0x7ffff) ^ pindex;
    for (uint32_t h = 0; h < 2; ++h) {
        uint32_t hv = h ? ~hash : hash;
        uint32_t pteg = (org & 0xfe000000) | ((((org >> 16) & 0x1ff) | ((hv >> 10) & mask)) << 16) |
                        ((hv & 0x3ff) << 6);
        // One compare tests the valid bit, the VSID, which hash was used, and the top six bits of
        // the page index. An entry of the other hash that shares the group therefore cannot match.
        uint32_t want = 0x80000000 | (vsid << 7) | (h << 6) | (pindex >> 10);
        for (uint32_t i = 0; i < 8; ++i) {
            uint32_t w0;
            if (!phys_word(c, pteg + i * 8, w0, nullptr)) {
                if (probe) return 0;
                c.machine_check(c.ip);
            }
            if (w0 == want) {
                if (!phys_word(c, pteg + i * 8 + 4, pte1, nullptr)) {
                    if (probe) return 0;
                    c.machine_check(c.ip);
                }
                return pteg + i * 8 + 4;
            }
        }
    }
    return 0;
}

// Tries real mode, then the BATs, then the segment register with the TLB, and last the hash table.
// With `fault` false a failure just returns false, and a TLB miss is answered from the table
// without filling the TLB or touching R and C.
bool Impl::translate(uint32_t ea, Access acc, Translation& t, bool fault) {
    bool fetch = acc == Access::Fetch, store = acc == Access::Write;
    bool pr = st.msr & MSR_PR;
    uint32_t store_bit = store ? 0x02000000 : 0;
    // Nothing follows the last raise() to return a value, so this relies on raise() not coming
    // back. Fetch faults pass their cause bits to raise(), while data faults leave theirs in DSISR
    // and the address in DAR.
    auto fail = [&](uint32_t bits) -> bool {
        if (!fault) return false;
        if (fetch) raise(0x400, ea, bits);
        sprs[SPR_DAR] = ea;
        sprs[SPR_DSISR] = bits | store_bit;
        raise(0x300, ip, 0);
    };
    t.fast_ok = true;
    if (!(st.msr & (fetch ? MSR_IR : MSR_DR))) {
        t.pa = ea;
        t.wimg = 0;
        return true;
    }
    const Bat* bats = fetch ? ibat : dbat;
    // load_bat() fills BAT4-7 regardless; they take part in matching only while HID4_SBE is set.
    unsigned nbats = (sprs[SPR_HID4] & HID4_SBE) ? 8 : 4;
    for (unsigned i = 0; i < nbats; ++i) {
        const Bat& b = bats[i];
        // The first valid match decides: a protection failure in it is final and does not fall
        // through to later BATs or the page table.
        if (!(pr ? b.vp : b.vs) || (ea & b.mask) != b.bepi) continue;
        // pp 0 allows no access, 1 and 3 are read-only, 2 is read/write.
        if (b.pp == 0 || (store && (b.pp & 1))) return fail(0x08000000);
        t.pa = b.brpn | (ea & ~b.mask);
        t.wimg = b.wimg;
        return true;
    }
    uint32_t sr = st.sr[ea >> 28];
    if (sr & 0x80000000) return fail(fetch ? 0x10000000 : 0x04000000);
    if (fetch && (sr & 0x10000000)) return fail(0x10000000);
    // The segment holds one key bit for user mode and one for supervisor mode; the key selects how
    // pp is read below.
    bool key = pr ? (sr & 0x20000000) : (sr & 0x40000000);
    uint32_t vsid = sr & 0xffffff, pindex = (ea >> 12) & 0xffff;
    TlbSet& set = (fetch ? itlb : dtlb)[pindex & 63];
    TlbEntry* e = nullptr;
    for (int w = 0; w < 2; ++w)
        if (set.way[w].valid && set.way[w].vsid == vsid && set.way[w].pindex == pindex) {
            e = &set.way[w];
            // lru names the way to replace next, so a hit points it at the other way.
            set.lru = uint8_t(1 - w);
        }
    if (!e) {
        uint32_t pte1;
        uint32_t addr = find_pte(*this, vsid, pindex, pte1, !fault);
        if (!addr) return fail(0x40000000);
        uint32_t pp = pte1 & 3;
        // With the key set, pp 0 denies everything, 1 and 3 allow reads, and 2 allows both. With
        // it clear, only pp 3 refuses stores. This comes before the R/C update so that a refused
        // access leaves the table entry unchanged.
        bool ok = key ? (pp != 0 && !(store && pp != 2)) : !(store && pp == 3);
        if (!ok) return fail(0x08000000);
        if (!fault) {
            t.pa = (pte1 & 0xfffff000) | (ea & 0xfff);
            t.wimg = (pte1 >> 3) & 0xf;
            // R and C were not recorded, so this result must not enter a fast cache.
            t.fast_ok = false;
            return true;
        }
        uint32_t upd = pte1 | kPteR | (store ? kPteC : 0);
        if (upd != pte1) {
            pte1 = upd;
            uint32_t dummy;
            if (!phys_word(*this, addr, dummy, &upd)) machine_check(ip);
        }
        e = &set.way[set.lru];
        set.lru ^= 1;
        *e = TlbEntry{true, vsid, pindex, pte1};
    } else {
        uint32_t pp = e->pte1 & 3;
        bool ok = key ? (pp != 0 && !(store && pp != 2)) : !(store && pp == 3);
        if (!ok) return fail(0x08000000);
        if (store && !(e->pte1 & kPteC) && fault) {
            // The changed bit goes back to the table through a fresh search.
            uint32_t pte1;
            // Searching again picks up the table word as it is now, so guest edits made since the
            // TLB fill are not overwritten by the cached copy. If the entry has gone, the store
            // faults like a miss.
            uint32_t addr = find_pte(*this, vsid, pindex, pte1);
            if (!addr) return fail(0x40000000);
            pte1 |= kPteR | kPteC;
            uint32_t dummy;
            if (!phys_word(*this, addr, dummy, &pte1)) machine_check(ip);
            e->pte1 |= kPteR | kPteC;
        }
    }
    if (fetch && (e->pte1 & 0x8)) return fail(0x10000000);   // guarded
    t.pa = (e->pte1 & 0xfffff000) | (ea & 0xfff);
    t.wimg = (e->pte1 >> 3) & 0xf;
    // A clean page stays out of the write cache so the first store sets C.
    t.fast_ok = !store || (e->pte1 & kPteC);
    return true;
}

// Bits 0 and 1 of DABR enable reads and writes, and bit 2 must agree with MSR_DR. The callers run
// this before translating, so a watched access is stopped before it touches memory.
void Impl::check_dabr(uint32_t ea, unsigned size, bool write) {
    uint32_t dabr = sprs[SPR_DABR];
    if (!(dabr & (write ? 2 : 1))) return;
    if (bool(dabr & 4) != bool(st.msr & MSR_DR)) return;
    uint32_t lo = dabr & ~7u;
    // Overlap with the watched eight bytes: for 0x1000, a 4-byte access at 0xffe hits, one at
    // 0xffc ends just short.
    if (ea + size <= lo || ea >= lo + 8) return;
    sprs[SPR_DAR] = ea;
    sprs[SPR_DSISR] = 0x00400000 | (write ? 0x02000000 : 0);
    raise(0x300, ip, 0);
}

// Returns the host page, or null when the address is not RAM and the caller must use the bus. A
// page holding the watched address is never cached, which keeps its accesses coming through
// check_dabr().
uint8_t* Impl::cache_read_page(uint32_t ea, const Translation& t) {
    uint8_t* h = bus.ram_pointer(t.pa & ~0xfffu, 4096);
    if (h && t.fast_ok && !(dabr_active && ((sprs[SPR_DABR] ^ ea) & ~0xfffu) == 0))
        cur_read[(ea >> 12) & (kFastSize - 1)].set(ea & ~0xfffu, h, t.wimg);
    return h;
}

uint64_t Impl::read_slow(uint32_t ea, unsigned size) {
    // Neighbouring pages can map to unrelated places, so a crossing access is split into bytes,
    // each translated on its own. Four bytes at offset 0xffc stay whole; at 0xffe they are split.
    if ((ea & 0xfff) + size > 4096) {
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) v = (v << 8) | read_slow(ea + i, 1);
        return v;
    }
    if (dabr_active) check_dabr(ea, size, false);
    Translation t;
    translate(ea, Access::Read, t, true);
    uint8_t* h = cache_read_page(ea, t);
    if (h) {
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) v = (v << 8) | h[(t.pa & 0xfff) + i];
        return v;
    }
    return phys_read(t.pa, size, t);
}

uint64_t Impl::phys_read(uint32_t pa, unsigned size, const Translation&) {
    clock.advance_to(cycle);
    uint64_t v = 0;
    if (!bus.read(pa, size, v, ip)) machine_check(ip);
    after_io();
    // Size 8 is handled apart because shifting a 64-bit value by 64 is undefined.
    return size == 8 ? v : v & ((uint64_t(1) << (size * 8)) - 1);
}

void Impl::write_slow(uint32_t ea, unsigned size, uint64_t v) {
    if ((ea & 0xfff) + size > 4096) {
        // Most significant byte first: for size 4 the shifts are 24, 16, 8, 0. If the second page
        // faults, the bytes on the first have already been stored.
        for (unsigned i = 0; i < size; ++i) write_slow(ea + i, 1, (v >> ((size - 1 - i) * 8)) & 0xff);
        return;
    }
    if (dabr_active) check_dabr(ea, size, true);
    Translation t;
    translate(ea, Access::Write, t, true);
    uint8_t* h = bus.ram_pointer(t.pa & ~0xfffu, 4096);
    if (h) {
        // A page with decoded code stays out of cur_write, so later stores to it also arrive here
        // and invalidate what they overwrite.
        if (has_code[t.pa >> 12]) code_write(t.pa, size);
        else if (t.fast_ok && !(dabr_active && ((sprs[SPR_DABR] ^ ea) & ~0xfffu) == 0)) {
            cur_write[(ea >> 12) & (kFastSize - 1)].set(ea & ~0xfffu, h, t.wimg);
        }
        for (unsigned i = 0; i < size; ++i) h[(t.pa & 0xfff) + i] = uint8_t(v >> ((size - 1 - i) * 8));
        return;
    }
    phys_write(t.pa, size, v, t);
}

void Impl::phys_write(uint32_t pa, unsigned size, uint64_t v, const Translation&) {
    clock.advance_to(cycle);
    if (!bus.write(pa, size, v, ip)) machine_check(ip);
    after_io();
}

// `pa` must be page-aligned, since it is the map key. Pages are held through owning pointers, so a
// CodePage keeps its address when the map grows, and the fast_code slots can point to it.
CodePage* Impl::code_page(uint32_t pa, uint8_t* host) {
    auto it = code_pages.find(pa);
    if (it != code_pages.end()) return it->second.get();
    auto p = std::make_unique<CodePage>();
    for (auto& d : p->e) d = kUndecoded;
    p->host = host;
    p->pa = pa;
    has_code[pa >> 12] = 1;
    flush_fast_write();   // stores to this page must now see the code
    return code_pages.emplace(pa, std::move(p)).first->second.get();
}

// The pages themselves and their has_code marks stay, so pointers held in fast_code and
// ifetch_page remain valid.
void Impl::invalidate_all_code() {
    for (auto& [pa, page] : code_pages) {
        for (auto& d : page->e) d = kUndecoded;
        drop_blocks(*page);
    }
}

void Impl::refill_fetch(uint32_t pc) {
    FastCode& f = cur_code_tab[(pc >> 12) & (kFastSize - 1)];
    if (f.tag == (pc & ~0xfffu)) {
        ifetch_page = f.page;
        ifetch_tag = f.tag;
        return;
    }
    // A failed fetch still costs a cycle, so a fault loop lets time pass.
    fetch_fault = true;
    Translation t;
    translate(pc, Access::Fetch, t, true);
    uint8_t* h = bus.ram_pointer(t.pa & ~0xfffu, 4096);
    if (!h) machine_check(pc);
    // Reached only once translation and the RAM lookup have succeeded; after a fault the flag is
    // still set.
    fetch_fault = false;
    if (code_pages.size() >= kMaxCodePages) {
        // Bounded memory: start over.  The dispatcher may still be in one
        // of these pages, so they are freed between runs.
        for (auto& [pa, page] : code_pages) {
            has_code[pa >> 12] = 0;
            retired_pages.push_back(std::move(page));
        }
        code_pages.clear();
        // All modes' slots may point at the retired pages, so every table is cleared. The new page
        // is created after this, or it would be retired with the rest.
        for (auto& tab : fast_code) for (auto& e : tab) e.tag = kNoTag;
        new_code_epoch();
    }
    CodePage* p = code_page(t.pa & ~0xfffu, h);
    f.tag = pc & ~0xfffu;
    f.page = p;
    ifetch_page = p;
    ifetch_tag = f.tag;
}

void Impl::code_write(uint32_t pa, uint32_t len) { invalidate_code(pa, len); }

// A write over decoded words: their single-step entries are decoded again,
// and the page's blocks go when a block holds one of them.
void Impl::invalidate_code(uint32_t pa, uint32_t len) {
    if (len == 0) return;
    // 64-bit, so that a range ending at the top of the address space does not wrap to 0.
    uint64_t end = uint64_t(pa) + len;
    for (uint64_t page = pa & ~0xfffu; page < end; page += 4096) {
        if (!has_code[page >> 12]) continue;
        auto it = code_pages.find(uint32_t(page));
        if (it == code_pages.end()) continue;
        CodePage& p = *it->second;
        // The start is rounded down to a word: four bytes at 0x1006 touch the words at 0x1004 and
        // 0x1008.
        uint64_t lo = std::max<uint64_t>(page, pa & ~3u), hi = std::min<uint64_t>(page + 4096, end);
        bool held = false;
        for (uint64_t a = lo; a < hi; a += 4) {
            unsigned w = unsigned(a & 0xfff) >> 2;
            p.e[w] = kUndecoded;
            // `covered` has one bit per instruction word: word 37 is bit 5 of element 1.
            held |= (p.covered[w >> 5] >> (w & 31)) & 1;
        }
        if (held) {
            ++code_write_drops;
            ++write_drops_on_page[p.pa];
            blocks_dropped_by_writes += p.blocks.size();
            for (const Block* b : p.blocks) translations_dropped_by_writes += b->code != nullptr;
            drop_blocks(p);
        }
    }
}

// Translates and copies byte by byte, so a range may cross pages. No guest exception is raised,
// and an address outside RAM is refused rather than sent to a device. On failure the bytes before
// it have already been copied.
bool Impl::debug_access(uint32_t ea, void* buf, uint32_t len, bool write) {
    auto* p = static_cast<uint8_t*>(buf);
    for (uint32_t i = 0; i < len; ++i) {
        Translation t;
        if (!translate(ea + i, write ? Access::Write : Access::Read, t, false)) return false;
        uint8_t* h = bus.ram_pointer(t.pa, 1);
        if (!h) return false;
        if (write) {
            *h = p[i];
            if (has_code[t.pa >> 12]) code_write(t.pa, 1);
        } else {
            p[i] = *h;
        }
    }
    return true;
}

}  // namespace wiisim::cpu
