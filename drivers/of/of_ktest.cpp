/*
 * Checks the live device-tree code against two trees: the console's own boot tree, compared with
 * rows that dtc produced, and a small fixture tree with deliberate oddities. A fixture case
 * constructs the fixture, which sets the boot tree's globals aside, and then calls unflatten(),
 * which installs the new root; path lookups before that call would still search the boot tree.
 * When the case ends the destructor puts the globals back and frees the tree. Expected numbers in
 * the fixture cases come from the fixture's source, so the two have to change together.
 */
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "of_fixture_ktest.h"

#include <libfdt.h>

namespace {

// Only the live list is counted; a property taken off by of_property_remove sits on deadprops and
// is left out.
int prop_count(const of_node* np) {
    int n = 0;
    for (const of_property* pp = np->properties; pp; pp = pp->next) n++;
    return n;
}

}  // namespace

// Every node dtc reads back from the console's blob is in the live tree,
// in the same order, with the same properties (plus a made-up "name").
KTEST(of, boot_tree_matches_dtc) {
    KT_ASSERT(of_root_node);
    const of_node* np = of_root_node;
    size_t rows = sizeof(dtc_wii_nodes) / sizeof(dtc_wii_nodes[0]);
    size_t i = 0;
    char path[128];
    // The tree and the table advance together, and the check after the loop needs both to be used
    // up, so a missing node and an extra node both fail.
    for (; np && i < rows; np = of_next_node_in_tree(np), i++) {
        // The expected property count is the row's, plus one for "name" if dtc listed none, plus
        // one at /chosen. A /chosen row with 4 properties and no name therefore expects 6.
        const dtc_node_row& r = dtc_wii_nodes[i];
        of_node_path(np, path, sizeof(path));
        KT_CHECK_STREQ(path, r.path);
        // The kernel adds "orvex,kernel-end" to /chosen at boot.
        KT_CHECK_EQ(prop_count(np), r.props + (r.has_name ? 0 : 1) + !strcmp(r.path, "/chosen"));
        KT_CHECK(of_node_by_path(r.path) == np);
        // Stays empty for a node without "compatible", which is how the table records that too.
        // For a longer list only the first string is compared.
        const char* compat = "";
        if (r.compatible[0]) KT_CHECK_EQ(of_property_read_string(np, "compatible", &compat), 0);
        KT_CHECK_STREQ(compat, r.compatible);
    }
    KT_CHECK(i == rows && !np);
}

KTEST(of, boot_tree_lookups) {
    of_node* exi = of_node_by_path("/hollywood/exi@d006800");
    KT_ASSERT(exi);
    KT_CHECK_STREQ(exi->name, "exi");
    // The best score is 0x3fffffff, for the first compatible string, and each later place costs 4.
    // This is the second string, hence 0x3ffffffb.
    KT_CHECK_EQ(of_device_is_compatible(exi, "nintendo,flipper-exi"), 0x3ffffffb);
    KT_CHECK(of_next_compatible_node(nullptr, nullptr, "nintendo,hollywood-exi") == exi);
    u32 reg[2] = {};
    KT_CHECK_EQ(of_property_read_variable_u32_array(exi, "reg", reg, 2, 0), 2);
    KT_CHECK_EQ(reg[0], 0x0d006800u);
    KT_CHECK_EQ(of_addr_cells(exi), 1);
    KT_CHECK(of_chosen_node == of_node_by_path("/chosen"));
    of_node* pic = of_node_by_path("/hollywood/processor-interface@c003000/pic0");
    KT_ASSERT(pic);
    KT_CHECK(of_node_by_phandle(pic->phandle) == pic);
    KT_CHECK(of_find_node_by_device_type(nullptr, "cpu") == of_node_by_path("/cpus/PowerPC,broadway@0"));
    KT_CHECK(of_root_node->fwnode.ops == &of_fwnode_ops);
    of_node* cpu = of_node_by_path("/cpus/PowerPC,broadway@0");
    KT_CHECK(of_next_cpu_node(nullptr) == cpu && !of_next_cpu_node(cpu));
    // Starts at 9 so that a lookup that forgets to store the thread number is caught.
    unsigned int thread = 9;
    KT_CHECK(of_cpu_node_for(0, &thread) == cpu && thread == 0);
    KT_CHECK(of_cpu_device_node(0) == cpu);
    KT_CHECK_EQ(of_cpu_hw_id(cpu, 0), 0ull);
    // This cpu has no thread 1, and all ones is the answer for no such thread.
    KT_CHECK_EQ(of_cpu_hw_id(cpu, 1), ~0ull);
}

KTEST(of, fixture_names_phandles_and_order) {
    fixture f;
    of_node* root = f.unflatten();
    KT_ASSERT(root);
    int len = -1;
    const char* nm = (const char*)of_property_value(root, "name", &len);
    // The root's made-up name is an empty string, and the length of 1 is its terminator.
    KT_CHECK(nm && !nm[0] && len == 1);
    // A node's name is its unit name cut at the '@', so "memory@0" becomes "memory".
    KT_CHECK_STREQ(of_node_by_path("/memory@0")->name, "memory");
    KT_CHECK_STREQ(of_node_by_path("/cpus/PowerPC,broadway@0")->name, "PowerPC,broadway");
    KT_CHECK_STREQ(of_node_by_path("/cpus")->name, "cpus");
    KT_CHECK_EQ(of_node_by_path("/soc/clock")->phandle, 0x20u);
    KT_CHECK_EQ(of_node_by_path("/soc/other")->phandle, 0x30u);
    // Children must come back in blob order. The "bad" node is intact in this case and therefore
    // present, but it is left out of the list.
    static const char* const order[] = {"clock", "other", "serial@0", "mmc@1", "gone@2", "after-bad"};
    of_node* soc = of_node_by_path("/soc");
    KT_ASSERT(soc);
    int i = 0;
    for (of_node* c = of_get_next_child(soc, nullptr); c; c = of_get_next_child(soc, c), i++) {
        if (!strcmp(c->full_name, "bad")) {
            // Cancels the loop's i++, so the skipped node does not shift the expected positions.
            i--;
            continue;
        }
        KT_CHECK(i < 6 && !strcmp(c->full_name, order[i]));
    }
    KT_CHECK_EQ(i, 6);
}

KTEST(of, fixture_aliases_status_and_lists) {
    fixture f;
    KT_ASSERT(f.unflatten());
    of_node* serial = of_node_by_path("/soc/serial@0");
    of_node* mmc = of_node_by_path("/soc/mmc@1");
    KT_ASSERT(serial && mmc);
    const char* opts = nullptr;
    // Text after the colon is handed back as options and takes no part in the lookup, which here
    // goes through the alias "ser0".
    KT_CHECK(of_find_node_opts_by_path("ser0:9600", &opts) == serial);
    KT_CHECK_STREQ(opts, "9600");
    // A slash after the colon belongs to the options and must not be taken as another path
    // component.
    KT_CHECK(of_find_node_opts_by_path("/soc/serial@0:x/y", &opts) == serial);
    KT_CHECK(of_stdout_node == serial);
    KT_CHECK_STREQ(of_stdout_options, "115200n8");
    // A component must match the unit name in full, so "serial" does not find "serial@0", and an
    // empty component as in "//soc" matches nothing.
    KT_CHECK(!of_node_by_path("/soc/serial"));
    KT_CHECK(!of_node_by_path("//soc"));
    // An alias is split into a stem and its trailing number, so "ser0" answers for the stem "ser"
    // with 0. A stem that has no numbered alias for the node gives -ENODEV.
    KT_CHECK_EQ(of_alias_number(mmc, "mmc"), 1);
    KT_CHECK_EQ(of_alias_number(serial, "ser"), 0);
    KT_CHECK_EQ(of_alias_number(serial, "stdout"), -ENODEV);
    KT_CHECK_EQ(of_alias_number(of_node_by_path("/cpus"), ""), 123);
    KT_CHECK_EQ(of_alias_highest_id("mmc"), 1);
    // An alias naming an alias resolves; a loop of aliases resolves to nothing.
    KT_CHECK(of_node_by_path("card") == mmc);
    KT_CHECK(of_node_by_path("loopa") == nullptr);

    KT_CHECK(!of_device_is_available(of_node_by_path("/cpus/PowerPC,broadway@0")));
    KT_CHECK(!of_device_is_available(of_node_by_path("/cpus/PowerPC,broadway@1")));
    static const char* const fails[] = {"fail-", nullptr};
    static const char* const fail[] = {"fail", nullptr};
    // The two cpus are unavailable for different statuses, so each is tested against its own list.
    KT_CHECK(of_node_status_in(of_node_by_path("/cpus/PowerPC,broadway@0"), fails));
    KT_CHECK(of_node_status_in(of_node_by_path("/cpus/PowerPC,broadway@1"), fail));
    KT_CHECK(!of_next_cpu_node(nullptr));  // no available node of /cpus is a cpu
    KT_CHECK(of_device_is_available(serial) && of_device_is_available(mmc));
    KT_CHECK(!of_device_is_available(of_node_by_path("/soc/gone@2")));

    of_node* soc = of_node_by_path("/soc");
    // The first compatible string scores 0x3fffffff and the second 4 less, and letter case does
    // not matter.
    KT_CHECK_EQ(of_device_is_compatible(soc, "nintendo,hollywood-gx-cp"), 0x3fffffff);
    KT_CHECK_EQ(of_device_is_compatible(soc, "NINTENDO,FLIPPER-GX-CP"), 0x3ffffffb);
    static const of_match_entry table[] = {
        {"", "", "nintendo,flipper-gx-cp", (void*)1},
        {"", "", "nintendo,flipper-gx-cp", (void*)2},
        {"", "", "nintendo,hollywood-gx-cp", (void*)3},
        {},
    };
    // The best score wins, not the first row that matches: rows 0 and 1 name the second compatible
    // string and score 0x3ffffffb, while row 2 names the first and scores 0x3fffffff.
    KT_CHECK(of_match_node(table, soc) == &table[2]);
    KT_CHECK(of_match_node(table + 3, soc) == nullptr);
    static const of_match_entry same[] = {{"", "", "nintendo,flipper-gx-cp", nullptr},
                                          {"", "", "nintendo,flipper-gx-cp", nullptr}, {}};
    // On equal scores the earlier row is kept.
    KT_CHECK(of_match_node(same, soc) == &same[0]);

    of_ref_args args;
    // The property's five cells make three entries: a phandle with one argument, a lone zero
    // phandle, and a phandle with one argument. The empty entry counts and keeps its index but
    // resolves to -ENOENT, which is also the answer past the end; a negative index is -EINVAL.
    KT_CHECK_EQ(of_count_phandle_entries(mmc, "clocks", "#clock-cells"), 3);
    KT_CHECK_EQ(__of_parse_phandle_with_args(mmc, "clocks", "#clock-cells", -1, 0, &args), 0);
    KT_CHECK(args.np == of_node_by_path("/soc/clock") && args.args_count == 1 && args.args[0] == 1);
    KT_CHECK_EQ(__of_parse_phandle_with_args(mmc, "clocks", "#clock-cells", -1, 1, &args), -ENOENT);
    KT_CHECK_EQ(__of_parse_phandle_with_args(mmc, "clocks", "#clock-cells", -1, 2, &args), 0);
    KT_CHECK(args.args[0] == 2);
    KT_CHECK_EQ(__of_parse_phandle_with_args(mmc, "clocks", "#clock-cells", -1, 3, &args), -ENOENT);
    KT_CHECK_EQ(__of_parse_phandle_with_args(mmc, "clocks", "#clock-cells", -1, -1, &args), -EINVAL);

    const char* strs[3];
    KT_CHECK_EQ(of_property_read_string_helper(mmc, "names", strs, 3, 0), 3);
    KT_CHECK_STREQ(strs[2], "three");
    // With no output array the helper only counts the strings.
    KT_CHECK_EQ(of_property_read_string_helper(mmc, "names", nullptr, 0, 0), 3);
    KT_CHECK_EQ(of_property_string_index(mmc, "names", "two"), 1);
    KT_CHECK_EQ(of_property_string_index(mmc, "names", "four"), -ENODATA);
    KT_CHECK_EQ(of_property_count_elems_of_size(mmc, "clocks", 4), 5);
    KT_CHECK_EQ(of_property_read_string(mmc, "nothing", strs), -EINVAL);
    u32 v;
    // The five cells have indexes 0 to 4, so 5 is the first one out of range. That gives
    // -EOVERFLOW, while a property that is absent gives -EINVAL.
    KT_CHECK_EQ(of_property_read_u32_at(mmc, "clocks", 5, &v), -EOVERFLOW);

    // Of the three reads below only "flag" carries a value, so the warning must appear exactly
    // once. An empty property is a proper boolean, and an absent one reads as false.
    ktest_log_text warn[] = {{"Read of boolean property 'flag' with a value."}};
    ktest_log_watch(warn, 1);
    KT_CHECK(of_property_read_bool(serial, "flag"));
    KT_CHECK(of_property_read_bool(serial, "empty-flag"));
    KT_CHECK(!of_property_read_bool(serial, "absent"));
    ktest_log_unwatch();
    KT_CHECK_EQ(warn[0].seen, 1u);

    // Removal unlinks a property without freeing it, so this stack object stays reachable from
    // deadprops until the case ends. That works because the fixture frees the tree as one block
    // and walks no property lists.
    of_property extra = {"extra", 0, nullptr, nullptr, {}};
    KT_CHECK_EQ(of_property_add(serial, &extra), 0);
    KT_CHECK_EQ(of_property_add(serial, &extra), -EEXIST);
    KT_CHECK(of_find_property(serial, "extra", nullptr) == &extra);
    KT_CHECK_EQ(of_property_remove(serial, &extra), 0);
    KT_CHECK(!of_find_property(serial, "extra", nullptr) && serial->deadprops == &extra);
    KT_CHECK_EQ(of_property_remove(serial, &extra), -ENODEV);
}

// A node whose property cannot be read is refused with its subtree; the
// rest of the tree is built.
KTEST(of, malformed_node_refused_with_its_subtree) {
    fixture f;
    // The damage is done to the fixture's private copy, and it has to happen before unflatten()
    // reads it.
    int bad = fdt_path_offset(f.blob, "/soc/bad");
    KT_ASSERT(bad >= 0);
    // The offset is relative to the structure block. A property record there starts with three
    // 32-bit words, tag, length and name offset, so the word to overwrite lies 8 bytes in.
    int poff = fdt_first_property_offset(f.blob, bad);
    KT_ASSERT(poff >= 0);
    // The property's name offset points past the strings block.
    fdt32_t* nameoff = (fdt32_t*)((char*)f.blob + fdt_off_dt_struct(f.blob) + poff + 8);
    *nameoff = cpu_to_fdt32(0x7ffffff0);
    ktest_log_text msg[] = {{"Refusing malformed node"}};
    ktest_log_watch(msg, 1);
    // Losing one subtree must not fail the whole build, so a root is still expected.
    KT_ASSERT(f.unflatten());
    ktest_log_unwatch();
    KT_CHECK_EQ(msg[0].seen, 1u);
    KT_CHECK(!of_node_by_path("/soc/bad"));
    KT_CHECK(!of_node_by_path("/soc/bad/child"));
    KT_CHECK(of_node_by_path("/soc/after-bad"));
    of_node* soc = of_node_by_path("/soc");
    // Also catches a child of the refused node being attached to /soc in its place.
    for (of_node* c = of_get_next_child(soc, nullptr); c; c = of_get_next_child(soc, c))
        KT_CHECK(strcmp(c->full_name, "bad") && strcmp(c->full_name, "child"));
}

KTEST(of, bad_header_and_empty_root) {
    unsigned char junk[64] = {1, 2, 3};
    // A non-null marker, so the check below proves that a failed build stores null in np.
    of_node* np = (of_node*)1;
    KT_CHECK(!of_fdt_unflatten_blob(junk, nullptr, &np, kz_alloc, false));
    KT_CHECK(!np);
    KT_CHECK(!of_fdt_unflatten_blob(nullptr, nullptr, &np, kz_alloc, false));
    // This tree is never made the root, so the globals need no saving and no fixture is used.
    void* mem = of_fdt_unflatten_blob(dtb_empty_root, nullptr, &np, kz_alloc, true);
    KT_ASSERT(mem && np);
    u32 v = 0;
    KT_CHECK(!of_read_u32_prop(np, "#address-cells", &v) && v == 2);
    KT_CHECK(!of_read_u32_prop(np, "#size-cells", &v) && v == 2);
    KT_CHECK(!np->child && of_node_check_flag(np, OF_DETACHED));
    // Nodes and properties share the one allocation that was returned, so a single kfree releases
    // the tree.
    kfree(mem);
}

KTEST(of, node_format) {
    of_node* exi = of_node_by_path("/hollywood/exi@d006800");
    KT_ASSERT(exi);
    char buf[160];
    // Letters after %pOF choose what is printed: the bare form gives the full path, and several
    // letters give several fields joined by a colon. The letter z selects no field, and the path
    // is printed instead.
    struct { const char* fmt; const char* expect; } cases[] = {
        {"%pOF", "/hollywood/exi@d006800"},
        {"%pOFn", "exi"},
        {"%pOFP", "exi@d006800"},
        {"%pOFc", "nintendo,hollywood-exi"},
        {"%pOFC", "\"nintendo,hollywood-exi\",\"nintendo,flipper-exi\""},
        {"%pOFnc", "exi:nintendo,hollywood-exi"},
        {"%pOFz", "/hollywood/exi@d006800"},
    };
    for (auto& c : cases) {
        scnprintf(buf, sizeof(buf), c.fmt, exi);
        KT_CHECK_STREQ(buf, c.expect);
    }
    // The root has no unit name of its own, so it prints as "/" in both forms.
    scnprintf(buf, sizeof(buf), "%pOF %pOFP", of_root_node, of_root_node);
    KT_CHECK_STREQ(buf, "/ /");
    // Flags print one character per position, with a dash for each that is clear.
    scnprintf(buf, sizeof(buf), "%pOFF", exi);
    KT_CHECK_STREQ(buf, "--P-");
}

KTEST(of, interrupt_specifiers) {
    fixture f;
    KT_ASSERT(f.unflatten());
    of_node* intc = of_node_by_path("/irqs/intc");
    KT_ASSERT(intc);
    // Each row gives a node, an interrupt index, the expected result and the expected cell, which
    // is compared only on success. The loop row must come back as -EINVAL, which depends on the
    // hop limits in irq.cpp; without them the walk would not end.
    struct {
        const char* path;
        int index;
        int rc;
        u32 cell;
    } cases[] = {
        {"/irqs/dev-a", 0, 0, 5},
        {"/irqs/dev-a", 1, 0, 6},
        {"/irqs/dev-a", 2, -EOVERFLOW, 0},
        {"/irqs/dev-both", 0, 0, 9},
        {"/irqs/dev-nexus", 0, 0, 7},
        {"/irqs/dev-wide", 0, -EINVAL, 0},
        {"/irqs/dev-wide-ext", 0, -EINVAL, 0},
        {"/irqs/dev-loop", 0, -EINVAL, 0},
    };
    for (auto& c : cases) {
        of_ref_args a = {};
        of_node* np = of_node_by_path(c.path);
        KT_ASSERT(np);
        int rc = of_irq_spec_at(np, c.index, &a);
        KT_CHECK_EQ(rc, c.rc);
        if (!rc && !c.rc) {
            // Whichever way a device describes its interrupt, the result must name the final
            // controller and not a nexus on the way.
            KT_CHECK(a.np == intc && a.args_count == 1);
            KT_CHECK_EQ(a.args[0], c.cell);
        }
        // The checks sit in a loop, so this line tells which row went wrong.
        if (rc != c.rc) ktest_diag("%s[%d]: %d", c.path, c.index, rc);
    }
}

KTEST(of, phandle_map_resolution) {
    fixture f;
    KT_ASSERT(f.unflatten());
    // The cache may still hold nodes of the tree that was in place before, and a fixture phandle
    // with the same number would resolve to one of them.
    of_phandle_cache_flush();
    of_node* user = of_node_by_path("/maps/user");
    of_node* a = of_node_by_path("/maps/ctrl-a");
    of_node* b = of_node_by_path("/maps/ctrl-b");
    KT_ASSERT(user && a && b);
    of_ref_args r;
    // Through the connector's map: the masked row, then the pass-through
    // bit from the old specifier.
    KT_CHECK_EQ(of_parse_phandle_map_args(user, "gpios", "gpio", 0, &r), 0);
    KT_CHECK(r.np == a && r.args_count == 2 && r.args[0] == 3 && r.args[1] == 1);
    KT_CHECK_EQ(of_parse_phandle_map_args(user, "gpios", "gpio", 1, &r), 0);
    // The argument count follows the controller that the map leads to: two cells for ctrl-a, but
    // one for ctrl-b.
    KT_CHECK(r.np == b && r.args_count == 1 && r.args[0] == 7);
    // An entry that does not resolve must not stop later ones from being found, as index 3 shows.
    KT_CHECK_EQ(of_parse_phandle_map_args(user, "gpios", "gpio", 2, &r), -ENOENT);
    // A node without a map is the answer itself.
    KT_CHECK_EQ(of_parse_phandle_map_args(user, "gpios", "gpio", 3, &r), 0);
    KT_CHECK(r.np == a && r.args_count == 2 && r.args[0] == 5 && r.args[1] == 6);
    KT_CHECK_EQ(of_parse_phandle_map_args(user, "gpios", "gpio", -1, &r), -EINVAL);
}
