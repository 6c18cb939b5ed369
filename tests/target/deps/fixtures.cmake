# Fixtures of the dependency tests, made at build time by the outside tools
# (gzip, lz4, dtc, fdtoverlay, fdtget) and linked into the test program.
find_program(FDTGET fdtget REQUIRED)
find_program(FDTOVERLAY fdtoverlay REQUIRED)

# A few hundred KB of mixed text: upstream documentation and sources.
set(deps_corpus_texts
    "${ORVEX_ZLIB_SRC}/ChangeLog" "${ORVEX_DTC_SRC}/checks.c" "${ORVEX_DTC_SRC}/livetree.c"
    "${ORVEX_DTC_SRC}/flattree.c" "${ORVEX_LZ4_SRC}/doc/lz4_Block_format.md"
    "${ORVEX_LZ4_SRC}/doc/lz4_Frame_format.md" "${ORVEX_LZ4_SRC}/doc/lz4_manual.html")
set(out "${TEST_BINARY_DIR}")
set(blobs corpus.bin corpus.gz stream.lz4 sample.dtb overlay.dtbo merged.dtb)
list(TRANSFORM blobs PREPEND "${out}/")
add_custom_command(OUTPUT "${out}/fixtures.S" "${out}/fixtures.h" ${blobs}
    COMMAND ${Python3_EXECUTABLE} "${TEST_SOURCE_DIR}/gen_fixtures.py"
            --dtc ${DTC} --fdtget ${FDTGET} --fdtoverlay ${FDTOVERLAY} --gzip ${GZIP} --lz4 ${LZ4}
            --src "${TEST_SOURCE_DIR}" --out "${out}" ${deps_corpus_texts}
    DEPENDS "${TEST_SOURCE_DIR}/gen_fixtures.py" "${TEST_SOURCE_DIR}/sample.dts"
            "${TEST_SOURCE_DIR}/overlay.dts" ${deps_corpus_texts}
    COMMENT "Generating dependency test fixtures" VERBATIM)
set_source_files_properties("${out}/fixtures.S" PROPERTIES OBJECT_DEPENDS "${blobs}")
target_sources(${TEST_TARGET} PRIVATE "${out}/fixtures.S" "${out}/fixtures.h")
target_include_directories(${TEST_TARGET} PRIVATE "${out}")
