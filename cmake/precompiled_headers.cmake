# GoogleTest and nlohmann::json are parsed by most compiles of the build: every test program
# includes the first, and the recorder's event header brings in the second. Two small
# donor targets precompile them once per build (one for the tests, one with nlohmann::json alone
# for the programs' libraries), and every target with several sources that uses them reuses that
# precompiled header. The targets are found by walking the build tree, so a new library or test
# program takes part without a line of its own.
#
# Only with GCC: when a compile's options do not match the precompiled header, GCC quietly reads
# the headers themselves instead, so a mismatch costs time but never breaks a build.
option(CORVENA_PRECOMPILED_HEADERS "Precompile GoogleTest and nlohmann::json once per build" ON)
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
set(corvena_pch_donors corvena_pch_json)
if(BUILD_TESTING)
  add_library(corvena_pch_tests OBJECT ${corvena_pch_anchor})
  target_link_libraries(corvena_pch_tests PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(corvena_pch_tests PRIVATE <gtest/gtest.h> <nlohmann/json.hpp>)
  list(APPEND corvena_pch_donors corvena_pch_tests)
endif()

corvena_targets_in(${PROJECT_SOURCE_DIR} corvena_all_targets)
foreach(target IN LISTS corvena_all_targets)
  get_target_property(type ${target} TYPE)
  if(target IN_LIST corvena_pch_donors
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
  if(BUILD_TESTING AND "GTest::gtest" IN_LIST linked)
    target_precompile_headers(${target} REUSE_FROM corvena_pch_tests)
  elseif("nlohmann_json::nlohmann_json" IN_LIST linked)
    target_precompile_headers(${target} REUSE_FROM corvena_pch_json)
  endif()
endforeach()
