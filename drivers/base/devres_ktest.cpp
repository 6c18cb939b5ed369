// Managed resources: release order, groups, managed memory and actions.
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// Each released record appends its number to the trail.
char trail[32];
int trail_len;

void note_release(device*, void* res) {
    if (trail_len < 31) trail[trail_len++] = (char)('0' + *(int*)res);
    trail[trail_len] = 0;
}

void add_numbered(device* dev, int n) {
    int* r = (int*)__devres_alloc_node(note_release, sizeof(int), GFP_KERNEL, -1, "note_release");
    *r = n;
    devres_add(dev, r);
}

struct devres_fixture {
    device dev{};
    devres_fixture() {
        device_initialize(&dev);
        trail_len = 0;
        trail[0] = 0;
    }
    ~devres_fixture() {
        devres_drain_device(&dev);
        kfree(dev.kobj.name);
    }
};

// A script of steps: a digit adds that record; '(' opens a group (its
// identifier the step's letter below), ')' closes the newest open group.
struct group_case {
    const char* script;
    int release;         // index into the opened groups (in order of opening)
    const char* first;   // trail of the group's release
    int first_count;
    const char* rest;    // trail of draining what is left
};

const group_case group_cases[] = {
    {"1(23)4", 0, "32", 2, "41"},          // closed group: the outer record stays
    {"1(234", 0, "432", 3, "1"},           // still open: everything since its opening
    {"1(2(3)4)5", 0, "432", 3, "51"},      // a nested group goes with the outer one
    {"1(2(3)4)5", 1, "3", 1, "5421"},      // the inner one alone
    {"(1(2)3", 0, "321", 3, ""},           // open outer, closed inner
};

void run_script(device* dev, const char* script, void** ids, int* nids) {
    void* open_stack[8];
    int depth = 0;
    for (const char* s = script; *s; s++) {
        if (*s == '(') {
            void* id = devres_open_group(dev, nullptr, GFP_KERNEL);
            ids[(*nids)++] = id;
            open_stack[depth++] = id;
        } else if (*s == ')') {
            devres_close_group(dev, open_stack[--depth]);
        } else {
            add_numbered(dev, *s - '0');
        }
    }
}

int match_ptr(device*, void* res, void* data) { return res == data; }

int action_calls;
void count_action(void* arg) { action_calls += *(int*)arg; }

}  // namespace

KTEST(devres, released_newest_first) {
    devres_fixture f;
    for (int i = 1; i <= 3; i++) add_numbered(&f.dev, i);
    KT_CHECK_EQ(devres_drain_device(&f.dev), 3);
    KT_CHECK_STREQ(trail, "321");
    KT_CHECK(list_empty(&f.dev.devres_head));
    // A record never attached is not found; an attached one is taken back.
    int* loose = (int*)__devres_alloc_node(note_release, sizeof(int), GFP_KERNEL, -1, "note_release");
    KT_CHECK_EQ(devres_release(&f.dev, note_release, match_ptr, loose), -ENOENT);
    devres_add(&f.dev, loose);
    KT_CHECK(devres_find(&f.dev, note_release, match_ptr, loose) == loose);
    KT_CHECK(devres_take(&f.dev, note_release, nullptr, nullptr) == loose);
    KT_CHECK(!devres_find(&f.dev, note_release, nullptr, nullptr));
    devres_free(loose);
    KT_CHECK_EQ(trail_len, 3);
}

KTEST(devres, groups) {
    for (const group_case& c : group_cases) {
        devres_fixture f;
        void* ids[8];
        int nids = 0;
        run_script(&f.dev, c.script, ids, &nids);
        KT_CHECK_EQ(devres_release_group(&f.dev, ids[c.release]), c.first_count);
        KT_CHECK_STREQ(trail, c.first);
        trail_len = 0;
        trail[0] = 0;
        devres_drain_device(&f.dev);
        KT_CHECK_STREQ(trail, c.rest);
    }
    // A group opened inside a released range but closed after its end keeps
    // its markers and the records added after that end.
    devres_fixture f;
    int outer_tag, inner_tag;
    add_numbered(&f.dev, 1);
    devres_open_group(&f.dev, &outer_tag, GFP_KERNEL);
    add_numbered(&f.dev, 2);
    devres_open_group(&f.dev, &inner_tag, GFP_KERNEL);
    add_numbered(&f.dev, 3);
    devres_close_group(&f.dev, &outer_tag);
    add_numbered(&f.dev, 4);
    devres_close_group(&f.dev, &inner_tag);
    KT_CHECK_EQ(devres_release_group(&f.dev, &outer_tag), 2);
    KT_CHECK_STREQ(trail, "32");
    KT_CHECK_EQ(devres_release_group(&f.dev, &inner_tag), 1);
    KT_CHECK_STREQ(trail, "324");
    // Removing a group leaves its records attached as if never grouped.
    void* id = devres_open_group(&f.dev, nullptr, GFP_KERNEL);
    add_numbered(&f.dev, 5);
    devres_remove_group(&f.dev, id);
    KT_CHECK_EQ(devres_drain_device(&f.dev), 2);
    KT_CHECK_STREQ(trail, "32451");
}

KTEST(devres, managed_memory) {
    devres_fixture f;
    KT_CHECK(devm_kmalloc(&f.dev, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
    KT_CHECK(list_empty(&f.dev.devres_head));
    KT_CHECK(!devm_kmalloc(&f.dev, 0xffffffe0u, GFP_KERNEL));
    devm_kfree(&f.dev, ZERO_SIZE_PTR);
    devm_kfree(&f.dev, "a constant");
    char* s = devm_kasprintf(&f.dev, GFP_KERNEL, "otp%d", 0);
    KT_CHECK_STREQ(s, "otp0");
    KT_CHECK_EQ((unsigned long)s % 8, 0ul);
    add_numbered(&f.dev, 1);
    char* d = devm_kstrdup(&f.dev, "abc", GFP_KERNEL);
    add_numbered(&f.dev, 2);
    // Still fits: the same pointer; larger: a copy in the same list place.
    KT_CHECK(devm_realloc_managed(&f.dev, d, 6, GFP_KERNEL) == d);
    char* big = (char*)devm_realloc_managed(&f.dev, d, 4000, GFP_KERNEL);
    KT_ASSERT(big && big != d);
    KT_CHECK_STREQ(big, "abc");
    // The list reads: s, 1, big, 2.
    KT_CHECK(f.dev.devres_head.prev->prev == (list_head*)(big - 32));
    devm_kfree(&f.dev, big);
    devm_kfree(&f.dev, s);
    KT_CHECK(devm_realloc_managed(&f.dev, nullptr, 8, GFP_KERNEL) != nullptr);
    unsigned long page = devm_get_managed_pages(&f.dev, GFP_KERNEL, 0);
    KT_CHECK(page != 0);
    devm_free_managed_pages(&f.dev, page);
    KT_CHECK_EQ(devres_drain_device(&f.dev), 3);
    KT_CHECK_STREQ(trail, "21");
}

KTEST(devres, actions) {
    devres_fixture f;
    int one = 1, ten = 10;
    action_calls = 0;
    KT_CHECK_EQ(devm_add_action(&f.dev, count_action, &one), 0);
    KT_CHECK_EQ(devm_add_action(&f.dev, count_action, &ten), 0);
    KT_CHECK(devm_action_present(&f.dev, count_action, &ten));
    devm_action_release_now(&f.dev, count_action, &ten);
    KT_CHECK_EQ(action_calls, 10);
    KT_CHECK(!devm_action_present(&f.dev, count_action, &ten));
    KT_CHECK_EQ(devm_remove_action_nowarn(&f.dev, count_action, &ten), -ENOENT);
    KT_CHECK_EQ(devm_add_action(&f.dev, count_action, &ten), 0);
    KT_CHECK_EQ(devm_remove_action_nowarn(&f.dev, count_action, &ten), 0);
    KT_CHECK_EQ(devres_drain_device(&f.dev), 1);
    KT_CHECK_EQ(action_calls, 11);
}
