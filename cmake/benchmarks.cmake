# Target benchmarks: like the target unit tests, but never run by CTest and
# built only on request (cmake --build build/target --target bench-<name>).
# Each benchmarks/target/<name>/ becomes bench-<name>; scripts/bench-target
# runs one and counts the guest instructions between its markers.
file(GLOB bench_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/benchmarks/target/*")
foreach(dir ${bench_dirs})
    get_filename_component(name "${dir}" NAME)
    file(GLOB_RECURSE bench_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
    if(IS_DIRECTORY "${dir}" AND bench_sources)
        add_executable(bench-${name} EXCLUDE_FROM_ALL ${bench_sources})
        target_include_directories(bench-${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests/target")
        target_link_libraries(bench-${name} PRIVATE orvex_test_runtime ${ORVEX_DEP_LIBS} orvex_klib orvex_rt)
        target_compile_definitions(bench-${name} PRIVATE ORVEX_TARGET_TEST=1)
        target_link_options(bench-${name} PRIVATE -static -nostdlib -e _start --gc-sections -z nostart-stop-gc)
    endif()
endforeach()
