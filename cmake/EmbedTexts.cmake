# Writes OUT, a C++ source defining, in namespace NS, one function per text:
#   std::string_view <Name>();
# TEXTS is "Name=file+file+...,Name=file..." (files relative to DIR). A text of several files
# is the first file followed by each further one under a banner naming it, so a licence
# appendix can be kept as the verbatim licence files.
# Run as: cmake -DDIR=<dir> -DOUT=<file.cpp> -DINCLUDE=<header> -DNS=<ns> -DTEXTS=<...> -P EmbedTexts.cmake
set(rule "======================================================================")
set(body "")
string(REPLACE "," ";" texts "${TEXTS}")
foreach(t ${texts})
  string(REGEX MATCH "^([A-Za-z0-9_]+)=(.+)$" _ "${t}")
  set(name "${CMAKE_MATCH_1}")
  string(REPLACE "+" ";" files "${CMAKE_MATCH_2}")
  set(hex "")
  set(first TRUE)
  foreach(f ${files})
    if(NOT first)
      get_filename_component(stem "${f}" NAME_WLE)
      string(HEX "\n${rule}\n${stem}\n${rule}\n\n" banner)
      string(APPEND hex "${banner}")
    endif()
    set(first FALSE)
    file(READ "${DIR}/${f}" part HEX)
    string(APPEND hex "${part}")
  endforeach()
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "namespace {\nconst unsigned char k${name}[] = {${bytes}0};\n}  // namespace\n"
                     "std::string_view ${name}() {\n  return std::string_view(reinterpret_cast<const char*>(k${name}), ${size});\n}\n\n")
endforeach()
set(src "// Generated from the texts beside the sources; do not edit.\n#include \"${INCLUDE}\"\n\nnamespace ${NS} {\n\n${body}}  // namespace ${NS}\n")
file(WRITE "${OUT}.tmp" "${src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
