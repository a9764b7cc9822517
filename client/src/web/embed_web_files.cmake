# Writes a C++ source that holds every file under WEB_DIR as a sorted table for
# web/static_files.h. Run at build time:
#   cmake -DWEB_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_web_files.cmake
# The output is replaced only when its text changes, so an unchanged web/ rebuilds nothing.

if(EXISTS "${WEB_DIR}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
else()
  set(files)
endif()
# STRING order is byte order, the order the lookup's binary search relies on.
list(SORT files COMPARE STRING)

set(arrays "")
set(entries "")
set(index 0)
set(real_paths)
set(sizes)
foreach(relative IN LISTS files)
  # A file reached under two paths through a symbolic link (shared/utils.js is zelk/utils.js)
  # is stored once and both entries point at it.
  get_filename_component(real "${WEB_DIR}/${relative}" REALPATH)
  list(FIND real_paths "${real}" seen)
  # Paths are kept as written; a quote or backslash in a file name is escaped for C++.
  string(REPLACE "\\" "\\\\" path_literal "${relative}")
  string(REPLACE "\"" "\\\"" path_literal "${path_literal}")
  if(NOT seen EQUAL -1)
    list(GET sizes ${seen} size)
    string(APPEND entries
           "    {\"${path_literal}\", {reinterpret_cast<const char*>(kFile${seen}), ${size}}},\n")
    continue()
  endif()
  list(APPEND real_paths "${real}")
  file(READ "${WEB_DIR}/${relative}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  list(APPEND sizes ${size})
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Break the initialiser into lines of 24 bytes to keep the file readable by tools.
    string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  endif()
  string(APPEND arrays "alignas(8) constexpr unsigned char kFile${index}[] = {\n${bytes}};\n")
  string(APPEND entries
         "    {\"${path_literal}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(table "
std::span<const StaticAsset> embedded_files() { return {}; }
")
else()
  set(table "
const StaticAsset kTable[] = {
${entries}};

}  // namespace

std::span<const StaticAsset> embedded_files() { return kTable; }
")
  set(arrays "namespace {\n\n${arrays}")
endif()

set(text "// Generated from the web/ directory by embed_web_files.cmake; do not edit.
#include \"web/static_files.h\"

namespace zelkon::web {
${arrays}${table}
}  // namespace zelkon::web
")

file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
