# Links in DIR to each of PROGRAMS (a list of paths; empty entries are
# skipped), so that a launcher finds them beside it as when installed.
foreach(_program IN LISTS PROGRAMS)
  if(_program)
    get_filename_component(_name ${_program} NAME)
    file(CREATE_LINK ${_program} ${DIR}/${_name} SYMBOLIC)
  endif()
endforeach()
