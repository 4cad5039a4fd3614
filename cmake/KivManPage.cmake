# kiv_man_page(TARGET NAME "one-line description" [HELP_OPTION --help])
#
# The section 1 man page of a program of the project, made at build time by help2man from
# the built program's own help text (HELP_OPTION, default --help), so the page cannot say
# anything else than --help does. Installed with the program under share/man/man1.
# In a cross build the program runs through CMAKE_CROSSCOMPILING_EMULATOR.
find_program(KIV_HELP2MAN help2man)

function(kiv_man_page target)
  cmake_parse_arguments(MAN "" "NAME;HELP_OPTION" "" ${ARGN})
  if(NOT MAN_HELP_OPTION)
    set(MAN_HELP_OPTION --help)
  endif()
  if(NOT KIV_HELP2MAN)
    message(WARNING "help2man not found: no man page for ${target} (scripts/install-deps.sh installs it)")
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${target}.1)
  # help2man runs one program file: on a cross build a script that starts it in the emulator.
  kiv_program_path(program ${target})
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${KIV_HELP2MAN} --no-info --section=1 --name=${MAN_NAME} --help-option=${MAN_HELP_OPTION}
            --version-string=${PROJECT_VERSION} --output=${page} ${program}
    DEPENDS ${target}
    COMMENT "man page of ${target} (help2man)"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
