# Writes a C++ source holding every file below ROOT (the example plugins) as
# bytes, each under its path relative to ROOT, in byte order of the paths:
#   cmake -DROOT=<plugins folder> -DOUTPUT=<source.cpp> -P embed-plugins.cmake
foreach(variable ROOT OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "embed-plugins.cmake needs -D${variable}=...")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(rows "")
foreach(path ${files})
  file(READ "${ROOT}/${path}" content HEX)
  string(LENGTH "${content}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${content}")
  string(APPEND rows "    {\"${path}\", std::string_view(\"${escaped}\", ${size})},\n")
endforeach()
list(LENGTH files count)

file(WRITE "${OUTPUT}" "// Generated at build time from the plugins folder; edit those files instead.
#include \"plugins/example_files.hpp\"

namespace quib {
const ExampleFileBytes kExampleFileBytes[] = {
${rows}};
const std::size_t kExampleFileByteCount = ${count};
}  // namespace quib
")
