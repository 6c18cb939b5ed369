// The FAT power-cut stream on a volume mounted in the default mode: its
// directory changes leave with the write-back (tests/harness/fat_power_cut.py;
// the stream is fatcut_stream.h).
#include "fatcut_stream.h"

UTEST(fatcutdef_stream, synced_files_in_the_default_mode) { cut_stream(0); }
