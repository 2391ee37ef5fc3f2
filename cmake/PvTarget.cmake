# Common compile settings for every target of the project.
function(pv_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wimplicit-fallthrough)
  if(PV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 at -O2 and above warns of overlapping copies inside libstdc++'s own string code (GCC
    # bug 105329) and of uninitialised reads inside nested std::optional; the warnings stay
    # visible, they only do not stop an optimised build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=maybe-uninitialized)
    endif()
  endif()
  # In a unity batch every source is included from one generated file, so GCC takes the
  # anonymous-namespace types of each source for types of a header and warns on their use in
  # templates; that warning is only meaningful for real headers.
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

if(PV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PV_SANITIZE_THREAD)
  if(PV_SANITIZE)
    message(FATAL_ERROR "PV_SANITIZE and PV_SANITIZE_THREAD cannot be combined")
  endif()
  # -Wno-tsan: GCC warns that it cannot instrument std::atomic_thread_fence (asio and the standard
  # library use it); the suppressions in tests/tsan.supp cover what that leaves unmodelled.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# pv_library(<name> SOURCES ... DEPS ...): a component library with its public headers in include/.
function(pv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  add_library(pv::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  pv_target_options(${name})
endfunction()

# pv_test(<name> SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
function(pv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  pv_target_options(${name})
  if(PV_TESTS_BY_CASE)
    # Prefixed with the executable so `ctest -R pv_runtime_tests` selects a component and equal
    # suite names in two components stay apart.
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  else()
    # One process for all its cases: a sanitized executable that links the desktop libraries takes
    # a second or two just to start and end, which one process a case pays hundreds of times.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# Fuzzing builds (clang): every library gets coverage instrumentation and the sanitizers; the fuzz
# executables add libFuzzer's main.
if(PV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
