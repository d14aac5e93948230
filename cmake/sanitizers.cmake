# Sanitizer builds, one build folder each (scripts/sanitize.js uses build-asan/,
# build-tsan/ and build-fuzz/). The flags reach every target defined after this
# file is included: the static libraries, the C++ tests and the addons. The
# targets that exist only for these runs are in test/CMakeLists.txt.
#
#   -DDIRTALLY_SANITIZE=address  AddressSanitizer with UndefinedBehaviorSanitizer
#   -DDIRTALLY_SANITIZE=thread   ThreadSanitizer
#   -DDIRTALLY_SANITIZE=fuzzer   the libFuzzer targets (clang only), with ASan and UBSan
#
# An addon built so needs the sanitizer runtime loaded into Node.js before anything
# else: start Node.js with that runtime in LD_PRELOAD (scripts/sanitize.js shows how).

set(DIRTALLY_SANITIZE "" CACHE STRING "Sanitizers for every target: address, thread, fuzzer, or empty for none")
set_property(CACHE DIRTALLY_SANITIZE PROPERTY STRINGS "" address thread fuzzer)

if(DIRTALLY_SANITIZE STREQUAL "")
  return()
endif()

# -O1 keeps the reports' stacks readable and the tests quick; frame pointers give
# whole stacks from the fast unwinder.
set(dirtally_sanitize_common -g -O1 -fno-omit-frame-pointer)

if(DIRTALLY_SANITIZE STREQUAL "address")
  # Any UBSan finding ends the process, like an ASan one; the library's own
  # precondition checks (bounds of operator[], front() of an empty vector) too.
  set(dirtally_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
elseif(DIRTALLY_SANITIZE STREQUAL "thread")
  set(dirtally_sanitize_flags -fsanitize=thread)
elseif(DIRTALLY_SANITIZE STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DIRTALLY_SANITIZE=fuzzer needs clang++ (libFuzzer); this is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # Everything gets the coverage hooks; only the fuzz targets link libFuzzer's main.
  set(dirtally_sanitize_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
else()
  message(FATAL_ERROR "DIRTALLY_SANITIZE must be address, thread, fuzzer or empty, not '${DIRTALLY_SANITIZE}'")
endif()

add_compile_options(${dirtally_sanitize_common} ${dirtally_sanitize_flags})
add_link_options(${dirtally_sanitize_flags})
