# Folders depend one way: control/ (the session and the dispatcher) uses the subsystem folders,
# never the other way round, and the leaf headers in common/ use no recorder folder at all.
# Run as: cmake -DRECORDER_DIR=<source>/recorder -P folder_dependencies.cmake
cmake_policy(VERSION 3.20)

set(violations "")
foreach(folder IN ITEMS common output microphone system-audio health meeting activity-bridge)
  file(GLOB sources RELATIVE ${RECORDER_DIR} ${RECORDER_DIR}/${folder}/*.h ${RECORDER_DIR}/${folder}/*.cc)
  if(folder STREQUAL "common")
    set(forbidden "recorder/[a-z-]+/")
  else()
    set(forbidden "recorder/control/")
  endif()
  foreach(source IN LISTS sources)
    file(STRINGS ${RECORDER_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]${forbidden}")
    foreach(line IN LISTS includes)
      string(STRIP "${line}" line)
      list(APPEND violations "${source}: ${line}")
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " listed)
  message(FATAL_ERROR "A subsystem folder includes what it must not:\n  ${listed}")
endif()
