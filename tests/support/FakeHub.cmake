# The fake model hub (cpp-httplib on 127.0.0.1) shared by every suite that downloads models.
include_guard(GLOBAL)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(tessaphon_fake_hub STATIC ${CMAKE_CURRENT_LIST_DIR}/FakeHub.cpp)
target_include_directories(tessaphon_fake_hub PUBLIC ${TESSAPHON_ROOT})
target_link_libraries(tessaphon_fake_hub PUBLIC
  PkgConfig::CPP_HTTPLIB nlohmann_json::nlohmann_json Threads::Threads tessaphon_platform_net)
