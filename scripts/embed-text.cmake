# Writes a C++ source holding the text of one file as a std::string_view
# constant, so that a script can live in a file of its own and still be part
# of the program:
#   cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DNAMESPACE=<ns> -DNAME=<constant> -P embed-text.cmake
foreach(variable INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "embed-text.cmake needs -D${variable}=...")
  endif()
endforeach()

file(READ "${INPUT}" text)
set(delimiter "embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the end of the raw string )${delimiter}\"")
endif()

get_filename_component(input_name "${INPUT}" NAME)
set(source "// Generated at build time from ${input_name}; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {
extern const std::string_view ${NAME};
const std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";
}  // namespace ${NAMESPACE}
")
file(WRITE "${OUTPUT}" "${source}")
