# Writes OUT, a C++ source holding the page's files as byte arrays (see pagefiles.h).
#   cmake -DOUT=file.cpp -DDIR=page -P embed.cmake
# Each entry: file name, the path it is served at, its media type (all are UTF-8 text).
set(_files
    "index.html|/|text/html"
    "app.js|/app.js|text/javascript"
    "style.css|/style.css|text/css")

set(_text "// Made by embed.cmake from the page's files; edit those.\n#include \"pagefiles.h\"\n\nnamespace kavro::sim::web {\n\nnamespace {\n")
set(_table "")
set(_n 0)
foreach(_entry IN LISTS _files)
    string(REPLACE "|" ";" _parts "${_entry}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _path)
    list(GET _parts 2 _type)
    file(READ "${DIR}/${_name}" _hex HEX)
    string(LENGTH "${_hex}" _len)
    math(EXPR _size "${_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    # Lines of a readable length.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _bytes "${_bytes}")
    string(APPEND _text "const unsigned char file${_n}[] = {\n${_bytes}\n};\n")
    string(APPEND _table "    {\"${_path}\", \"${_type}; charset=utf-8\", file${_n}, ${_size}},\n")
    math(EXPR _n "${_n} + 1")
endforeach()
string(APPEND _text "\n} // namespace\n\nconst PageFile kPageFiles[] = {\n${_table}};\nconst std::size_t kPageFileCount = ${_n};\n\n} // namespace kavro::sim::web\n")
# Unchanged files keep their time, so that nothing rebuilds for nothing.
if(EXISTS "${OUT}")
    file(READ "${OUT}" _old)
    if(_old STREQUAL _text)
        return()
    endif()
endif()
file(WRITE "${OUT}" "${_text}")
