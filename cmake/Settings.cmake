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
    "PEM file of the CA certificates trusted for an https base URL (empty: the development CA for the default URL, else the platform store)")
set(appcheck_ca_certificates_pem "")

function(appcheck_setting_error variable message)
  message(FATAL_ERROR "${variable}: ${message}")
endfunction()

# Base URL: scheme (any case), host name, IPv4 literal or bracketed IPv6
# literal, optional port 1-65535. Nothing else: no userinfo, path, query or
# trailing slash.
set(base_url_form "http[s]://host[:port] with a host name, an IPv4 address or a bracketed IPv6 address")
if(NOT APPCHECK_BASE_URL MATCHES "^([A-Za-z]+)://(.*)$")
  appcheck_setting_error(APPCHECK_BASE_URL "'${APPCHECK_BASE_URL}' is not of the form ${base_url_form}")
endif()
string(TOLOWER "${CMAKE_MATCH_1}" APPCHECK_BASE_URL_SCHEME)
set(base_url_authority "${CMAKE_MATCH_2}")
if(NOT APPCHECK_BASE_URL_SCHEME MATCHES "^https?$")
  appcheck_setting_error(APPCHECK_BASE_URL
    "scheme '${APPCHECK_BASE_URL_SCHEME}' is not supported: http or https")
endif()
if(base_url_authority MATCHES "@")
  appcheck_setting_error(APPCHECK_BASE_URL "'${APPCHECK_BASE_URL}' holds userinfo (user@): not allowed")
endif()
if(base_url_authority MATCHES "[/?#]")
  appcheck_setting_error(APPCHECK_BASE_URL
    "'${APPCHECK_BASE_URL}' has a path, query or trailing slash: give ${base_url_form} only")
endif()
if(base_url_authority MATCHES "^\\[([0-9A-Fa-f:.]*)\\](:([0-9]+))?$")
  set(APPCHECK_BASE_URL_HOST "${CMAKE_MATCH_1}")
  set(base_url_port "${CMAKE_MATCH_3}")
  # Hex groups and colons, at least two colons, an optional dotted IPv4 tail.
  if(NOT APPCHECK_BASE_URL_HOST MATCHES "^([0-9A-Fa-f]*:)+([0-9A-Fa-f]+|[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)?$"
     OR NOT APPCHECK_BASE_URL_HOST MATCHES ":.*:")
    appcheck_setting_error(APPCHECK_BASE_URL "'[${APPCHECK_BASE_URL_HOST}]' is not an IPv6 address")
  endif()
elseif(base_url_authority MATCHES "^([A-Za-z0-9._-]+)(:([0-9]+))?$")
  set(APPCHECK_BASE_URL_HOST "${CMAKE_MATCH_1}")
  set(base_url_port "${CMAKE_MATCH_3}")
else()
  appcheck_setting_error(APPCHECK_BASE_URL "'${APPCHECK_BASE_URL}' is not of the form ${base_url_form}")
endif()
if(NOT base_url_port STREQUAL "")
  string(LENGTH "${base_url_port}" base_url_port_length)
  if(base_url_port MATCHES "^0" OR base_url_port_length GREATER 5 OR base_url_port GREATER 65535)
    appcheck_setting_error(APPCHECK_BASE_URL "port '${base_url_port}' is not in 1..65535")
  endif()
  set(APPCHECK_BASE_URL_PORT "${base_url_port}")
elseif(APPCHECK_BASE_URL_SCHEME STREQUAL "https")
  set(APPCHECK_BASE_URL_PORT 443)
else()
  set(APPCHECK_BASE_URL_PORT 80)
endif()
# Loopback service: the end-to-end tests and the development service's
# defaults follow the base URL.
if(APPCHECK_BASE_URL_HOST MATCHES "^(127\\.0\\.0\\.1|localhost|::1)$")
  set(APPCHECK_BASE_URL_IS_LOOPBACK ON)
else()
  set(APPCHECK_BASE_URL_IS_LOOPBACK OFF)
endif()

# Pinned server keys: "sha256//" and the Base64 of a 32-byte digest (43
# characters and one "="), several separated by ";".
if(NOT APPCHECK_PINNED_KEYS STREQUAL "")
  set(pin_form "sha256//<Base64 of 32 bytes: 43 characters and \"=\">, several separated by \";\" without spaces")
  if(APPCHECK_PINNED_KEYS MATCHES "(^;|;;|;$)")
    appcheck_setting_error(APPCHECK_PINNED_KEYS "'${APPCHECK_PINNED_KEYS}' has an empty entry: ${pin_form}")
  endif()
  foreach(pin IN LISTS APPCHECK_PINNED_KEYS)
    string(LENGTH "${pin}" pin_length)
    # The last character before "=" carries 2 unused bits, which must be zero.
    if(NOT pin MATCHES "^sha256//[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$" OR NOT pin_length EQUAL 52)
      appcheck_setting_error(APPCHECK_PINNED_KEYS "'${pin}' is not of the form ${pin_form}")
    endif()
  endforeach()
  if(APPCHECK_BASE_URL_SCHEME STREQUAL "http")
    message(STATUS "appcheck: APPCHECK_PINNED_KEYS is unused with the http base URL ${APPCHECK_BASE_URL}")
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

# TLS for the development service: a CA and a server certificate for
# 127.0.0.1, ::1 and localhost, made once in the build tree. The keys are
# owner-only and never leave build/dev/.
set(APPCHECK_DEV_TLS_DIR "${CMAKE_BINARY_DIR}/dev")
set(APPCHECK_DEV_CA_FILE "${APPCHECK_DEV_TLS_DIR}/dev-ca.pem")
set(APPCHECK_DEV_CA_KEY_FILE "${APPCHECK_DEV_TLS_DIR}/dev-ca-key.pem")
set(APPCHECK_DEV_TLS_CERT_FILE "${APPCHECK_DEV_TLS_DIR}/server.pem")
set(APPCHECK_DEV_TLS_KEY_FILE "${APPCHECK_DEV_TLS_DIR}/server-key.pem")
set(APPCHECK_DEV_TLS_READY OFF)

# run_openssl(WHAT arguments...): runs the openssl command, stops configure
# with WHAT on failure.
function(appcheck_run_openssl what)
  execute_process(COMMAND "${APPCHECK_OPENSSL_EXECUTABLE}" ${ARGN}
                  RESULT_VARIABLE openssl_result OUTPUT_QUIET ERROR_VARIABLE openssl_error)
  if(NOT openssl_result EQUAL 0)
    message(FATAL_ERROR "${what} failed: ${openssl_error}")
  endif()
endfunction()

# An empty owner-only file, so that openssl writes the key into it without
# ever leaving it readable by others.
function(appcheck_owner_only_file path)
  file(WRITE "${path}" "")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

# Still valid for at least a day?
function(appcheck_certificate_current path result)
  set(current OFF)
  if(EXISTS "${path}")
    execute_process(COMMAND "${APPCHECK_OPENSSL_EXECUTABLE}" x509 -in "${path}" -noout -checkend 86400
                    RESULT_VARIABLE checkend_result OUTPUT_QUIET ERROR_QUIET)
    if(checkend_result EQUAL 0)
      set(current ON)
    endif()
  endif()
  set(${result} ${current} PARENT_SCOPE)
endfunction()

find_program(APPCHECK_OPENSSL_EXECUTABLE openssl)
if(APPCHECK_BASE_URL_SCHEME STREQUAL "https" OR APPCHECK_BUILD_DEVSERVER)
  if(NOT APPCHECK_OPENSSL_EXECUTABLE)
    if(APPCHECK_BASE_URL_SCHEME STREQUAL "https")
      message(FATAL_ERROR "The openssl command is needed to generate the development CA and server "
                          "certificate for the https APPCHECK_BASE_URL (apt-get install openssl)")
    endif()
    message(STATUS "appcheck: no openssl command; no development TLS certificate generated")
  else()
    file(MAKE_DIRECTORY "${APPCHECK_DEV_TLS_DIR}")
    set(tls_config "${APPCHECK_DEV_TLS_DIR}/dev-tls.cnf")
    # A config of our own, so that the system's openssl.cnf adds nothing.
    file(WRITE "${tls_config}" "[req]
distinguished_name = dn
prompt = no
[dn]
CN = appcheck development
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")
    appcheck_certificate_current("${APPCHECK_DEV_CA_FILE}" ca_current)
    if(NOT ca_current OR NOT EXISTS "${APPCHECK_DEV_CA_KEY_FILE}")
      appcheck_owner_only_file("${APPCHECK_DEV_CA_KEY_FILE}")
      appcheck_run_openssl("Generating the development CA"
        req -x509 -config "${tls_config}" -extensions ca_ext -newkey ec -pkeyopt ec_paramgen_curve:P-256
        -nodes -keyout "${APPCHECK_DEV_CA_KEY_FILE}" -out "${APPCHECK_DEV_CA_FILE}" -days 3650
        -subj "/CN=appcheck development CA")
      file(REMOVE "${APPCHECK_DEV_TLS_CERT_FILE}")
    endif()
    appcheck_certificate_current("${APPCHECK_DEV_TLS_CERT_FILE}" server_current)
    if(NOT server_current OR NOT EXISTS "${APPCHECK_DEV_TLS_KEY_FILE}")
      set(server_request "${APPCHECK_DEV_TLS_DIR}/server.csr")
      appcheck_owner_only_file("${APPCHECK_DEV_TLS_KEY_FILE}")
      appcheck_run_openssl("Generating the development server key"
        req -new -config "${tls_config}" -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
        -keyout "${APPCHECK_DEV_TLS_KEY_FILE}" -out "${server_request}" -subj "/CN=localhost")
      string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef serial)
      appcheck_run_openssl("Signing the development server certificate"
        x509 -req -in "${server_request}" -CA "${APPCHECK_DEV_CA_FILE}" -CAkey "${APPCHECK_DEV_CA_KEY_FILE}"
        -set_serial "0x7${serial}" -days 825 -extfile "${tls_config}" -extensions server_ext
        -out "${APPCHECK_DEV_TLS_CERT_FILE}")
      file(REMOVE "${server_request}")
    endif()
    set(APPCHECK_DEV_TLS_READY ON)
  endif()
endif()

# Trusted CAs for https: the given file, or the development CA for the
# default (development) base URL, or nothing, which means the platform's
# store at run time.
set(APPCHECK_TRUSTS_DEV_CA OFF)
if(NOT APPCHECK_CA_FILE STREQUAL "")
  if(NOT EXISTS "${APPCHECK_CA_FILE}" OR IS_DIRECTORY "${APPCHECK_CA_FILE}")
    appcheck_setting_error(APPCHECK_CA_FILE "'${APPCHECK_CA_FILE}' does not exist")
  endif()
  set(ca_file "${APPCHECK_CA_FILE}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${APPCHECK_CA_FILE}")
elseif(APPCHECK_BASE_URL_SCHEME STREQUAL "https" AND APPCHECK_BASE_URL STREQUAL appcheck_default_base_url)
  set(ca_file "${APPCHECK_DEV_CA_FILE}")
  message(STATUS "appcheck: trusting the development CA ${APPCHECK_DEV_CA_FILE}")
else()
  set(ca_file "")
  if(APPCHECK_BASE_URL_SCHEME STREQUAL "https")
    message(STATUS "appcheck: no APPCHECK_CA_FILE; the platform's CA store is trusted at run time")
  endif()
endif()
if(NOT ca_file STREQUAL "")
  file(READ "${ca_file}" ca_text)
  string(REPLACE "\r" "" ca_text "${ca_text}")
  if(ca_text MATCHES "PRIVATE KEY")
    appcheck_setting_error(APPCHECK_CA_FILE "'${ca_file}' holds a private key: give certificates only")
  endif()
  # Only the certificate blocks are kept: Base64 and the PEM lines cannot end
  # the raw string they are embedded in.
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----"
         ca_blocks "${ca_text}")
  list(LENGTH ca_blocks ca_block_count)
  if(ca_block_count EQUAL 0)
    appcheck_setting_error(APPCHECK_CA_FILE "'${ca_file}' holds no PEM certificate (BEGIN CERTIFICATE)")
  endif()
  if(APPCHECK_OPENSSL_EXECUTABLE)
    # Each block must be a certificate that OpenSSL reads.
    execute_process(
      COMMAND "${APPCHECK_OPENSSL_EXECUTABLE}" crl2pkcs7 -nocrl -certfile "${ca_file}"
      COMMAND "${APPCHECK_OPENSSL_EXECUTABLE}" pkcs7 -print_certs -noout
      OUTPUT_VARIABLE ca_listing RESULTS_VARIABLE ca_results ERROR_QUIET)
    string(REGEX MATCHALL "(^|\n)subject=" ca_subjects "${ca_listing}")
    list(LENGTH ca_subjects ca_certificate_count)
    if(NOT ca_results STREQUAL "0;0" OR NOT ca_certificate_count EQUAL ca_block_count)
      appcheck_setting_error(APPCHECK_CA_FILE
        "'${ca_file}' has ${ca_block_count} certificate blocks, of which OpenSSL reads ${ca_certificate_count}")
    endif()
  endif()
  string(REPLACE ";" "\n" ca_text "${ca_blocks}")
  if(ca_file STREQUAL APPCHECK_DEV_CA_FILE)
    set(APPCHECK_TRUSTS_DEV_CA ON)
  endif()
  if(APPCHECK_BASE_URL_SCHEME STREQUAL "https")
    set(appcheck_ca_certificates_pem "${ca_text}\n")
    message(STATUS "appcheck: embedding ${ca_block_count} CA certificate(s) from ${ca_file}")
  else()
    message(STATUS "appcheck: APPCHECK_CA_FILE is unused with the http base URL ${APPCHECK_BASE_URL}")
  endif()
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
    COMMAND "${APPCHECK_OPENSSL_EXECUTABLE}" rsa -pubin -in "${appcheck_public_key_file}" -noout -text
    RESULT_VARIABLE rsa_check_result OUTPUT_VARIABLE rsa_key_text ERROR_QUIET)
  if(NOT rsa_check_result EQUAL 0)
    appcheck_setting_error(APPCHECK_PUBLIC_KEY_FILE
      "'${appcheck_public_key_file}' does not hold an RSA public key")
  endif()
  # Answers are opened with the raw public operation and trusted on their
  # padding alone: with a small exponent anyone holding the public key can
  # make blocks that open, and a short modulus can be factored. The program
  # refuses such a key when it loads it; refuse it here first.
  if(NOT rsa_key_text MATCHES "Public-Key: \\(([0-9]+) bit\\)")
    appcheck_setting_error(APPCHECK_PUBLIC_KEY_FILE
      "the size of the key in '${appcheck_public_key_file}' could not be read")
  endif()
  set(rsa_key_bits "${CMAKE_MATCH_1}")
  if(rsa_key_bits LESS 1024)
    appcheck_setting_error(APPCHECK_PUBLIC_KEY_FILE
      "the key in '${appcheck_public_key_file}' has a ${rsa_key_bits}-bit modulus; at least 1024 bits are required (2048 recommended)")
  endif()
  # An exponent that fits one machine word is printed in decimal on its own
  # line; a larger one (so above 65537) as hex bytes on the lines after.
  if(rsa_key_text MATCHES "Exponent: ([0-9]+) \\(0x[0-9a-fA-F]+\\)")
    set(rsa_exponent "${CMAKE_MATCH_1}")
    string(LENGTH "${rsa_exponent}" rsa_exponent_digits)
    string(REGEX MATCH "[0-9]$" rsa_exponent_last_digit "${rsa_exponent}")
    math(EXPR rsa_exponent_odd "${rsa_exponent_last_digit} % 2")
    if(rsa_exponent_digits LESS 6 AND rsa_exponent LESS 65537)
      set(rsa_exponent_problem "is ${rsa_exponent}, below 65537")
    elseif(NOT rsa_exponent_odd)
      set(rsa_exponent_problem "is ${rsa_exponent}, an even number")
    endif()
  elseif(rsa_key_text MATCHES "Exponent:[ \t]*\n([ \t0-9a-fA-F:\n]+)")
    string(REGEX REPLACE "[ \t\n:]" "" rsa_exponent "${CMAKE_MATCH_1}")
    string(REGEX MATCH "[0-9a-fA-F]$" rsa_exponent_last_digit "${rsa_exponent}")
    if(rsa_exponent_last_digit MATCHES "^[02468aAcCeE]$")
      set(rsa_exponent_problem "is 0x${rsa_exponent}, an even number")
    endif()
  else()
    set(rsa_exponent_problem "could not be read")
  endif()
  if(DEFINED rsa_exponent_problem)
    appcheck_setting_error(APPCHECK_PUBLIC_KEY_FILE
      "the public exponent of the key in '${appcheck_public_key_file}' ${rsa_exponent_problem}; an odd exponent of at least 65537 is required")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${appcheck_public_key_file}")

set(APPCHECK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/built_in_settings.cpp.in"
               "${APPCHECK_GENERATED_DIR}/built_in_settings.cpp" @ONLY)

# What the development service defaults to, so that the default build and
# the service agree with no flags.
set(APPCHECK_DEV_SERVICE_APP_KEY "${appcheck_app_key}")
