# Host build tree: wiisim, host tools, host tests.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
add_compile_options(-Wall -Wextra)
add_compile_options(-Werror)  # the model, the tools and their tests: a new warning fails the build

find_package(GTest REQUIRED)
include(cmake/test-costs.cmake)
include(GoogleTest)

# Where the target tree puts its artifacts; image-based tests boot them.
set(ORVEX_TARGET_BUILD "${CMAKE_BINARY_DIR}/../target" CACHE PATH "target build tree")
get_filename_component(ORVEX_TARGET_BUILD "${ORVEX_TARGET_BUILD}" ABSOLUTE)

if(EXISTS "${CMAKE_SOURCE_DIR}/tools/wiisim/CMakeLists.txt")
    add_subdirectory(tools/wiisim)
endif()
add_subdirectory(tests/host)
add_subdirectory(tests/boot)
add_subdirectory(tests/harness)
add_subdirectory(tests/user)

# The target tree's own tests (qemu-ppc-static unit tests) run from the same
# ctest invocation as the host tests.  Whether that tree exists is looked at
# when ctest runs, so `make` never needs to configure this tree again.
file(WRITE "${CMAKE_BINARY_DIR}/target_tests.cmake"
    "if(EXISTS \"${ORVEX_TARGET_BUILD}/CTestTestfile.cmake\")\n"
    "    include(\"${ORVEX_TARGET_BUILD}/CTestTestfile.cmake\")\n"
    "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_BINARY_DIR}/target_tests.cmake")
