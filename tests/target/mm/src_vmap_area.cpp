// Builds the kernel source under test in its own translation unit.
#include "../../../mm/vmap_area.cpp"
