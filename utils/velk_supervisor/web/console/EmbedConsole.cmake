# Writes OUTPUT, a C++ source holding every file named in FILES (paths joined
# by "|") as a byte array, with the table that findConsoleFile searches.
# Run with cmake -P at build time.
set(arrays "")
set(table "")
set(index 0)
string(REPLACE "|" ";" files "${FILES}")
foreach(path ${files})
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char kFile${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from web/console/ by EmbedConsole.cmake; do not edit.
#include <cstring>

#include \"web/ConsoleFiles.h\"

namespace {
${arrays}
const ConsoleFile kConsoleFiles[] = {
${table}};
}  // namespace

const ConsoleFile* findConsoleFile(const std::string& name) {
    for (const ConsoleFile& file : kConsoleFiles) {
        if (name == file.name) {
            return &file;
        }
    }
    return nullptr;
}
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
