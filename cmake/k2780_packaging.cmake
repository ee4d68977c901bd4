# Installation and the Debian packages, one install component per binary
# package, each named <package>_<version>_<arch>.deb:
#
#   k2780-linktest   arm64 only: the programs that run on the Pi (k2780-rx,
#                    k2780-tx, linked with the real bcm2835 library); depends
#                    on k2780-logstat, so that a Pi has all it needs to run a
#                    link test and read its logs
#   k2780-logstat    any architecture: the log tool
#   k2780-link       any architecture: the link test on two Pis over ssh
#   k2780-sim        the PC: the simulations (k2780-rx-sim, k2780-tx-sim) and
#                    the simulated link (k2780-sim-link)
#   k2780-virtual-pi the PC, once vpi/ defines k2780-virtual-pi: the virtual
#                    Pi that runs the real-library programs, with its
#                    preloaded libraries
#
# No two packages hold the same file, so none conflicts with or replaces
# another. The real-hardware programs are packaged for arm64 alone: on a PC,
# as root, they would map the machine's physical memory. Every package has its
# manual pages, its copyright file and the changelog; the version is the
# project's VERSION. Included last, after every folder has defined its targets.
include(GNUInstallDirs)

set(K2780_PACKAGE_MAINTAINER "k2780-linktest maintainers <maintainers@users.noreply.c-seed-0e699a7e.example>"
    CACHE STRING "Maintainer field of the Debian packages")

set(_k2780_pkg_src ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(_k2780_pkg_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
find_program(K2780_GZIP gzip REQUIRED)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_k2780_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(_k2780_deb_arch amd64)
else()
  set(_k2780_deb_arch "")
endif()

# Debian wants manual pages and the changelog compressed with gzip -9n (no
# name, no time stamp: reproducible). k2780_gzip(IN OUT) configures the
# template IN (@VAR@ from the calling scope) into OUT and adds OUT.gz;
# k2780_gzip(IN OUT COPYONLY) takes IN as it is.
set(_k2780_gz_files)
macro(k2780_gzip in out)
  if("${ARGN}" STREQUAL "COPYONLY")
    configure_file(${in} ${out} COPYONLY)
  else()
    configure_file(${in} ${out} @ONLY)
  endif()
  add_custom_command(
    OUTPUT ${out}.gz
    COMMAND ${K2780_GZIP} -9nc ${out} > ${out}.gz
    DEPENDS ${out}
    VERBATIM)
  list(APPEND _k2780_gz_files ${out}.gz)
endmacro()
k2780_gzip(${_k2780_pkg_src}/changelog.in ${_k2780_pkg_out}/changelog)

# One component = one package: its programs in /usr/bin with their manual
# pages (packaging/man/PROGRAM.1.in, or TEMPLATE.1.in given after the name as
# PROGRAM=TEMPLATE), and its copyright file and changelog.
set(_k2780_components)
function(k2780_package component package)
  foreach(_entry IN LISTS ARGN)
    string(REPLACE "=" ";" _entry "${_entry}")
    list(GET _entry 0 _exe)
    list(GET _entry -1 _template)
    if(_exe STREQUAL "k2780-rx-sim")
      set(K2780_ROLE rx)
      set(K2780_ROLE_NAME receiver)
      set(K2780_OTHER_ROLE tx)
    else()
      set(K2780_ROLE tx)
      set(K2780_ROLE_NAME transmitter)
      set(K2780_OTHER_ROLE rx)
    endif()
    string(TOUPPER ${K2780_ROLE} K2780_ROLE_UPPER)
    k2780_gzip(${_k2780_pkg_src}/man/${_template}.1.in ${_k2780_pkg_out}/man/${_exe}.1)
    install(TARGETS ${_exe} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    install(FILES ${_k2780_pkg_out}/man/${_exe}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT ${component})
  endforeach()
  install(FILES ${_k2780_pkg_src}/copyright ${_k2780_pkg_out}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} _up)
  set(CPACK_DEBIAN_${_up}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${_up}_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(_k2780_gz_files ${_k2780_gz_files} PARENT_SCOPE)
  set(_k2780_components ${_k2780_components} ${component} PARENT_SCOPE)
endfunction()

# The receiver's tallies are never printed; in the stripped, installed
# programs (and the simulations, which keep them the same way) they stay
# readable by name with a debugger through the dynamic symbol table:
#   gdb -p PID -batch -ex 'print (unsigned int)Err_BitCnt'
# The cast is needed: the dynamic symbol table carries no types.
foreach(_exe k2780-rx k2780-tx k2780-rx-sim k2780-tx-sim)
  if(TARGET ${_exe})
    foreach(_sym RxCnt Err_Frame Err_BitCnt tmpbuf)
      target_link_options(${_exe} PRIVATE LINKER:--export-dynamic-symbol=${_sym})
    endforeach()
  endif()
endforeach()

if(_k2780_deb_arch STREQUAL "arm64")
  k2780_package(linktest k2780-linktest k2780-rx k2780-tx)
  # "Vaule" is quoted from the programs' trace format in their manual pages.
  install(FILES ${_k2780_pkg_src}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME k2780-linktest COMPONENT linktest)
  set(CPACK_DEBIAN_LINKTEST_PACKAGE_DEPENDS "k2780-logstat (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_LINKTEST_DESCRIPTION
      "K2780 radio link test for the Raspberry Pi
k2780-rx and k2780-tx bring up a K2780 packet radio transceiver on the
Raspberry Pi's SPI0 bus (chip select 0, busy line on GPIO 4) and run a
link test with it: k2780-tx sends the 64-byte PN9 test packet again and
again, k2780-rx receives, prints and checks every packet. Every SPI frame
is traced on standard output; k2780-logstat reads the logs. Both need
root.")
endif()

if(TARGET k2780-logstat)
  if(EXISTS ${_k2780_pkg_src}/man/k2780-logstat.1.in)
    k2780_package(logstat k2780-logstat k2780-logstat)
    # The schema of --junit's results, for checking them in a CI job.
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/logstat/junit.xsd
            DESTINATION ${CMAKE_INSTALL_DATADIR}/k2780-logstat COMPONENT logstat)
  else()
    message(WARNING "packaging/man/k2780-logstat.1.in is missing: no package k2780-logstat")
  endif()
  set(CPACK_DEBIAN_LOGSTAT_DESCRIPTION
      "log reader of the K2780 radio link test
k2780-logstat reads the log of a K2780 link test (k2780-rx, k2780-tx or
their simulations) and reports its bring-ups, resets, packets, packet and
bit error rates with their confidence intervals, where the errors fell
in the payload and where the log ends.")
endif()

# k2780-link: the link test on two Pis over ssh, run from the PC or from a Pi.
if(TARGET k2780-link)
  k2780_package(link k2780-link k2780-link)
  set(CPACK_DEBIAN_LINK_PACKAGE_DEPENDS "k2780-logstat (= ${PROJECT_VERSION}), openssh-client")
  set(CPACK_DEBIAN_LINK_DESCRIPTION
      "link test of two Raspberry Pis with K2780 transceivers, over ssh
k2780-link runs a K2780 link test between two Pis that hold
k2780-linktest: it checks both, starts the receiver and then the
transmitter detached on their Pis, shows the progress, stops the
transmitter first, fetches both logs compressed and writes the report of
k2780-logstat with its verdict. Several pairs run one after the other.")
endif()

if(NOT _k2780_deb_arch STREQUAL "arm64" AND TARGET k2780-sim-link)
  k2780_package(sim k2780-sim k2780-sim-link k2780-rx-sim=k2780-role-sim
                k2780-tx-sim=k2780-role-sim)
  # The scenario keys and example scenarios of the simulations.
  k2780_gzip(${CMAKE_CURRENT_SOURCE_DIR}/sim/README.md ${_k2780_pkg_out}/sim/README.md COPYONLY)
  install(FILES ${_k2780_pkg_out}/sim/README.md.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/k2780-sim
          COMPONENT sim)
  file(GLOB _k2780_scenarios ${CMAKE_CURRENT_SOURCE_DIR}/sim/scenarios/*.scn)
  install(FILES ${_k2780_scenarios} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/k2780-sim/examples
          COMPONENT sim)
  set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "k2780-logstat (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_SIM_DESCRIPTION
      "K2780 radio link test on a simulated Raspberry Pi
k2780-rx-sim and k2780-tx-sim are the K2780 link test programs linked
with a simulated Pi and transceiver, controlled by a scenario file;
k2780-sim-link runs a whole link test between them over a simulated
air with a given bit error rate, packet loss and error bursts, and sums
it up with k2780-logstat.")
  if(TARGET k2780-virtual-pi)
    set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS k2780-virtual-pi)
  endif()
endif()

if(NOT _k2780_deb_arch STREQUAL "arm64" AND TARGET k2780-virtual-pi)
  # The launcher looks for its preloaded libraries (libk2780-vpi-x86_64.so,
  # and libk2780-vpi-aarch64.so for the arm64 package's programs) in its own
  # directory: all of them in a private one, the launcher linked from
  # /usr/bin.
  set(_k2780_vpi_dir ${CMAKE_INSTALL_LIBEXECDIR}/k2780-virtual-pi)
  k2780_package(vpi k2780-virtual-pi)
  k2780_gzip(${_k2780_pkg_src}/man/k2780-virtual-pi.1.in ${_k2780_pkg_out}/man/k2780-virtual-pi.1)
  install(FILES ${_k2780_pkg_out}/man/k2780-virtual-pi.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT vpi)
  install(TARGETS k2780-virtual-pi k2780-vpi-sandbox RUNTIME DESTINATION ${_k2780_vpi_dir}
          COMPONENT vpi)
  install(TARGETS k2780_vpi_preload LIBRARY DESTINATION ${_k2780_vpi_dir} COMPONENT vpi)
  if(TARGET k2780_vpi_preload_aarch64)
    # The host's strip cannot strip an aarch64 library: the cross one can,
    # as Debian strips a shared library.
    find_program(K2780_AARCH64_STRIP aarch64-linux-gnu-strip REQUIRED)
    add_custom_target(k2780_vpi_aarch64_stripped ALL
      COMMAND ${K2780_AARCH64_STRIP} --strip-unneeded --remove-section=.comment
              --remove-section=.note -o ${_k2780_pkg_out}/libk2780-vpi-aarch64.so
              $<TARGET_FILE_DIR:k2780-virtual-pi>/libk2780-vpi-aarch64.so
      VERBATIM)
    add_dependencies(k2780_vpi_aarch64_stripped k2780_vpi_preload_aarch64)
    install(FILES ${_k2780_pkg_out}/libk2780-vpi-aarch64.so DESTINATION ${_k2780_vpi_dir}
            COMPONENT vpi)
    # An amd64 package holds it on purpose: it is loaded into the arm64
    # package's programs, which run under qemu-user.
    install(FILES ${_k2780_pkg_src}/lintian-overrides-virtual-pi DESTINATION
            ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME k2780-virtual-pi COMPONENT vpi)
  endif()
  file(RELATIVE_PATH _k2780_vpi_link /${CMAKE_INSTALL_BINDIR} /${_k2780_vpi_dir}/k2780-virtual-pi)
  file(CREATE_LINK ${_k2780_vpi_link} ${_k2780_pkg_out}/k2780-virtual-pi SYMBOLIC)
  install(FILES ${_k2780_pkg_out}/k2780-virtual-pi DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT vpi)
  # The arm64 package's programs run under qemu-user.
  set(CPACK_DEBIAN_VPI_PACKAGE_RECOMMENDS qemu-user-static)
  set(CPACK_DEBIAN_VPI_DESCRIPTION
      "virtual Raspberry Pi for the K2780 radio link test
k2780-virtual-pi runs an unmodified program linked with the real bcm2835
library, such as k2780-rx and k2780-tx of the arm64 package (under
qemu-user), against emulated Pi 3 or Pi 4 GPIO, SPI0 and timer registers
with a simulated K2780 transceiver on chip select 0. The program never
runs as root.")
endif()

add_custom_target(k2780_package_docs ALL DEPENDS ${_k2780_gz_files})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_k2780_components})
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${K2780_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${K2780_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's description begins with its own summary line; CPack puts
# this one in front of it unless it is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg would name the build machine's architecture; the packages are for the target's.
  if(_k2780_deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_k2780_deb_arch})
  else()
    message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}; "
                    "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
endif()
include(CPack)
