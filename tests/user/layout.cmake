# Layout as a seed: the timing-sensitive boot suites again on bootpack-moved,
# whose kernel is orvimage with padding before its text (ORVEX_LAYOUT_SEED,
# cmake/orvimage.cmake), so that every function lies elsewhere.  Each boot
# fails when any of its cases fails: the loss-recovery and window suites,
# the lossy many-stream load over IPv4 and IPv6 (judged by tshark), and the
# race of the extent-move suite on a card of its own (judged by e2fsck).
if(TARGET wiisim)
    set(moved "${ORVEX_TARGET_BUILD}/bootpack-moved")
    set(ext4_py "${CMAKE_CURRENT_SOURCE_DIR}/ext4_image.py")
    set(ramdisk "${ORVEX_TARGET_BUILD}/user-tests.cpio.lz4")
    add_test(NAME user/tcploss-boot-moved
        COMMAND ${Python3_EXECUTABLE} ${user_py} seeded 0 boot-tcploss $<TARGET_FILE:wiisim> ${moved} ${ramdisk}
                "${CMAKE_CURRENT_BINARY_DIR}/tcploss-boot-moved.log")
    set_tests_properties(user/tcploss-boot-moved PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)

    set(tcpload_log "${CMAKE_CURRENT_BINARY_DIR}/tcpload-boot-moved.log")
    add_test(NAME user/tcpload-boot-moved
        COMMAND ${Python3_EXECUTABLE} ${user_py} seeded 0 boot-tcpload $<TARGET_FILE:wiisim> ${moved} ${ramdisk}
                ${tcpload_log} tcpload.ipv4_five_percent_loss tcpload.ipv6_five_percent_loss)
    set_tests_properties(user/tcpload-boot-moved PROPERTIES FIXTURES_SETUP tcpload_moved SKIP_RETURN_CODE 77
        TIMEOUT 900)
    add_test(NAME user/tcpload-tshark-moved
        COMMAND ${Python3_EXECUTABLE} "${CMAKE_CURRENT_SOURCE_DIR}/tcp_load_capture.py" ${tcpload_log})
    set_tests_properties(user/tcpload-tshark-moved PROPERTIES FIXTURES_REQUIRED tcpload_moved SKIP_RETURN_CODE 77
        TIMEOUT 300)

    set(img "${CMAKE_CURRENT_BINARY_DIR}/ext4_move-moved-sd.img")
    add_test(NAME user/ext4_move-moved-image COMMAND ${Python3_EXECUTABLE} ${ext4_py} make-move ${img})
    set_tests_properties(user/ext4_move-moved-image PROPERTIES FIXTURES_SETUP ext4_move_moved_image TIMEOUT 120)
    add_test(NAME user/ext4_move-boot-moved
        COMMAND ${Python3_EXECUTABLE} ${user_py} seeded 0 boot-ext4 $<TARGET_FILE:wiisim> ${moved} ${ramdisk}
                "${CMAKE_CURRENT_BINARY_DIR}/ext4_move-boot-moved.log" ext4_move_race --sd ${img})
    set_tests_properties(user/ext4_move-boot-moved PROPERTIES FIXTURES_REQUIRED ext4_move_moved_image
        FIXTURES_SETUP ext4_move_moved SKIP_RETURN_CODE 77 TIMEOUT 600)
    add_test(NAME user/ext4_move-moved-image-fsck-move COMMAND ${Python3_EXECUTABLE} ${ext4_py} fsck-move ${img})
    set_tests_properties(user/ext4_move-moved-image-fsck-move PROPERTIES FIXTURES_REQUIRED ext4_move_moved
        TIMEOUT 120)
endif()
