// libfdt on the console's processor: a tree made by dtc is read, walked,
// edited and overlaid, and what libfdt reports is compared with what fdtget
// (and fdtoverlay) said about the same blobs at build time.
#include <libfdt.h>

#include <orvex/kernel.h>
#include <orvex/string.h>

#include "blobs.h"
#include "fixtures.h"
#include "tap.h"

namespace {

const void* sample() { return fixture_sample_dtb; }

// A bounded string builder: len stays at 511 or less, so one byte is left for the terminator, and
// characters beyond that are dropped.
struct text {
    char buf[512];
    size_t len = 0;
    void put(char c) { if (len + 1 < sizeof(buf)) buf[len++] = c; buf[len] = 0; }
    void puts(const char* s) { while (*s) put(*s++); }
    void number(u32 v, unsigned base) {
        char tmp[12];
        int n = 0;
        // Digits come out lowest first and are put back in reverse; the loop runs at least once so
        // that 0 prints as "0".
        do { tmp[n++] = "0123456789abcdef"[v % base]; v /= base; } while (v);
        while (n) put(tmp[--n]);
    }
    // buf starts uninitialised, so the terminator written here is what makes a text with nothing
    // put in it an empty string.
    const char* str() { buf[len] = 0; return buf; }
};

// A property value as "fdtget -t <type>" prints it: strings separated by
// spaces, or 32-bit cells in hexadecimal or decimal.
const char* format_value(text& t, char type, const void* value, int len) {
    const u8* p = (const u8*)value;
    if (type == 's') {
        // The strings are separated by NUL bytes: "ab", NUL, "cd", NUL prints as "ab cd", since
        // the last NUL yields no space.
        for (int i = 0; i < len; ++i) {
            if (p[i]) t.put((char)p[i]);
            else if (i + 1 < len) t.put(' ');
        }
    } else {
        // Cells are big-endian, which fdt32_ld converts; leftover bytes short of a full cell
        // aren't printed.
        for (int i = 0; i + 4 <= len; i += 4) {
            if (i) t.put(' ');
            t.number(fdt32_ld((const fdt32_t*)(p + i)), type == 'x' ? 16 : 10);
        }
    }
    return t.str();
}

// Compares every case with the value libfdt finds in `fdt`.
void check_cases(const void* fdt, const fdtget_case* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const fdtget_case& c = cases[i];
        int node = fdt_path_offset(fdt, c.node);
        // -1 is also -FDT_ERR_NOTFOUND, so when the path lookup fails and fdt_getprop is skipped,
        // the diagnostic still has a valid error to print.
        int len = -1;
        const void* value = node >= 0 ? fdt_getprop(fdt, node, c.prop, &len) : nullptr;
        if (!value) tap_diag("%s %s: %s", c.node, c.prop, fdt_strerror(len));
        CHECK(value != nullptr);
        text t;
        if (value) CHECK_STREQ(format_value(t, c.type, value, len), c.expect);
    }
}

// The result points into t, so t must outlive it; only direct children are listed, in tree order
// with a newline after each.
const char* children(text& t, const void* fdt, const char* path) {
    int child, parent = fdt_path_offset(fdt, path);
    fdt_for_each_subnode(child, fdt, parent) {
        t.puts(fdt_get_name(fdt, child, nullptr));
        t.put('\n');
    }
    return t.str();
}

// A writable copy of a blob with `extra` bytes of room.
void* open_copy(const void* blob, int extra) {
    int size = (int)fdt_totalsize(blob) + extra;
    void* buf = test_alloc((size_t)size);
    // fdt_open_into records the buffer's full size as the total size, so extra becomes free space
    // that edits can use. The caller frees the copy.
    CHECK_EQ(fdt_open_into(blob, buf, size), 0);
    return buf;
}

}  // namespace

TEST(fdt, header_and_reserve_map) {
    CHECK_EQ(fdt_check_header(sample()), 0);
    CHECK_EQ(fdt_check_full(sample(), sample_dtb_size()), 0);
    CHECK_EQ(fdt_totalsize(sample()), (u32)sample_dtb_size());
    CHECK_EQ(fdt_version(sample()), 17u);
    CHECK_EQ(fdt_num_mem_rsv(sample()), 1);
    u64 address = 1, size = 0;
    CHECK_EQ(fdt_get_mem_rsv(sample(), 0, &address, &size), 0);
    CHECK(address == 0 && size == 0x3000);
}

TEST(fdt, damaged_headers_are_refused) {
    size_t n = sample_dtb_size();
    // The spare 8 bytes make room for the shifted copy at buf + 4 below.
    u8* buf = (u8*)test_alloc(n + 8);  // 8-byte aligned
    // Offsets are those of header fields: 0 is the magic, 8 the structure block's offset and 20
    // the version. An offset of -1 leaves the header intact, and a size of 0 means the blob's full
    // length.
    static const struct { const char* what; int offset; u32 value; size_t size; int expect; } cases[] = {
        {"magic", 0, 0xd00dfeee, 0, -FDT_ERR_BADMAGIC},
        {"version", 20, 1, 0, -FDT_ERR_BADVERSION},
        {"structure past the end", 8, 0x10000, 0, -FDT_ERR_TRUNCATED},
        {"blob longer than the buffer", -1, 0, 64, -FDT_ERR_TRUNCATED},
    };
    for (const auto& c : cases) {
        memcpy(buf, sample(), n);
        if (c.offset >= 0) fdt32_st(buf + c.offset, c.value);
        int rc = fdt_check_full(buf, c.size ? c.size : n);
        if (rc != c.expect) tap_diag("%s: %s", c.what, fdt_strerror(rc));
        CHECK_EQ(rc, c.expect);
    }
    // libfdt wants the blob on an 8-byte boundary, and buf + 4 is halfway between two.
    memmove(buf + 4, sample(), n);
    CHECK_EQ(fdt_check_header(buf + 4), -FDT_ERR_ALIGNMENT);
    test_free(buf);
}

TEST(fdt, properties_match_fdtget) {
    check_cases(sample(), kSampleCases, ARRAY_SIZE(kSampleCases));
    for (const auto& list : kPropertyLists) {
        text t;
        int prop, node = fdt_path_offset(sample(), list.node);
        fdt_for_each_property_offset(prop, sample(), node) {
            const char* name = nullptr;
            CHECK(fdt_getprop_by_offset(sample(), prop, &name, nullptr) != nullptr);
            if (name) t.puts(name);
            t.put('\n');
        }
        CHECK_STREQ(t.str(), list.expect);
    }
}

TEST(fdt, lookups_and_errors) {
    const void* fdt = sample();
    int uart = fdt_path_offset(fdt, "/soc/serial@d006400");
    CHECK(uart > 0);
    CHECK_EQ(fdt_path_offset(fdt, "serial0"), uart);  // through /aliases
    CHECK_STREQ(fdt_get_alias(fdt, "serial0"), "/soc/serial@d006400");
    // -1 starts the search at the beginning of the tree. "ns16550" is the second string of the
    // uart's compatible list, the first being the one checked next.
    CHECK_EQ(fdt_node_offset_by_compatible(fdt, -1, "ns16550"), uart);
    CHECK_EQ(fdt_node_check_compatible(fdt, uart, "orvex,test-uart"), 0);

    int len = 0;
    const fdt32_t* parent = (const fdt32_t*)fdt_getprop(fdt, uart, "interrupt-parent", &len);
    CHECK(parent && len == 4);
    // A failed property read gives -1 here, so fdt_get_path reports an error instead of the test
    // dereferencing null.
    int pic = parent ? fdt_node_offset_by_phandle(fdt, fdt32_to_cpu(*parent)) : -1;
    char path[64];
    CHECK_EQ(fdt_get_path(fdt, pic, path, sizeof(path)), 0);
    CHECK_STREQ(path, "/soc/interrupt-controller@d000030");
    CHECK(fdt_getprop(fdt, pic, "interrupt-controller", &len) && len == 0);
    CHECK_EQ(fdt_address_cells(fdt, fdt_path_offset(fdt, "/cpus")), 1);
    CHECK_EQ(fdt_size_cells(fdt, fdt_path_offset(fdt, "/cpus")), 0);

    CHECK_EQ(fdt_path_offset(fdt, "/soc/nothing"), -FDT_ERR_NOTFOUND);
    CHECK_EQ(fdt_path_offset(fdt, "/soc/serial@d006400/deeper"), -FDT_ERR_NOTFOUND);
    // A path without a leading slash begins with an alias; an unknown one is a bad path rather
    // than a missing node.
    CHECK_EQ(fdt_path_offset(fdt, "nosuchalias"), -FDT_ERR_BADPATH);
    CHECK(fdt_getprop(fdt, uart, "no-such-prop", &len) == nullptr);
    CHECK_EQ(len, -FDT_ERR_NOTFOUND);
    CHECK_EQ(fdt_get_path(fdt, uart, path, 8), -FDT_ERR_NOSPACE);
    CHECK_STREQ(fdt_strerror(-FDT_ERR_NOTFOUND), "FDT_ERR_NOTFOUND");
}

TEST(fdt, walk_visits_every_node_in_order) {
    const void* fdt = sample();
    size_t seen = 0;
    int depth = 0, max_depth = 0;
    // Leaving the root takes depth below zero; the offset then returned is
    // the end of the structure, not a node.
    for (int node = 0; node >= 0 && depth >= 0; node = fdt_next_node(fdt, node, &depth)) {
        char path[128];
        CHECK_EQ(fdt_get_path(fdt, node, path, sizeof(path)), 0);
        CHECK_EQ(fdt_node_depth(fdt, node), depth);
        // Past the table's end nodes are still counted but not looked up, and the final count then
        // fails.
        if (seen < ARRAY_SIZE(kSampleNodes)) CHECK_STREQ(path, kSampleNodes[seen]);
        ++seen;
        max_depth = max(max_depth, depth);
    }
    CHECK_EQ(seen, ARRAY_SIZE(kSampleNodes));
    CHECK_EQ(max_depth, 2);
}

TEST(fdt, edit_in_a_buffer_and_pack) {
    void* fdt = open_copy(sample(), 1024);
    // Node offsets shift when bytes are inserted or removed before them. The uart's own edits come
    // first, and adding the timer puts it ahead of the existing children of /soc, after which uart
    // must not be used.
    int uart = fdt_path_offset(fdt, "/soc/serial@d006400");
    CHECK_EQ(fdt_setprop_string(fdt, uart, "status", "disabled"), 0);
    CHECK_EQ(fdt_setprop_u32(fdt, uart, "current-speed", 115200), 0);
    CHECK_EQ(fdt_appendprop_string(fdt, uart, "compatible", "extra"), 0);
    int timer = fdt_add_subnode(fdt, fdt_path_offset(fdt, "/soc"), "timer@d800010");
    CHECK(timer > 0);
    CHECK_EQ(fdt_add_subnode(fdt, fdt_path_offset(fdt, "/soc"), "timer@d800010"), -FDT_ERR_EXISTS);
    // Stored as two cells, 0x0d800010 and 0x00000010, which the table below expects as "d800010
    // 10".
    CHECK_EQ(fdt_setprop_u64(fdt, timer, "reg", 0x0d80001000000010ull), 0);
    CHECK_EQ(fdt_delprop(fdt, fdt_path_offset(fdt, "/soc/gpio@d8000c0"), "gpio-controller"), 0);
    CHECK_EQ(fdt_del_node(fdt, fdt_path_offset(fdt, "/chosen")), 0);
    // Packing drops the free space and shrinks the total size, so edits that need room have to
    // come before it.
    CHECK_EQ(fdt_pack(fdt), 0);

    u32 packed = fdt_totalsize(fdt);
    CHECK(packed < sample_dtb_size() + 1024);
    CHECK_EQ(fdt_check_full(fdt, packed), 0);
    static const fdtget_case edited[] = {
        {"/soc/serial@d006400", "status", 's', "disabled"},
        {"/soc/serial@d006400", "current-speed", 'u', "115200"},
        {"/soc/serial@d006400", "compatible", 's', "orvex,test-uart ns16550 extra"},
        {"/soc/timer@d800010", "reg", 'x', "d800010 10"},
    };
    check_cases(fdt, edited, ARRAY_SIZE(edited));
    CHECK_EQ(fdt_path_offset(fdt, "/chosen"), -FDT_ERR_NOTFOUND);
    int len = 0;
    CHECK(fdt_getprop(fdt, fdt_path_offset(fdt, "/soc/gpio@d8000c0"), "gpio-controller", &len) == nullptr);
    test_free(fdt);
}

TEST(fdt, full_buffer_reports_nospace_and_keeps_the_tree) {
    // With no extra room a 2048-byte property can't fit; the failed call must leave all sample
    // values readable as before.
    void* fdt = open_copy(sample(), 0);
    int uart = fdt_path_offset(fdt, "/soc/serial@d006400");
    static const char big[2048] = {'x'};
    CHECK_EQ(fdt_setprop(fdt, uart, "blob", big, sizeof(big)), -FDT_ERR_NOSPACE);
    CHECK_EQ(fdt_check_full(fdt, fdt_totalsize(fdt)), 0);
    check_cases(fdt, kSampleCases, ARRAY_SIZE(kSampleCases));
    test_free(fdt);
}

TEST(fdt, sequential_write_and_empty_tree) {
    u8* buf = (u8*)test_alloc(512);
    // Sequential writing has a fixed order: the reserve map is closed before the root begins, and
    // a node's properties come before its children. The blob can be read by the other functions
    // once fdt_finish has run.
    CHECK_EQ(fdt_create(buf, 512), 0);
    CHECK_EQ(fdt_add_reservemap_entry(buf, 0x1000, 0x2000), 0);
    CHECK_EQ(fdt_finish_reservemap(buf), 0);
    CHECK_EQ(fdt_begin_node(buf, ""), 0);
    CHECK_EQ(fdt_property_string(buf, "model", "built"), 0);
    CHECK_EQ(fdt_begin_node(buf, "child"), 0);
    CHECK_EQ(fdt_property_u32(buf, "value", 7), 0);
    CHECK_EQ(fdt_end_node(buf), 0);
    CHECK_EQ(fdt_end_node(buf), 0);
    CHECK_EQ(fdt_finish(buf), 0);
    CHECK_EQ(fdt_check_full(buf, 512), 0);
    CHECK_STREQ((const char*)fdt_getprop(buf, 0, "model", nullptr), "built");
    const fdt32_t* v = (const fdt32_t*)fdt_getprop(buf, fdt_path_offset(buf, "/child"), "value", nullptr);
    CHECK(v && fdt32_to_cpu(*v) == 7);
    CHECK_EQ(fdt_num_mem_rsv(buf), 1);

    // Builds a new tree over the old one in the same buffer; it has a root and nothing else.
    CHECK_EQ(fdt_create_empty_tree(buf, 512), 0);
    CHECK_EQ(fdt_check_full(buf, 512), 0);
    CHECK_EQ(fdt_first_subnode(buf, 0), -FDT_ERR_NOTFOUND);
    test_free(buf);
}

TEST(fdt, overlay_matches_fdtoverlay) {
    // The 4096 spare bytes take the nodes, properties and strings that the overlay adds.
    void* base = open_copy(sample(), 4096);
    void* overlay = open_copy(fixture_overlay_dtbo, 0);  // applying consumes it
    CHECK_EQ(fdt_overlay_apply(base, overlay), 0);
    CHECK_EQ(fdt_check_full(base, fdt_totalsize(base)), 0);
    check_cases(base, kMergedCases, ARRAY_SIZE(kMergedCases));
    text t;
    CHECK_STREQ(children(t, base, "/soc"), kMergedSocChildren);
    test_free(overlay);
    test_free(base);
}
