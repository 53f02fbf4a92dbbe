# Debian packages of the library, made in a build directory with
#   cpack -G DEB
# A shared build (-DBUILD_SHARED_LIBS=ON) gives two: the run-time library
# libostrel<major> (libostrel.so.<major> and the file it names) and the
# development files libostrel-dev (headers, the libostrel.so link, the CMake
# package, ostrel.pc), which depends on that exact run-time package and on
# libfmt-dev. A static build gives libostrel-dev alone, with libostrel.a.
# The packages install under /usr; configure with -DCMAKE_INSTALL_PREFIX=/usr
# as well so that the library lands in the multiarch directory
# (/usr/lib/<triplet>) rather than /usr/lib.

# 10.3-RC2 is 10.3~rc2 to Debian: a release candidate sorts before 10.3.
string(REPLACE "-" "~" _deb_version "${OSTREL_VERSION_TEXT}")
string(TOLOWER "${_deb_version}" _deb_version)
set(OSTREL_DEB_RUNTIME libostrel${PROJECT_VERSION_MAJOR})

set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VENDOR "Ostrel")
set(CPACK_PACKAGE_CONTACT "Ostrel developers <ostrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "STOMP 1.0/1.1/1.2 client library tuned to RabbitMQ (C++20)")
set(CPACK_PACKAGE_VERSION "${_deb_version}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${_deb_version}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/ostrel")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OSTREL_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "STOMP client library for RabbitMQ, run-time library\n"
  "Ostrel speaks STOMP 1.0, 1.1 and 1.2 over TCP with a message-service style API.")
# dpkg-shlibdeps names the packages of libfmt, libstdc++ and libc it needs;
# the shlibs file lets programs built against it depend on this package, and
# the package runs ldconfig when installed and removed.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libostrel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "STOMP client library for RabbitMQ, development files\n"
  "Headers (<ostrel/ostrel.h>), the CMake package (find_package(Ostrel)) and ostrel.pc.")
set(_dev_depends "libfmt-dev (>= ${fmt_VERSION}), libssl-dev (>= ${OPENSSL_VERSION})")
if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  string(PREPEND _dev_depends "${OSTREL_DEB_RUNTIME} (= ${_deb_version}), ")
else()
  set(CPACK_COMPONENTS_ALL Development)
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_dev_depends}")

include(CPack)
