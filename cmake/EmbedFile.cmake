# Script mode: cmake -DIN=<file> -DOUT=<file.cpp> -DSYMBOL=<name> -P EmbedFile.cmake
# Writes a C++ source that defines the file's bytes as dovavarod::embedded::<SYMBOL> and its length
# as <SYMBOL>_size, so the program carries the file and never reads it at run time. No terminating
# zero is added; readers take the length.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
if(size EQUAL 0)
  set(bytes "0x00,")
endif()
set(text "// Generated from ${IN}; do not edit.\n#include <cstddef>\n\nnamespace dovavarod::embedded {\n\nextern const unsigned char ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}_size;\nconst unsigned char ${SYMBOL}[] = {\n  ${bytes}\n};\nconst std::size_t ${SYMBOL}_size = ${size};\n\n}  // namespace dovavarod::embedded\n")
# Rewriting an unchanged file would rebuild its object for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
