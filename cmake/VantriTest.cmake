# vantri_add_test(NAME SOURCES a.cpp b.cpp LIBS lib... LABELS unit|blackbox|e2e|fuzz)
# One GoogleTest executable, registered with CTest under its label.
include(GoogleTest)
find_package(GTest REQUIRED)

# vantri_test_code(TARGET): test-only code compiles with little optimisation:
# -O1 in release trees, -O0 in sanitizer trees. The code under test keeps the
# tree's optimisation (it comes from the libraries), and no test measures
# speed, so optimising test code only costs compile time: most of it goes to
# inlining GoogleTest's and Beast's templates.
function(vantri_test_code target)
  if(VANTRI_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
  endif()
endfunction()

function(vantri_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  vantri_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vantri_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
