# Build-wide settings and the helpers every component folder uses.

find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra)

# Under clang every access to a GUARDED_BY member outside its mutex, every
# call of a function without the locks it REQUIRES and every pair of locks
# taken against an ACQUIRED_BEFORE fails the build
# (platform/thread_annotations.h); other compilers ignore the annotations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Wthread-safety-beta -Werror=thread-safety)
endif()

# The sanitizer trees check the order of every lock at run time as well
# (platform/lock_order.h).
if(VM_SANITIZE)
  add_compile_definitions(PLATFORM_CHECK_LOCK_ORDER)
endif()

# Line tables are all the sanitizers' reports and backtraces use; full debug
# information makes the template-heavy bus code take half again as long to
# build.
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  add_compile_options(-g1)
endif()

if(VM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Linked as fixed-position programs: a position-independent ASan test
  # executable carries some 760,000 relocations (18 MB), which every start of
  # it applies, writing to its pages; tests start such programs thousands of
  # times.
  add_link_options(-fsanitize=address,undefined -no-pie)
elseif(VM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VM_SANITIZE must be empty, 'address' or 'thread'")
endif()

# lld links the large test executables in well under bfd's time (a third
# less CPU for an ASan test executable); used where the compiler reaches it.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VM_HAVE_LLD)
if(VM_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# A fuzzing build instruments every library for coverage, so that the fuzzers
# see into the code they drive, and makes every sanitizer report fatal, so
# that libFuzzer keeps the input. The fuzz targets add the libFuzzer driver.
if(VM_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# vm_add_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer target (clang only)
# linking LIBS.
function(vm_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# Adds every folder below each root that holds a CMakeLists.txt.
function(vm_add_leaf_dirs)
  foreach(root IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${root})
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
         RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(SORT lists)
    foreach(f IN LISTS lists)
      if(f MATCHES "node_modules/")
        continue()
      endif()
      get_filename_component(d ${f} DIRECTORY)
      add_subdirectory(${d})
    endforeach()
  endforeach()
endfunction()

# Where `npm ci` installs the packages of package-lock.json (target
# vm_npm_packages, RurarEzivudApp/web/assets/): the browser files the daemon
# embeds and the driver of the browser tests and benchmarks.
set(VM_NPM_DIR ${CMAKE_BINARY_DIR}/npm)
set(VM_NODE_MODULES ${VM_NPM_DIR}/node_modules)

# Every test process runs inside its own network namespace (loopback only,
# multicast routed to it) with a private /tmp and /usr/local/daemon.
# The environment travels through `env`: CTest's ENVIRONMENT property does not
# survive gtest_discover_tests' list handling.
set(VM_TEST_LAUNCHER env TZ=UTC VM_SOURCE_DIR=${CMAKE_SOURCE_DIR} VM_BINARY_DIR=${CMAKE_BINARY_DIR}
    ${CMAKE_SOURCE_DIR}/tools/testns --keep ${CMAKE_BINARY_DIR} --keep ${CMAKE_SOURCE_DIR} --)

# vm_reach_python(TARGET): test code and the benchmarks that drive its
# fixtures start Python as PYTHON3: Debian's interpreter (package python3),
# not a wrapper on PATH such as pyenv's shims, whose every start costs a
# second of CPU (some forty shell processes) against 0.07 s.
if(VM_BUILD_TESTS OR VM_BUILD_BENCH)
  find_program(VM_PYTHON3 NAMES python3 HINTS /usr/bin NO_DEFAULT_PATH REQUIRED)
endif()
function(vm_reach_python target)
  if(VM_PYTHON3)
    target_compile_definitions(${target} PRIVATE PYTHON3="${VM_PYTHON3}")
  endif()
endfunction()

# vm_test_code(TARGET): test code (test executables, their helpers, the
# fixture programs) is built at -Og in an optimised tree, which halves its
# compile time; the libraries under test keep the tree's level.
function(vm_test_code target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  vm_reach_python(${target})
endfunction()

if(VM_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Test files spend much of their compile time parsing GoogleTest and the
  # standard library: that is done once per tree, and every test executable
  # reuses it (same flags: it is test code too).
  add_library(vm_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/test_precompiled.cpp)
  vm_test_code(vm_test_pch)
  target_link_libraries(vm_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
  target_precompile_headers(vm_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/test_precompiled.h)
endif()

# vm_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT seconds]
#             [COST seconds])
# Builds a GoogleTest executable linked with the shared test helpers
# (tests/support); each test case becomes one CTest entry run
# through the namespace launcher, except in an executable labelled only unit
# (the default), which is one entry. Label concurrency tests "concurrency": the
# ThreadSanitizer build runs only those. A tree configured with VM_TEST_LABEL
# builds and registers only the executables carrying that label. COST is what
# one of its cases takes: until a tree has timings of its own (a fresh clone),
# CTest starts the costliest first, so that a case of a minute or more does
# not start last and run on alone.
function(vm_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST;SERIAL" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  add_executable(${name} ${T_SOURCES})
  vm_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM vm_test_pch)
  if(VM_TEST_UNITY)
    # The test files of one executable share most of their headers: compiled
    # as one unit, they are parsed once.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  target_compile_options(${name} PRIVATE -Winvalid-pch)
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${VM_TEST_LAUNCHER}")
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if(VM_TEST_LABEL AND NOT VM_TEST_LABEL IN_LIST labels)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(labels STREQUAL "unit")
    # Unit cases need no process of their own, and the launcher's start costs
    # more than most of them (several times more under a sanitizer): the
    # executable is one CTest entry.
    add_test(NAME ${name} COMMAND ${VM_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${T_TIMEOUT} COST ${T_COST})
    return()
  endif()
  if(T_SERIAL)
    # SERIAL: a gtest filter of the cases that run with no other test beside
    # them, because what they time cannot be had from a loaded machine.
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${T_SERIAL}"
      PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} COST ${T_COST} RUN_SERIAL TRUE)
    set(T_FILTER TEST_FILTER "-${T_SERIAL}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    ${T_FILTER}
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} COST ${T_COST})
endfunction()

# The benchmark programs are built by the target `benchmarks` (`make build`
# and `make test` build it), apart from the rest, so that a tree's tests need
# not wait for them; they are run only by hand.
add_custom_target(benchmarks)

# vm_add_bench(NAME SOURCES src... [LIBS lib...]): a benchmark program, built
# by `benchmarks`, linked with Google Benchmark.
function(vm_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  vm_reach_python(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  add_dependencies(benchmarks ${name})
endfunction()
