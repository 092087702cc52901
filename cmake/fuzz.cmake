# libFuzzer targets (tests/fuzz/fuzz_*.cpp), built only with Clang and -DBRELLIUM_FUZZ=ON (preset
# "fuzz"). The launcher library is then compiled with fuzzing coverage, ASan and UBSan, and every
# target links libFuzzer's main. scripts/test runs each target briefly on its committed seeds.
option(BRELLIUM_FUZZ "Build the libFuzzer targets (Clang only)" OFF)

if(BRELLIUM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "BRELLIUM_FUZZ needs Clang; the fuzz targets are left out")
  else()
    set(BRELLIUM_FUZZ_SECONDS 10 CACHE STRING "Length of each fuzz target's run in the test suite, in seconds")
    enable_testing()
    set(BRELLIUM_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    get_property(modules GLOBAL PROPERTY BRELLIUM_MODULES)
    foreach(module ${modules})
      target_compile_options(${module} PRIVATE -fsanitize=fuzzer-no-link ${BRELLIUM_FUZZ_SANITIZERS})
      target_link_options(${module} INTERFACE -fsanitize=address,undefined)
    endforeach()

    # brellium_fuzz_target(NAME modules...): tests/fuzz/NAME.cpp linked with the modules it calls.
    set(BRELLIUM_FUZZ_TARGETS "")
    function(brellium_fuzz_target name)
      add_executable(${name} tests/fuzz/${name}.cpp)
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${BRELLIUM_FUZZ_SANITIZERS})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer ${BRELLIUM_FUZZ_SANITIZERS})
      target_link_libraries(${name} PRIVATE ${ARGN})
      set(BRELLIUM_FUZZ_TARGETS ${BRELLIUM_FUZZ_TARGETS} ${name} PARENT_SCOPE)
      # A short bounded run on the committed seeds; BRELLIUM_FUZZ_SECONDS sets its length.
      add_test(NAME ${name}
        COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzz_target $<TARGET_FILE:${name}>
          ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name} ${CMAKE_BINARY_DIR}/fuzz-work/${name}
          ${BRELLIUM_FUZZ_SECONDS})
      set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    endfunction()
    brellium_fuzz_target(fuzz_chunk_map brellium_download)
    brellium_fuzz_target(fuzz_content_range brellium_download)
    brellium_fuzz_target(fuzz_font_runs brellium_font_policy)
    brellium_fuzz_target(fuzz_resolve_download_url brellium_update_check brellium_net)
    brellium_fuzz_target(fuzz_safe_extract brellium_install)
    brellium_fuzz_target(fuzz_signature brellium_signing)
    brellium_fuzz_target(fuzz_version_file brellium_update_check)
    brellium_fuzz_target(fuzz_version_order brellium_update_check)
    brellium_fuzz_target(fuzz_version_response brellium_update_check brellium_net)
    add_custom_target(fuzz_targets DEPENDS ${BRELLIUM_FUZZ_TARGETS})
  endif()
endif()
