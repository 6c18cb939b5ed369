// The FAT power-cut stream on a volume mounted with dirsync
// (tests/harness/fat_power_cut.py; the stream is fatcut_stream.h).
#include "fatcut_stream.h"

UTEST(fatcut_stream, synced_files_between_changes) { cut_stream(128 /* MS_DIRSYNC */); }
