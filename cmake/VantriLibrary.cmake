# vantri_library(NAME [SOURCES a.cpp …] DEPS target…)
# A static library of one subsystem, added to vantri_core; without SOURCES a
# library of headers only. A source that is listed and missing is an error.
function(vantri_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
  target_link_libraries(vantri_core INTERFACE ${name})
endfunction()

# vantri_heavy_units(a.cpp …): units where Beast's composed operations over
# both kinds of connection (plain and TLS) instantiate thousands of functions.
# Under a sanitizer, clang's optimiser spends minutes on each of them at -O1
# (13 for the signalling socket), mostly inlining; at -O0 it takes a fifth of
# that. The sanitizers find the same faults unoptimised; that code only runs
# slower. Release builds optimise them like everything else.
function(vantri_heavy_units)
  if(VANTRI_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O0)
  endif()
endfunction()
