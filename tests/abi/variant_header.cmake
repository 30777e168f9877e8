# cmake -DVARIANT=swapped|appended -DFROM=appcheck.h -DTO=... -P variant_header.cmake
# writes appcheck.h changed for a variant of the library (broken_variants.sh):
#   swapped    base_url and app_key of appcheck_settings in the other order:
#              the same members, moved
#   appended   a member appended to appcheck_settings_problem, its first
#              form named by it: a struct grown by the rules
file(READ ${FROM} header)

# Replaces from with to in the header; from must be there.
function(edit from to)
  string(FIND "${header}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${FROM} no longer holds \"${from}\": make the ${VARIANT} variant another way")
  endif()
  string(REPLACE "${from}" "${to}" header "${header}")
  set(header "${header}" PARENT_SCOPE)
endfunction()

if(VARIANT STREQUAL "swapped")
  edit("    const char* base_url;\n    const char* app_key;\n" "    const char* app_key;\n    const char* base_url;\n")
elseif(VARIANT STREQUAL "appended")
  edit("    char rule[512];\n" "    char rule[512];\n    long long appended;\n")
  edit("APPCHECK_SIZE_THROUGH(appcheck_settings_problem, rule)"
       "APPCHECK_SIZE_THROUGH(appcheck_settings_problem, appended)")
else()
  message(FATAL_ERROR "no variant ${VARIANT}")
endif()
file(WRITE ${TO} "${header}")
