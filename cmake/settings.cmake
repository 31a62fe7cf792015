# Warnings and language settings for our own targets only.
add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_23)
target_include_directories(project_options INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(project_options INTERFACE ASIO_NO_DEPRECATED ASIO_STANDALONE)

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${QUILLMARCH_WERROR}>:-Werror>)

# Every test labelled tsan, so that the thread-sanitizer build builds exactly
# the tests its label filter runs.
add_custom_target(tsan_tests)

# Adds a GoogleTest executable of one or more test sources, linked with the
# given libraries. A test labelled tsan joins the tsan_tests target.
function(quillmarch_test name)
  cmake_parse_arguments(T "" "TIMEOUT;ENVIRONMENT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUILLMARCH_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main project_options project_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(extra)
  if(T_ENVIRONMENT)
    set(extra ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${extra})
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# quillmarch_window_test(name SOURCES file... LIBS lib... [TIMEOUT s]): a
# quillmarch_test in a real window under an Xvfb of its own (XVFB_EXE is
# defined for it), labelled gui. It loads the GUI libraries, so it alone gets
# their leak suppressions.
function(quillmarch_window_test name)
  cmake_parse_arguments(W "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT QUILLMARCH_BUILD_TESTS)
    return()
  endif()
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 120)
  endif()
  find_program(XVFB_EXE Xvfb REQUIRED)
  quillmarch_test(${name} SOURCES ${W_SOURCES} LIBS ${W_LIBS} TIMEOUT ${W_TIMEOUT} LABELS gui
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
  target_compile_definitions(${name} PRIVATE XVFB_EXE="${XVFB_EXE}")
endfunction()
