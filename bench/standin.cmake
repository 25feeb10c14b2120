# Benchmarks against the stand-in ERP of the test build; SERVER ones also run the real server
# over TLS. Without the test build they are left out of `all`.
function(pos_bench_on_standin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SERVER" "" "LIBS")
  if(NOT TARGET ${name})
    return()
  endif()
  if(NOT TARGET erp_fixture OR (arg_SERVER AND NOT TARGET test_support))
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # bench_support.h; its server helpers are inline and link test_support only where used.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE erp_fixture ${arg_LIBS})
  if(arg_SERVER)
    target_link_libraries(${name} PRIVATE test_support)
    add_dependencies(${name} pos-bridge pos_erp_odbc)
  endif()
endfunction()

pos_bench_on_standin(bench_hostile_bodies SERVER)
pos_bench_on_standin(bench_orders SERVER)
pos_bench_on_standin(bench_product_page_erp)
pos_bench_on_standin(bench_thumbnail SERVER LIBS PkgConfig::VIPS)
