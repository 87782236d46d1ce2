# Model catalogue, registry, hub client, loader and system information.
include(${TESSAPHON_ROOT}/tests/support/FakeHub.cmake)
tessaphon_fixture(NAME fixture_model_store_repos
  SCRIPT ${TESSAPHON_ROOT}/tests/fixtures/model_store_repos.py
  OUTPUTS model-store/.stamp)

tessaphon_test(shared_model_store_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CatalogueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SystemInfoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/HubClientTest.cpp
  LIBS tessaphon_shared tessaphon_platform_log tessaphon_fake_hub
  FIXTURES fixture_model_store_repos)

# Alone in its program: assigning the hub's base URL lasts for the process.
tessaphon_test(shared_model_registry_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelRegistryTest.cpp
  LIBS tessaphon_shared tessaphon_platform_log tessaphon_fake_hub)

tessaphon_test(shared_model_loader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelLoaderTest.cpp
  LIBS tessaphon_shared tessaphon_platform_log tessaphon_fake_hub
  FIXTURES fixture_model_store_repos)

# The other process of the loader's cross-process tests.
add_executable(model_store_lock_helper ${CMAKE_CURRENT_LIST_DIR}/ModelStoreLockHelper.cpp)
target_link_libraries(model_store_lock_helper PRIVATE tessaphon_shared tessaphon_platform_log)
add_dependencies(shared_model_loader_tests model_store_lock_helper)
target_compile_definitions(shared_model_loader_tests PRIVATE
  TESSAPHON_LOCK_HELPER="$<TARGET_FILE:model_store_lock_helper>")
