// The allocators and their test environment, shared with the unit tests.
#include "../../../tests/target/mm/src_oom_kill.cpp"
