# tabulon_module(NAME DEPS <libs...>)
# Every *.cpp of the calling folder but main.cpp becomes the static library tabulon_<NAME>; every tests/*_test.cpp
# becomes one GoogleTest program <NAME>_tests, run from the folder tests/ so fixtures are found by
# relative path. A module folder with no sources yet defines nothing. With TABULON_FUZZ on, the
# folder's fuzz/*_fuzz.cpp files become libFuzzer programs instead of the tests.
function(tabulon_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A folder's main.cpp is the entry of its program (add_executable beside this call), never library code.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(tabulon_${name} STATIC ${sources})
    target_include_directories(tabulon_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(tabulon_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  endif()
  if(TABULON_FUZZ)
    # Fuzz builds make only the libFuzzer programs of fuzz/*_fuzz.cpp, one program per file.
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(fuzzer ${fuzzers})
      get_filename_component(fuzzer_name ${fuzzer} NAME_WE)
      add_executable(${fuzzer_name} ${fuzzer})
      target_include_directories(${fuzzer_name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
      target_link_libraries(${fuzzer_name} PRIVATE tabulon_${name} ${ARG_DEPS} ${ARG_TEST_DEPS})
      target_link_options(${fuzzer_name} PRIVATE -fsanitize=fuzzer)
    endforeach()
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    if(sources)
      target_link_libraries(${name}_tests PRIVATE tabulon_${name})
    endif()
    target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
                         DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "TABULON_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
