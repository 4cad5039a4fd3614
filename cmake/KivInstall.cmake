# What `make install` puts in place for the three libraries: the shared objects, their
# headers (each library in its own folder under include/), relocatable pkg-config files and
# the CMake package `kivlib` (imported targets kivlib::kivlib, kivlib::q7lib, kivlib::gwlog).
# Tools install themselves next to their sources (install(TARGETS ...)).
#
# Nothing installed here names the prefix: the .pc files find it from their own place
# (${pcfiledir}) and the CMake package from its own, so one build can be installed under any
# prefix (`cmake --install build --prefix X`, `dpkg -x`) and still be right.
include(CMakePackageConfigHelpers)

set(KIV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivlib)
set(KIV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The prefix as a .pc file sees it: the path from its own folder back up to the prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KIV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KIV_PC_UP "/prefix/${KIV_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" KIV_PC_UP "${KIV_PC_UP}")
  set(KIV_PC_PREFIX "\${pcfiledir}/${KIV_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KIV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KIV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

# Headers: include/kivlib/kivapi.h, include/q7lib/q7lib.h, include/gwlog/log_printf.h.
# q7test.h (fault injection for tests) is not installed: the tests build in the tree.
install(FILES ${PROJECT_SOURCE_DIR}/dal/core/dalcore/kiv/src/libsrc/kivapi.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivlib)
install(FILES ${PROJECT_SOURCE_DIR}/platform/q7/include/q7lib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/q7lib)
install(FILES ${PROJECT_SOURCE_DIR}/platform/log/include/log_printf.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gwlog)

install(TARGETS kivlib q7lib gwlog EXPORT kivlibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT kivlibTargets NAMESPACE kivlib:: DESTINATION ${KIV_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kivlibConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kivlibConfig.cmake INSTALL_DESTINATION ${KIV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivlibConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivlibConfig.cmake ${PROJECT_BINARY_DIR}/kivlibConfigVersion.cmake
        DESTINATION ${KIV_CMAKE_DIR})

foreach(pc kivlib q7lib gwlog)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${KIV_PKGCONFIG_DIR})
endforeach()
