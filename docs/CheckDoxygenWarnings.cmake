# Fails on every Doxygen warning in LOG but those about undocumented members
# whose name is their documentation: accessors (GetX, SetX, IsX, HasX), the
# fields of plain structs and counted-reference aliases (XPtr).
#   cmake -DLOG=<warnings file> -P CheckDoxygenWarnings.cmake
if(NOT EXISTS "${LOG}")
  message(FATAL_ERROR "no Doxygen warnings file at ${LOG}")
endif()
file(STRINGS "${LOG}" _lines)
set(_trivial_accessor "warning: Member (Get|Set|Is|Has)[A-Z][A-Za-z0-9_]*\\(.*\\(function\\) of (class|struct) [A-Za-z0-9_:]+ is not documented\\.$")
set(_trivial_field "warning: Member [A-Za-z0-9_]+ \\(variable\\) of struct [A-Za-z0-9_:]+ is not documented\\.$")
set(_trivial_alias "warning: Member [A-Za-z0-9_]+Ptr \\(typedef\\) of namespace [A-Za-z0-9_:]+ is not documented\\.$")
set(_failures)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "${_trivial_accessor}" OR _line MATCHES "${_trivial_field}" OR _line MATCHES "${_trivial_alias}")
    continue()
  endif()
  list(APPEND _failures "${_line}")
endforeach()
if(_failures)
  list(JOIN _failures "\n" _text)
  message("${_text}")
  list(LENGTH _failures _count)
  message(FATAL_ERROR "${_count} Doxygen warnings (above)")
endif()
