# Debian packages through CPack (`cpack -G DEB` in the build directory; ./dev package): one per
# install component, their dependencies computed from the binaries by dpkg-shlibdeps.
# A Qt 6 build makes packages of its own names (libvycore-qt6-1, libvycore-qt6-dev, ...), which
# install beside the Qt 5 build's: no file of one is in the other.
set(CPACK_PACKAGE_NAME ${VYCORE_NAME})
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

# Debian's rule: the soname's major follows the name, with a hyphen after a name ending in a
# digit (libvycore1, libvycore-qt6-1).
if(VYCORE_QT_MAJOR STREQUAL "5")
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME lib${VYCORE_NAME}${PROJECT_VERSION_MAJOR})
else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME lib${VYCORE_NAME}-${PROJECT_VERSION_MAJOR})
endif()
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "vycore shared library and its translations")
# The profile's database driver is a plugin, which dpkg-shlibdeps cannot see.
if(VYCORE_QT_MAJOR STREQUAL "5")
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libqt5sql5-sqlite")
    else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libqt6sql6-sqlite")
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
        "qt6-base-dev, qt6-declarative-dev, qt6-5compat-dev, qt6-serialport-dev")
endif()

# Headers, the CMake package (with the desktop kit the examples link) and the .pc file. The Qt
# development packages are those the package config and the .pc file ask for.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME lib${VYCORE_NAME}-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "vycore development files: headers, CMake package, pkg-config file")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qtbase5-dev, qtscript5-dev, libqt5serialport5-dev")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VYCORE_NAME}-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "vycore tools: the device simulator vysim, the client vyctl, the demo")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

set(CPACK_DEBIAN_DOCS_PACKAGE_NAME ${VYCORE_NAME}-doc)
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
