# A small page of known content, bundled by the same generator as the real
# one, and the generator's path for the tests that run it on broken pages.
korvel_add_asset_bundle(korvel_test_fixture_bundle
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/bundle_fixture
  FUNCTION korvel_test::fixture_bundle)
target_link_libraries(korvel_config_tests PRIVATE korvel_test_fixture_bundle)
target_compile_definitions(korvel_config_tests PRIVATE
  KORVEL_BUNDLE_GEN="$<TARGET_FILE:korvel_bundle_gen>"
  KORVEL_FIXTURE_PAGE="${CMAKE_CURRENT_SOURCE_DIR}/bundle_fixture")

# The page in the application's real window, on an X server of the test's
# own. Needs the GTK backend of the shell; screenshots go to
# <build>/test-artifacts/page/.
if(TARGET korvel_shell_gtk)
  add_executable(korvel_page_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/page_window/page_window_test.cpp)
  target_link_libraries(korvel_page_window_tests PRIVATE
    korvel_site_config korvel_site_assets korvel_shell_gtk korvel_test_support PkgConfig::HTTPLIB
    PkgConfig::GTK3 PkgConfig::WEBKIT GTest::gtest GTest::gtest_main korvel_build_options)
  target_compile_definitions(korvel_page_window_tests PRIVATE
    KORVEL_TEST_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts"
    KORVEL_PAGE_UBSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/sanitizers/webkit-ubsan.supp")
  gtest_discover_tests(korvel_page_window_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 PROCESSORS 2 LABELS window
    FIXTURES_REQUIRED korvel_child_processes)
endif()
