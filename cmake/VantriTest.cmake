# vantri_add_test(NAME SOURCES a.cpp b.cpp LIBS lib... LABELS unit|blackbox|e2e|fuzz)
# One GoogleTest executable, registered with CTest under its label.
include(GoogleTest)
find_package(GTest REQUIRED)

function(vantri_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vantri_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
