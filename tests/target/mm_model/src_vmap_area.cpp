// Shared with the allocator tests: the sources and their environment.
#include "../mm/src_vmap_area.cpp"
