# nlohmann::json is parsed by most compiles of the programs' libraries: the recorder's event header
# brings it in. A small donor target precompiles it once per build, and every library or program
# with several sources that uses it reuses that precompiled header (measured: 14 to 26% less
# compile time for most of the recorder's sources). The test programs do not take part: their
# compiles are spent generating code, and a precompiled GoogleTest and nlohmann::json saved them
# nothing. The targets are found by walking the build tree, so a new library takes part without a
# line of its own.
#
# Only with GCC: when a compile's options do not match the precompiled header, GCC quietly reads
# the headers themselves instead, so a mismatch costs time but never breaks a build.
option(CORVENA_PRECOMPILED_HEADERS "Precompile nlohmann::json once per build" ON)
if(NOT CORVENA_PRECOMPILED_HEADERS OR CMAKE_DISABLE_PRECOMPILE_HEADERS
   OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()

# corvena_targets_in(<dir> <out>): every target defined in <dir> and below.
function(corvena_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    corvena_targets_in(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# corvena_linked_closure(<target> <out>): the targets <target> links, directly or through others.
function(corvena_linked_closure target out)
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      # Generator expressions (a library's private configuration) name no target to follow.
      if(link AND NOT link MATCHES "^\\$<" AND NOT link MATCHES "-NOTFOUND$")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

set(corvena_pch_anchor ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cc)
add_library(corvena_pch_json OBJECT ${corvena_pch_anchor})
target_link_libraries(corvena_pch_json PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(corvena_pch_json PRIVATE <nlohmann/json.hpp>)

corvena_targets_in(${PROJECT_SOURCE_DIR} corvena_all_targets)
foreach(target IN LISTS corvena_all_targets)
  get_target_property(type ${target} TYPE)
  if(target STREQUAL "corvena_pch_json"
     OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
    continue()
  endif()
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cc$")
  list(LENGTH sources source_count)
  # One source would pay for reading the precompiled header and gain nothing.
  if(own OR reused OR source_count LESS 2)
    continue()
  endif()
  corvena_linked_closure(${target} linked)
  if(NOT "GTest::gtest" IN_LIST linked AND "nlohmann_json::nlohmann_json" IN_LIST linked)
    target_precompile_headers(${target} REUSE_FROM corvena_pch_json)
  endif()
endforeach()
