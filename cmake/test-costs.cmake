# ctest starts the tests of a build tree with no run behind it in the order
# they were added, so the longest boots would come last and the run would
# end with them one after another.  Each long test gets its measured cost
# from tests/test-costs.txt (seconds on an otherwise idle machine, written by
# scripts/test-costs from a run's cost data): ctest starts the costliest
# first.  Tests of one directory are seen only from that directory, so each
# directory that adds long tests calls this at its end.
#
# The tests that run several boots or compilers at once do not reserve
# processors (PROCESSORS): ctest starts such a test only when that many are
# free at one moment, which under a full queue is at its end, so they would
# again run last.  Their cost starts them first and the machine shares out
# their threads with the rest.
set(ORVEX_TEST_COSTS "${CMAKE_CURRENT_LIST_DIR}/../tests/test-costs.txt")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORVEX_TEST_COSTS}")

function(orvex_apply_test_costs)
    get_property(here DIRECTORY PROPERTY TESTS)
    file(STRINGS "${ORVEX_TEST_COSTS}" rows REGEX "^[^#]")
    foreach(row IN LISTS rows)
        if(row MATCHES "^([0-9]+) +([^ ]+)$" AND CMAKE_MATCH_2 IN_LIST here)
            set_tests_properties("${CMAKE_MATCH_2}" PROPERTIES COST "${CMAKE_MATCH_1}")
        endif()
    endforeach()
endfunction()
