# The product page benchmark against the stand-in ERP needs the stand-in's test fixture.
if(TARGET bench_product_page_erp)
  if(TARGET erp_fixture)
    target_link_libraries(bench_product_page_erp PRIVATE erp_fixture)
  else()
    set_target_properties(bench_product_page_erp PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
