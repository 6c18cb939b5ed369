// Device-number maps: the narrowest range wins, ranges over many majors,
// removal of unknown ranges, and retries after a get hook found nothing
// (only narrower ranges, such as one the catch-all just registered).
#include <orvex/device.h>
#include <orvex/devnum_map.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>

namespace {

DEFINE_MUTEX(kt_map_lock);
int fallback_calls, narrow_calls;
char narrow, wide, huge;
bool narrow_empty;
constexpr u32 dev_of(u32 major, u32 minor) { return major << 20 | minor; }

devnum_map* loading;  // the catch-all registers a range here, as a module load would
char loaded;
void* give(u32, int*, void* data);
void* fallback(u32 dev, int*, void*) {
    ++fallback_calls;
    if (loading) devnum_map_add(loading, dev, 1, nullptr, give, nullptr, &loaded);
    return nullptr;
}
void* give(u32, int*, void* data) {
    if (data == &narrow) {
        narrow_calls++;
        if (narrow_empty) return nullptr;
    }
    return data;
}

}  // namespace

KTEST(devnum_map, narrowest_range_and_fallbacks) {
    devnum_map* m = devnum_map_create(fallback, &kt_map_lock);
    KT_ASSERT(m);
    int idx = -1;
    KT_CHECK(!devnum_map_lookup(m, dev_of(4, 70), &idx));
    KT_CHECK_EQ(fallback_calls, 1);

    KT_CHECK_EQ(devnum_map_add(m, dev_of(4, 0), 256, nullptr, give, nullptr, &wide), 0);
    KT_CHECK_EQ(devnum_map_add(m, dev_of(4, 64), 64, nullptr, give, nullptr, &narrow), 0);
    KT_CHECK(devnum_map_lookup(m, dev_of(4, 70), &idx) == &narrow && idx == 6);
    KT_CHECK(devnum_map_lookup(m, dev_of(4, 200), &idx) == &wide && idx == 200);

    // The narrow registration finds nothing: no wider one is asked after it.
    narrow_empty = true;
    narrow_calls = fallback_calls = 0;
    KT_CHECK(!devnum_map_lookup(m, dev_of(4, 70), &idx));
    KT_CHECK(narrow_calls == 1 && fallback_calls == 0);
    devnum_map_remove(m, dev_of(4, 0), 256);
    // The catch-all registers the number: the retry finds it.
    loading = m;
    KT_CHECK(devnum_map_lookup(m, dev_of(7, 3), &idx) == &loaded && idx == 0);
    KT_CHECK_EQ(fallback_calls, 1);
    loading = nullptr;
    devnum_map_remove(m, dev_of(7, 3), 1);

    // Unknown ranges change nothing.
    devnum_map_remove(m, dev_of(4, 64), 63);
    devnum_map_remove(m, dev_of(5, 64), 64);
    narrow_empty = false;
    KT_CHECK(devnum_map_lookup(m, dev_of(4, 127), &idx) == &narrow && idx == 63);

    // 300 majors: once in every chain, found in the majors past the first
    // 255, gone everywhere after one removal.
    KT_CHECK_EQ(devnum_map_add(m, dev_of(10, 0), 300ul << 20, nullptr, give, nullptr, &huge), 0);
    KT_CHECK(devnum_map_lookup(m, dev_of(300, 5), &idx) == &huge && idx == (int)dev_of(290, 5));
    KT_CHECK(devnum_map_lookup(m, dev_of(4, 127), &idx) == &narrow);
    int in_chain = 0;
    for (devnum_probe* p = m->probes[45]; p; p = p->next) in_chain += p->data == &huge;
    KT_CHECK_EQ(in_chain, 1);
    devnum_map_remove(m, dev_of(10, 0), 300ul << 20);
    fallback_calls = 0;
    KT_CHECK(!devnum_map_lookup(m, dev_of(300, 5), &idx) && !devnum_map_lookup(m, dev_of(45, 0), &idx));
    KT_CHECK_EQ(fallback_calls, 2);

    devnum_map_remove(m, dev_of(4, 64), 64);
    kfree(m->probes[0]);
    kfree(m);
}
