# Writes a C++ source that embeds every file under DIST_DIR: the bytes come in
# through the assembler's .incbin (a multi-megabyte char array would take the
# compiler minutes), plus a table of paths and sizes sorted by path.
#   cmake -DDIST_DIR=… -DOUTPUT=….cpp -P embed_files.cmake
# The output is rewritten only when a path or a file's content changed, so an
# unchanged tree costs no recompilation.
cmake_minimum_required(VERSION 3.25)

set(files)
if(IS_DIRECTORY "${DIST_DIR}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST_DIR}" "${DIST_DIR}/*")
endif()
list(SORT files COMPARE STRING)

set(asm "")
set(decls "")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  set(abs "${DIST_DIR}/${rel}")
  if(abs MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "cannot embed a file whose path holds a quote or backslash: ${abs}")
  endif()
  file(SIZE "${abs}" size)
  file(MD5 "${abs}" digest)
  set(sym "vantri_webapp_blob_${index}")
  string(APPEND asm
    "    \".globl ${sym}\\n.hidden ${sym}\\n.type ${sym}, @object\\n.balign 16\\n${sym}:\\n\"\n"
    "    \".incbin \\\"${abs}\\\"\\n.byte 0\\n.size ${sym}, ${size} + 1\\n\"  // ${digest}\n")
  string(APPEND decls "extern \"C\" const char ${sym}[];\n")
  string(APPEND table "    {\"${rel}\", std::string_view(${sym}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from ${DIST_DIR}; do not edit.\n")
string(APPEND text "#include <array>\n#include <span>\n#include <string_view>\n\n#include \"webapp/embedded_table.h\"\n\n")
if(index GREATER 0)
  string(APPEND text "asm(\".pushsection .rodata\\n\"\n${asm}    \".popsection\\n\");\n\n${decls}\n")
  string(APPEND text "namespace {\nconst std::array<vantri::webapp::EmbeddedFile, ${index}> kFiles{{\n${table}}};\n}  // namespace\n\n")
  set(span "{kFiles.data(), kFiles.size()}")
else()
  set(span "{}")
endif()
string(APPEND text "namespace vantri::webapp::detail {\nstd::span<const EmbeddedFile> GeneratedFiles() { return ${span}; }\n}  // namespace vantri::webapp::detail\n")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
