# The install and the packages. `cmake --install BUILD --prefix DIR` puts in
# DIR the programs of the build and what belongs with them, nothing else of
# the build (no sample application, no test program): for the host build
# bin/corvantix-bootstrap (the build's `bootstrap`, under a name no other
# package takes) and the preflight bin/corvantix-bootstrap-check (the
# build's `bootstrap-check`), their manual pages in share/man/man1 and
# share/doc/corvantix-bootstrap/ with the README and the copyright file; for
# the Win32 build bin/bootstrap.exe alone. `--strip` strips the programs, as
# for any CMake install. `cpack --config BUILD/CPackConfig.cmake` packs the
# same install, stripped: a .tar.gz of both builds, and a .deb of the host
# programs (in /usr), whose dependencies dpkg-shlibdeps (dpkg-dev) reads
# from the programs.
include(GNUInstallDirs)

# Installs the host build's program `target` as bin/`name`, stripped where
# the install asks for it, with man/`name`.1 compressed as Debian's manual
# pages are, reproducibly.
function(bootstrap_install_program target name)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME ${name})
  # A program installed by PROGRAMS is not stripped by --strip (nor by
  # CPack's CPACK_STRIP_FILES, which asks the same of the install): done
  # here, where either asks for it.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\"
                      RESULT_VARIABLE stripped)
      if(NOT stripped EQUAL 0)
        message(FATAL_ERROR \"${name} could not be stripped\")
      endif()
    endif()")
  set(manual_page ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.1.gz)
  add_custom_command(OUTPUT ${manual_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/man/${name}.1 > ${manual_page}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${name}.1
    VERBATIM)
  add_custom_target(${target}_manual_page ALL DEPENDS ${manual_page})
  install(FILES ${manual_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

if(WIN32)
  install(TARGETS bootstrap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  bootstrap_install_program(bootstrap corvantix-bootstrap)
  bootstrap_install_program(bootstrap-check corvantix-bootstrap-check)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvantix-bootstrap)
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
