# Writes OUT, a C++ source defining brx::mgmt::BuiltConsoleFiles(): every file under DIR as a
# byte array. Without DIR the tree is empty and the server answers with its banner.
# Run as: cmake -DDIR=<web/dist> -DOUT=<file.cpp> -P EmbedConsole.cmake
set(body "")
set(entries "")
set(n 0)
if(IS_DIRECTORY "${DIR}")
  file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
  list(SORT files)
  foreach(f ${files})
    file(READ "${DIR}/${f}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # A trailing 0 keeps empty files legal C++; the view leaves it out.
    string(APPEND body "const unsigned char f${n}[] = {${bytes}0};\n")
    string(REPLACE "\\" "\\\\" name "${f}")
    string(REPLACE "\"" "\\\"" name "${name}")
    string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(f${n}), ${size})},\n")
    math(EXPR n "${n} + 1")
  endforeach()
endif()
set(src "// Generated from the console's built files; do not edit.\n#include \"mgmt/console.h\"\n\nnamespace brx::mgmt {\nnamespace {\n${body}}  // namespace\n\nconst Files& BuiltConsoleFiles() {\n  static const Files files = {\n${entries}  };\n  return files;\n}\n\n}  // namespace brx::mgmt\n")
# Rewritten only when the tree changed, so a build without console changes compiles nothing.
file(WRITE "${OUT}.tmp" "${src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
