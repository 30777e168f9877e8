# Every dependency is found the standard way; nothing is vendored.

# APPCHECK_STATIC links libssl, libcrypto and jsoncpp statically (and, in
# app/CMakeLists.txt, the C++ runtime), so appcheck needs nothing beyond the
# C library on the device. APPCHECK_FULLY_STATIC also links the C library
# statically: one file with no run-time dependencies at all.
option(APPCHECK_FULLY_STATIC "Link appcheck with -static (needs APPCHECK_STATIC)" OFF)
set(APPCHECK_JSONCPP_SOURCE_DIR "" CACHE PATH
    "jsoncpp source tree to build a static jsoncpp from, for APPCHECK_STATIC where no libjsoncpp.a is installed")
if(APPCHECK_FULLY_STATIC AND NOT APPCHECK_STATIC)
  message(FATAL_ERROR "APPCHECK_FULLY_STATIC=ON needs APPCHECK_STATIC=ON")
endif()

if(APPCHECK_STATIC)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
# OpenSSL::SSL carries OpenSSL::Crypto after it, so a static link names
# libssl before libcrypto.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto SSL)

# appcheck_jsoncpp_from_source(TARGET DIR): a static jsoncpp TARGET made from
# the library's three sources in the jsoncpp source tree DIR, with the
# compiler and flags of this build (cross builds included; position-
# independent, like everything here, so a shared object can hold it).
function(appcheck_jsoncpp_from_source target dir)
  set(sources ${dir}/src/lib_json/json_reader.cpp ${dir}/src/lib_json/json_value.cpp
              ${dir}/src/lib_json/json_writer.cpp)
  foreach(source ${sources} ${dir}/include/json/json.h)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "jsoncpp source tree ${dir}: ${source} does not exist")
    endif()
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} SYSTEM PUBLIC ${dir}/include)
  # Third-party code: its warnings are not ours to fix.
  target_compile_options(${target} PRIVATE -w)
endfunction()

# jsoncpp ships a CMake package on Debian; fall back to pkg-config elsewhere
# (for example a prefix built for Android).
add_library(appcheck_jsoncpp INTERFACE)
add_library(appcheck::jsoncpp ALIAS appcheck_jsoncpp)
if(NOT APPCHECK_STATIC)
  find_package(jsoncpp CONFIG QUIET)
  if(TARGET JsonCpp::JsonCpp)
    target_link_libraries(appcheck_jsoncpp INTERFACE JsonCpp::JsonCpp)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
    target_link_libraries(appcheck_jsoncpp INTERFACE PkgConfig::JSONCPP)
  endif()
elseif(APPCHECK_JSONCPP_SOURCE_DIR)
  # Debian ships no libjsoncpp.a: build the library's three sources here.
  appcheck_jsoncpp_from_source(appcheck_jsoncpp_static "${APPCHECK_JSONCPP_SOURCE_DIR}")
  target_link_libraries(appcheck_jsoncpp INTERFACE appcheck_jsoncpp_static)
  message(STATUS "appcheck: static jsoncpp built from ${APPCHECK_JSONCPP_SOURCE_DIR}")
else()
  # A jsoncpp installed with static libraries (its CMake package names the
  # archive jsoncpp_static), or a libjsoncpp.a beside its pkg-config file.
  find_package(jsoncpp CONFIG QUIET)
  if(TARGET jsoncpp_static)
    target_link_libraries(appcheck_jsoncpp INTERFACE jsoncpp_static)
  else()
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(JSONCPP QUIET jsoncpp)
    endif()
    find_library(APPCHECK_JSONCPP_STATIC_LIBRARY NAMES libjsoncpp.a HINTS ${JSONCPP_LIBRARY_DIRS})
    find_path(APPCHECK_JSONCPP_INCLUDE_DIR json/json.h HINTS ${JSONCPP_INCLUDE_DIRS} PATH_SUFFIXES jsoncpp)
    if(NOT APPCHECK_JSONCPP_STATIC_LIBRARY OR NOT APPCHECK_JSONCPP_INCLUDE_DIR)
      message(FATAL_ERROR
        "APPCHECK_STATIC=ON needs a static jsoncpp (libjsoncpp.a), and none was found "
        "(Debian's libjsoncpp-dev has only the shared library). Either install jsoncpp "
        "built with -DBUILD_SHARED_LIBS=OFF into a prefix named by CMAKE_PREFIX_PATH, or give "
        "a jsoncpp source tree: -DAPPCHECK_JSONCPP_SOURCE_DIR=<dir> (scripts/jsoncpp-source.sh "
        "unpacks Debian's source package and prints its directory).")
    endif()
    target_include_directories(appcheck_jsoncpp INTERFACE ${APPCHECK_JSONCPP_INCLUDE_DIR})
    target_link_libraries(appcheck_jsoncpp INTERFACE ${APPCHECK_JSONCPP_STATIC_LIBRARY})
  endif()
endif()
