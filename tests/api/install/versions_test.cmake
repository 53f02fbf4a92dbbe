# A release candidate comes before its release and after the one before it, to
# CMake, pkg-config and dpkg alike; debian/changelog and CHANGELOG.md start
# with the project's version.
#   cmake -DSOURCE_DIR=<tree> -DVERSION_TEXT=<text> -DWORK_DIR=<scratch> -P versions_test.cmake
include(${SOURCE_DIR}/cmake/OstrelVersion.cmake)

# text, package version (CMake, pkg-config), Debian version
set(table
  10.3        10.3        10.3
  10.3.1      10.3.1      10.3.1
  10.3-RC1    10.2.99.1   10.3~rc1
  10.3-RC2    10.2.99.2   10.3~rc2
  10.3-RC12   10.2.99.12  10.3~rc12
  11.0-RC1    10.99.99.1  11.0~rc1)
while(table)
  list(POP_FRONT table text package debian)
  ostrel_versions(${text} got_package got_debian)
  if(NOT got_package STREQUAL package OR NOT got_debian STREQUAL debian)
    message(SEND_ERROR "${text}: package ${got_package}, Debian ${got_debian}; expected ${package}, ${debian}")
  endif()
endwhile()

# Each before the next, as every tool compares them.
set(order 10.2 10.2.1 10.3-RC1 10.3-RC2 10.3-RC12 10.3 10.3.1 10.4-RC1 10.4 10.9 11.0-RC1 11.0)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# pkg-config compares a request with a module's Version: one module per version.
function(pc_at_least module request out)
  execute_process(COMMAND pkg-config --atleast-version ${request} ${module}
    RESULT_VARIABLE status)
  if(status EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
set(ENV{PKG_CONFIG_PATH} ${WORK_DIR})
set(previous "")
foreach(text ${order})
  ostrel_versions(${text} package debian)
  string(MAKE_C_IDENTIFIER "v${text}" module)
  file(WRITE ${WORK_DIR}/${module}.pc "Name: ${module}\nDescription: ${text}\nVersion: ${package}\n")
  if(previous)
    list(GET previous 0 earlier_text)
    list(GET previous 1 earlier_package)
    list(GET previous 2 earlier_debian)
    list(GET previous 3 earlier_module)
    if(NOT earlier_package VERSION_LESS package)
      message(SEND_ERROR "CMake: ${earlier_text} (${earlier_package}) is not before ${text} (${package})")
    endif()
    execute_process(COMMAND dpkg --compare-versions ${earlier_debian} lt ${debian} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(SEND_ERROR "dpkg: ${earlier_debian} is not before ${debian}")
    endif()
    pc_at_least(${module} ${earlier_package} later_meets_earlier)
    pc_at_least(${earlier_module} ${package} earlier_meets_later)
    if(NOT later_meets_earlier OR earlier_meets_later)
      message(SEND_ERROR "pkg-config: ${earlier_package} is not before ${package}")
    endif()
  endif()
  set(previous ${text} ${package} ${debian} ${module})
endforeach()

# The project's version heads both histories.
ostrel_versions(${VERSION_TEXT} package debian)
execute_process(COMMAND dpkg-parsechangelog -l ${SOURCE_DIR}/debian/changelog -S Version
  OUTPUT_VARIABLE changelog_version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT changelog_version STREQUAL debian)
  message(SEND_ERROR "debian/changelog starts at ${changelog_version}, not ${debian}")
endif()
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md headings REGEX "^## ")
list(GET headings 0 newest)
string(REPLACE "." "\\." pattern "${VERSION_TEXT}")
if(NOT newest MATCHES "^## ${pattern}( |$)")
  message(SEND_ERROR "CHANGELOG.md starts with '${newest}', not ${VERSION_TEXT}")
endif()
