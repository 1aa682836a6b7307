# Writes a C++ source that returns the text of a file as std::string_view, at build time:
#   cmake -DINPUT=page.html -DOUTPUT=out.cpp -DFUNCTION=name -DNAMESPACE=ns [-DPLACEHOLDER=text] -P embed_text.cmake
# The text becomes raw string literals, cut at line ends into chunks of at most 8000 bytes (every
# compiler accepts literals of that size), with a delimiter that the text does not contain. With
# PLACEHOLDER, the file must hold that text exactly once.
cmake_minimum_required(VERSION 3.25)

foreach(var INPUT OUTPUT FUNCTION NAMESPACE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" text)
string(LENGTH "${text}" length)
if(length EQUAL 0)
  message(FATAL_ERROR "embed_text.cmake: ${INPUT} is empty")
endif()

if(DEFINED PLACEHOLDER)
  string(FIND "${text}" "${PLACEHOLDER}" first)
  string(FIND "${text}" "${PLACEHOLDER}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "embed_text.cmake: ${INPUT} must hold ${PLACEHOLDER} exactly once")
  endif()
endif()

# A raw string ends at )delimiter"; pick the first delimiter whose end the text does not contain.
set(n 0)
while(TRUE)
  set(delimiter "vx${n}")
  string(FIND "${text}" ")${delimiter}\"" found)
  if(found EQUAL -1)
    break()
  endif()
  math(EXPR n "${n} + 1")
endwhile()

set(body "")
set(position 0)
while(position LESS length)
  math(EXPR rest "${length} - ${position}")
  if(rest GREATER 8000)
    string(SUBSTRING "${text}" ${position} 8000 chunk)
    string(FIND "${chunk}" "\n" cut REVERSE)
    if(cut GREATER -1)
      math(EXPR size "${cut} + 1")
      string(SUBSTRING "${chunk}" 0 ${size} chunk)
    else()
      message(FATAL_ERROR "embed_text.cmake: ${INPUT} has a line longer than 8000 bytes")
    endif()
  else()
    string(SUBSTRING "${text}" ${position} ${rest} chunk)
  endif()
  string(LENGTH "${chunk}" size)
  math(EXPR position "${position} + ${size}")
  string(APPEND body "    R\"${delimiter}(${chunk})${delimiter}\"\n")
endwhile()

file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed_text.cmake; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "  static constexpr char text[] =\n${body};\n"
  "  return {text, sizeof text - 1};\n"
  "}\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
