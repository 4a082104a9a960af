# The embedded page: the generator that turns a page directory into constant
# tables, and the library korvel_site_assets made from frontend/ at build time.
# Included from config/CMakeLists.txt after korvel_site_config exists.

target_link_libraries(korvel_site_config PRIVATE PkgConfig::BROTLIDEC)

add_executable(korvel_bundle_gen ${PROJECT_SOURCE_DIR}/tools/bundle-gen/main.cpp)
target_include_directories(korvel_bundle_gen PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(korvel_bundle_gen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto korvel_build_options)
set_target_properties(korvel_bundle_gen PROPERTIES OUTPUT_NAME korvel-bundle-gen)

# korvel_add_asset_bundle(<library> SOURCE <page directory> FUNCTION <ns::name>):
# a static library whose one function returns the AssetBundle of the directory.
# The bundle is regenerated whenever a file of the directory or the generator
# changes.
function(korvel_add_asset_bundle target)
  cmake_parse_arguments(ARG "" "SOURCE;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE _inputs CONFIGURE_DEPENDS ${ARG_SOURCE}/*)
  set(_output ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(
    OUTPUT ${_output}
    COMMAND korvel_bundle_gen ${ARG_SOURCE} ${_output} ${ARG_FUNCTION}
    DEPENDS korvel_bundle_gen ${_inputs}
    COMMENT "Bundling ${ARG_SOURCE}"
    VERBATIM)
  add_library(${target} STATIC ${_output})
  target_link_libraries(${target} PUBLIC korvel_site_config)
endfunction()

korvel_add_asset_bundle(korvel_site_assets
  SOURCE ${PROJECT_SOURCE_DIR}/frontend
  FUNCTION korvel_site_config::embedded_asset_bundle)
