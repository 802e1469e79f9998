# Moving long IN lists of ClickHouse requests into external data: pure, no I/O. Included from
# server/CMakeLists.txt.
add_library(quillet_server_proxy_rewrite STATIC
  ${CMAKE_CURRENT_LIST_DIR}/error_position.cc
  ${CMAKE_CURRENT_LIST_DIR}/external_data.cc
  ${CMAKE_CURRENT_LIST_DIR}/tab_separated_values.cc
  ${CMAKE_CURRENT_LIST_DIR}/type_cache.cc)
target_include_directories(quillet_server_proxy_rewrite PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(quillet_server_proxy_rewrite PUBLIC quillet_rewrite Threads::Threads)

quillet_unit_test(proxy_rewrite_test
  ${CMAKE_CURRENT_LIST_DIR}/error_position_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/external_data_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/type_cache_test.cc
  LIBS quillet_server_proxy_rewrite)
