# The three outside libraries the target code calls -- libfdt (from dtc),
# zlib's inflate and LZ4's block decoder -- built freestanding from Debian's
# upstream tarballs, which scripts/install-deps fetches into ORVEX_DOWNLOADS.
# They see only the compiler's freestanding headers and include/compat, whose
# declarations map onto the kernel library's own routines.
#
#   ORVEX_DEP_LIBS   orvex_fdt orvex_zinflate orvex_lz4 (kernel, tests)
#   ORVEX_BOOT_LIBS  orvex_fdt orvex_zinflate (boot wrapper)
set(ORVEX_DEPS_DIR "${CMAKE_BINARY_DIR}/deps")
set(ORVEX_COMPAT_INCLUDE "${CMAKE_SOURCE_DIR}/include/compat")

# orvex_unpack_dep(<var> <tarball> <top directory>): unpacks the tarball into
# the build tree (once per tarball content; a stamp holds its checksum) and
# sets <var> to the unpacked source directory.  Unpacking goes through a
# scratch directory so an interrupted run never leaves a partial tree behind.
function(orvex_unpack_dep var tarball top)
    set(archive "${ORVEX_DOWNLOADS}/${tarball}")
    if(NOT EXISTS "${archive}")
        message(FATAL_ERROR "${archive} is missing: run scripts/install-deps to fetch the dependency sources")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${archive}")
    file(SHA256 "${archive}" sum)
    set(dest "${ORVEX_DEPS_DIR}/${top}")
    set(stamp "${ORVEX_DEPS_DIR}/${top}.stamp")
    set(old "")
    if(EXISTS "${stamp}" AND IS_DIRECTORY "${dest}")
        file(READ "${stamp}" old)
    endif()
    if(NOT old STREQUAL sum)
        message(STATUS "Unpacking ${tarball}")
        set(scratch "${ORVEX_DEPS_DIR}/.unpack-${top}")
        file(REMOVE_RECURSE "${dest}" "${scratch}" "${stamp}")
        file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${scratch}")
        if(NOT IS_DIRECTORY "${scratch}/${top}")
            message(FATAL_ERROR "${tarball} does not unpack to ${top}/: run scripts/install-deps to fetch it again")
        endif()
        file(RENAME "${scratch}/${top}" "${dest}")
        file(REMOVE_RECURSE "${scratch}")
        file(WRITE "${stamp}" "${sum}")
    endif()
    set(${var} "${dest}" PARENT_SCOPE)
endfunction()

orvex_unpack_dep(ORVEX_DTC_SRC device-tree-compiler_1.7.2.orig.tar.xz dtc-1.7.2)
orvex_unpack_dep(ORVEX_ZLIB_SRC zlib_1.2.13.dfsg.orig.tar.bz2 zlib-1.2.13.dfsg)
orvex_unpack_dep(ORVEX_LZ4_SRC lz4_1.9.4.orig.tar.gz lz4-1.9.4)

# The upstream C files are compiled as they come, as C11 with the target
# flags.  They build without warnings at -Wall -Wextra (their directories are
# system include paths, which also keeps their headers quiet in our code);
# a warning a later upstream version brings is silenced here, per library.
# A call without a declaration would mean a gap in include/compat: an error.
function(orvex_dep_library name)
    add_library(${name} STATIC ${ARGN})
    target_link_libraries(${name} PRIVATE orvex_target_flags)
    target_include_directories(${name} SYSTEM PUBLIC "${ORVEX_COMPAT_INCLUDE}")
    target_compile_options(${name} PRIVATE -Werror=implicit-function-declaration)
    set_target_properties(${name} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF ORVEX_NO_FRAME_LIMIT ON
        ORVEX_UPSTREAM ON)
    # The string routines the libraries call live in the kernel library; a
    # kernel image has its own (it compiles lib/ itself), so the library,
    # built for the unit tests, never goes into one.
    target_link_libraries(${name} INTERFACE $<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORVEX_KERNEL_IMAGE>>>:orvex_klib>)
endfunction()

# libfdt, all of it.  Its sources include "libfdt_env.h" from their own
# directory first; that copy targets a hosted C library, so the libfdt
# sources are compiled from a copy of the directory without it, and
# include/compat/libfdt_env.h is found instead.
set(libfdt_files fdt.c fdt_ro.c fdt_wip.c fdt_sw.c fdt_rw.c fdt_strerror.c fdt_empty_tree.c
    fdt_addresses.c fdt_overlay.c fdt_check.c fdt.h libfdt.h libfdt_internal.h)
set(libfdt_dir "${ORVEX_DEPS_DIR}/libfdt")
set(libfdt_sources "")
foreach(f ${libfdt_files})
    configure_file("${ORVEX_DTC_SRC}/libfdt/${f}" "${libfdt_dir}/${f}" COPYONLY)
    if(f MATCHES "\\.c$")
        list(APPEND libfdt_sources "${libfdt_dir}/${f}")
    endif()
endforeach()
orvex_dep_library(orvex_fdt ${libfdt_sources})
target_include_directories(orvex_fdt SYSTEM PUBLIC "${libfdt_dir}")

# zlib's inflate.  Z_SOLO leaves out everything that needs a C library: no
# default allocator, so callers pass zalloc/zfree over their own workspace.
# HAVE_MEMCPY points zlib's copies at the kernel's memcpy/memset/memcmp.
# Z_U4 names zlib's 32-bit word, which Z_SOLO leaves unnamed: with it the
# CRC-32 works a word at a time (braided) instead of a byte at a time.
orvex_dep_library(orvex_zinflate
    "${ORVEX_ZLIB_SRC}/inflate.c" "${ORVEX_ZLIB_SRC}/inftrees.c" "${ORVEX_ZLIB_SRC}/inffast.c"
    "${ORVEX_ZLIB_SRC}/adler32.c" "${ORVEX_ZLIB_SRC}/crc32.c" "${ORVEX_ZLIB_SRC}/zutil.c")
target_include_directories(orvex_zinflate SYSTEM PUBLIC "${ORVEX_ZLIB_SRC}")
target_compile_definitions(orvex_zinflate PUBLIC Z_SOLO Z_U4=unsigned PRIVATE HAVE_MEMCPY)
target_compile_options(orvex_zinflate PRIVATE -include "${ORVEX_COMPAT_INCLUDE}/string.h")

# LZ4's block functions in freestanding mode (no heap, memory routines as
# macros); the kernel only decodes, with LZ4_decompress_safe.
orvex_dep_library(orvex_lz4 "${ORVEX_LZ4_SRC}/lib/lz4.c")
target_include_directories(orvex_lz4 SYSTEM PUBLIC "${ORVEX_LZ4_SRC}/lib")
target_compile_options(orvex_lz4 PRIVATE -include "${ORVEX_COMPAT_INCLUDE}/lz4_freestanding.h")

set(ORVEX_DEP_LIBS orvex_fdt orvex_zinflate orvex_lz4)
set(ORVEX_BOOT_LIBS orvex_fdt orvex_zinflate)
