# The lighter boot suites again under two more timing seeds (the model's
# --timing-seed; the plain boots are seed 0).  Each fails when any of its
# cases fails.  tests/harness/timing_sweep.py runs every boot suite under
# 20 seeds and 20 padding words.
if(TARGET wiisim)
    foreach(seed 1 2)
        foreach(suite devices:boot-devices ipv4long:boot-ipv4long rseq-strict:boot-rseq-strict)
            string(REPLACE ":" ";" parts "${suite}")
            list(GET parts 0 name)
            list(GET parts 1 mode)
            add_test(NAME user/${name}-boot-seed${seed}
                COMMAND ${Python3_EXECUTABLE} ${user_py} seeded ${seed} ${mode} $<TARGET_FILE:wiisim>
                        "${ORVEX_TARGET_BUILD}/bootpack" "${ORVEX_TARGET_BUILD}/user-tests.cpio.lz4"
                        "${CMAKE_CURRENT_BINARY_DIR}/${name}-boot-seed${seed}.log")
            set_tests_properties(user/${name}-boot-seed${seed} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
        endforeach()
    endforeach()
    # Suites alone in their boots (NAME:SEED), each failing when any case
    # fails: the seeded job-control and signal-mask suite (jobctl_seeded;
    # its 10 s of virtual time would not fit the plain boot's limit) at
    # timing seeds 0 and 1, and the futex suite at seeds 3 and 7, where a
    # robust lock's owner once exited before its waiter was woken; the
    # clock-source suite (20 s of measured sleeps) at seed 0 and at seed
    # 151, where the plain boot's clock-source case once ran on "jiffies"
    # into its time limit; the cgroup storm suite (kill, freeze and the
    # listings of groups whose tasks fork, end or move meanwhile) at seeds 0, 1
    # and 2.
    foreach(alone jobctl:0 jobctl:1 futex:3 futex:7 clocksource:0 clocksource:151 cgroup_storm:0 cgroup_storm:1
            cgroup_storm:2)
        string(REPLACE ":" ";" parts "${alone}")
        list(GET parts 0 name)
        list(GET parts 1 seed)
        add_test(NAME user/${name}-boot-seed${seed}
            COMMAND ${Python3_EXECUTABLE} ${user_py} seeded ${seed} boot-with $<TARGET_FILE:wiisim>
                    "${ORVEX_TARGET_BUILD}/bootpack" "${ORVEX_TARGET_BUILD}/user-tests.cpio.lz4"
                    "${CMAKE_CURRENT_BINARY_DIR}/${name}-boot-seed${seed}.log" /test/run-${name})
        set_tests_properties(user/${name}-boot-seed${seed} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
    endforeach()
    # The lossy many-stream load (tcpload: 36 streams of 192 KiB to one
    # reader under memory pressure, 3, 5 and 8 % loss, IPv4 and IPv6) at
    # three timing seeds, each boot failing when a case failed (a stream
    # not read whole, a client not ended, more than 180 s); tshark judges
    # each boot's captures (FIN both ways, no new byte past the window).
    # tests/harness/tcp_load_sweep.py runs it at many more.
    foreach(seed 2 3 4)
        set(tcpload_log "${CMAKE_CURRENT_BINARY_DIR}/tcpload-boot-seed${seed}.log")
        add_test(NAME user/tcpload-boot-seed${seed}
            COMMAND ${Python3_EXECUTABLE} ${user_py} seeded ${seed} boot-tcpload $<TARGET_FILE:wiisim>
                    "${ORVEX_TARGET_BUILD}/bootpack" "${ORVEX_TARGET_BUILD}/user-tests.cpio.lz4" ${tcpload_log})
        set_tests_properties(user/tcpload-boot-seed${seed} PROPERTIES FIXTURES_SETUP tcpload_seed${seed}
            SKIP_RETURN_CODE 77 TIMEOUT 900)
        add_test(NAME user/tcpload-tshark-seed${seed}
            COMMAND ${Python3_EXECUTABLE} "${CMAKE_CURRENT_SOURCE_DIR}/tcp_load_capture.py" ${tcpload_log})
        set_tests_properties(user/tcpload-tshark-seed${seed} PROPERTIES FIXTURES_REQUIRED tcpload_seed${seed}
            SKIP_RETURN_CODE 77 TIMEOUT 300)
    endforeach()
    # Seeds and padding words at which the sweep found a fault, kept
    # (SEED or SEED/WORD): at seed 14 the MLDv1 join's repeated report fell
    # inside the window the case had counted for the first report alone;
    # at seed 19 the thin-stream case's client got the local port of the
    # case's earlier connection, whose late retransmission the wire log
    # counted as a copy; with pad=d527de34fe0c86f0ff67f87c the injected-ACK
    # case's connection took reordering 4 from the metrics earlier lossy
    # cases had left for 127.0.0.1, so three duplicate ACKs did not start
    # recovery; with pad=cad978c6 a connection of the lossy operation stream
    # stayed in last-ACK resending bytes its peer, by then a time-wait record
    # in FIN-wait-2, had already received, which that record dropped without
    # an ACK.
    foreach(kept boot:boot:14 tcploss-boot:boot-tcploss:19 tcploss-boot:boot-tcploss:0/d527de34fe0c86f0ff67f87c
            tcploss-boot:boot-tcploss:0/cad978c6)
        string(REPLACE ":" ";" parts "${kept}")
        list(GET parts 0 name)
        list(GET parts 1 mode)
        list(GET parts 2 timing)
        string(REGEX REPLACE "^([0-9]+)/(.*)$" "pad-\\2" suffix "${timing}")
        if(suffix STREQUAL timing)
            set(suffix "seed${timing}")
        endif()
        add_test(NAME user/${name}-${suffix}
            COMMAND ${Python3_EXECUTABLE} ${user_py} seeded ${timing} ${mode} $<TARGET_FILE:wiisim>
                    "${ORVEX_TARGET_BUILD}/bootpack" "${ORVEX_TARGET_BUILD}/user-tests.cpio.lz4"
                    "${CMAKE_CURRENT_BINARY_DIR}/${name}-${suffix}.log")
        set_tests_properties(user/${name}-${suffix} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
    endforeach()
endif()
