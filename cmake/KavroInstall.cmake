# Installation, laid out as Debian lays out a system: the programs in bin/, each windowed
# program's catalogues in share/<program>/translations (the programs look there when none lie
# beside them, as they do on Windows and in the build tree), the board libraries in the multiarch
# library folder (lib/x86_64-linux-gnu: the loader's own folder under /usr, and under /usr/local
# too; run from anywhere else, the programs find them through their RPATH), manual pages,
# desktop entries and icons, and share/doc/kavro-toolset with the copyright, the changelog and
# example scenarios. CPack turns the same layout into a Debian package.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_LIBRARY_ARCHITECTURE
   AND NOT CMAKE_CROSSCOMPILING AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
        CACHE PATH "Object code libraries (the multiarch folder)")
endif()
include(GNUInstallDirs)
set(KAVRO_PACKAGE_NAME kavro-toolset)
set(KAVRO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${KAVRO_PACKAGE_NAME})

set(_kavro_programs KAVROVirtualBoard_Net KAVROApp_Net KAVROApp_COM KAVROApp_PCIE
                    kavro-board-host kavro-link-send kavro-test)
if(TARGET kavro-modbus)
    list(APPEND _kavro_programs kavro-modbus)
endif()
foreach(_p ${_kavro_programs})
    set_target_properties(${_p} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endforeach()
install(TARGETS ${_kavro_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS KAVRO_Net KAVRO KAVRO_PCIE
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(FILES ${KAVRO_BIN_DIR}/KAVROVirtualBoard_CN.qm ${KAVRO_BIN_DIR}/KAVROVirtualBoard_en.qm
        DESTINATION ${CMAKE_INSTALL_DATADIR}/KAVROVirtualBoard_Net/translations)
foreach(_p KAVROApp_Net KAVROApp_COM KAVROApp_PCIE)
    install(FILES ${KAVRO_BIN_DIR}/${_p}_zh_CN.qm
            DESTINATION ${CMAKE_INSTALL_DATADIR}/${_p}/translations)
endforeach()
install(FILES
        ${PROJECT_SOURCE_DIR}/packaging/KAVROVirtualBoard_Net.desktop
        ${PROJECT_SOURCE_DIR}/packaging/KAVROApp_Net.desktop
        ${PROJECT_SOURCE_DIR}/packaging/KAVROApp_COM.desktop
        ${PROJECT_SOURCE_DIR}/packaging/KAVROApp_PCIE.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES
        ${PROJECT_SOURCE_DIR}/resources/images/kavro-virtualboard.png
        ${PROJECT_SOURCE_DIR}/resources/images/kavro-tester.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps)

# tshark and Wireshark load Lua dissectors from their global Lua plugin folder by themselves.
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(KAVRO_WIRESHARK_LUA_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
    set(KAVRO_WIRESHARK_LUA_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kavro.lua
        DESTINATION ${KAVRO_WIRESHARK_LUA_DIR})

# The Python package and its pytest plugin, for the system's Python 3.
include(${PROJECT_SOURCE_DIR}/python/install.cmake)

# Manual pages, gzip'd as Debian keeps them: the command-line programs' made from their --help
# by help2man (when the build runs where it builds for), the windowed programs' written by hand;
# the serial-port and PCIe testers share the network tester's page.
find_program(KAVRO_GZIP gzip)
find_program(KAVRO_HELP2MAN help2man)
set(_kavro_man ${CMAKE_BINARY_DIR}/man)
set(_kavro_man_pages)
if(KAVRO_GZIP AND KAVRO_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
    set(_kavro_help2man_names
        "kavro-board-host|simulated KAVRO network cards without a window"
        "kavro-test|check a KAVRO card from the command line"
        "kavro-link-send|send board link commands to a KAVRO card and show its answers")
    if(TARGET kavro-modbus)
        list(APPEND _kavro_help2man_names "kavro-modbus|Modbus/TCP in front of KAVRO cards")
    endif()
    foreach(_entry ${_kavro_help2man_names})
        string(REPLACE "|" ";" _entry "${_entry}")
        list(GET _entry 0 _p)
        list(GET _entry 1 _name)
        add_custom_command(OUTPUT ${_kavro_man}/${_p}.1.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${_kavro_man}
            COMMAND ${KAVRO_HELP2MAN} --no-info --no-discard-stderr --section=1
                    --version-string=${PROJECT_VERSION} --name=${_name}
                    --output=${_kavro_man}/${_p}.1 $<TARGET_FILE:${_p}>
            COMMAND ${KAVRO_GZIP} -9nf ${_kavro_man}/${_p}.1
            DEPENDS ${_p}
            COMMENT "Writing the manual page of ${_p}"
            VERBATIM)
        list(APPEND _kavro_man_pages ${_kavro_man}/${_p}.1.gz)
    endforeach()
else()
    message(STATUS "No help2man or gzip: the command-line programs' manual pages are left out")
endif()
if(KAVRO_GZIP)
    foreach(_p KAVROApp_Net KAVROVirtualBoard_Net)
        add_custom_command(OUTPUT ${_kavro_man}/${_p}.1.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${_kavro_man}
            COMMAND ${KAVRO_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/man/${_p}.1
                    > ${_kavro_man}/${_p}.1.gz
            DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${_p}.1
            COMMENT "Compressing the manual page of ${_p}")
        list(APPEND _kavro_man_pages ${_kavro_man}/${_p}.1.gz)
    endforeach()
    # Links to the network tester's page, made now (the build makes what they point to).
    set(_kavro_man_links)
    file(MAKE_DIRECTORY ${_kavro_man})
    foreach(_p KAVROApp_COM KAVROApp_PCIE)
        file(CREATE_LINK KAVROApp_Net.1.gz ${_kavro_man}/${_p}.1.gz SYMBOLIC)
        list(APPEND _kavro_man_links ${_kavro_man}/${_p}.1.gz)
    endforeach()
    add_custom_command(OUTPUT ${_kavro_man}/changelog.gz
        COMMAND ${KAVRO_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog
                > ${_kavro_man}/changelog.gz
        DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
        COMMENT "Compressing the changelog")
    add_custom_target(kavro_package_docs ALL DEPENDS ${_kavro_man_pages} ${_kavro_man}/changelog.gz)
    install(FILES ${_kavro_man_pages} ${_kavro_man_links} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${_kavro_man}/changelog.gz DESTINATION ${KAVRO_DOC_DIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${KAVRO_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/simulator/scenarios/example.yaml
        ${PROJECT_SOURCE_DIR}/tests/cli/scenarios/wired.yaml
        DESTINATION ${KAVRO_DOC_DIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${KAVRO_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_PACKAGE_NAME ${KAVRO_PACKAGE_NAME})
# The version has no Debian revision: the packaging is part of the tool set's own sources (a
# native package), so its changelog is packaging/changelog, installed as changelog.gz.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(KAVRO_PACKAGE_MAINTAINER "KAVRO tool set developers <kavro-toolset@vastrel.example>"
    CACHE STRING "The Debian package's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${KAVRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "testers, virtual board and command-line tools for KAVRO I/O cards")
# CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The desktop tools for KAVRO digital I/O cards: the card tester in
three builds (KAVROApp_Net, KAVROApp_COM, KAVROApp_PCIE), the virtual
network board KAVROVirtualBoard_Net, and their board libraries (network,
serial port, simulated PCIe cards).

For scripts and production lines: kavro-test checks a card from the
command line with exit codes and JUnit reports; kavro-board-host runs any
number of simulated network cards without a window, with scenarios,
faults, a decoded trace and a value change dump; kavro-link-send sends
board link commands for experiments; kavro-modbus serves the cards over
Modbus/TCP. The Python package kavro (with a pytest plugin) reaches the
cards and the simulated cards from Python. A Wireshark dissector of the
board link and the configuration protocol is included.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The board libraries lie in the loader's folder: the package says which versions of it provide
# them (shlibs) and has the loader's cache brought up to date (the ldconfig trigger).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# python3 for the kavro package in dist-packages.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei, python3")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Programs and libraries go out without their debug information.
set(CPACK_STRIP_FILES ON)
include(CPack)
