# libappcheck: the layers under the console program (protocol, primitives,
# http, service) as one library, with the public headers in include/appcheck,
# installed with a CMake package and a pkg-config file. The built-in settings
# stay with the appcheck program: an application passes its own Settings.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
find_package(Threads REQUIRED)

set(appcheck_library_layers appcheck_primitives appcheck_http appcheck_service)
if(TARGET appcheck_protocol)
  list(PREPEND appcheck_library_layers appcheck_protocol)
endif()
# Only the API marked APPCHECK_API leaves a shared libappcheck.
set_target_properties(${appcheck_library_layers} PROPERTIES
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# appcheck_library_target(NAME KIND): libappcheck from the layers' objects.
# A shared one exports only the API, with symbol versions (appcheck.map).
function(appcheck_library_target name kind)
  add_library(${name} ${kind})
  foreach(layer IN LISTS appcheck_library_layers)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${layer}>)
  endforeach()
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME appcheck
    VERSION ${PROJECT_VERSION}
    # A new major version is a new soname: programs built against the old
    # interface keep loading the old library.
    SOVERSION ${PROJECT_VERSION_MAJOR}
    # A C program links it with the C++ runtime.
    LINKER_LANGUAGE CXX)
  if(kind STREQUAL "SHARED" AND NOT APPLE AND NOT WIN32)
    target_link_options(${name} PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/appcheck.map")
    # A name lookup that a call gave up on (at its deadline or a cancel)
    # runs on in a thread of the library's own; a host's dlclose must not
    # unmap the code under it. The library stays until the process ends.
    target_link_options(${name} PRIVATE "LINKER:-z,nodelete")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/appcheck.map)
  endif()
endfunction()

if(APPCHECK_SHARED_LIBRARY)
  appcheck_library_target(appcheck_library SHARED)
else()
  appcheck_library_target(appcheck_library STATIC)
endif()
add_library(appcheck::appcheck ALIAS appcheck_library)
set_target_properties(appcheck_library PROPERTIES EXPORT_NAME appcheck)
target_include_directories(appcheck_library PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(appcheck_library PUBLIC cxx_std_17)

# jsoncpp is found either way round (Dependencies.cmake); the installed
# package looks for it the same way.
if(TARGET JsonCpp::JsonCpp)
  set(appcheck_jsoncpp_target JsonCpp::JsonCpp)
  set(APPCHECK_PACKAGE_JSONCPP_BY_CONFIG ON)
else()
  set(appcheck_jsoncpp_target PkgConfig::JSONCPP)
  set(APPCHECK_PACKAGE_JSONCPP_BY_CONFIG OFF)
endif()
target_link_libraries(appcheck_library PRIVATE
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  $<BUILD_INTERFACE:appcheck::jsoncpp>
  $<INSTALL_INTERFACE:${appcheck_jsoncpp_target}>)

# Building the program builds the library too, so that `cmake --install`
# works after a build of the program alone (as scripts/run.sh does).
add_dependencies(appcheck appcheck_library)

# Install components: "library" (libappcheck, its headers, the CMake package
# and appcheck.pc) and "program" (the appcheck console program):
#   cmake --install build --component library
set(APPCHECK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/appcheck)
install(TARGETS appcheck_library EXPORT appcheckTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        NAMELINK_COMPONENT library
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/appcheck DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT library)
install(EXPORT appcheckTargets NAMESPACE appcheck:: DESTINATION ${APPCHECK_PACKAGE_DIR} COMPONENT library)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/appcheckConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/appcheckConfig.cmake
                              INSTALL_DESTINATION ${APPCHECK_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/appcheckConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/appcheckConfig.cmake ${CMAKE_BINARY_DIR}/package/appcheckConfigVersion.cmake
        DESTINATION ${APPCHECK_PACKAGE_DIR} COMPONENT library)

# pkg-config. Cflags name appcheck's headers only: they include nothing of
# OpenSSL or jsoncpp. A shared libappcheck brings its dependencies itself;
# a static one cannot, so for it they are in Libs, and a plain
# `pkg-config --libs appcheck` links (a C program also needs the C++
# runtime then). The dependencies' own flags come from their pkg-config
# files where there are some.
set(APPCHECK_PC_DEPENDENCY_LIBS "-lssl -lcrypto -ljsoncpp")
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs libssl libcrypto jsoncpp
                  OUTPUT_VARIABLE appcheck_pc_found_libs RESULT_VARIABLE appcheck_pc_result
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(appcheck_pc_result EQUAL 0)
    set(APPCHECK_PC_DEPENDENCY_LIBS "${appcheck_pc_found_libs}")
  endif()
endif()
if(APPCHECK_SHARED_LIBRARY)
  set(APPCHECK_PC_LIBS "")
else()
  set(APPCHECK_PC_LIBS "${APPCHECK_PC_DEPENDENCY_LIBS} -lstdc++ -lm ${CMAKE_THREAD_LIBS_INIT}")
  string(STRIP "${APPCHECK_PC_LIBS}" APPCHECK_PC_LIBS)
endif()
# The prefix is found from the file's own place, so the tree can be moved
# (or installed with cmake --install --prefix).
file(RELATIVE_PATH APPCHECK_PC_PREFIX_FROM_PCFILEDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" APPCHECK_PC_PREFIX_FROM_PCFILEDIR "${APPCHECK_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/appcheck.pc.in ${CMAKE_BINARY_DIR}/package/appcheck.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/appcheck.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT library)

# The program embeds its settings, the app key included. One built with the
# development key pair and app key that configure generates is for this
# machine's development service only: it is never installed (configure and
# the install say so). APPCHECK_INSTALL_PROGRAM=OFF leaves the program out
# whatever its settings.
option(APPCHECK_INSTALL_PROGRAM "Install the appcheck program (never one built with the development keys)" ON)
if(NOT APPCHECK_INSTALL_PROGRAM)
  set(appcheck_program_not_installed "APPCHECK_INSTALL_PROGRAM is OFF")
elseif(APPCHECK_APP_KEY STREQUAL "" OR APPCHECK_PUBLIC_KEY_FILE STREQUAL "")
  set(appcheck_program_not_installed
      "it holds the development app key and key pair (give APPCHECK_APP_KEY and APPCHECK_PUBLIC_KEY_FILE to install it)")
endif()
if(DEFINED appcheck_program_not_installed)
  message(STATUS "appcheck: the appcheck program will not be installed: ${appcheck_program_not_installed}")
  install(CODE "message(STATUS \"appcheck: the appcheck program is not installed: ${appcheck_program_not_installed}\")"
          COMPONENT program)
else()
  install(TARGETS appcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/appcheck.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
endif()
