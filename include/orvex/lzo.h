// LZO1X compression and its bounds-checked decompressor; LZO-RLE is the
// versioned stream variant that encodes runs of zero bytes directly.
#pragma once

#include <orvex/types.h>

#define LZO1X_1_MEM_COMPRESS (8192 * sizeof(u16))
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS
// Output room that always suffices for x input bytes.
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)
#define LZO_E_NOT_YET_IMPLEMENTED (-9)
#define LZO_E_INVALID_ARGUMENT (-10)

// The output must be large enough (lzo1x_worst_compress); always LZO_E_OK.
int lzo1x_1_compress(const u8* src, size_t src_len, u8* dst, size_t* dst_len, void* wrkmem);
int lzorle1x_1_compress(const u8* src, size_t src_len, u8* dst, size_t* dst_len, void* wrkmem);
// *dst_len is the capacity on entry; LZO_E_OUTPUT_OVERRUN when it is too small.
int lzo1x_1_compress_bounded(const u8* src, size_t src_len, u8* dst, size_t* dst_len, void* wrkmem);
int lzorle1x_1_compress_bounded(const u8* src, size_t src_len, u8* dst, size_t* dst_len, void* wrkmem);
// Decodes both formats; *dst_len is the capacity on entry and the bytes
// produced on return, also on error.
int lzo1x_decompress_safe(const u8* src, size_t src_len, u8* dst, size_t* dst_len);
