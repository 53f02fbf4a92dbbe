# SPDX-License-Identifier: Apache-2.0
#
# Debian packages of the library, made in a build directory with
#   cpack -G DEB
# beside the Debian source package (debian/, dpkg-buildpackage), whose
# debian/control, changelog and copyright they take their names, descriptions,
# maintainer, dependencies and documentation from. A shared build
# (-DBUILD_SHARED_LIBS=ON) gives two: the run-time library libostrel<major>
# (libostrel.so.<major> and the file it names) and the development files
# libostrel-dev (headers, the libostrel.so link, the CMake package, ostrel.pc),
# which depends on that exact run-time package, libfmt-dev and libssl-dev. A
# static build gives libostrel-dev alone, with libostrel.a.
# The packages install under /usr; configure with -DCMAKE_INSTALL_PREFIX=/usr
# as well so that the library lands in the multiarch directory
# (/usr/lib/<triplet>) rather than /usr/lib.

set(OSTREL_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/debian)
set(OSTREL_DEB_RUNTIME libostrel${OSTREL_ABI_MAJOR})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${OSTREL_DEBIAN_DIR}/control ${OSTREL_DEBIAN_DIR}/changelog ${OSTREL_DEBIAN_DIR}/copyright)

# ostrel_debian_field(<paragraph> <field> <out>): a field of debian/control,
# from the source paragraph ("ostrel") or a package's, which inherits the
# source's Section; continuation lines kept as they are (a Description's
# extended text).
file(READ ${OSTREL_DEBIAN_DIR}/control _ostrel_control)
function(ostrel_debian_field paragraph field out)
  foreach(_name ${paragraph} ostrel)
    string(REGEX MATCH "(^|\n)(Source|Package): ${_name}\n([^\n]+\n?)+" _para "${_ostrel_control}")
    if(_para MATCHES "(^|\n)${field}:[ \n]([^\n]*(\n [^\n]*)*)")
      set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "debian/control: no ${field} for ${paragraph}")
endfunction()

execute_process(COMMAND dpkg-parsechangelog -l ${OSTREL_DEBIAN_DIR}/changelog -S Version
  OUTPUT_VARIABLE _changelog_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status)
if(_status EQUAL 0 AND NOT _changelog_version STREQUAL OSTREL_DEB_VERSION)
  message(FATAL_ERROR "debian/changelog is at version ${_changelog_version}, the project at "
    "${OSTREL_VERSION_TEXT} (${OSTREL_DEB_VERSION} to Debian): give it an entry for this version")
endif()

# Each package carries /usr/share/doc/<package>/copyright and changelog.gz
# (debian/changelog, as dh_installchangelogs installs it for a native
# package); only the packages install them, not cmake --install.
set(_doc_dir ${PROJECT_BINARY_DIR}/debian-doc)
file(MAKE_DIRECTORY ${_doc_dir})
execute_process(COMMAND gzip -9 -n -c ${OSTREL_DEBIAN_DIR}/changelog
  OUTPUT_FILE ${_doc_dir}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
function(ostrel_package_doc component package)
  install(FILES ${OSTREL_DEBIAN_DIR}/copyright ${_doc_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

ostrel_debian_field(ostrel Maintainer CPACK_PACKAGE_CONTACT)
ostrel_debian_field(ostrel Homepage CPACK_DEBIAN_PACKAGE_HOMEPAGE)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VENDOR "Ostrel developers")
set(CPACK_PACKAGE_VERSION "${OSTREL_DEB_VERSION}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${OSTREL_DEB_VERSION}")
# The descriptions are whole (summary line and extended text; CPack would put
# a shared CPACK_PACKAGE_DESCRIPTION_SUMMARY before each), in plain lines and
# an empty line between paragraphs, which CPack indents as debian/control has
# them.
function(ostrel_debian_description package out)
  ostrel_debian_field(${package} Description _text)
  string(REPLACE "\n .\n" "\n\n" _text "${_text}")
  string(REPLACE "\n " "\n" _text "${_text}")
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OSTREL_DEB_RUNTIME})
ostrel_debian_field(${OSTREL_DEB_RUNTIME} Section CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION)
ostrel_debian_description(${OSTREL_DEB_RUNTIME} CPACK_DEBIAN_RUNTIME_DESCRIPTION)
# dpkg-shlibdeps names the packages of libfmt, libssl, libstdc++ and libc it
# needs; the shlibs file lets programs built against it depend on this
# package (at least this version), and the ldconfig trigger updates the
# loader's cache when it is installed or removed. CPack would write
# maintainer scripts calling ldconfig instead; naming scripts that do not
# exist keeps it from writing them, and the package has none.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/debian-control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian-control/triggers
  ${PROJECT_BINARY_DIR}/debian-control/none/postinst ${PROJECT_BINARY_DIR}/debian-control/none/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libostrel-dev)
ostrel_debian_field(libostrel-dev Section CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION)
ostrel_debian_description(libostrel-dev CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION)
# debian/control's dependencies, with the version of this build for the
# run-time package (a static build has none).
ostrel_debian_field(libostrel-dev Depends _dev_depends)
string(REGEX REPLACE "[ \n]+" " " _dev_depends "${_dev_depends}")
string(REPLACE "\${binary:Version}" "${OSTREL_DEB_VERSION}" _dev_depends "${_dev_depends}")
string(REGEX REPLACE ", *\\\${misc:Depends}" "" _dev_depends "${_dev_depends}")
if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  ostrel_package_doc(Runtime ${OSTREL_DEB_RUNTIME})
else()
  set(CPACK_COMPONENTS_ALL Development)
  string(REGEX REPLACE "${OSTREL_DEB_RUNTIME} \\([^)]*\\), *" "" _dev_depends "${_dev_depends}")
endif()
ostrel_package_doc(Development libostrel-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_dev_depends}")

include(CPack)
