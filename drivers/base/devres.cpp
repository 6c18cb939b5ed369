// Managed resources in their least form: a list per device, released
// newest first.  The driver core builds its full form on the same calls.
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/least_form.h>
#include <orvex/list.h>
#include <orvex/slab.h>

namespace {

struct devres {
    list_head entry;
    dr_release_t release;
    const char* name;
    size_t size;
    alignas(8) unsigned char data[];
};

devres* to_devres(void* data) { return container_of((unsigned char(*)[])data, devres, data); }

list_head* head_of(device* dev) {
    if (!dev->devres_head.next) INIT_LIST_HEAD(&dev->devres_head);
    return &dev->devres_head;
}

devres* find(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    devres* dr;
    list_for_each_entry(dr, head_of(dev), entry) {
        if (dr->release != release) continue;
        if (match && !match(dev, dr->data, match_data)) continue;
        return dr;
    }
    return nullptr;
}

}  // namespace

LEAST_FORM(__devres_alloc_node);
void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int, const char* name) {
    devres* dr = (devres*)kzalloc(sizeof(devres) + size, gfp);
    if (!dr) return nullptr;
    INIT_LIST_HEAD(&dr->entry);
    dr->release = release;
    dr->name = name;
    dr->size = size;
    return dr->data;
}

LEAST_FORM(devres_add);
void devres_add(device* dev, void* res) { list_add(&to_devres(res)->entry, head_of(dev)); }

LEAST_FORM(devres_free);
void devres_free(void* res) {
    if (!res) return;
    devres* dr = to_devres(res);
    BUG_ON(!list_empty(&dr->entry));
    kfree(dr);
}

LEAST_FORM(devres_find);
void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    devres* dr = find(dev, release, match, match_data);
    return dr ? dr->data : nullptr;
}

LEAST_FORM(devres_release);
int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    devres* dr = find(dev, release, match, match_data);
    if (!dr) return -ENOENT;
    list_del_init(&dr->entry);
    dr->release(dev, dr->data);
    kfree(dr);
    return 0;
}

LEAST_FORM(devres_release_all);
void devres_release_all(device* dev) {
    list_head* head = head_of(dev);
    while (!list_empty(head)) {
        devres* dr = list_first_entry(head, devres, entry);
        list_del_init(&dr->entry);
        dr->release(dev, dr->data);
        kfree(dr);
    }
}

namespace {

struct region_devres {
    resource* parent;
    u32 start, n;
};

void region_release(device*, void* res) {
    region_devres* r = (region_devres*)res;
    resource_region_release(r->parent, r->start, r->n);
}

int region_match(device*, void* res, void* data) {
    region_devres *a = (region_devres*)res, *b = (region_devres*)data;
    return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

}  // namespace

LEAST_FORM(devm_region_request);
resource* devm_region_request(device* dev, resource* parent, u32 start, u32 n, const char* name) {
    region_devres* dr = (region_devres*)__devres_alloc_node(region_release, sizeof(*dr), GFP_KERNEL, -1, "region");
    if (!dr) return nullptr;
    *dr = {parent, start, n};
    resource* res = resource_region_claim(parent, start, n, name, 0);
    if (!res) {
        devres_free(dr);
        return nullptr;
    }
    devres_add(dev, dr);
    return res;
}

LEAST_FORM(devm_region_release);
void devm_region_release(device* dev, resource* parent, u32 start, u32 n) {
    region_devres match = {parent, start, n};
    WARN_ON(devres_release(dev, region_release, region_match, &match));
}
