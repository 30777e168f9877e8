# Built-in settings: fixed when the program is built, checked here so that a
# wrong value stops configure instead of producing a client that cannot talk
# to its service.

# The development service's address. Left at this value, the build trusts the
# development CA generated below (for https) and nothing else.
set(appcheck_default_base_url "https://127.0.0.1:18443")
set(APPCHECK_BASE_URL "${appcheck_default_base_url}" CACHE STRING
    "Service base URL: http[s]://host[:port] (host name, IPv4 or [IPv6]), no path and no trailing slash")
set(APPCHECK_APP_KEY "" CACHE STRING
    "Application key, 32 lowercase hex characters (empty: generate a development key)")
set(APPCHECK_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "PEM SubjectPublicKeyInfo of the service's RSA key (empty: generate a development key pair)")
set(APPCHECK_VERSION_API_CODE "5A0C9E3B71D24F86" CACHE STRING
    "Endpoint code of the version endpoint, 16 uppercase hex characters")
set(APPCHECK_ANNOUNCEMENT_API_CODE "C3E17B9042AF6D58" CACHE STRING
    "Endpoint code of the announcement endpoint, 16 uppercase hex characters")
set(APPCHECK_CURRENT_VERSION "1000" CACHE STRING "The program's own version")
set(APPCHECK_PINNED_KEYS "" CACHE STRING
    "sha256//<base64> hashes of the server key (SubjectPublicKeyInfo), separated by \";\" (empty: no pinning)")
set(APPCHECK_CA_FILE "" CACHE FILEPATH
    "PEM file of the CA certificates trusted for an https base URL (empty: the development CA for a loopback URL, else the platform store)")
option(APPCHECK_TRUST_DEV_CA
       "With an https loopback base URL and no APPCHECK_CA_FILE, trust the development CA generated in build/dev/ (OFF: the platform's store)"
       ON)
set(appcheck_ca_certificates_pem "")

function(appcheck_setting_error variable message)
  message(FATAL_ERROR "${variable}: ${message}")
endfunction()

# --- The rules ---------------------------------------------------------------
# Every rule a setting must keep is written once, in service/settings_rules.cpp:
# the library applies it when a client is made, and this step applies it to
# the built-in settings through appcheck-settings-check, a program for the
# machine that builds, made from that same source (cmake/settings_check) with
# the host's compiler: in a cross build too, where nothing of the target can
# run here. APPCHECK_SETTINGS_CHECKER names one already built (a native build
# has it in settings-check/), so that a cross build need not make its own.
set(APPCHECK_SETTINGS_CHECKER "" CACHE FILEPATH
    "appcheck-settings-check for the building machine (empty: build it in settings-check/)")
set(appcheck_settings_checker "${APPCHECK_SETTINGS_CHECKER}")
if(appcheck_settings_checker STREQUAL "")
  set(checker_dir "${CMAKE_BINARY_DIR}/settings-check")
  set(appcheck_settings_checker "${checker_dir}/appcheck-settings-check")
  if(NOT EXISTS "${checker_dir}/CMakeCache.txt")
    set(checker_options -DAPPCHECK_SOURCE_DIR=${PROJECT_SOURCE_DIR})
    if(NOT CMAKE_CROSSCOMPILING)
      list(APPEND checker_options -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
    endif()
    # A cross build's pkg-config directories name the target's libraries.
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_SYSROOT_DIR
              "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}/cmake/settings_check" -B "${checker_dir}"
              -G "${CMAKE_GENERATOR}" ${checker_options}
      RESULT_VARIABLE checker_result OUTPUT_VARIABLE checker_output ERROR_VARIABLE checker_output)
    if(NOT checker_result EQUAL 0)
      file(REMOVE "${checker_dir}/CMakeCache.txt")
      message(FATAL_ERROR "Configuring the settings checker (needs the host's C++ compiler, OpenSSL 3 and "
                          "jsoncpp development files) failed:\n${checker_output}")
    endif()
  endif()
  # Up to date in a moment when nothing changed; rebuilt when the rules did.
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${checker_dir}"
                  RESULT_VARIABLE checker_result OUTPUT_VARIABLE checker_output ERROR_VARIABLE checker_output)
  if(NOT checker_result EQUAL 0)
    message(FATAL_ERROR "Building the settings checker failed:\n${checker_output}")
  endif()
endif()

# appcheck_check_settings([BASE_URL_PARTS | WRITE_PEM] member value-or-file
# ...): runs the checker on the given settings; a broken rule stops
# configure, naming the cache variable. Each value travels in a file, so that
# no text is split as a CMake list. With BASE_URL_PARTS,
# appcheck_base_url_parts receives the base URL's parts as the checker read
# them (a list: scheme, host, port, loopback, host as a URL writes it). With
# WRITE_PEM, the checker writes what it read of the PEM settings given into
# appcheck_settings_pem_dir (see appcheck_read_pem).
set(appcheck_setting_variable_baseUrl APPCHECK_BASE_URL)
set(appcheck_setting_variable_appKey APPCHECK_APP_KEY)
set(appcheck_setting_variable_publicKey APPCHECK_PUBLIC_KEY_FILE)
set(appcheck_setting_variable_versionApiCode APPCHECK_VERSION_API_CODE)
set(appcheck_setting_variable_announcementApiCode APPCHECK_ANNOUNCEMENT_API_CODE)
set(appcheck_setting_variable_currentVersion APPCHECK_CURRENT_VERSION)
set(appcheck_setting_variable_caCertificates APPCHECK_CA_FILE)
set(appcheck_setting_variable_pinnedKeys APPCHECK_PINNED_KEYS)
set(appcheck_settings_input_dir "${CMAKE_BINARY_DIR}/settings-check-input")
set(appcheck_settings_pem_dir "${CMAKE_BINARY_DIR}/settings-check-pem")
file(MAKE_DIRECTORY "${appcheck_settings_input_dir}")
function(appcheck_check_settings)
  set(arguments "")
  set(pairs "${ARGN}")
  if(ARGV0 STREQUAL "BASE_URL_PARTS")
    set(arguments --base-url-parts)
    list(REMOVE_AT pairs 0)
  elseif(ARGV0 STREQUAL "WRITE_PEM")
    set(arguments --write-pem "${appcheck_settings_pem_dir}")
    list(REMOVE_AT pairs 0)
  endif()
  list(LENGTH pairs count)
  set(index 0)
  while(index LESS count)
    list(GET pairs ${index} member)
    math(EXPR index "${index} + 1")
    list(GET pairs ${index} what)
    math(EXPR index "${index} + 1")
    if(what MATCHES "^FILE:(.*)$")
      list(APPEND arguments "${member}@=${CMAKE_MATCH_1}")
    else()
      file(WRITE "${appcheck_settings_input_dir}/${member}" "${${what}}")
      list(APPEND arguments "${member}@=${appcheck_settings_input_dir}/${member}")
    endif()
  endwhile()
  execute_process(COMMAND "${appcheck_settings_checker}" ${arguments}
                  RESULT_VARIABLE check_result OUTPUT_VARIABLE check_output ERROR_VARIABLE check_error)
  if(check_result EQUAL 1)
    string(FIND "${check_output}" "\n" newline)
    string(SUBSTRING "${check_output}" 0 ${newline} member)
    math(EXPR rule_start "${newline} + 1")
    string(SUBSTRING "${check_output}" ${rule_start} -1 rule)
    string(STRIP "${rule}" rule)
    appcheck_setting_error(${appcheck_setting_variable_${member}} "${rule}")
  elseif(NOT check_result EQUAL 0)
    message(FATAL_ERROR "The settings checker ${appcheck_settings_checker} failed (${check_result}): ${check_error}")
  endif()
  if(ARGV0 STREQUAL "BASE_URL_PARTS")
    string(STRIP "${check_output}" check_output)
    string(REPLACE "\n" ";" check_output "${check_output}")
    set(appcheck_base_url_parts "${check_output}" PARENT_SCOPE)
  endif()
endfunction()

# appcheck_read_pem(member file variable): file's PEM blocks as member's rule
# read them, written anew by the checker (only the certificates, or the one
# key, whatever else the file holds), into variable, and their number into
# variable_count. The text cannot end the raw string it is embedded in.
function(appcheck_read_pem member file variable)
  file(REMOVE_RECURSE "${appcheck_settings_pem_dir}")
  file(MAKE_DIRECTORY "${appcheck_settings_pem_dir}")
  appcheck_check_settings(WRITE_PEM ${member} "FILE:${file}")
  file(READ "${appcheck_settings_pem_dir}/${member}.pem" text)
  file(READ "${appcheck_settings_pem_dir}/${member}.count" count)
  string(STRIP "${count}" count)
  set(${variable} "${text}" PARENT_SCOPE)
  set(${variable}_count "${count}" PARENT_SCOPE)
endfunction()

# The development CA, made below in the build tree, may be named as
# APPCHECK_CA_FILE before it exists: it is then checked once it is made.
set(APPCHECK_DEV_TLS_DIR "${CMAKE_BINARY_DIR}/dev")
set(APPCHECK_DEV_CA_FILE "${APPCHECK_DEV_TLS_DIR}/dev-ca.pem")
set(appcheck_ca_file_is_dev_ca OFF)
if(NOT APPCHECK_CA_FILE STREQUAL "")
  file(MAKE_DIRECTORY "${APPCHECK_DEV_TLS_DIR}")
  get_filename_component(given_ca_dir "${APPCHECK_CA_FILE}" DIRECTORY)
  get_filename_component(given_ca_name "${APPCHECK_CA_FILE}" NAME)
  if(IS_DIRECTORY "${given_ca_dir}")
    file(REAL_PATH "${given_ca_dir}" given_ca_dir)
    file(REAL_PATH "${APPCHECK_DEV_TLS_DIR}" dev_tls_dir)
    if(given_ca_dir STREQUAL dev_tls_dir AND given_ca_name STREQUAL "dev-ca.pem")
      set(appcheck_ca_file_is_dev_ca ON)
    endif()
  endif()
endif()

# Files are named by the settings; their existence is this step's to check.
foreach(file_variable APPCHECK_PUBLIC_KEY_FILE APPCHECK_CA_FILE)
  if(file_variable STREQUAL "APPCHECK_CA_FILE" AND appcheck_ca_file_is_dev_ca)
    continue()
  endif()
  if(NOT ${file_variable} STREQUAL "" AND (NOT EXISTS "${${file_variable}}" OR IS_DIRECTORY "${${file_variable}}"))
    appcheck_setting_error(${file_variable} "'${${file_variable}}' does not exist")
  endif()
endforeach()
set(given_settings baseUrl APPCHECK_BASE_URL versionApiCode APPCHECK_VERSION_API_CODE
    announcementApiCode APPCHECK_ANNOUNCEMENT_API_CODE currentVersion APPCHECK_CURRENT_VERSION
    pinnedKeys APPCHECK_PINNED_KEYS)
if(NOT APPCHECK_APP_KEY STREQUAL "")
  list(APPEND given_settings appKey APPCHECK_APP_KEY)
endif()
if(NOT APPCHECK_PUBLIC_KEY_FILE STREQUAL "")
  list(APPEND given_settings publicKey "FILE:${APPCHECK_PUBLIC_KEY_FILE}")
endif()
if(NOT APPCHECK_CA_FILE STREQUAL "" AND NOT appcheck_ca_file_is_dev_ca)
  list(APPEND given_settings caCertificates "FILE:${APPCHECK_CA_FILE}")
endif()
appcheck_check_settings(BASE_URL_PARTS ${given_settings})

# The base URL's parts as the one URL reader gave them, for this step's own
# choices (the development CA, loopback defaults) and, through the file
# below, for the scripts. A loopback host is one the development service's
# certificate names: the end-to-end tests and the service's defaults follow
# the base URL, and over https it is the development service.
list(GET appcheck_base_url_parts 0 APPCHECK_BASE_URL_SCHEME)
list(GET appcheck_base_url_parts 1 APPCHECK_BASE_URL_HOST)
list(GET appcheck_base_url_parts 2 APPCHECK_BASE_URL_PORT)
list(GET appcheck_base_url_parts 3 APPCHECK_BASE_URL_IS_LOOPBACK)
list(GET appcheck_base_url_parts 4 base_url_host_in_url)
set(APPCHECK_BASE_URL_PARTS_FILE "${CMAKE_BINARY_DIR}/base-url.env")
file(CONFIGURE OUTPUT "${APPCHECK_BASE_URL_PARTS_FILE}" @ONLY CONTENT
"# The built-in base URL's parts, written by configure (scripts/lib/base-url.sh reads them).
base_url='@APPCHECK_BASE_URL@'
base_url_scheme=@APPCHECK_BASE_URL_SCHEME@
base_url_host='@APPCHECK_BASE_URL_HOST@'
base_url_host_in_url='@base_url_host_in_url@'
base_url_port=@APPCHECK_BASE_URL_PORT@
")
if(NOT APPCHECK_PINNED_KEYS STREQUAL "" AND APPCHECK_BASE_URL_SCHEME STREQUAL "http")
  message(STATUS "appcheck: APPCHECK_PINNED_KEYS is unused with the http base URL ${APPCHECK_BASE_URL}")
endif()

# What the settings leave to the build, made by the checker in the build
# tree (cmake/settings_check/development_files.h) and kept there: for the
# development service a CA and a server certificate for 127.0.0.1, ::1 and
# localhost, its RSA key pair and the app key. The keys are owner-only and
# never leave build/dev/; nothing secret is written to the source tree.
set(APPCHECK_DEV_DIR "${APPCHECK_DEV_TLS_DIR}")
set(APPCHECK_DEV_CA_KEY_FILE "${APPCHECK_DEV_DIR}/dev-ca-key.pem")
set(APPCHECK_DEV_TLS_CERT_FILE "${APPCHECK_DEV_DIR}/server.pem")
set(APPCHECK_DEV_TLS_KEY_FILE "${APPCHECK_DEV_DIR}/server-key.pem")
set(APPCHECK_DEV_PRIVATE_KEY_FILE "${APPCHECK_DEV_DIR}/private.pem")
set(APPCHECK_DEV_PUBLIC_KEY_FILE "${APPCHECK_DEV_DIR}/public.pem")
set(APPCHECK_DEV_APP_KEY_FILE "${APPCHECK_DEV_DIR}/app_key.txt")
set(development_files "")
set(APPCHECK_DEV_TLS_READY OFF)
if(APPCHECK_BASE_URL_SCHEME STREQUAL "https" OR APPCHECK_BUILD_DEVSERVER OR appcheck_ca_file_is_dev_ca)
  list(APPEND development_files tls)
  set(APPCHECK_DEV_TLS_READY ON)
endif()
if(APPCHECK_PUBLIC_KEY_FILE STREQUAL "")
  list(APPEND development_files signing-key)
endif()
if(APPCHECK_APP_KEY STREQUAL "")
  list(APPEND development_files app-key)
endif()
if(development_files)
  file(MAKE_DIRECTORY "${APPCHECK_DEV_DIR}")
  execute_process(COMMAND "${appcheck_settings_checker}" --make-development-files "${APPCHECK_DEV_DIR}" ${development_files}
                  RESULT_VARIABLE make_result ERROR_VARIABLE make_error)
  if(NOT make_result EQUAL 0)
    message(FATAL_ERROR "Making the development files (${development_files}) in ${APPCHECK_DEV_DIR} failed: ${make_error}")
  endif()
endif()
# The test scripts that make keys of their own use the openssl command.
find_program(APPCHECK_OPENSSL_EXECUTABLE openssl)

if(appcheck_ca_file_is_dev_ca)
  if(NOT EXISTS "${APPCHECK_DEV_CA_FILE}")
    appcheck_setting_error(APPCHECK_CA_FILE "'${APPCHECK_CA_FILE}' does not exist: the development CA was not made")
  endif()
  appcheck_check_settings(caCertificates "FILE:${APPCHECK_DEV_CA_FILE}")
endif()

# Trusted CAs for https: the given file, or the development CA for a
# loopback base URL (the development service's), or nothing, which means
# the platform's store at run time.
set(APPCHECK_TRUSTS_DEV_CA OFF)
if(NOT APPCHECK_CA_FILE STREQUAL "")
  set(ca_file "${APPCHECK_CA_FILE}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${APPCHECK_CA_FILE}")
elseif(APPCHECK_BASE_URL_SCHEME STREQUAL "https" AND APPCHECK_BASE_URL_IS_LOOPBACK AND APPCHECK_TRUST_DEV_CA
       AND APPCHECK_DEV_TLS_READY)
  set(ca_file "${APPCHECK_DEV_CA_FILE}")
  message(STATUS "appcheck: trusting the development CA ${APPCHECK_DEV_CA_FILE}")
else()
  set(ca_file "")
  if(APPCHECK_BASE_URL_SCHEME STREQUAL "https")
    message(STATUS "appcheck: no APPCHECK_CA_FILE; the platform's CA store is trusted at run time")
  endif()
endif()
if(NOT ca_file STREQUAL "")
  # The certificates as the rules read them, and nothing else of the file.
  appcheck_read_pem(caCertificates "${ca_file}" ca_text)
  if(ca_file STREQUAL APPCHECK_DEV_CA_FILE OR appcheck_ca_file_is_dev_ca)
    set(APPCHECK_TRUSTS_DEV_CA ON)
  endif()
  if(APPCHECK_BASE_URL_SCHEME STREQUAL "https")
    set(appcheck_ca_certificates_pem "${ca_text}")
    message(STATUS "appcheck: embedding ${ca_text_count} CA certificate(s) from ${ca_file}")
  else()
    message(STATUS "appcheck: APPCHECK_CA_FILE is unused with the http base URL ${APPCHECK_BASE_URL}")
  endif()
endif()

if(APPCHECK_PUBLIC_KEY_FILE STREQUAL "")
  set(appcheck_public_key_file "${APPCHECK_DEV_PUBLIC_KEY_FILE}")
  message(STATUS "appcheck: using the development key pair in ${APPCHECK_DEV_DIR}")
else()
  set(appcheck_public_key_file "${APPCHECK_PUBLIC_KEY_FILE}")
endif()
if(APPCHECK_APP_KEY STREQUAL "")
  file(STRINGS "${APPCHECK_DEV_APP_KEY_FILE}" appcheck_app_key LIMIT_COUNT 1)
  message(STATUS "appcheck: using the development app key in ${APPCHECK_DEV_APP_KEY_FILE}")
else()
  set(appcheck_app_key "${APPCHECK_APP_KEY}")
endif()

# Generated keys keep the rules too; a damaged development file says so.
set(generated_settings "")
if(APPCHECK_APP_KEY STREQUAL "")
  list(APPEND generated_settings appKey appcheck_app_key)
endif()
if(APPCHECK_PUBLIC_KEY_FILE STREQUAL "")
  list(APPEND generated_settings publicKey "FILE:${appcheck_public_key_file}")
endif()
if(generated_settings)
  appcheck_check_settings(${generated_settings})
endif()

# The key as embedded: as the rules read it, one SubjectPublicKeyInfo block.
appcheck_read_pem(publicKey "${appcheck_public_key_file}" appcheck_public_key_pem)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${appcheck_public_key_file}")

set(APPCHECK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/built_in_settings.cpp.in"
               "${APPCHECK_GENERATED_DIR}/built_in_settings.cpp" @ONLY)

# What the development service defaults to, so that the default build and
# the service agree with no flags.
set(APPCHECK_DEV_SERVICE_APP_KEY "${appcheck_app_key}")
