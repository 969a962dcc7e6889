# Helpers shared by every folder: one static library per subsystem, one test executable per test file group.
include(GoogleTest)

# zelvo_library(<name> SOURCES ... [DEPS ...])
# Position-independent with hidden symbols, so the same objects serve the programs and the window module:
# a module built from them exports its one entry and nothing else.
function(zelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zelvo_test(<name> SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest executable registered with CTest.
function(zelvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZELVO_CORPUS_DIR="${PROJECT_SOURCE_DIR}/../shared/corpus"
    ZELVO_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  set(labels)
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 ${labels})
endfunction()

# zelvo_fuzzer(<name> SOURCES ... [DEPS ...] [RSS_LIMIT_MB mb] [MALLOC_LIMIT_MB mb]): a libFuzzer target, also
# registered as a short CTest run. The memory limits sit just above what the reader needs for its largest
# input, so that one whose memory grows faster than its input (a few hundred bytes that allocate gigabytes)
# fails the run with an out-of-memory or malloc-limit crash. The defaults suit a reader of small texts;
# readers of models and images pass their own.
function(zelvo_fuzzer name)
  cmake_parse_arguments(ARG "" "RSS_LIMIT_MB;MALLOC_LIMIT_MB" "SOURCES;DEPS" ${ARGN})
  foreach(limit RSS_LIMIT_MB=512 MALLOC_LIMIT_MB=64)
    string(REPLACE "=" ";" pair ${limit})
    list(GET pair 0 key)
    list(GET pair 1 default)
    if(NOT DEFINED ARG_${key})
      set(ARG_${key} ${default})
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "${name} has no seed folder ${seeds}")  # libFuzzer stops on a missing folder
  endif()
  add_test(NAME fuzz.${name}
    COMMAND $<TARGET_FILE:${name}> -max_total_time=${ZELVO_FUZZ_SECONDS} -max_len=65536
            -rss_limit_mb=${ARG_RSS_LIMIT_MB} -malloc_limit_mb=${ARG_MALLOC_LIMIT_MB} -timeout=10 ${corpus} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
