// Names of directory entries.
#pragma once

struct path;

// Writes the path's name at the end of buf; its start, or an error pointer.
char* d_path(const path* path, char* buf, int buflen);
