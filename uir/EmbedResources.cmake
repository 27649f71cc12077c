# uir_embed_resources(<target> <file>...)
#
# Compiles panel resource files into <target>: each file's text is registered
# at start-up under its file name (without directories), so that
# LoadPanel(parent, "<file name>", id) finds it. Changing a file reconfigures.

function(uir_embed_resources target)
  set(entries "")
  set(index 0)
  foreach(file IN LISTS ARGN)
    get_filename_component(path ${file} ABSOLUTE)
    get_filename_component(name ${file} NAME)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND entries "const char kText${index}[] = {${bytes} 0};\n")
    string(APPEND entries "[[maybe_unused]] const bool kDone${index} = uir::RegisterResource(\"${name}\", kText${index}) == 0;\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(UIR_EMBEDDED_ENTRIES "${entries}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_uir_resources.cpp)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embedded_resources.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE uir)
endfunction()
