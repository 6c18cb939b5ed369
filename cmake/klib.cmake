# The kernel library (lib/) as a static library, for the target unit tests,
# with the processor's memory and string routines it calls.  The kernel
# itself compiles lib/ with all its other sources.
file(GLOB_RECURSE ORVEX_KLIB_SOURCES CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/lib/*.cpp" "${CMAKE_SOURCE_DIR}/lib/*.c" "${CMAKE_SOURCE_DIR}/lib/*.S")
list(APPEND ORVEX_KLIB_SOURCES "${CMAKE_SOURCE_DIR}/arch/powerpc/lib/string_32.S")
list(FILTER ORVEX_KLIB_SOURCES EXCLUDE REGEX "_ktest\\.cpp$")
add_library(orvex_klib STATIC ${ORVEX_KLIB_SOURCES})
target_link_libraries(orvex_klib PUBLIC orvex_target_flags)
# The decompressors call the LZ4 library.
if(TARGET orvex_lz4)
    target_link_libraries(orvex_klib PUBLIC orvex_lz4)
endif()
