# One static library per source folder. Sources are globbed so that a new file
# in a folder joins its library without touching the build files; a folder that
# holds only headers yet becomes an interface library.
#
# A library's files compile a few to a unit, as the tests' do (batches.py,
# whose rules keep apart files that could change each other's meaning): each
# file of a folder parses much the same headers, and a unit parses them once.
# Units include their files by paths relative to src/, so they read the same
# in every clone and the compiler cache serves them. A file with compile
# options of its own stays alone. Every source edit configures again (a few
# seconds) so the grouping follows the files; -DRZ_SOURCE_BATCH=1 compiles
# each file alone. A file marked with the source property RZ_OWN_UNIT stays
# alone too: a program that links only a few of a library's files (a
# whole-process driver) then pulls in only those files' dependencies, not
# everything their unit's neighbours use.
set(RZ_SOURCE_BATCH 8 CACHE STRING "Library files compiled together in one unit (1: each alone)")
find_program(RZ_PYTHON_LAUNCHER python3 REQUIRED)
# The interpreter itself, not the launcher found on the path: a version
# manager's shim runs several shell scripts before Python starts (about a
# second each time here), and the configure step and the demo's checks start
# Python dozens of times.
if(NOT RZ_PYTHON)
  execute_process(COMMAND ${RZ_PYTHON_LAUNCHER} -c "import sys; print(sys.executable)"
                  OUTPUT_VARIABLE _python OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(RZ_PYTHON "${_python}" CACHE FILEPATH "The Python interpreter the build and the demo's checks run")
endif()

# A unit includes its files, and GCC takes an included file for a header:
# a class of one file that holds a type of that file's anonymous namespace
# (a private helper, a coroutine's frame) would be reported as if a header
# held it (-Wsubobject-linkage). In a unit each file is still its own, so
# the warning is left out there and kept for the files compiled alone.
function(rz_mark_units sources)
  set(_units ${sources})
  list(FILTER _units INCLUDE REGEX "/batches/[^/]+$")
  if(_units)
    set_property(SOURCE ${_units} APPEND PROPERTY COMPILE_OPTIONS
                 "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
  endif()
endfunction()

function(rz_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  if(_sources AND RZ_SOURCE_BATCH GREATER 1)
    set(_alone)
    set(_together)
    foreach(_source ${_sources})
      get_source_file_property(_options ${_source} COMPILE_OPTIONS)
      get_source_file_property(_definitions ${_source} COMPILE_DEFINITIONS)
      get_source_file_property(_own ${_source} RZ_OWN_UNIT)
      if(_options OR _definitions OR _own)
        list(APPEND _alone ${_source})
      else()
        list(APPEND _together ${_source})
      endif()
    endforeach()
    if(_together)
      execute_process(
        COMMAND ${RZ_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/batches.py --sources ${CMAKE_CURRENT_SOURCE_DIR}
                ${CMAKE_CURRENT_BINARY_DIR}/batches ${RZ_SOURCE_BATCH} -- ${name} ${_together}
        OUTPUT_VARIABLE _units
        COMMAND_ERROR_IS_FATAL ANY)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_together}
                   ${PROJECT_SOURCE_DIR}/cmake/batches.py)
      string(STRIP "${_units}" _units)
      string(REGEX REPLACE "^[^=]+=" "" _units "${_units}")
      string(REPLACE "," ";" _together "${_units}")
      rz_mark_units("${_together}")
    endif()
    set(_sources ${_together} ${_alone})
  endif()
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
