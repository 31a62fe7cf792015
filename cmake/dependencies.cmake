# Every dependency comes from the system's packages; nothing is downloaded.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(CURL 7.88 REQUIRED)
find_package(fmt 9 REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# asio picks its allocator by whether a standard header came first; fixing
# the choice keeps every translation unit on the same one (else memory one
# unit allocates with operator new, another frees with free()).
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
# asio 1.22 looks for clang's coroutines only in <experimental/coroutine>;
# clang++ 14 has the standard ones over g++'s library (the fuzz build).
target_compile_definitions(asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(asio INTERFACE Threads::Threads)
if(QUILLMARCH_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUILLMARCH_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
