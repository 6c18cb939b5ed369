# Boots with a host-made disk image on the model's USB disk (--usb), and
# the host's judgement of the image afterwards.
#
#   orvex_usb_disk_boot(NAME
#       IMAGE  <usb_disk.py make arguments after the image path>
#       [IMAGE1 <the same for a second logical unit (--usb-lun1)>]
#       [KTEST <suites>]                  the ktest image runs these suites
#                                         (comma-separated, "ktest=<suites>")
#       [USER <script> <program prefix>]  the shipped image runs /bin/sh <script>
#                                         from the suites' ramdisk
#       [OPTIONS <more wiisim options>]   e.g. --usb-wp, --usb-fault hang@3
#       [CHECK <command>... [THEN <command>...]...]
#                                         host judges run after the boot; the
#                                         words <image> and <log> stand for the
#                                         image and the boot log
#       [TIME <virtual-time limit>])
#
# Tests: NAME/image (makes the image), NAME/boot (boots once), one test per
# ktest case or user-mode case of that boot, and NAME/check-K per judge.
# The image is ${CMAKE_CURRENT_BINARY_DIR}/NAME.img (with '-' for '/').
set(usb_disk_py "${CMAKE_CURRENT_LIST_DIR}/usb_disk.py")
set_property(GLOBAL PROPERTY ORVEX_USB_DISK_KTEST_BOOTS "")
set_property(GLOBAL PROPERTY ORVEX_USB_DISK_USER_BOOTS "")

# The test NAME/boot: a boot of the user-test ramdisk that runs script,
# saving the console in log; its cases (names starting with prefix) are
# read from that log.
function(orvex_user_boot_test name log script prefix)
    add_test(NAME ${name}/boot
        COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tests/user/user_tests.py" boot-with ${ktest_wiisim}
                "${ORVEX_TARGET_BUILD}/bootpack" "${ORVEX_TARGET_BUILD}/user-tests.cpio.lz4" ${log} ${script})
    set_property(GLOBAL APPEND PROPERTY ORVEX_USB_DISK_USER_BOOTS "${prefix}|${log}|${name}_boot")
endfunction()

function(orvex_usb_disk_boot name)
    cmake_parse_arguments(PARSE_ARGV 1 B "" "TIME" "IMAGE;IMAGE1;KTEST;USER;OPTIONS;CHECK")
    string(REPLACE "/" "-" file_name "${name}")
    set(image "${CMAKE_CURRENT_BINARY_DIR}/${file_name}.img")
    set(log "${CMAKE_CURRENT_BINARY_DIR}/${file_name}-boot.log")
    if(NOT B_TIME)
        set(B_TIME 20s)
    endif()
    add_test(NAME ${name}/image COMMAND ${Python3_EXECUTABLE} ${usb_disk_py} make ${image} ${B_IMAGE})
    set_tests_properties(${name}/image PROPERTIES FIXTURES_SETUP ${name}_image TIMEOUT 300)
    set(lun1 "")
    if(B_IMAGE1)
        set(image1 "${CMAKE_CURRENT_BINARY_DIR}/${file_name}-lun1.img")
        add_test(NAME ${name}/image1 COMMAND ${Python3_EXECUTABLE} ${usb_disk_py} make ${image1} ${B_IMAGE1})
        set_tests_properties(${name}/image1 PROPERTIES FIXTURES_SETUP ${name}_image TIMEOUT 300)
        set(lun1 "--usb-lun1 ${image1}")
    endif()
    string(REPLACE ";" " " opts "--usb ${image} ${lun1} --time-limit ${B_TIME} ${B_OPTIONS}")
    if(B_KTEST)
        add_test(NAME ${name}/boot
            COMMAND ${Python3_EXECUTABLE} ${ktest_py} boot ${ktest_wiisim} "${ORVEX_TARGET_BUILD}/bootpack-ktest"
                    ${log} "${B_KTEST}")
        set_property(GLOBAL APPEND PROPERTY ORVEX_USB_DISK_KTEST_BOOTS "${B_KTEST}|${log}|${name}_boot")
    else()
        orvex_user_boot_test(${name} ${log} ${B_USER})
    endif()
    set_tests_properties(${name}/boot PROPERTIES FIXTURES_REQUIRED ${name}_image FIXTURES_SETUP ${name}_boot
        SKIP_RETURN_CODE 77 TIMEOUT 900 ENVIRONMENT "WIISIM_KTEST_OPTS=${opts}")
    # THEN starts the next judge command.
    set(k 0)
    set(cmd "")
    foreach(word IN LISTS B_CHECK ITEMS "THEN")
        if(word STREQUAL "THEN")
            if(cmd)
                add_test(NAME ${name}/check-${k} COMMAND ${cmd})
                set_tests_properties(${name}/check-${k} PROPERTIES FIXTURES_REQUIRED ${name}_boot TIMEOUT 300)
                math(EXPR k "${k} + 1")
            endif()
            set(cmd "")
        elseif(word STREQUAL "<image>")
            list(APPEND cmd ${image})
        elseif(word STREQUAL "<log>")
            list(APPEND cmd ${log})
        else()
            list(APPEND cmd ${word})
        endif()
    endforeach()
endfunction()

# Boots with a host-made disc image in the model's drive (--disc).
#
#   orvex_disc_boot(NAME KTEST <suites> [NOCASES]   (or USER <script> <case prefix>:
#                                                   a user-mode boot)
#       [DISC <KiB> <seed>]              an ISO 9660 image made by xorriso
#       [DISC2 <KiB> <seed>]             a second one (<disc2> in OPTIONS)
#       [CMDLINE <words>]                more kernel command-line words
#       [OPTIONS <wiisim options>]       <disc> and <disc2> stand for the images
#       [CHECK <command>... [THEN ...]]) host judges after the boot; <disc>,
#                                        <disc2> and <log> stand for the paths
set(disc_image_py "${CMAKE_CURRENT_LIST_DIR}/disc_image.py")
function(orvex_disc_boot name)
    cmake_parse_arguments(PARSE_ARGV 1 B "NOCASES" "" "KTEST;USER;DISC;DISC2;CMDLINE;OPTIONS;CHECK")
    string(REPLACE "/" "-" file_name "${name}")
    set(disc "${CMAKE_CURRENT_BINARY_DIR}/${file_name}.iso")
    set(disc2 "${CMAKE_CURRENT_BINARY_DIR}/${file_name}-2.iso")
    set(log "${CMAKE_CURRENT_BINARY_DIR}/${file_name}-boot.log")
    set(subst "")
    foreach(word IN LISTS B_OPTIONS)
        string(REPLACE "<disc>" "${disc}" word "${word}")
        string(REPLACE "<disc2>" "${disc2}" word "${word}")
        list(APPEND subst "${word}")
    endforeach()
    if(B_DISC)
        add_test(NAME ${name}/image COMMAND ${Python3_EXECUTABLE} ${disc_image_py} make ${disc} ${B_DISC})
        set_tests_properties(${name}/image PROPERTIES FIXTURES_SETUP ${name}_image TIMEOUT 300)
    endif()
    if(B_DISC2)
        add_test(NAME ${name}/image2 COMMAND ${Python3_EXECUTABLE} ${disc_image_py} make ${disc2} ${B_DISC2})
        set_tests_properties(${name}/image2 PROPERTIES FIXTURES_SETUP ${name}_image TIMEOUT 300)
    endif()
    string(REPLACE ";" " " opts "${subst}")
    string(REPLACE ";" "," suites "${B_KTEST}")
    string(REPLACE ";" " " cmdline "${B_CMDLINE}")
    if(B_USER)  # USER script prefix: a user-mode boot whose cases start with the prefix
        orvex_user_boot_test(${name} ${log} ${B_USER})
    else()
        add_test(NAME ${name}/boot
            COMMAND ${Python3_EXECUTABLE} ${ktest_py} boot ${ktest_wiisim} "${ORVEX_TARGET_BUILD}/bootpack-ktest"
                    ${log} "${suites} ${cmdline}")
    endif()
    set_tests_properties(${name}/boot PROPERTIES FIXTURES_SETUP ${name}_boot SKIP_RETURN_CODE 77 TIMEOUT 900
        ENVIRONMENT "WIISIM_KTEST_OPTS=${opts}")
    if(B_DISC OR B_DISC2)
        set_tests_properties(${name}/boot PROPERTIES FIXTURES_REQUIRED ${name}_image)
    endif()
    if(NOT B_NOCASES AND NOT B_USER)  # NOCASES: the suites' cases are reported by another boot
        set_property(GLOBAL APPEND PROPERTY ORVEX_USB_DISK_KTEST_BOOTS "${suites}|${log}|${name}_boot")
    endif()
    set(k 0)
    set(cmd "")
    foreach(word IN LISTS B_CHECK ITEMS "THEN")
        if(word STREQUAL "THEN")
            if(cmd)
                add_test(NAME ${name}/check-${k} COMMAND ${cmd})
                set_tests_properties(${name}/check-${k} PROPERTIES FIXTURES_REQUIRED ${name}_boot TIMEOUT 300)
                math(EXPR k "${k} + 1")
            endif()
            set(cmd "")
        else()
            string(REPLACE "<disc>" "${disc}" word "${word}")
            string(REPLACE "<disc2>" "${disc2}" word "${word}")
            string(REPLACE "<log>" "${log}" word "${word}")
            list(APPEND cmd "${word}")
        endif()
    endforeach()
endfunction()
