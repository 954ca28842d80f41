# Debian packages: cpack -G DEB in the build folder makes one package per
# install component (packaging/CMakeLists.txt):
#   libskf-vt0      the library and the udev rule
#   libskf-vt-dev   header, .so link, pkg-config file, CMake package
#   skf-vt-tools    skftool, vkey, man pages, bash completion
# Dependencies on other packages come from dpkg-shlibdeps.
set(SKF_VT_DEB_MAINTAINER "SKF_VT maintainers <skf-vt@example.org>" CACHE STRING
  "the Maintainer field of the Debian packages (a placeholder until one is chosen)")
set(SKF_VT_DEB_HOMEPAGE "https://example.org/skf-vt" CACHE STRING
  "the Homepage field of the Debian packages (a placeholder until one is chosen)")

set(CPACK_PACKAGE_NAME "skf-vt")
set(CPACK_PACKAGE_VENDOR "SKF_VT")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SKF_VT_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL lib dev tools)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SKF_VT_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SKF_VT_DEB_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# skftool links libSKF_VT.so.0, which is in no installed package yet: found
# in the build folder; the tools' dependency on libskf-vt0 is stated below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(SKF_VT_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME "libskf-vt0")
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only the library package has a shared library
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# ldconfig runs by trigger; the scripts apply the udev rule to a key already
# plugged in (they replace CPack's, which only call ldconfig).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION "GM/T 0016 smart-key library for Veltrane USB keys
The exported SKF_ functions with which applications find a Veltrane USB key,
log in, manage its applications, files and containers, and sign, verify,
encrypt, decrypt, hash, MAC and agree keys with SM2, RSA, SM4 and SM3.
This package holds the shared library and the udev rule that gives the user
at the seat access to a plugged-in key.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libskf-vt-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libskf-vt0 (= ${SKF_VT_DEB_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "GM/T 0016 smart-key library for Veltrane USB keys - development files
The header skf.h, the libSKF_VT.so link, the pkg-config file skf_vt.pc and
the CMake package (find_package(SKF_VT), target SKF_VT::SKF_VT).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "skf-vt-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libskf-vt0 (= ${SKF_VT_DEB_VERSION})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "tools for Veltrane USB keys: skftool and the virtual key vkey
skftool works with Veltrane USB keys through the SKF_VT library from the
command line. vkey is a virtual key: a program that takes a USB key's place,
for development and test runs without a physical key.")

include(CPack)
