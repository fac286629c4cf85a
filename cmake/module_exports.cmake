# cmake -DNM=<nm> -DMODULE=<module.so> "-DARCHIVES=<a.a|b.a|...>" -DOUT=<list> -P module_exports.cmake
#
# Writes the linker's dynamic list of the symbols a program exports to a module it loads: the
# names the module leaves undefined (what it takes from the program) and those of the inline and
# template code it defines weakly (one copy in the process, the program's, as for its state),
# each only where the program's own archives define it, so that the linker finds every name.
string(REPLACE "|" ";" archives "${ARCHIVES}")
execute_process(COMMAND ${NM} -D --no-demangle ${MODULE} OUTPUT_VARIABLE module
  RESULT_VARIABLE module_result)
execute_process(COMMAND ${NM} --defined-only --no-demangle ${archives} OUTPUT_VARIABLE program
  RESULT_VARIABLE program_result ERROR_QUIET)
if(NOT module_result EQUAL 0 OR NOT program_result EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE} or the program's archives")
endif()
# Definitions read "<address> <type> <name>"; undefined names "<type> <name>". A name with a
# version comes from a shared library.
string(REPLACE "\n" ";" program_lines "${program}")
foreach(line IN LISTS program_lines)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] ([^ @]+)$")
    set("offered_${CMAKE_MATCH_1}" 1)
  endif()
endforeach()
string(REPLACE "\n" ";" module_lines "${module}")
set(names "")
foreach(line IN LISTS module_lines)
  # Two steps: a condition's arguments are expanded before its match sets CMAKE_MATCH_2.
  if(line MATCHES "^ *([0-9a-f]+ +)?[UWVu] ([^ @]+)$")
    if(DEFINED "offered_${CMAKE_MATCH_2}")
      list(APPEND names "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
# Each name is written as a pattern that matches it alone (its last character in brackets): the
# linker warns of a plain name the program lacks (an archive member it did not take), not of a
# pattern that matches nothing.
set(text "{\n")
foreach(name IN LISTS names)
  string(REGEX REPLACE "(.)$" "[\\1]" pattern "${name}")
  string(APPEND text "  ${pattern};\n")
endforeach()
string(APPEND text "};\n")
# Unchanged contents keep the file's time, so the program is not linked again for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} previous)
  if(previous STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
