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
# <build>/test-artifacts/page/. The accessibility engine axe-core runs in the
# real web view: fetched from the npm registry into the build tree, pinned by
# version and checksum (the registry's integrity for 4.14.1 is
# sha512-FHfa+lmNjQZfJz1q8wKqIDwC6DExcHt/pkjNQb09a3NPjCKg2rhu5qb2S4r76ASyFNNtuFooJpZe37OgudVGtQ==).
if(TARGET korvel_shell_gtk)
  set(KORVEL_AXE_VERSION 4.14.1)
  set(KORVEL_AXE_SHA256 e6b0ce02b84d892e2e33e403485e7f3d6c29e2be6df65daf44d89ba564139745)
  set(KORVEL_AXE_DIR ${CMAKE_BINARY_DIR}/third_party/axe-core-${KORVEL_AXE_VERSION})
  add_custom_command(OUTPUT ${KORVEL_AXE_DIR}/axe.min.js
    COMMAND ${CMAKE_COMMAND} -DAXE_VERSION=${KORVEL_AXE_VERSION} -DAXE_SHA256=${KORVEL_AXE_SHA256}
            -DAXE_DIR=${KORVEL_AXE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/fetch_axe_core.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/fetch_axe_core.cmake
    COMMENT "Fetching axe-core ${KORVEL_AXE_VERSION} for the page's window tests"
    VERBATIM)
  add_custom_target(korvel_axe_core DEPENDS ${KORVEL_AXE_DIR}/axe.min.js)
  add_executable(korvel_page_window_tests ${CMAKE_CURRENT_SOURCE_DIR}/page_window/page_window_test.cpp)
  target_link_libraries(korvel_page_window_tests PRIVATE
    korvel_site_config korvel_site_assets korvel_shell_gtk korvel_openclaw_runtime korvel_site_app_lib korvel_test_support
    PkgConfig::HTTPLIB
    PkgConfig::GTK3 PkgConfig::WEBKIT GTest::gtest GTest::gtest_main korvel_build_options)
  target_compile_definitions(korvel_page_window_tests PRIVATE
    KORVEL_TEST_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts"
    KORVEL_PAGE_UBSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/sanitizers/webkit-ubsan.supp"
    KORVEL_AXE_SCRIPT="${KORVEL_AXE_DIR}/axe.min.js")
  add_dependencies(korvel_page_window_tests korvel_axe_core)
  # Its failure cases start gateways on the fixed port range: two starts at
  # once would both take its first free port, and one of them then fails.
  gtest_discover_tests(korvel_page_window_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 PROCESSORS 2 LABELS window
    RESOURCE_LOCK gateway_ports FIXTURES_REQUIRED korvel_child_processes)
endif()
