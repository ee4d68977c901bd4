# Installation and the Debian package k2780-linktest_<version>_<arch>.deb:
# the two programs that run on the Pi (k2780-rx, k2780-tx, linked with the real
# bcm2835 library) in /usr/bin, their manual pages, the copyright file and the
# changelog. Nothing else of the build is installed: the package takes only the
# "linktest" component. The version is the project's VERSION.
include(GNUInstallDirs)

set(K2780_PACKAGE_MAINTAINER "k2780-linktest maintainers <maintainers@users.noreply.c-seed-0e699a7e.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(_k2780_pkg_src ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(_k2780_pkg_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
find_program(K2780_GZIP gzip REQUIRED)

# Manual pages and changelog carry the project version; Debian wants them
# compressed with gzip -9n (no name, no time stamp: reproducible).
set(_k2780_gz_files)
foreach(_doc IN ITEMS man/k2780-rx.1 man/k2780-tx.1 changelog)
  configure_file(${_k2780_pkg_src}/${_doc}.in ${_k2780_pkg_out}/${_doc} @ONLY)
  add_custom_command(
    OUTPUT ${_k2780_pkg_out}/${_doc}.gz
    COMMAND ${K2780_GZIP} -9nc ${_k2780_pkg_out}/${_doc} > ${_k2780_pkg_out}/${_doc}.gz
    DEPENDS ${_k2780_pkg_out}/${_doc}
    VERBATIM)
  list(APPEND _k2780_gz_files ${_k2780_pkg_out}/${_doc}.gz)
endforeach()
add_custom_target(k2780_package_docs ALL DEPENDS ${_k2780_gz_files})

# The receiver's tallies are never printed; in the stripped, installed
# programs they stay readable by name with a debugger through the dynamic
# symbol table (gdb -p PID -ex 'print (unsigned int)Err_BitCnt').
foreach(_exe k2780-rx k2780-tx)
  foreach(_sym RxCnt Err_Frame Err_BitCnt tmpbuf)
    target_link_options(${_exe} PRIVATE LINKER:--export-dynamic-symbol=${_sym})
  endforeach()
endforeach()

install(TARGETS k2780-rx k2780-tx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT linktest)
install(FILES ${_k2780_pkg_out}/man/k2780-rx.1.gz ${_k2780_pkg_out}/man/k2780-tx.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT linktest)
install(FILES ${_k2780_pkg_src}/copyright ${_k2780_pkg_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME} COMPONENT linktest)
install(FILES ${_k2780_pkg_src}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${PROJECT_NAME} COMPONENT linktest)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${K2780_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${K2780_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "k2780-rx and k2780-tx bring up a K2780 packet radio transceiver on the
Raspberry Pi's SPI0 bus (chip select 0, busy line on GPIO 4) and run a
link test with it: k2780-tx sends the 64-byte PN9 test packet again and
again, k2780-rx receives, prints and checks every packet. Every SPI frame
is traced on standard output. Both need root.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};linktest;/")
if(CMAKE_CROSSCOMPILING)
  # dpkg would name the build machine's architecture; the package is for the target's.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}; "
                    "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
endif()
include(CPack)
