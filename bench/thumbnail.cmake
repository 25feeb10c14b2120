# The thumbnail benchmark runs the image route of the real server against the stand-in ERP.
if(TARGET bench_thumbnail)
  if(TARGET test_support AND TARGET erp_fixture)
    target_link_libraries(bench_thumbnail PRIVATE test_support erp_fixture PkgConfig::VIPS)
    add_dependencies(bench_thumbnail pos-bridge pos_erp_odbc)
  else()
    set_target_properties(bench_thumbnail PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
