# cmake -DVARIANT=... -DFROM=HEADER -DTO=... -P variant_header.cmake writes
# a public header changed for a variant of the library (broken_variants.sh):
#   swapped       appcheck.h: base_url and app_key of appcheck_settings in
#                 the other order: the same members, moved
#   appended      appcheck.h: a member appended to appcheck_settings_problem,
#                 its first form named by it: a C struct grown by the rules
#   cxx_appended  outcome.h: a member appended to appcheck::CheckResult,
#                 which the C++ calls return by value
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
  set(base_url "    const char* base_url;              /**< appcheck::Settings::baseUrl */\n")
  set(app_key "    const char* app_key;               /**< appcheck::Settings::appKey */\n")
  edit("${base_url}${app_key}" "${app_key}${base_url}")
elseif(VARIANT STREQUAL "appended")
  edit("    char rule[512];\n" "    char rule[512];\n    long long appended;\n")
  edit("APPCHECK_SIZE_THROUGH(appcheck_settings_problem, rule)"
       "APPCHECK_SIZE_THROUGH(appcheck_settings_problem, appended)")
elseif(VARIANT STREQUAL "cxx_appended")
  edit("    bool verified() const { return outcome == Outcome::Verified; }\n};"
       "    int appended = 0;\n    bool verified() const { return outcome == Outcome::Verified; }\n};")
else()
  message(FATAL_ERROR "no variant ${VARIANT}")
endif()
file(WRITE ${TO} "${header}")
