# Configures one of the fixture projects here with one case and checks the
# outcome:
#   cmake -DFIXTURE=<folder> -DCASE=<case> -DBINARY_DIR=<dir> -DGENERATOR=<g> [-DEXPECT=<regex>]
#         -P run_fixture_case.cmake
# The case reaches the fixture as <FIXTURE in upper case>_CASE. Without EXPECT
# the configuration must succeed; with it, it must fail with an error that
# matches EXPECT once CMake's line breaks and indents are read as one space.
file(REMOVE_RECURSE ${BINARY_DIR})
string(TOUPPER ${FIXTURE} variable)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/${FIXTURE} -B ${BINARY_DIR} -G ${GENERATOR}
          -D${variable}_CASE=${CASE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT DEFINED EXPECT)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${FIXTURE} case ${CASE}: configuration failed but should pass:\n${out}${err}")
  endif()
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "${FIXTURE} case ${CASE}: configuration passed but should fail with \"${EXPECT}\":\n${out}")
endif()
string(REGEX REPLACE "[ \n]+" " " flat "${err}")
if(NOT flat MATCHES "${EXPECT}")
  message(FATAL_ERROR "${FIXTURE} case ${CASE}: configuration failed without \"${EXPECT}\":\n${err}")
endif()
