// The disks known to the block layer. No disk driver registers disks on
// this system; the list is what the start-up code walks to resolve root
// names and to list partitions.
#include <orvex/block_early.h>
#include <orvex/least_form.h>
#include <orvex/mutex.h>

static LIST_HEAD(early_disks);
static DEFINE_MUTEX(early_disks_lock);

LEAST_FORM(early_disk_add);
void early_disk_add(early_disk* d) {
    mutex_guard g(&early_disks_lock);
    list_add_tail(&d->link, &early_disks);
}

LEAST_FORM(early_disk_del);
void early_disk_del(early_disk* d) {
    mutex_guard g(&early_disks_lock);
    list_del_init(&d->link);
}

LEAST_FORM(early_disks_walk);
int early_disks_walk(int (*fn)(early_disk* d, void* arg), void* arg) {
    mutex_guard g(&early_disks_lock);
    early_disk* d;
    list_for_each_entry(d, &early_disks, link) {
        int r = fn(d, arg);
        if (r) return r;
    }
    return 0;
}
