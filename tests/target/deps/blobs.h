// The generated fixtures linked into this program (see gen_fixtures.py).
#pragma once

#include <orvex/types.h>

#define DEPS_BLOB(sym)                                                       \
    extern "C" const u8 fixture_##sym[], fixture_##sym##_end[];              \
    static inline size_t sym##_size() { return (size_t)(fixture_##sym##_end - fixture_##sym); }

DEPS_BLOB(corpus)
DEPS_BLOB(corpus_gz)
DEPS_BLOB(stream_lz4)
DEPS_BLOB(sample_dtb)
DEPS_BLOB(overlay_dtbo)

#undef DEPS_BLOB
