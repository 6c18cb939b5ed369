// Runs a small user-mode program from a test case: the code is copied to a
// page at kCode, one data page at kData is handed to it in r31, both mapped
// through a private page directory, with its own kernel stack.  The program
// ends when the user-trap hook says so (by default at its first trap).
#pragma once

#include <asm/processor.h>
#include <orvex/compiler.h>
#include <orvex/types.h>

struct mm_struct;
struct register_frame;

namespace ktest_user {

constexpr unsigned long kCode = 0x10000000, kData = 0x10001000;

// The data page: set it up before run(), read the results after.
u32* data();

// Runs [begin, end) in user mode (the code page's last word is taken) until `hook` ends the run with finish();
// without a hook the first trap ends it with 1.  The task's stack, page
// directory and user-frame pointer are restored afterwards.  Returns the
// value given to finish().
unsigned long run(const u32* begin, const u32* end, bool (*hook)(register_frame*) = nullptr);

// The same with the code copied to kCode of the task's own address space,
// whose areas at kCode (executable) and kData the caller has mapped; the
// data page is then read through that address space.  0 when the code
// could not be copied.
unsigned long run_in_address_space(const u32* begin, const u32* end, bool (*hook)(register_frame*) = nullptr);

// Maps the data page at kData for the kernel's own user accesses (system
// call handlers called directly); returns it as user space sees it.
void* map_data_for_kernel();
void unmap_data_for_kernel();

// A fresh address space with the code page (kCode, executable) and the
// data page (kData) mapped, used by the current task while the object
// lives; the task's own space comes back afterwards.
class own_address_space {
public:
    own_address_space();
    ~own_address_space();
    own_address_space(const own_address_space&) = delete;
    own_address_space& operator=(const own_address_space&) = delete;
    // Null when the space or one of its two pages could not be made.
    mm_struct* mm() const { return ready_ ? mm_ : nullptr; }

private:
    mm_struct* saved_;
    mm_struct* mm_;
    bool ready_ = false;
};

// Calls a system-call handler directly with up to six arguments (user
// pointers among them must point into the data page mapped for the kernel).
long call(long (*handler)(register_frame*), unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
          unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0);

// Ends the run from a hook: run() returns `how` (not 0).
__noreturn void finish(unsigned long how);

}  // namespace ktest_user
