# The part of the test support that needs neither GoogleTest nor an HTTP
# server: loopback sockets, the chunk encoder, the test key and the client's
# half of the protocol rebuilt from the primitives. The tests,
# the benchmarks and the fuzz targets link it; whichever comes first defines it.
if(NOT TARGET appcheck_test_base)
  add_library(appcheck_test_base STATIC
    ${CMAKE_CURRENT_LIST_DIR}/client_side.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loopback.cpp
    ${CMAKE_CURRENT_LIST_DIR}/simulated_environment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_key.cpp
  )
  target_include_directories(appcheck_test_base PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(appcheck_test_base PUBLIC appcheck::primitives appcheck::http appcheck::serviceside)
endif()

# The console program's two queries as whole runs of their own, for the
# tests and fuzz targets that drive an exchange or an answer by hand.
if(NOT TARGET appcheck_test_queries)
  add_library(appcheck_test_queries STATIC ${CMAKE_CURRENT_LIST_DIR}/queries.cpp)
  target_include_directories(appcheck_test_queries PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(appcheck_test_queries PUBLIC appcheck::app appcheck::service)
endif()
