include(${TESSAPHON_ROOT}/tests/support/FakeHub.cmake)
tessaphon_test(shared_asset_downloader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AssetDownloaderTest.cpp
  LIBS tessaphon_shared tessaphon_platform_log tessaphon_platform_net tessaphon_fake_hub)
