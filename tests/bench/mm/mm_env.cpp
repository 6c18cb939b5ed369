// The allocators and their test environment, shared with the unit tests.
#include "../../target/mm/mm_env.cpp"
