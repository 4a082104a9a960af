# korvel_place_beside(target helper): a copy of the executable `helper` in the
# directory of the executable `target`, so that a program run from the build
# tree finds the helper where an installed one does.
#
# The copy is a file of the build with the helper as its input: a changed
# helper is copied again though the programs beside it are not relinked (a
# step after their link would keep the copy of an older helper). Programs of
# one directory share one copy, made by one rule.
function(_korvel_program_dir target out)
  get_target_property(_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _dir)
    get_target_property(_dir ${target} BINARY_DIR)
  endif()
  set(${out} ${_dir} PARENT_SCOPE)
endfunction()

function(korvel_place_beside target helper)
  _korvel_program_dir(${target} _dir)
  _korvel_program_dir(${helper} _helper_dir)
  if(_dir STREQUAL _helper_dir)
    add_dependencies(${target} ${helper})
    return()
  endif()
  get_target_property(_name ${helper} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${helper})
  endif()
  set(_copy ${_dir}/${_name}${CMAKE_EXECUTABLE_SUFFIX})
  string(MD5 _id "${_copy}")
  string(SUBSTRING "${_id}" 0 12 _id)
  set(_copy_target ${helper}_beside_${_id})
  if(NOT TARGET ${_copy_target})
    add_custom_command(OUTPUT ${_copy}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${helper}> ${_copy}
      DEPENDS ${helper} $<TARGET_FILE:${helper}>
      COMMENT "Placing ${_name} in ${_dir}"
      VERBATIM)
    add_custom_target(${_copy_target} DEPENDS ${_copy})
  endif()
  add_dependencies(${target} ${_copy_target})
endfunction()
