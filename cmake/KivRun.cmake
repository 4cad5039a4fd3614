# How tests start the project's own programs (peers, helpers, the tools). Natively that is
# the program itself. On a cross build (make test-armhf) the host cannot exec an ARM
# program, so each one gets a script of the same name in ${CMAKE_BINARY_DIR}/run that
# starts it through CMAKE_CROSSCOMPILING_EMULATOR; tests exec the script instead. This
# needs nothing from the machine (no binfmt_misc registration).
#
#   kiv_program_path(VAR target)   VAR = the path to exec for target
#   kiv_program_dir(VAR target)    VAR = a directory holding it under its own name
set(KIV_RUN_DIR ${CMAKE_BINARY_DIR}/run)

function(kiv_cross_wrapper target)
  get_property(done GLOBAL PROPERTY KIV_RUN_${target})
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY KIV_RUN_${target} TRUE)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  # exec keeps the process id, so a test can signal and wait for the program it started.
  file(GENERATE OUTPUT ${KIV_RUN_DIR}/${target}
       CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endfunction()

function(kiv_program_path var target)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    kiv_cross_wrapper(${target})
    set(${var} ${KIV_RUN_DIR}/${target} PARENT_SCOPE)
  else()
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
  endif()
endfunction()

function(kiv_program_dir var target)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    kiv_cross_wrapper(${target})
    set(${var} ${KIV_RUN_DIR} PARENT_SCOPE)
  else()
    set(${var} $<TARGET_FILE_DIR:${target}> PARENT_SCOPE)
  endif()
endfunction()
