# Debian packages through CPack (`cpack -G DEB` in the build directory; ./dev package): one per
# install component, their dependencies computed from the binaries by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME vycore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vycore maintainers <maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Core library of the coagulation analyser application")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev tools docs)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools' own library is in no installed package yet; the dependency on it is the
# component dependency below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvycore1)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "vycore shared library and its translations")
# The profile's database driver is a plugin, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libqt5sql5-sqlite")

# Headers, the CMake package (with the desktop kit the examples link) and the .pc file. The Qt
# development packages are those the package config and the .pc file ask for.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvycore-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "vycore development files: headers, CMake package, pkg-config file")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qtbase5-dev, qtscript5-dev, libqt5serialport5-dev")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vycore-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "vycore tools: the device simulator vysim, the client vyctl, the demo")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

set(CPACK_DEBIAN_DOCS_PACKAGE_NAME vycore-doc)
set(CPACK_DEBIAN_DOCS_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOCS_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_DOCS_DESCRIPTION "vycore API reference (HTML)")

# The reference is installed only when the docs target has built it; without it there is no
# docs package rather than an empty one.
set(VYCORE_DOCS_HTML_DIR ${PROJECT_BINARY_DIR}/docs/html)
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpackoptions.cmake.in
    ${PROJECT_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackOptions.cmake)

include(CPack)
