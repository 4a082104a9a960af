find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(LibArchive 3.6 REQUIRED)
# zlib inflates the runtime's tar.gz itself, to check the gzip trailer.
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# The program itself only decodes (the embedded page); the encoder is the
# bundle generator's.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

if(KORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Debian ships cpp-httplib compiled; its pkg-config file carries the feature
  # definitions the library was built with, which every user must share.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

if(KORVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# A build asked for the window leaves nothing out quietly: without the
# toolkit it would build neither the application nor the window suites, and
# a test run would pass on what is left.
if(KORVEL_BUILD_GUI)
  pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
  if(NOT GTK3_FOUND OR NOT WEBKIT_FOUND)
    message(FATAL_ERROR "KORVEL_BUILD_GUI is ON but GTK 3 (gtk+-3.0) or WebKitGTK (webkit2gtk-4.1) is missing: "
      "install them (scripts/install-deps.sh) or configure with -DKORVEL_BUILD_GUI=OFF")
  endif()
endif()
