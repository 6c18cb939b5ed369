// Decompressors of the initial root file system's members, chosen by the
// member's first two bytes.
#pragma once

typedef long (*decompress_fill_fn)(void* buf, unsigned long size);
typedef long (*decompress_flush_fn)(void* buf, unsigned long size);
typedef void (*decompress_error_fn)(const char* msg);
typedef int (*decompress_fn)(unsigned char* in, long len, decompress_fill_fn fill, decompress_flush_fn flush,
                             unsigned char* out, long* consumed, decompress_error_fn error);

int lz4_legacy_decompress(unsigned char* in, long len, decompress_fill_fn fill, decompress_flush_fn flush,
                          unsigned char* out, long* consumed, decompress_error_fn error);
// The decompressor for the data at buf (nullptr when none is built in, or
// fewer than 2 bytes); *name is the method's name, nullptr when unknown.
decompress_fn decompressor_find(const unsigned char* buf, long len, const char** name);
