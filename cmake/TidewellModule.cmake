# One static library per module folder under src/. Sources are globbed so that
# adding a class family to a module needs no edit of the build files.
function(tidewell_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    # An empty module still exists as a target so that dependants can link it.
    set(_stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    if(NOT EXISTS ${_stub})
      file(WRITE ${_stub} "// no sources yet\n")
    endif()
    set(_srcs ${_stub})
  endif()
  add_library(${name} STATIC ${_srcs})
  # A module exports its own folder only, through a folder that holds just
  # a link to it: "core/x.h" is found by whatever links tw_core, and an
  # include of a higher layer from a lower one fails to compile.
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(_exported ${CMAKE_BINARY_DIR}/include/${_folder})
  file(MAKE_DIRECTORY ${_exported})
  if(NOT EXISTS ${_exported}/${_folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_exported}/${_folder} SYMBOLIC)
  endif()
  target_include_directories(${name} PUBLIC ${_exported})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
