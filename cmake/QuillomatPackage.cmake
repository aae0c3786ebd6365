# Debian packages, one per install component (cmake/QuillomatInstall.cmake):
#   cd build && cpack        writes build/packages/*.deb
# Dependencies on Debian's libraries come from dpkg-shlibdeps; the -dev
# package adds the -dev packages its pkg-config file and headers need.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillomat)
set(CPACK_PACKAGE_VENDOR Ostrevan)
set(CPACK_PACKAGE_CONTACT "Quillomat Updater developers <updater@quillomat.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater and control library for Quillomat devices")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libquillomat.so.2 comes from libquillomat2, a sibling package, not from
# a package dpkg-shlibdeps could ask about.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillomat.invalid/updater")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libquillomat${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquillomat-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libusb-1.0-0-dev, libczmq-dev, libzmq3-dev")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quillomat-updater)
set(CPACK_DEBIAN_SIM_PACKAGE_NAME quillomat-sim)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_NAME quillomat-examples)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SECTION doc)

# Each package carries the license as Debian expects it; the examples
# package exists only once something installs into it.
get_cmake_property(QM_COMPONENTS COMPONENTS)
foreach(component IN LISTS QM_COMPONENTS)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    RENAME copyright COMPONENT ${component})
endforeach()

include(CPack)
cpack_add_component(lib DISPLAY_NAME "Quillomat library"
  DESCRIPTION "Device-control library for Quillomat instrument modules (MIT license).")
cpack_add_component(dev DISPLAY_NAME "Quillomat library development files" DEPENDS lib
  DESCRIPTION "Headers, static library, pkg-config file and CMake package of the Quillomat library.")
cpack_add_component(tool DISPLAY_NAME "Quillomat Updater"
  DESCRIPTION "Updater discovers Quillomat devices, downloads firmware and updates and recovers devices. Includes udev rules that give the logged-in user and the plugdev group access to the devices.")
cpack_add_component(sim DISPLAY_NAME "Quillomat emulators"
  DESCRIPTION "Emulated Quillomat devices and update server, and birdtool, for trying Updater and the library without hardware.")
cpack_add_component(examples DISPLAY_NAME "Quillomat library examples" DEPENDS lib
  DESCRIPTION "Example programs of the Quillomat library.")
