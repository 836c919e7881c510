# Build settings that only a few sources need reach only those sources.
#
# orlenta_build_setting(<target> <variable> <header>)
#   Writes generated/build_settings/<header> in the build tree, defining <variable> as a string
#   literal of its value, and lets <target> include it as "build_settings/<header>". The file is
#   rewritten only when the value changes, so a new value recompiles the sources that include it
#   and nothing else: a compile definition would reach every object of the target (and, PUBLIC,
#   of every target above it). The value must be fit for a string literal (the top-level
#   CMakeLists.txt checks each).
function(orlenta_build_setting target variable header)
  set(path "${CMAKE_BINARY_DIR}/generated/build_settings/${header}")
  set(content "#pragma once\n// Generated from the build setting ${variable}; do not edit.\n#define ${variable} \"${${variable}}\"\n")
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
  target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/generated")
endfunction()
