# Writes the software version of the checkout into OUTPUT. The build never
# fails for it: without git or without a tag a fixed fallback is used.
set(software "v0.0.0-0-gunknown")
set(hash "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --long --tags
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE described
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT described STREQUAL "")
    set(software "${described}")
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE short
                    RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc2 EQUAL 0 AND NOT short STREQUAL "")
      set(software "v0.0.0-0-g${short}")
    endif()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE full
                  RESULT_VARIABLE rc3 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc3 EQUAL 0 AND full MATCHES "^[0-9a-f]+$")
    set(hash "${full}")
  endif()
endif()
string(SUBSTRING "${software}" 0 31 software)
string(REPLACE "\"" "" software "${software}")
set(content "#pragma once\n#define ORVANTA_SOFTWARE_VERSION \"${software}\"\n#define ORVANTA_SOFTWARE_HASH \"${hash}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
