# The order benchmark runs the real server against the stand-in ERP of the test build.
if(TARGET bench_orders)
  if(TARGET test_support AND TARGET erp_fixture)
    target_link_libraries(bench_orders PRIVATE test_support erp_fixture)
    add_dependencies(bench_orders pos-bridge pos_erp_odbc)
  else()
    set_target_properties(bench_orders PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
