# Each layer is a library whose headers are reachable only through its own
# include folder: ${CMAKE_BINARY_DIR}/layers/<layer>/ holds links to the
# layer's folders (or single files) under their usual paths, so sources keep
# writing #include "driver/net/net_ip.h", but a target sees only the layers
# it links. An include of a layer it does not link fails to compile.
set(QUENLO_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# quenlo_layer(<target> <PUBLIC|INTERFACE> <name> <paths...>): makes the
# include folder <name> of the given source paths and gives it to <target>.
function(quenlo_layer target scope name)
  set(stage ${QUENLO_LAYER_ROOT}/${name})
  foreach(path IN LISTS ARGN)
    get_filename_component(parent ${stage}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(REMOVE ${stage}/${path})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${stage}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${stage})
endfunction()

# quenlo_layer_check(<target> <header> <OK|REFUSED>): a test that compiles a
# file including <header> with <target>'s include folders, and expects it
# to compile (OK) or to fail because the header is not found (REFUSED).
function(quenlo_layer_check target header expect)
  string(MAKE_C_IDENTIFIER "${target}_${header}" id)
  set(probe ${QUENLO_LAYER_ROOT}/probes/${id}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  set(incs "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  add_test(NAME "Layers.${target}.${expect}.${header}"
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
                   "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>" ${probe}
           COMMAND_EXPAND_LISTS
           WORKING_DIRECTORY ${QUENLO_LAYER_ROOT}/probes)
  if(expect STREQUAL "REFUSED")
    string(REPLACE "." "\\." pattern "${header}")
    set_tests_properties("Layers.${target}.${expect}.${header}" PROPERTIES
      PASS_REGULAR_EXPRESSION "${pattern}'?:? (No such file|file not found)")
  endif()
endfunction()
