# A small page of known content, bundled by the same generator as the real
# one, and the generator's path for the tests that run it on broken pages.
korvel_add_asset_bundle(korvel_test_fixture_bundle
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/bundle_fixture
  FUNCTION korvel_test::fixture_bundle)
target_link_libraries(korvel_config_tests PRIVATE korvel_test_fixture_bundle)
target_compile_definitions(korvel_config_tests PRIVATE
  KORVEL_BUNDLE_GEN="$<TARGET_FILE:korvel_bundle_gen>"
  KORVEL_FIXTURE_PAGE="${CMAKE_CURRENT_SOURCE_DIR}/bundle_fixture")
