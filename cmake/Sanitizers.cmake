# One sanitizer set for every target of a build tree, JUCE included, so that
# instrumented and uninstrumented code never share objects.

# Fuzz trees: everything carries libFuzzer's coverage hooks and the memory checks; only the
# fuzz targets link libFuzzer's main (tests/fuzz).
if(QM_BUILD_FUZZERS)
    if(NOT QM_SANITIZE)
        set(QM_SANITIZE "address,undefined")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(QM_SANITIZE)
    set(_qm_san_flags "-fsanitize=${QM_SANITIZE}" -fno-omit-frame-pointer)
    if(QM_SANITIZE MATCHES "undefined")
        list(APPEND _qm_san_flags -fno-sanitize-recover=undefined -fno-sanitize=vptr)
    endif()
    add_compile_options(${_qm_san_flags})
    add_link_options("-fsanitize=${QM_SANITIZE}")
endif()
