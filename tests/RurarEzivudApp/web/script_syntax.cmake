# Checks that the dashboard's script parses as the page runs it, a module
# script (strict code): the script as stitched, which holds the declarations
# of all its parts in one scope, and each part on its own.
#   cmake -DNODE=<node> -DPARTS_DIR=<dir of the parts> -DSCRIPT=<stitched script>
#         -P script_syntax.cmake
# Two sources that are no module script must fail first (one declares a
# name twice, one is sloppy code), so that a pass says the files parsed as
# the page parses them, not that the check read nothing.
cmake_minimum_required(VERSION 3.25)

foreach(var NODE PARTS_DIR SCRIPT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "script_syntax: ${var} is not set")
  endif()
endforeach()

foreach(bad IN ITEMS "let twice, twice" "with (Math) max(1, 2)")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${bad}"
                  COMMAND ${NODE} --input-type=module --check
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    message(FATAL_ERROR "script_syntax: ${NODE} --check took \"${bad}\" for a module script")
  endif()
endforeach()

file(GLOB parts LIST_DIRECTORIES false "${PARTS_DIR}/*.js")
list(SORT parts)
list(LENGTH parts count)
if(count EQUAL 0)
  message(FATAL_ERROR "script_syntax: no script below ${PARTS_DIR}")
endif()
set(failed "")
foreach(file IN LISTS parts ITEMS "${SCRIPT}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "script_syntax: ${file} is missing (build rurarezivud_web_assets)")
  endif()
  execute_process(COMMAND ${NODE} --input-type=module --check
                  INPUT_FILE "${file}" RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    string(APPEND failed "${file}:\n${error}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "script_syntax: these do not parse as a module script:\n${failed}")
endif()
message(STATUS "script_syntax: ${count} parts and the stitched script parse")
