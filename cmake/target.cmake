# Target build tree: everything that runs on the console's processor.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)

set(ORVEX_DOWNLOADS "${CMAKE_SOURCE_DIR}/build/downloads" CACHE PATH "cached upstream source tarballs")
set(ORVEX_GEN "${CMAKE_BINARY_DIR}/gen")
file(MAKE_DIRECTORY "${ORVEX_GEN}")

find_program(QEMU_PPC qemu-ppc-static REQUIRED)
find_program(DTC dtc REQUIRED)
find_program(GZIP gzip REQUIRED)
find_program(LZ4 lz4 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

include(cmake/reproducible.cmake)

# What the compiler may not assume, for every program of the target, the
# user programs too: signed sums wrap, a test of a pointer against null
# stays, and a point taken as unreachable (after a call that does not
# return) traps rather than running into the next function;
# tests/host/check_function_ends.py checks the images and programs for it.
# Memory reached through a pointer of another type (registers, on-disk
# records, the C library's word-wise copies) may alias, so type-based alias
# analysis is off.  The processor has no vector unit, so the vectorizers
# would only interleave scalar loops; they are off too, after an
# interleaved bit-map loop was found to lose updates.
# tests/host/check_startup_code.py checks that the user programs keep it.
set(ORVEX_KEPT_SEMANTICS -fwrapv -fno-delete-null-pointer-checks "SHELL:-mllvm -trap-unreachable"
    -fno-strict-aliasing -fno-vectorize -fno-slp-vectorize)

# Flags shared by all freestanding target code (kernel, wrapper, tests).
add_library(orvex_target_flags INTERFACE)
target_include_directories(orvex_target_flags INTERFACE "${CMAKE_SOURCE_DIR}/include" "${ORVEX_GEN}/include")
# Kernel code is written for the machine, and an overflow or null test the
# optimizer proved away would be a hole (ORVEX_KEPT_SEMANTICS above).  The
# overflow tests themselves use the checked-arithmetic builtins, so they
# hold under any flags.
#
# Kernel stacks are 8 KiB and an interrupt's frame and preemption land on
# top of them, so in our own code a frame above 3 KiB is refused at build
# time rather than found as a stack overflow.  Targets marked
# ORVEX_NO_FRAME_LIMIT are exempt: the upstream libraries, compiled as they
# come (of LZ4 only the decompressor, whose frame is small, is ever
# called), and programs that run under the user-mode emulator's stack.
target_compile_options(orvex_target_flags INTERFACE
    -msoft-float -O2 -g -Wall -Wextra -Wno-unused-parameter
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORVEX_NO_FRAME_LIMIT>>>:-Wframe-larger-than=3072 -Werror=frame-larger-than>
    ${ORVEX_KEPT_SEMANTICS}
    "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/="
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-c99-designator -Wno-gnu-statement-expression>)

# A warning fails the build of our own code, so a new one is mended when it
# comes; the upstream libraries (ORVEX_UPSTREAM) are compiled as they come.
target_compile_options(orvex_target_flags INTERFACE $<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORVEX_UPSTREAM>>>:-Werror>)

# Compiler support routines (64-bit division, shifts) for every program.
add_library(orvex_rt STATIC arch/powerpc/lib/compiler_rt.cpp)
target_link_libraries(orvex_rt PRIVATE orvex_target_flags)

include(cmake/version.cmake)
include(cmake/deps.cmake OPTIONAL)
include(cmake/klib.cmake)
include(cmake/userland.cmake)
include(cmake/orvimage.cmake)
include(cmake/modules.cmake)
include(cmake/journal_images.cmake)
include(cmake/fat_images.cmake)
include(cmake/ext4_images.cmake)
include(cmake/user_programs.cmake)
include(cmake/bootpack.cmake)
include(cmake/target-tests.cmake)
include(cmake/benchmarks.cmake OPTIONAL)
include(cmake/test-costs.cmake)
orvex_apply_test_costs()
