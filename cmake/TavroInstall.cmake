# tavro_split_assignment(ASSIGNMENT NAME_VARIABLE VALUE_VARIABLE)
#
# Splits "NAME=VALUE" at its first "=" (the value may hold more of them).
function(tavro_split_assignment assignment name_variable value_variable)
  string(FIND "${assignment}" "=" at)
  string(SUBSTRING "${assignment}" 0 ${at} name)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${assignment}" ${at} -1 value)
  set(${name_variable} "${name}" PARENT_SCOPE)
  set(${value_variable} "${value}" PARENT_SCOPE)
endfunction()

# tavro_install_configured(TEMPLATE DESTINATION [RENAME NAME] VARIABLE=PATH...)
#
# Installs a file made from TEMPLATE (configure_file, @VARIABLE@ syntax) into
# DESTINATION. It is written when installing, not when configuring: each
# VARIABLE becomes the installed prefix joined with PATH, so the file names
# the prefix of `cmake --install build --prefix P`, or /usr inside a package.
function(tavro_install_configured template destination)
  cmake_parse_arguments(C "" "RENAME" "" ${ARGN})
  get_filename_component(template ${template} ABSOLUTE)
  if(C_RENAME)
    set(name ${C_RENAME})
  else()
    get_filename_component(name ${template} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
  endif()
  file(RELATIVE_PATH folder ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  set(output ${PROJECT_BINARY_DIR}/installed/${folder}/${name})
  set(code "get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)\n")
  foreach(assignment ${C_UNPARSED_ARGUMENTS})
    tavro_split_assignment("${assignment}" variable path)
    string(APPEND code "set(${variable} \"\${prefix}/${path}\")\n")
  endforeach()
  string(APPEND code "configure_file(\"${template}\" \"${output}\" @ONLY)\n")
  install(CODE "${code}")
  install(FILES ${output} DESTINATION ${destination})
endfunction()
