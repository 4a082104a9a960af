# Fetches the accessibility engine axe-core for the page's window tests from
# the npm registry, checks the archive against its pinned checksum and unpacks
# axe.min.js. Run with cmake -P:
#   -DAXE_VERSION=<version> -DAXE_SHA256=<hex> -DAXE_DIR=<directory for the files>
# An archive already in AXE_DIR with the right checksum is used again, so a
# machine without network access can be given the archive by hand.
foreach(var AXE_VERSION AXE_SHA256 AXE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "fetch_axe_core.cmake: ${var} is not set")
  endif()
endforeach()

set(archive "${AXE_DIR}/axe-core-${AXE_VERSION}.tgz")
set(url "https://registry.npmjs.org/axe-core/-/axe-core-${AXE_VERSION}.tgz")
file(MAKE_DIRECTORY "${AXE_DIR}")

set(have_archive FALSE)
if(EXISTS "${archive}")
  file(SHA256 "${archive}" found)
  if(found STREQUAL AXE_SHA256)
    set(have_archive TRUE)
  else()
    file(REMOVE "${archive}")
  endif()
endif()

if(NOT have_archive)
  file(DOWNLOAD "${url}" "${archive}.part" EXPECTED_HASH SHA256=${AXE_SHA256} TLS_VERIFY ON
       STATUS status INACTIVITY_TIMEOUT 60 TIMEOUT 300)
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    file(REMOVE "${archive}.part")
    list(GET status 1 why)
    message(FATAL_ERROR "axe-core ${AXE_VERSION}: ${url} could not be fetched (${why}); "
                        "place the archive at ${archive} to build without network access")
  endif()
  file(RENAME "${archive}.part" "${archive}")
endif()

set(unpack "${AXE_DIR}/unpack")
file(REMOVE_RECURSE "${unpack}")
file(MAKE_DIRECTORY "${unpack}")
file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${unpack}" PATTERNS package/axe.min.js package/LICENSE)
if(NOT EXISTS "${unpack}/package/axe.min.js")
  message(FATAL_ERROR "axe-core ${AXE_VERSION}: the archive holds no package/axe.min.js")
endif()
file(COPY_FILE "${unpack}/package/axe.min.js" "${AXE_DIR}/axe.min.js")
file(COPY_FILE "${unpack}/package/LICENSE" "${AXE_DIR}/LICENSE")
file(REMOVE_RECURSE "${unpack}")
