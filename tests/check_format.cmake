# cmake -DCLANG_FORMAT=<program> -DROOT=<source tree> -P check_format.cmake
#
# The C++ formatting check: every C++ file under src/, tests/, bench/ and
# fuzz/ must be as clang-format (with the tree's .clang-format) writes it.
# Names each file that is not and fails; fix with `clang-format -i <file>`.
cmake_minimum_required(VERSION 3.25)

if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format is not installed (Debian: apt-get install clang-format)")
endif()

set(files "")
foreach(folder src tests bench fuzz)
  file(GLOB_RECURSE found LIST_DIRECTORIES false
    "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.hpp")
  list(APPEND files ${found})
endforeach()
list(SORT files)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no C++ files under ${ROOT}")
endif()

execute_process(
  COMMAND "${CLANG_FORMAT}" --dry-run -Werror ${files}
  WORKING_DIRECTORY "${ROOT}"
  RESULT_VARIABLE result
  ERROR_VARIABLE report)
if(NOT result EQUAL 0)
  string(REGEX MATCHALL "[^\n]*: error: code should be clang-formatted" lines "${report}")
  set(unformatted "")
  foreach(line ${lines})
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error: .*" "" file "${line}")
    list(APPEND unformatted "${file}")
  endforeach()
  list(REMOVE_DUPLICATES unformatted)
  list(JOIN unformatted "\n  " named)
  message(FATAL_ERROR "${report}\nNot formatted by clang-format (run clang-format -i on them):\n  ${named}")
endif()
message(STATUS "${count} C++ files formatted by clang-format")
