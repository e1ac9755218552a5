# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<variable> -P embed_text.cmake
#
# Writes a C++ source that defines `const std::string_view velnara::host::<NAME>`
# holding the bytes of INPUT, for a text the program carries inside itself.
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.new" "// Generated from ${INPUT} when the program is built; edit that file instead.
#include <string_view>

namespace velnara::host {
namespace {
constexpr char ${NAME}_bytes[] = {${bytes}'\\0'};
}  // namespace

extern const std::string_view ${NAME};
const std::string_view ${NAME}{${NAME}_bytes, sizeof ${NAME}_bytes - 1};

}  // namespace velnara::host
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
