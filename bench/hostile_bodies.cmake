# The hostile-body benchmark runs the real server against the stand-in ERP of the test build.
if(TARGET bench_hostile_bodies)
  if(TARGET test_support AND TARGET erp_fixture)
    target_link_libraries(bench_hostile_bodies PRIVATE test_support erp_fixture)
    add_dependencies(bench_hostile_bodies pos-bridge pos_erp_odbc)
  else()
    set_target_properties(bench_hostile_bodies PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
