// Firmware images for drivers, read from the firmware search path.
#pragma once

#include <orvex/completion.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/refcount.h>
#include <orvex/types.h>
#include <orvex/workqueue.h>

// Hands drivers a read-only view, struct firmware, of an image that several requests for the same
// name may share. The view's priv leads to the reference-counted firmware_image, which carries the
// load status and a completion to wait on. Requests either return the view directly or deliver it
// to a callback from a work item.
struct device;
struct module;
struct firmware_image;

struct firmware {
    // The bytes are const because other holders may see the same image; a driver that must patch
    // them needs its own copy.
    u32 size;
    const u8* data;
    firmware_image* priv;
};

// One loaded image, shared by the requests for its name while in use.
struct firmware_image {
    refcount_t ref;
    list_head list;
    list_head* owner;
    completion done;
    int status;
    void* data;
    u32 size;
    u32 allocated_size;
    u32 offset;
    u32 opt_flags;
    const char* name;
};

struct firmware_async_request {
    work_item work;
    list_head list;
    module* module;
    const char* name;
    device* dev;
    void* context;
    // No error code is passed, so the callback has to judge the outcome from fw.
    void (*cont)(const firmware* fw, void* context);
    u32 opt_flags;
};

int request_firmware(const firmware** fw, const char* name, device* dev);
int firmware_request_nowarn(const firmware** fw, const char* name, device* dev);
int request_firmware_direct(const firmware** fw, const char* name, device* dev);
int request_firmware_nowait(module* mod, bool uevent, const char* name, device* dev, gfp_t gfp, void* context,
                            void (*cont)(const firmware* fw, void* context));
void release_firmware(const firmware* fw);

firmware_image* firmware_image_get(firmware_image* img);
int firmware_request_core(const firmware** fw, const char* name, device* dev, u32 opts);
int firmware_read_from_path(device* dev, firmware_image* img);
int firmware_attach(firmware* fw, firmware_image* img);
void firmware_async_work(work_item* work);
