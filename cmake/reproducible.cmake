# Products that do not depend on where the tree is checked out: every path
# the compiler writes (file names of BUG and WARNING sites, debug info,
# generated sources such as the system-call stubs) is made relative to the
# source or build folder.  The compiler tries the longest prefix first, so
# a build folder inside the source tree maps to its own names.
add_compile_options(
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}/="
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=."
    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
# The integrated assembler ignores the maps for its debug info (the source
# file's name and folder), so assembly sources carry none.
string(REPLACE "<FLAGS>" "<FLAGS> -g0" CMAKE_ASM_COMPILE_OBJECT "${CMAKE_ASM_COMPILE_OBJECT}")
