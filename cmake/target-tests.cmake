# Target unit tests: pure kernel code built with the target toolchain and
# run under the user-mode reference emulator, so byte order and word size
# are the console's.  Each tests/target/test_<name>.cpp, and each directory
# tests/target/<name>/ (all its .cpp files), is one program.  A directory may
# carry fixtures.cmake, included once its program is defined, to generate
# fixtures and attach them to it (TEST_TARGET is the program, TEST_SOURCE_DIR
# the directory, TEST_BINARY_DIR a build directory of its own).
set(runtime_dir "${CMAKE_SOURCE_DIR}/tests/target/runtime")
add_library(orvex_test_runtime STATIC "${runtime_dir}/start.S" "${runtime_dir}/runtime.cpp")
target_include_directories(orvex_test_runtime PUBLIC "${runtime_dir}")
target_link_libraries(orvex_test_runtime PUBLIC orvex_target_flags)

# orvex_target_test(<name> <sources...> [LIBS <libs...>])
function(orvex_target_test name)
    cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
    set(exe ttest-${name})
    add_executable(${exe} ${arg_UNPARSED_ARGUMENTS})
    set_target_properties(${exe} PROPERTIES ORVEX_NO_FRAME_LIMIT ON)
    target_link_libraries(${exe} PRIVATE orvex_test_runtime ${arg_LIBS} orvex_klib orvex_rt)
    target_compile_definitions(${exe} PRIVATE ORVEX_TARGET_TEST=1
        ORVEX_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/target/data")
    target_link_options(${exe} PRIVATE -static -nostdlib -e _start --gc-sections -z nostart-stop-gc)
    add_test(NAME target/${name} COMMAND ${QEMU_PPC} -cpu 750cl $<TARGET_FILE:${exe}>)
    set_tests_properties(target/${name} PROPERTIES TIMEOUT 120)
endfunction()

file(GLOB test_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/target/test_*.cpp")
foreach(file ${test_files})
    get_filename_component(stem "${file}" NAME_WE)
    string(REGEX REPLACE "^test_" "" name "${stem}")
    orvex_target_test(${name} "${file}" LIBS ${ORVEX_DEP_LIBS})
endforeach()

file(GLOB test_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/target/*")
foreach(dir ${test_dirs})
    get_filename_component(name "${dir}" NAME)
    if(IS_DIRECTORY "${dir}" AND NOT name STREQUAL "runtime" AND NOT name STREQUAL "data")
        file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c" "${dir}/*.S")
        if(dir_sources)
            orvex_target_test(${name} ${dir_sources} LIBS ${ORVEX_DEP_LIBS})
            if(EXISTS "${dir}/fixtures.cmake")
                set(TEST_TARGET ttest-${name})
                set(TEST_SOURCE_DIR "${dir}")
                set(TEST_BINARY_DIR "${CMAKE_BINARY_DIR}/tests/${name}")
                include("${dir}/fixtures.cmake")
            endif()
        endif()
    endif()
endforeach()


# The user-address type (include/orvex/user_ptr.h) with the target compiler
# and the kernel's flags: its correct uses compile cleanly, and each way of
# using a user address as kernel memory is refused at compile time.
separate_arguments(user_ptr_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
set(user_ptr_check "${CMAKE_SOURCE_DIR}/tests/build/user_ptr_check.py")
foreach(case good dereference member index index_at_offset to_kernel_pointer to_number condition
        copy_from_a_raw_pointer copy_to_a_raw_pointer get_user_from_a_raw_pointer put_user_to_a_raw_pointer
        clear_user_of_a_raw_pointer strncpy_from_a_raw_pointer strnlen_of_a_raw_pointer
        copy_from_a_cast_address memcpy_from memcpy_to
        memset from_kernel_pointer pass_a_kernel_pointer drop_const widen_implicitly copy_to_read_only
        ioctl_memcpy_arg ioctl_index_arg ioctl_arg_as_condition ioctl_arg_as_number ioctl_handler_takes_a_number
        read_writes_its_buffer read_memcpy_to_buffer read_handler_takes_a_pointer write_reads_its_buffer
        write_handler_takes_a_pointer netdev_private_ioctl_takes_a_pointer strict_good strict_c_style_cast strict_c_style_cast_of_arg
        strict_reinterpret_cast strict_cast_through_a_number strict_functional_cast)
    add_test(NAME build/user_ptr_${case}
        COMMAND ${Python3_EXECUTABLE} "${user_ptr_check}" ${case} ${CMAKE_CXX_COMPILER}
                --target=${CMAKE_CXX_COMPILER_TARGET} ${user_ptr_flags} -std=c++20 -O2 -Wall -Wextra
                -Wno-unused-parameter -Werror -I${CMAKE_SOURCE_DIR}/include -I${ORVEX_GEN}/include)
    set_tests_properties(build/user_ptr_${case} PROPERTIES TIMEOUT 60)
endforeach()
# No kernel source casts a user address to a pointer: every C++ source of
# the images compiled (syntax only) with the type's check-build form.
add_test(NAME build/user_ptr_no_casts_in_kernel
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/build/user_ptr_casts.py" ${CMAKE_MAKE_PROGRAM}
            "${CMAKE_BINARY_DIR}" orvimage orvimage-ktest)
set_tests_properties(build/user_ptr_no_casts_in_kernel PROPERTIES TIMEOUT 300)
