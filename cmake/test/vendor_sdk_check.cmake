# Configures the tree afresh (in BINARY_DIR) with OPTION set to what cannot be
# built here, and fails unless configuring stops with the reason:
#   vendor   the vendor's SDK is not found (or, where it is installed, the
#            adapter over it is not named);
#   another  the option names the values it takes.
# Run by CTest: cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DOPTION=... -DGENERATOR=... -P vendor_sdk_check.cmake

foreach(case IN ITEMS "vendor" "tape-recorder")
  file(REMOVE_RECURSE ${BINARY_DIR})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -D${OPTION}=${case}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(case STREQUAL "vendor")
    set(expected "${OPTION} is vendor, but the .* is not found|${OPTION} is vendor: set ${OPTION}_ADAPTER")
  else()
    set(expected "${OPTION} is \"${case}\": it must be stand-in or vendor")
  endif()
  if(result EQUAL 0 OR NOT output MATCHES "${expected}")
    message(FATAL_ERROR "-D${OPTION}=${case}: configuring gave ${result}, expected a failure saying \"${expected}\":\n"
                        "${output}")
  endif()
  message(STATUS "-D${OPTION}=${case}: refused as expected")
endforeach()
file(REMOVE_RECURSE ${BINARY_DIR})
