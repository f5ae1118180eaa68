# Checks the include arrows of the backend: a file of one layer may include
# headers of its own layer and of the layers below it, never of a layer
# above. Run as a script:
#
#   cmake -DBACKEND_DIR=src/backend "-DLAYERS=core;platform;..." -P check_layers.cmake
#
# Prints every wrong include as "file:line: message" and fails when there is one.
if(NOT BACKEND_DIR OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DBACKEND_DIR=<dir> -DLAYERS=<lowest;...;highest> -P check_layers.cmake")
endif()

set(violations 0)
list(LENGTH LAYERS layer_count)
foreach(layer ${LAYERS})
  list(FIND LAYERS ${layer} rank)
  file(GLOB_RECURSE files ${BACKEND_DIR}/${layer}/*.h ${BACKEND_DIR}/${layer}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} lines)
    set(line_number 0)
    foreach(line IN LISTS lines)
      math(EXPR line_number "${line_number} + 1")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([a-z_]+)/[^\">]+[\">]")
        set(included_layer ${CMAKE_MATCH_1})
        list(FIND LAYERS ${included_layer} included_rank)
        if(included_rank GREATER rank)
          message("${file}:${line_number}: layer '${layer}' includes '${included_layer}', a layer above it")
          math(EXPR violations "${violations} + 1")
        endif()
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"[^/\"]+\"")
        message("${file}:${line_number}: include a backend header with its layer folder (\"core/log.h\")")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the layer order ${LAYERS}")
endif()
