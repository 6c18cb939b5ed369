// Shared with the allocator tests: the sources and their environment.
#include "../mm/src_page_alloc.cpp"
