# Sanitizer builds, one build folder each (scripts/sanitize.js uses build-asan/,
# build-tsan/ and build-fuzz/). The flags reach every target defined after this
# file is included: the static libraries, the C++ tests and the addons.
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

if(DIRTALLY_SANITIZE STREQUAL "address" AND NODE_API_HEADERS_DIR)
  # For the JavaScript tests under ASan: checks for leaks only after a natural end.
  add_library(dirtally_leak_check MODULE ${CMAKE_CURRENT_SOURCE_DIR}/test/sanitize/leak_check.cc)
  target_include_directories(dirtally_leak_check PRIVATE ${NODE_API_HEADERS_DIR})
  set_target_properties(dirtally_leak_check PROPERTIES PREFIX "" SUFFIX ".node")
endif()

if(DIRTALLY_SANITIZE STREQUAL "thread")
  # For the JavaScript tests under TSan: shows TSan the closes libuv makes by syscall(2).
  add_library(dirtally_tsan_close_hook MODULE ${CMAKE_CURRENT_SOURCE_DIR}/test/sanitize/tsan_close_hook.cc)
  target_link_libraries(dirtally_tsan_close_hook PRIVATE ${CMAKE_DL_LIBS})
endif()

if(DIRTALLY_SANITIZE STREQUAL "fuzzer")
  # The path text decoder on arbitrary bytes: test/fuzz/path_text_fuzz.cc.
  add_executable(path_text_fuzz
    ${CMAKE_CURRENT_SOURCE_DIR}/test/fuzz/path_text_fuzz.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/src/folder_size/path_text.cc)
  target_include_directories(path_text_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_options(path_text_fuzz PRIVATE -fsanitize=fuzzer)
endif()
