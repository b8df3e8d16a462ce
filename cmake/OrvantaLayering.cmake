# orvanta_check_layering([ROOT <dir>]): the arrows between the tree's layers,
# checked once every target is defined (call it at the end of the top-level
# CMakeLists.txt). A target belongs to the layer of the folder that defines it,
# relative to ROOT (default: the top-level source folder):
#   orvantaframework/...      the framework
#   src/...                   libraries shared by programs
#   configs/<os>/<program>/... one program
# Configuration fails, naming the target, the library and both folders, when
#   - a framework target links a target from src/ or configs/;
#   - a target under src/ links a target from configs/;
#   - a target of one program links a target of another program.
# Direct links are enough: a longer chain that breaks a rule has a direct link
# somewhere on it that breaks one. Links to targets defined elsewhere (tests/,
# bench/, packages) are not judged here.

# The targets defined in <dir> and every folder below it.
function(_orvanta_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _orvanta_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The layer of a target: "framework", "src", "configs/<os>/<program>", or
# empty for a target of no layer.
function(_orvanta_target_layer root target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${root} ${dir})
  set(layer "")
  if(rel MATCHES "^orvantaframework(/|$)")
    set(layer framework)
  elseif(rel MATCHES "^src(/|$)")
    set(layer src)
  elseif(rel MATCHES "^(configs/[^/]+/[^/]+)")
    set(layer ${CMAKE_MATCH_1})
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# The targets a target names in its own and its interface link lists, aliases
# resolved; generator expressions other than $<LINK_ONLY:...> and items that
# are not targets (flags, system libraries) are skipped.
function(_orvanta_direct_links target out)
  set(links "")
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(items ${target} ${property})
    if(NOT items)
      continue()
    endif()
    foreach(item IN LISTS items)
      if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
        set(item ${CMAKE_MATCH_1})
      endif()
      if(item MATCHES "^[$]<" OR item MATCHES "^::@" OR NOT TARGET "${item}")
        continue()
      endif()
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      list(APPEND links ${item})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES links)
  set(${out} ${links} PARENT_SCOPE)
endfunction()

function(orvanta_check_layering)
  cmake_parse_arguments(L "" "ROOT" "" ${ARGN})
  if(NOT L_ROOT)
    set(L_ROOT ${CMAKE_SOURCE_DIR})
  endif()
  _orvanta_targets_below(${L_ROOT} targets)
  set(faults "")
  foreach(target IN LISTS targets)
    _orvanta_target_layer(${L_ROOT} ${target} layer)
    if(layer STREQUAL "")
      continue()
    endif()
    _orvanta_direct_links(${target} links)
    foreach(link IN LISTS links)
      get_target_property(imported ${link} IMPORTED)
      if(imported)
        continue()
      endif()
      _orvanta_target_layer(${L_ROOT} ${link} link_layer)
      set(rule "")
      if(layer STREQUAL "framework" AND NOT link_layer STREQUAL "" AND NOT link_layer STREQUAL "framework")
        set(rule "the framework links no program code")
      elseif(layer STREQUAL "src" AND link_layer MATCHES "^configs/")
        set(rule "libraries shared by programs link no program's own code")
      elseif(layer MATCHES "^configs/" AND link_layer MATCHES "^configs/" AND NOT layer STREQUAL link_layer)
        set(rule "a program links no other program's library")
      endif()
      if(NOT rule STREQUAL "")
        get_target_property(dir ${target} SOURCE_DIR)
        get_target_property(link_dir ${link} SOURCE_DIR)
        file(RELATIVE_PATH dir ${L_ROOT} ${dir})
        file(RELATIVE_PATH link_dir ${L_ROOT} ${link_dir})
        string(APPEND faults "\n  ${target} (${dir}) links ${link} (${link_dir}): ${rule}")
      endif()
    endforeach()
  endforeach()
  if(NOT faults STREQUAL "")
    message(FATAL_ERROR "Layering broken:${faults}")
  endif()
endfunction()

# Only test code links the test support library: test executables, test
# programs and test peers (cmake/Orvanta.cmake marks them) and the test-only
# libraries that say so with the property ORVANTA_TEST_CODE.
function(orvanta_check_test_support_users)
  if(NOT TARGET orvanta_test_support)
    return()
  endif()
  _orvanta_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface_libs ${target} INTERFACE_LINK_LIBRARIES)
    if(orvanta_test_support IN_LIST libs OR orvanta_test_support IN_LIST interface_libs)
      get_target_property(test_code ${target} ORVANTA_TEST_CODE)
      if(NOT test_code)
        message(FATAL_ERROR "${target} links orvanta_test_support, which only test code may link")
      endif()
    endif()
  endforeach()
endfunction()
