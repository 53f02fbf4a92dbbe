# SPDX-License-Identifier: Apache-2.0
#
# ostrel_versions(<text> <package-var> <debian-var>)
#
# The version text the library reports is X.Y (a release), X.Y.Z (a bug-fix
# release) or X.Y-RCn (release candidate n of X.Y). A release candidate comes
# before its release and after the one before it, and every tool that compares
# versions has to see it so:
#  - CMake (find_package) and pkg-config compare numbers only, so X.Y-RCn is
#    the package version X.(Y-1).99.n there (10.3-RC2 is 10.2.99.2, 11.0-RC1
#    is 10.99.99.1), which meets a request for X.(Y-1) and not one for X.Y;
#  - Debian sorts "~" before anything, even the end: X.Y-RCn is X.Y~rcn.
# A release is the same number to all of them.
function(ostrel_versions text package_var debian_var)
  if(text MATCHES "^([0-9]+)\\.([0-9]+)-RC([1-9][0-9]*)$")
    set(major ${CMAKE_MATCH_1})
    set(minor ${CMAKE_MATCH_2})
    set(rc ${CMAKE_MATCH_3})
    set(debian "${major}.${minor}~rc${rc}")
    if(minor GREATER 0)
      math(EXPR minor "${minor} - 1")
      set(package "${major}.${minor}.99.${rc}")
    elseif(major GREATER 0)
      math(EXPR major "${major} - 1")
      set(package "${major}.99.99.${rc}")
    else()
      message(FATAL_ERROR "Version ${text}: a release candidate of 0.0 has no number before it")
    endif()
  elseif(text MATCHES "^[0-9]+\\.[0-9]+(\\.[0-9]+)?$")
    set(package "${text}")
    set(debian "${text}")
  else()
    message(FATAL_ERROR "Version ${text} is neither X.Y, X.Y.Z nor X.Y-RCn")
  endif()
  set(${package_var} "${package}" PARENT_SCOPE)
  set(${debian_var} "${debian}" PARENT_SCOPE)
endfunction()
