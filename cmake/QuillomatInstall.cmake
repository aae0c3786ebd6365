# `cmake --install` puts the library, its headers, a pkg-config file and a
# CMake package config in place, so find_package(quillomat) and
# `pkg-config --libs quillomat` work for programs outside this tree; the tool
# and the emulators come with their man pages, udev rules and completion.
#
# Every file belongs to one install component, and each component is one
# Debian package (cmake/QuillomatPackage.cmake):
#   lib       libquillomat2       the shared library
#   dev       libquillomat-dev    headers, static library, pkg-config, CMake config
#   tool      quillomat-updater   Updater, udev rules, man page, bash completion
#   sim       quillomat-sim       emulated devices and update server, birdtool
#   examples  quillomat-examples  whatever installs itself without a component
#                                 (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)
include(CMakePackageConfigHelpers)

install(TARGETS quillomat EXPORT quillomatTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
install(TARGETS quillomat_static EXPORT quillomatTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${QM_LIB_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillomat COMPONENT dev)

install(EXPORT quillomatTargets NAMESPACE quillomat::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quillomat COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quillomatConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quillomatConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quillomat)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillomatConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quillomatConfig.cmake
  ${PROJECT_BINARY_DIR}/quillomatConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quillomat COMPONENT dev)

# The .pc file finds the prefix relative to itself, so an installed tree can
# be moved (and `cmake --install --prefix` works).
file(RELATIVE_PATH QM_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillomat.pc.in
  ${PROJECT_BINARY_DIR}/quillomat.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillomat.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The tool. udev reads rules from lib/udev/rules.d under /usr and /usr/local.
install(TARGETS Updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-quillomat.rules
  DESTINATION lib/udev/rules.d COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/Updater.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME Updater COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/man/Updater.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

# Every program sim/ registers (QM_SIM_TARGETS), and every man page but the
# tool's: a new emulator lands in the package with its page.
get_property(QM_SIM_PROGRAMS GLOBAL PROPERTY QM_SIM_TARGETS)
install(TARGETS ${QM_SIM_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
file(GLOB QM_SIM_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
list(REMOVE_ITEM QM_SIM_MAN_PAGES ${PROJECT_SOURCE_DIR}/man/Updater.1)
install(FILES ${QM_SIM_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
install(FILES ${PROJECT_SOURCE_DIR}/sim/device/example.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillomat-sim COMPONENT sim)
