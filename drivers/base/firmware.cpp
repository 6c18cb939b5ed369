// The firmware loader: images read straight from the file system along a
// fixed search path, under the boot task's credentials and in the initial
// mount namespace; concurrent requests for one name share one load.
#include <orvex/firmware.h>

#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/init_fs.h>
#include <orvex/initrd.h>
#include <orvex/module.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/refcount.h>
#include <orvex/reboot.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/version.h>
#include <orvex/vmalloc.h>
#include <orvex/workqueue.h>

namespace {

// Turns a firmware name into a record whose bytes belong to a reference-counted image. A request
// finds or adds the image in fw_requests; the one that added it reads the file and completes the
// image, while requests that found it wait on its completion and then attach to the same buffer.
// Failure marks the image aborted, which ends those waits with -ENOENT. The asynchronous form runs
// the same core from a work item and hands the result to a callback. A successful caller gives its
// record back through release_firmware, which drops one image reference.
enum : u32 {
    FW_OPT_UEVENT = 0x1,
    FW_OPT_NOWAIT = 0x2,
    FW_OPT_USERHELPER = 0x4,
    FW_OPT_NO_WARN = 0x8,
    FW_OPT_NOFALLBACK = 0x20,
};

enum { FW_STATUS_UNKNOWN = 0, FW_STATUS_DONE = 2, FW_STATUS_ABORTED = 3 };

LIST_HEAD(fw_requests);           // shared images in use; taking it disables preemption
DEFINE_MUTEX(fw_status_lock);     // outcomes against attaching images to requests
DEFINE_SPINLOCK(fw_pending_lock); // asynchronous requests
LIST_HEAD(fw_pending);

char fw_path_para[256];
const param_string_desc fw_path_desc = {sizeof(fw_path_para), fw_path_para};
define_param_entry(firmware_class_path, "firmware_class.path", &param_ops_string, &fw_path_desc, 0644, -1, 0);

// Tried in this order, and the first file that reads successfully wins. The parameter's buffer
// stands first, so a path set there takes precedence over the built-in directories.
const char* const fw_path[] = {fw_path_para, "/lib/firmware/updates/" UTS_RELEASE,
                               "/lib/firmware/updates", "/lib/firmware/" UTS_RELEASE, "/lib/firmware"};

void image_free(firmware_image* img) {
    vfree(img->data);
    kfree_const(img->name);
    kfree(img);
}

// The drop to zero and the unlinking belong in one section, because image_lookup_or_new takes a
// reference on whatever matching image it finds in the list; between the two steps it would revive
// an image about to be freed. The freeing itself waits until preemption is on again.
void image_put(firmware_image* img) {
    {
        preempt_guard g;
        if (!refcount_dec_and_test(&img->ref)) return;
        list_del(&img->list);
    }
    image_free(img);
}

// Finds the shared image of a name with a reference, or makes one (true).
firmware_image* image_lookup_or_new(const char* name, u32 opts, bool* fresh) {
    *fresh = false;
    // The spare is built before the section below, so nothing is allocated while the list is
    // searched. If the allocation fails, the request can still succeed by finding an existing
    // image; null comes back only when both fail.
    firmware_image* fresh_img = (firmware_image*)kzalloc(sizeof(firmware_image), GFP_ATOMIC);
    if (fresh_img) {
        fresh_img->name = kstrdup_const(name, GFP_ATOMIC);
        if (!fresh_img->name) {
            kfree(fresh_img);
            fresh_img = nullptr;
        }
    }
    {
        preempt_guard g;
        firmware_image* img;
        list_for_each_entry(img, &fw_requests, list) {
            if (strcmp(img->name, name)) continue;
            firmware_image_get(img);
            if (fresh_img) {
                kfree_const(fresh_img->name);
                kfree(fresh_img);
            }
            return img;
        }
        if (!fresh_img) return nullptr;
        refcount_set(&fresh_img->ref, 1);
        fresh_img->owner = &fw_requests;
        init_completion(&fresh_img->done);
        // A later request that shares this image leaves these flags alone, so the first
        // requester's choice decides whether a failed load is logged.
        fresh_img->opt_flags = opts;
        list_add(&fresh_img->list, &fw_requests);
    }
    *fresh = true;
    return fresh_img;
}

// Matches ".." only as a whole path component: "../x", "a/../b" and "a/.." are caught, while
// "a..b" passes. The length test keeps the tail comparison from starting before the string; for
// "a/.." the length is 4 and the comparison starts at index 1.
bool name_has_dotdot(const char* name) {
    size_t len = strlen(name);
    return !strcmp(name, "..") || !strncmp(name, "../", 3) || strstr(name, "/../") ||
           (len > 2 && !strcmp(name + len - 3, "/.."));
}

bool is_empty_file(const char* path) {
    stat_result st;
    return !init_stat(path, &st, true) && S_ISREG(st.mode) && st.size == 0;
}

// Wakes the waiters as well as setting the status, so they see the abort instead of sleeping on. A
// second abort of the same image does nothing.
void image_abort(firmware_image* img) {
    mutex_guard g(&fw_status_lock);
    if (img->status == FW_STATUS_ABORTED) return;
    img->status = FW_STATUS_ABORTED;
    complete_all(&img->done);
}

}  // namespace

firmware_image* firmware_image_get(firmware_image* img) {
    refcount_inc(&img->ref);
    return img;
}

int firmware_read_from_path(device* dev, firmware_image* img) {
    // Every path from here runs through the single exit at the end, so the caller's credentials
    // are always put back.
    const cred* old = cred_override(&init_cred);
    char* path = (char*)kmalloc(4096, GFP_KERNEL);
    int ret = -ENOMEM;
    if (path) {
        // Files unpacked from the initramfs may not exist until this returns; searching earlier
        // could report them missing.
        wait_for_initramfs();
        ret = -ENOENT;
        for (const char* entry : fw_path) {
            if (!entry[0]) continue;
            // Cuts the entry at a newline, should the parameter's value hold one.
            // "/lib/firmware\n" gives 13, so "ktfw.bin" becomes "/lib/firmware/ktfw.bin".
            int len = (int)strcspn(entry, "\n");
            if (snprintf(path, 4096, "%.*s/%s%s", len, entry, img->name, "") >= 4096) {
                ret = -ENAMETOOLONG;
                break;
            }
            img->size = 0;
            void* buf = nullptr;
            size_t size = 0;
            long rc = file_read_into_kernel_initns(path, 0, &buf, 0x7fffffff, &size, 1);
            // An empty file is found, with nothing in it: its load ends in
            // the attach step's refusal.
            if (rc == -EINVAL && is_empty_file(path)) rc = 0;
            if (rc < 0) {
                if (!(img->opt_flags & FW_OPT_NO_WARN) && rc != -ENOENT)
                    dev_warn(dev, "loading %s failed with error %d\n", path, (int)rc);
                // An error in one directory does not end the search. If no later one has the file,
                // the caller gets the error of the last directory tried, not of the first.
                ret = (int)rc;
                continue;
            }
            img->data = buf;
            img->size = (u32)size;
            {
                // Data and size are stored before the completion, so a woken waiter finds them
                // filled in. From here the image owns the buffer, and image_free releases it with
                // vfree.
                mutex_guard g(&fw_status_lock);
                img->status = FW_STATUS_DONE;
                complete_all(&img->done);
            }
            ret = 0;
            break;
        }
        kfree(path);
        if (ret && !(img->opt_flags & FW_OPT_NO_WARN))
            dev_warn(dev, "Direct firmware load for %s failed with error %d\n", img->name, ret);
    }
    cred_revert(old);
    return ret;
}

// The record only borrows the image's buffer; its data pointer stays valid as long as the
// reference held through priv. Size and status are tested under the lock so that an abort cannot
// slip in between the test and the attaching.
int firmware_attach(firmware* fw, firmware_image* img) {
    mutex_guard g(&fw_status_lock);
    if (!img->size || img->status == FW_STATUS_ABORTED) return -ENOENT;
    fw->priv = img;
    fw->size = img->size;
    fw->data = (const u8*)img->data;
    return 0;
}

int firmware_request_core(const firmware** out, const char* name, device* dev, u32 opts) {
    if (!out) return -EINVAL;
    *out = nullptr;
    if (!name || !name[0]) return -EINVAL;
    if (name_has_dotdot(name)) {
        dev_warn(dev, "Firmware load for '%s' refused, path contains '..' component\n", name);
        return -EINVAL;
    }
    firmware* fw = (firmware*)kzalloc(sizeof(*fw), GFP_KERNEL);
    if (!fw) {
        dev_err(dev, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
        return -ENOMEM;
    }
    bool fresh;
    firmware_image* img = image_lookup_or_new(name, opts, &fresh);
    int ret;
    if (!img) {
        ret = -ENOMEM;
    } else if (!fresh) {
        fw->priv = img;  // released with the record on failure
        // Zero means the time ran out, a negative value that the wait was interrupted by a fatal
        // signal, and a positive value that the image was completed, whether loaded or aborted.
        long left = completion_wait_killable_timed(&img->done, 0x7fffffff);
        if (left == 0)
            ret = -ETIMEDOUT;
        else if (left < 0)
            ret = (int)left;
        else
            ret = img->status == FW_STATUS_ABORTED ? -ENOENT : firmware_attach(fw, img);
    } else {
        // Set before the read so that on failure release_firmware drops the image reference
        // instead of treating the record as owner of its data.
        fw->priv = img;
        ret = firmware_read_from_path(dev, img);
        if (!ret) ret = firmware_attach(fw, img);
    }
    if (ret) {
        // The abort has to come before the release, which may drop the last reference and free the
        // image.
        if (img) image_abort(img);
        release_firmware(fw);
        return ret;
    }
    *out = fw;
    return 0;
}

int request_firmware(const firmware** fw, const char* name, device* dev) {
    return firmware_request_core(fw, name, dev, FW_OPT_UEVENT);
}

// The extra flag quiets the warnings of the file search; a name refused for a ".." component is
// still logged.
int firmware_request_nowarn(const firmware** fw, const char* name, device* dev) {
    return firmware_request_core(fw, name, dev, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_direct(const firmware** fw, const char* name, device* dev) {
    return firmware_request_core(fw, name, dev, FW_OPT_UEVENT | FW_OPT_NO_WARN | FW_OPT_NOFALLBACK);
}

// A record with an image gives up its reference, and the bytes go away with the last one. A record
// without an image owns its data directly; when image creation failed that pointer is still null
// from kzalloc, and vfree ignores null.
void release_firmware(const firmware* fw) {
    if (!fw) return;
    if (fw->priv)
        image_put(fw->priv);
    else
        vfree(const_cast<u8*>(fw->data));
    kfree(const_cast<firmware*>(fw));
}

void firmware_async_work(work_item* work) {
    firmware_async_request* req = container_of(work, firmware_async_request, work);
    const firmware* fw = nullptr;
    firmware_request_core(&fw, req->name, req->dev, req->opt_flags);
    // The callback runs on failure too, with a null record, and takes over the release of a
    // non-null one. The module reference is dropped only afterwards, as the callback's code may
    // lie in that module.
    req->cont(fw, req->context);
    {
        unsigned long flags;
        spin_lock_irqsave(&fw_pending_lock, flags);
        list_del(&req->list);
        spin_unlock_irqrestore(&fw_pending_lock, flags);
    }
    put_device(req->dev);
    module_put(req->module);
    kfree_const(req->name);
    kfree(req);
}

int request_firmware_nowait(module* mod, bool uevent, const char* name, device* dev, gfp_t gfp, void* context,
                            void (*cont)(const firmware* fw, void* context)) {
    firmware_async_request* req = (firmware_async_request*)kzalloc(sizeof(*req), gfp);
    if (!req) return -ENOMEM;
    req->module = mod;
    // The work runs after this function may have returned, so the request needs a name that does
    // not depend on the caller's buffer.
    req->name = kstrdup_const(name, gfp);
    if (!req->name) {
        kfree(req);
        return -ENOMEM;
    }
    req->dev = dev;
    req->context = context;
    req->cont = cont;
    req->opt_flags = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : FW_OPT_USERHELPER);
    // Taken before the device reference, so this failure path has only the name and the request to
    // undo.
    if (!try_module_get(mod)) {
        kfree_const(req->name);
        kfree(req);
        return -EFAULT;
    }
    get_device(dev);
    INIT_WORK(&req->work, firmware_async_work);
    unsigned long flags;
    // The request is on the list before the work is queued, because firmware_async_work unlinks it
    // and then frees it. After the queueing, this function no longer touches the request.
    spin_lock_irqsave(&fw_pending_lock, flags);
    list_add_tail(&req->list, &fw_pending);
    queue_work(system_percpu_wq, &req->work);
    spin_unlock_irqrestore(&fw_pending_lock, flags);
    return 0;
}

namespace {

int fw_reboot_notify(notifier_entry*, unsigned long, void*) { return 0; }
notifier_entry fw_reboot_nb = {fw_reboot_notify, nullptr, 0};

int firmware_class_init() { return reboot_notifier_add(&fw_reboot_nb); }

}  // namespace

fs_initcall(firmware_class_init);
