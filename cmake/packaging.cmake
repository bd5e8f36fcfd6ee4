# The install and the packages. `cmake --install BUILD --prefix DIR` puts the
# program in DIR/bin: `bootstrap` of the host build, `bootstrap.exe` of
# the Win32 build (nothing else of either build: no sample application, no
# test program); the host build adds the preflight,
# `corvantix-bootstrap-check`, and its manual page in DIR/share/man/man1. `cpack --config BUILD/CPackConfig.cmake` packs the same
# install: a .tar.gz of both builds, and a .deb of the host program
# (installed in /usr/bin), whose dependencies dpkg-shlibdeps (dpkg-dev)
# reads from the program.
include(GNUInstallDirs)
install(TARGETS bootstrap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  # The preflight, under the name a package builder calls it by.
  install(PROGRAMS $<TARGET_FILE:bootstrap-check> DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME corvantix-bootstrap-check)
  # A program installed by PROGRAMS is not stripped by --strip, nor by
  # CPACK_STRIP_FILES, which asks the same of the install: done here.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvantix-bootstrap-check\"
        RESULT_VARIABLE stripped)
      if(NOT stripped EQUAL 0)
        message(FATAL_ERROR \"corvantix-bootstrap-check could not be stripped\")
      endif()
    endif()")
  install(FILES ${PROJECT_SOURCE_DIR}/man/corvantix-bootstrap-check.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME corvantix-bootstrap)
set(CPACK_PACKAGE_VENDOR Corvantix)
set(CPACK_PACKAGE_CONTACT "Corvantix <support@corvantix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Completes a staged update of Corvantix and starts it again")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The packages' program without its debugging information.
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The long description, below the summary; one line of it each.
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Once Corvantix has let go of its executable, lays the staged update in\n"
    "Program Files/Corvantix/UpdateTmp over the installation folder, deletes\n"
    "the staging folder and starts Corvantix again. On this host a folder\n"
    "(BOOTSTRAP_DEVICE_ROOT) stands for the device. corvantix-bootstrap-check\n"
    "tells on the build machine what the handheld will do with a staged update.")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
