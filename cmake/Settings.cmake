# Built-in settings: fixed when the program is built, checked here so that a
# wrong value stops configure instead of producing a client that cannot talk
# to its service.

set(APPCHECK_BASE_URL "http://127.0.0.1:18080" CACHE STRING
    "Service base URL: http://host[:port], no path and no trailing slash")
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
set(appcheck_ca_certificates_pem "")

function(appcheck_setting_error variable message)
  message(FATAL_ERROR "${variable}: ${message}")
endfunction()

# Base URL: scheme, host, optional port 1-65535.
if(NOT APPCHECK_BASE_URL MATCHES "^http://([A-Za-z0-9._-]+)(:([0-9]+))?$")
  appcheck_setting_error(APPCHECK_BASE_URL
    "'${APPCHECK_BASE_URL}' is not of the form http://host[:port] (no path, no trailing slash, no https)")
endif()
set(base_url_port "${CMAKE_MATCH_3}")
if(NOT base_url_port STREQUAL "")
  if(base_url_port MATCHES "^0" OR base_url_port GREATER 65535)
    appcheck_setting_error(APPCHECK_BASE_URL "port '${base_url_port}' is not in 1..65535")
  endif()
endif()

foreach(code_variable APPCHECK_VERSION_API_CODE APPCHECK_ANNOUNCEMENT_API_CODE)
  if(NOT ${code_variable} MATCHES "^[0-9A-F]+$")
    appcheck_setting_error(${code_variable}
      "'${${code_variable}}' must be 16 uppercase hexadecimal characters")
  endif()
  string(LENGTH "${${code_variable}}" code_length)
  if(NOT code_length EQUAL 16)
    appcheck_setting_error(${code_variable}
      "'${${code_variable}}' has ${code_length} characters; 16 uppercase hexadecimal characters are required")
  endif()
endforeach()
if(APPCHECK_VERSION_API_CODE STREQUAL APPCHECK_ANNOUNCEMENT_API_CODE)
  appcheck_setting_error(APPCHECK_ANNOUNCEMENT_API_CODE
    "must differ from APPCHECK_VERSION_API_CODE (each endpoint has its own code)")
endif()

if(APPCHECK_CURRENT_VERSION STREQUAL "" OR APPCHECK_CURRENT_VERSION MATCHES "[\r\n\"\\\\]")
  appcheck_setting_error(APPCHECK_CURRENT_VERSION "must be a non-empty single-line version text")
endif()

# The development key pair and app key live in the build tree only; nothing
# secret is ever written to the source tree.
set(APPCHECK_DEV_DIR "${CMAKE_BINARY_DIR}/dev")
set(APPCHECK_DEV_PRIVATE_KEY_FILE "${APPCHECK_DEV_DIR}/private.pem")
set(APPCHECK_DEV_PUBLIC_KEY_FILE "${APPCHECK_DEV_DIR}/public.pem")
set(APPCHECK_DEV_APP_KEY_FILE "${APPCHECK_DEV_DIR}/app_key.txt")

if(APPCHECK_APP_KEY STREQUAL "" OR APPCHECK_PUBLIC_KEY_FILE STREQUAL "")
  find_program(APPCHECK_OPENSSL_EXECUTABLE openssl)
  if(NOT APPCHECK_OPENSSL_EXECUTABLE)
    message(FATAL_ERROR "The openssl command is needed to generate the development key pair "
                        "and app key (apt-get install openssl), or give APPCHECK_PUBLIC_KEY_FILE and APPCHECK_APP_KEY.")
  endif()
  file(MAKE_DIRECTORY "${APPCHECK_DEV_DIR}")
endif()

if(APPCHECK_PUBLIC_KEY_FILE STREQUAL "")
  if(NOT EXISTS "${APPCHECK_DEV_PRIVATE_KEY_FILE}")
    execute_process(
      COMMAND "${APPCHECK_OPENSSL_EXECUTABLE}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024
              -out "${APPCHECK_DEV_PRIVATE_KEY_FILE}"
      RESULT_VARIABLE genpkey_result ERROR_VARIABLE genpkey_error)
    if(NOT genpkey_result EQUAL 0)
      message(FATAL_ERROR "Generating the development RSA key failed: ${genpkey_error}")
    endif()
    file(CHMOD "${APPCHECK_DEV_PRIVATE_KEY_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(NOT EXISTS "${APPCHECK_DEV_PUBLIC_KEY_FILE}")
    execute_process(
      COMMAND "${APPCHECK_OPENSSL_EXECUTABLE}" pkey -in "${APPCHECK_DEV_PRIVATE_KEY_FILE}" -pubout
              -out "${APPCHECK_DEV_PUBLIC_KEY_FILE}"
      RESULT_VARIABLE pubout_result ERROR_VARIABLE pubout_error)
    if(NOT pubout_result EQUAL 0)
      message(FATAL_ERROR "Extracting the development public key failed: ${pubout_error}")
    endif()
  endif()
  set(appcheck_public_key_file "${APPCHECK_DEV_PUBLIC_KEY_FILE}")
  message(STATUS "appcheck: using the development key pair in ${APPCHECK_DEV_DIR}")
else()
  set(appcheck_public_key_file "${APPCHECK_PUBLIC_KEY_FILE}")
endif()

if(APPCHECK_APP_KEY STREQUAL "")
  if(NOT EXISTS "${APPCHECK_DEV_APP_KEY_FILE}")
    execute_process(
      COMMAND "${APPCHECK_OPENSSL_EXECUTABLE}" rand -hex 16
      OUTPUT_VARIABLE generated_app_key OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rand_result)
    if(NOT rand_result EQUAL 0)
      message(FATAL_ERROR "Generating the development app key failed")
    endif()
    file(WRITE "${APPCHECK_DEV_APP_KEY_FILE}" "${generated_app_key}\n")
    file(CHMOD "${APPCHECK_DEV_APP_KEY_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  file(STRINGS "${APPCHECK_DEV_APP_KEY_FILE}" appcheck_app_key LIMIT_COUNT 1)
  message(STATUS "appcheck: using the development app key in ${APPCHECK_DEV_APP_KEY_FILE}")
else()
  set(appcheck_app_key "${APPCHECK_APP_KEY}")
endif()

if(NOT appcheck_app_key MATCHES "^[0-9a-f]+$")
  appcheck_setting_error(APPCHECK_APP_KEY "must be 32 lowercase hexadecimal characters")
endif()
string(LENGTH "${appcheck_app_key}" app_key_length)
if(NOT app_key_length EQUAL 32)
  appcheck_setting_error(APPCHECK_APP_KEY
    "has ${app_key_length} characters; 32 lowercase hexadecimal characters are required")
endif()

# The public key: a readable PEM SubjectPublicKeyInfo holding an RSA key.
if(NOT EXISTS "${appcheck_public_key_file}" OR IS_DIRECTORY "${appcheck_public_key_file}")
  appcheck_setting_error(APPCHECK_PUBLIC_KEY_FILE "'${appcheck_public_key_file}' does not exist")
endif()
file(READ "${appcheck_public_key_file}" appcheck_public_key_pem)
string(STRIP "${appcheck_public_key_pem}" appcheck_public_key_pem)
string(REPLACE "\r" "" appcheck_public_key_pem "${appcheck_public_key_pem}")
if(NOT appcheck_public_key_pem MATCHES "^-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/=\n]+\n-----END PUBLIC KEY-----$")
  appcheck_setting_error(APPCHECK_PUBLIC_KEY_FILE
    "'${appcheck_public_key_file}' is not a single PEM block of type PUBLIC KEY (SubjectPublicKeyInfo)")
endif()
find_program(APPCHECK_OPENSSL_EXECUTABLE openssl)
if(APPCHECK_OPENSSL_EXECUTABLE)
  execute_process(
    COMMAND "${APPCHECK_OPENSSL_EXECUTABLE}" rsa -pubin -in "${appcheck_public_key_file}" -noout
    RESULT_VARIABLE rsa_check_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT rsa_check_result EQUAL 0)
    appcheck_setting_error(APPCHECK_PUBLIC_KEY_FILE
      "'${appcheck_public_key_file}' does not hold an RSA public key")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${appcheck_public_key_file}")

set(APPCHECK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/built_in_settings.cpp.in"
               "${APPCHECK_GENERATED_DIR}/built_in_settings.cpp" @ONLY)

# What the development service defaults to, so that the default build and
# the service agree with no flags.
set(APPCHECK_DEV_SERVICE_APP_KEY "${appcheck_app_key}")
