# Warnings and sanitizers shared by every target of the project.
add_library(korvel_build_options INTERFACE)
target_compile_options(korvel_build_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)
# The test script (and so CI) turns warnings of the project's own code into
# errors. Third-party headers come through imported targets, whose include
# directories are system directories, so their warnings never count.
if(KORVEL_WERROR)
  target_compile_options(korvel_build_options INTERFACE -Werror)
endif()
# GCC 12 inlines std::string's operator+ at -O2 and above into a memcpy it
# then reports as overlapping (GCC bug 105651, fixed in GCC 13); the report
# points into the standard library, never at a fault of ours.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(korvel_build_options INTERFACE -Wno-restrict)
endif()

if(KORVEL_SANITIZE)
  set(_korvel_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_korvel_san})
  add_link_options(${_korvel_san})
endif()

# korvel_add_library(name [PUBLIC_DEPS ...] [PRIVATE_DEPS ...]), called from a
# library's folder: a static library of every .cpp below src/, with its public
# headers in include/.
function(korvel_add_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE korvel_build_options ${ARG_PRIVATE_DEPS})
endfunction()
