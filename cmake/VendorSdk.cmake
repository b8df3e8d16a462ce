# One seam per vendor SDK. Our code calls a vendor SDK only through a header
# of our own; the seam target stands for whatever implements that header:
#   stand-in  our simulator or stand-in, beside the header (the default: no
#             vendor SDK is on the development machines);
#   vendor    the vendor's library, through an adapter source that implements
#             our header over it (the target's own).
# A cache option per vendor names which one is built, and configuring says so.
# Each seam's test (vendor_sdk.<option>) checks that a choice that cannot be
# built stops configuring with its reason.

include_guard(GLOBAL)

# orvanta_vendor_sdk(<seam target> OPTION <cache option> TITLE <what it is>
#                    HEADER <our interface header> STAND_IN <target>
#                    VENDOR_LIBRARY <names...> VENDOR_HEADER <names...>
#                    [LIBS <what the header itself needs>...])
function(orvanta_vendor_sdk seam)
  cmake_parse_arguments(S "" "OPTION;TITLE;HEADER;STAND_IN" "VENDOR_LIBRARY;VENDOR_HEADER;LIBS" ${ARGN})
  set(${S_OPTION} "stand-in" CACHE STRING "Which ${S_TITLE} is built: stand-in (ours) or vendor")
  set_property(CACHE ${S_OPTION} PROPERTY STRINGS stand-in vendor)
  set(choice "${${S_OPTION}}")

  add_library(${seam} INTERFACE)
  target_link_libraries(${seam} INTERFACE orvanta_includes ${S_LIBS})
  if(choice STREQUAL "stand-in")
    target_link_libraries(${seam} INTERFACE ${S_STAND_IN})
    message(STATUS "${S_OPTION}=stand-in: the ${S_TITLE} is our stand-in (${S_STAND_IN})")
  elseif(choice STREQUAL "vendor")
    _orvanta_vendor_adapter(${seam})
    target_link_libraries(${seam} INTERFACE ${seam}_adapter)
    message(STATUS "${S_OPTION}=vendor: the ${S_TITLE} is the vendor's library, through ${${S_OPTION}_ADAPTER}")
  else()
    message(FATAL_ERROR "${S_OPTION} is \"${choice}\": it must be stand-in or vendor")
  endif()

  if(ORVANTA_BUILD_TESTS)
    add_test(NAME vendor_sdk.${S_OPTION}
             COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOPTION=${S_OPTION}
                     -DBINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}/vendor_sdk_check -DGENERATOR=${CMAKE_GENERATOR}
                     -P ${PROJECT_SOURCE_DIR}/cmake/test/vendor_sdk_check.cmake)
  endif()
endfunction()

# The vendor's library and headers, and the adapter over them; called by
# orvanta_vendor_sdk, whose parsed arguments it sees.
function(_orvanta_vendor_adapter seam)
  find_library(${S_OPTION}_LIBRARY NAMES ${S_VENDOR_LIBRARY})
  find_path(${S_OPTION}_INCLUDE_DIR NAMES ${S_VENDOR_HEADER})
  if(NOT ${S_OPTION}_LIBRARY OR NOT ${S_OPTION}_INCLUDE_DIR)
    list(JOIN S_VENDOR_LIBRARY ", " libraries)
    list(JOIN S_VENDOR_HEADER ", " headers)
    message(FATAL_ERROR
      "${S_OPTION} is vendor, but the ${S_TITLE} is not found (library ${libraries}, header ${headers}).\n"
      "Install it or point ${S_OPTION}_LIBRARY and ${S_OPTION}_INCLUDE_DIR at it, "
      "or build the stand-in: -D${S_OPTION}=stand-in")
  endif()
  set(${S_OPTION}_ADAPTER "" CACHE FILEPATH "Source implementing ${S_HEADER} over the vendor's ${S_TITLE}")
  if(NOT ${S_OPTION}_ADAPTER)
    message(FATAL_ERROR "${S_OPTION} is vendor: set ${S_OPTION}_ADAPTER to the source that implements "
                        "${S_HEADER} over the vendor's library (${${S_OPTION}_LIBRARY})")
  endif()
  # The tests, benchmarks and fuzz targets play the devices through the
  # stand-in's own controls, which the vendor's library does not have.
  if(ORVANTA_BUILD_TESTS OR ORVANTA_BUILD_BENCH OR ORVANTA_FUZZ)
    message(FATAL_ERROR "${S_OPTION} is vendor: the tests, benchmarks and fuzz targets run on the stand-in; "
                        "configure with -DORVANTA_BUILD_TESTS=OFF -DORVANTA_BUILD_BENCH=OFF -DORVANTA_FUZZ=OFF")
  endif()
  add_library(${seam}_adapter ${${S_OPTION}_ADAPTER})
  target_link_libraries(${seam}_adapter PUBLIC orvanta_includes ${S_LIBS} ${${S_OPTION}_LIBRARY})
  target_include_directories(${seam}_adapter PRIVATE ${${S_OPTION}_INCLUDE_DIR})
endfunction()
