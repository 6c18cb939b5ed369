// Shared with the allocator tests: the sources and their environment.
#include "../mm/mm_env.cpp"
