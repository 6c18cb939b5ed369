// Loading a test module carried by the test image, as the loader tests do.
#pragma once

#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

extern "C" const char ktest_mod_image[], ktest_mod_image_end[];
extern "C" const char ktest_mod_user_image[], ktest_mod_user_image_end[];

// The loader works on its own copy of the file, which `edit` may change
// first; the loader's result.
inline int ktest_module_load(const char* start, const char* end, const char* args = "", int flags = 0,
                             void (*edit)(char*, size_t) = nullptr) {
    size_t len = (size_t)(end - start);
    char* img = (char*)vmalloc(len);
    if (!img) return -ENOMEM;
    memcpy(img, start, len);
    if (edit) edit(img, len);
    int err = module_load_image(img, len, args, flags);
    vfree(img);
    return err;
}
