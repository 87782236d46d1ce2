include(${TESSAPHON_ROOT}/tests/support/FakeHub.cmake)
add_executable(model_store_bench ${CMAKE_CURRENT_LIST_DIR}/model_store_bench.cpp)
target_link_libraries(model_store_bench PRIVATE tessaphon_shared tessaphon_fake_hub
  benchmark::benchmark)
