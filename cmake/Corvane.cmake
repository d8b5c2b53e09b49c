# Shared build rules: warnings, sanitizers, and one helper per kind of target.

add_compile_options(-Wall -Wextra -Wpedantic)
# Paths under the source root are written relative to it: in __FILE__ (assertion and test failure
# messages) and in debug information. Sources are compiled and headers found by absolute paths, so
# without this every clone of one commit would compile to different objects, and the compiler
# cache could not reuse one clone's work in another.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# g++ 12 inlines the allocation of Asio's coroutine frames (the frame's operator new handing out
# memory of the global one) and then reports the frame's matching operator delete as a mismatch.
# A real mismatch is still caught at run time: AddressSanitizer checks every release.
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)
# GCC collects the garbage of its heap once the heap has grown past a limit set by the machine's
# memory (128 MB here, then each time it doubles). A sanitizer batch allocates about 3 GB over its
# compile, and collecting it again and again took about a tenth of the CPU. Collected first at
# 1 GB and then each time the heap has tripled, a library batch compiled in 31 s instead of 35 and
# a test batch in 26 s instead of 29, each with about 0.6 GB more memory at its peak.
add_compile_options(
  "$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-expand=200;--param=ggc-min-heapsize=1048576>")
# The optimisation of a Debug build. Under the sanitizers, code generation is most of the build,
# and -Og compiles in about two thirds of the time -O1 takes while the tests run about as fast (2%
# slower in all); -O0 would compile a little faster still, but doubles the time of the tests that
# spend it in their own loops and in the inline functions of the headers.
set(CORVANE_DEBUG_OPTIMIZATION -Og CACHE STRING "Optimisation of the Debug build")
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(${CORVANE_DEBUG_OPTIMIZATION} -fno-omit-frame-pointer)
endif()
if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # Less the two checks AddressSanitizer already makes: it reports every access through a pointer
  # that has left its object, and every access past an object's end, whatever the compiler knew of
  # its size. The arithmetic check alone adds only a wrap past the end of the address space. Both
  # instrument every pointer step and object access: without them a library batch compiled in 50 s
  # instead of 63, and the build in about a tenth less CPU.
  add_compile_options(-fno-sanitize=pointer-overflow,object-size)
  # Line tables only, which is all that sanitizer reports and stack traces use: file and line of
  # every frame. Full debug information makes the sanitizer build about a quarter slower to compile,
  # most of it spent tracking where each variable lives.
  add_compile_options(-g1)
  # Every memory access is checked by a call into the AddressSanitizer runtime rather than by
  # inline code: the same checks and reports, with much less code for the compiler to optimise and
  # allocate registers for. A cold test batch compiled in 51-54 s user time instead of 58.
  add_compile_options(--param=asan-instrumentation-with-call-threshold=0)
  # g++ 12 reports false maybe-uninitialized warnings on std::optional under the sanitizers.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_FUZZ)
  # AddressSanitizer only: clang 14 cannot compile coroutines with fuzzer coverage and UBSan
  # together ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address)
  add_link_options(-fsanitize=address)
endif()

# Compiles and links share one Ninja pool as deep as the machine's memory allows. A sanitizer
# batch takes up to 3.3 GB to compile (the service library's first) and a test program up to 1 GB
# to link, so `-j` by cores alone lets a machine with many cores and little memory kill its
# compilers. The memory is what is free at configure time, or the control group's limit where that
# is lower.
set(CORVANE_JOB_MEMORY_MB 3500 CACHE STRING "Memory one compile or link job may take, in MiB")
cmake_host_system_information(RESULT corvane_free_memory QUERY AVAILABLE_PHYSICAL_MEMORY)
foreach(limit_file /sys/fs/cgroup/memory.max /sys/fs/cgroup/memory/memory.limit_in_bytes)
  if(EXISTS "${limit_file}")
    file(STRINGS "${limit_file}" corvane_memory_limit LIMIT_COUNT 1)
    if(corvane_memory_limit MATCHES "^[0-9]+$" AND corvane_memory_limit LESS 1099511627776)
      math(EXPR corvane_memory_limit "${corvane_memory_limit} / 1048576")
      if(corvane_memory_limit LESS corvane_free_memory)
        set(corvane_free_memory ${corvane_memory_limit})
      endif()
    endif()
  endif()
endforeach()
math(EXPR corvane_memory_jobs "${corvane_free_memory} / ${CORVANE_JOB_MEMORY_MB}")
if(corvane_memory_jobs LESS 1)
  set(corvane_memory_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS corvane_memory=${corvane_memory_jobs})
set(CMAKE_JOB_POOL_COMPILE corvane_memory)
set(CMAKE_JOB_POOL_LINK corvane_memory)
message(STATUS "At most ${corvane_memory_jobs} compile and link jobs at once "
               "(${corvane_free_memory} MiB of memory free)")

# A faster linker where one is installed: mold, else lld, else the compiler's default. The
# sanitizer test programs are large, and linking them with GNU ld takes much of an incremental build.
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX "-fuse-ld=${linker}" CORVANE_LINKER_${linker})
  if(CORVANE_LINKER_${linker})
    add_link_options("-fuse-ld=${linker}")
    message(STATUS "Linking with ${linker}")
    break()
  endif()
endforeach()

# Unity build: each target's sources are compiled in batches of about CORVANE_UNITY_BATCH_BYTES
# (CORVANE_UNITY_LIBRARY_BATCH_SIZE files for a library), one translation unit per batch, so that
# the headers every file includes are parsed once per batch.
# `make test` turns it on; it is off by default so that an edit recompiles one file only.
#
# Files of one batch share one translation unit, so their file-local names must differ: two
# anonymous-namespace helpers both called `make_request`, two static `parse` functions or two
# `#define`s of one macro no longer compile, or worse, silently become overloads of each other.
# Give file-local helpers names that say what they are for (`make_host_request`,
# `parse_prompt_marker`) and `#undef` a file's own macros at its end. A file that cannot share a
# unit at all (it must see a system header before any other, say) opts out beside its target:
#   set_source_files_properties(src/odd.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Opting out costs that file its own parse of every header, so prefer distinct names.
# Files that should recompile apart from the rest of their target's batches share a batch of their
# own instead (see corvane_batch_target): three test files compiled alone took 76 s of CPU, and
# 34 s as one batch.
option(CORVANE_UNITY "Compile each target's sources in batches (unity build)" OFF)
# A program's batches are cut by source size rather than by count of files, all about equally
# large. Under the sanitizers the compiler's memory grows with the batch: 32 test files of 467 KB
# took 3.8 GB and 152 s of CPU, the same files in batches of 180 KB took 2.4 GB each and less CPU
# in all (the whole 710 KB target: 245 s in batches of 32 files, 209 s in four, 308 s in eight of
# 90 KB, which parse and instantiate the shared headers once each). Every target also compiles
# as one batch (0), which is how to check that a new file's local names clash with none.
set(CORVANE_UNITY_BATCH_BYTES 180000 CACHE STRING
    "Bytes of source per unity batch of a program (0: one batch per target)")
# Libraries take smaller batches: an edit to one of their files recompiles its batch before every
# test program that links the library can link. Editing one file of termloom/ and one of transport/
# rebuilt the sanitizer tree in 159 s on two cores with batches of 32, 70 s with 8 and 44 s with 4.
# A clean build is what CI pays, though: batches of 4 cost it about 400 CPU-seconds more than
# batches of 8 (the platform and transport libraries alone: 342 against 287), batches of 16
# about a tenth less again than 8 (the first 16 files of transport: 47 s against 52; of terminal:
# 24 s against 27), and batches of 24 a tenth less than 16 (transport, terminal, service, core and
# termloom compiled cold side by side: 522 s against 592; 32 saved no more and needs a 3.4 GB
# compiler for a transport batch).
set(CORVANE_UNITY_LIBRARY_BATCH_SIZE 24 CACHE STRING
    "Source files per unity batch of a library (0: one per target)")
if(CORVANE_UNITY)
  # A .cpp included into a batch makes GCC warn about every type that has a member of a type of
  # the file's anonymous namespace, which is harmless within one unit.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# The batches are written by corvane_batch_sources() once every target exists, rather than by
# CMake's own unity build: CMake includes each file by its absolute path, so a batch's text differs
# between two clones of one commit and the compiler cache can only reuse another clone's result
# after running the preprocessor again. These batches include their files by paths relative to the
# batch, and are rewritten only when their text changes.

# corvane_write_batch(target name files... OUT batch): writes the batch ${target}_unity_${name}.cxx
# that includes the files, unless it already holds that text.
function(corvane_write_batch target name)
  cmake_parse_arguments(ARG "" "OUT" "" ${ARGN})
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(text "/* Written by the build: one translation unit of ${target}. */\n")
  foreach(path ${ARG_UNPARSED_ARGUMENTS})
    file(RELATIVE_PATH relative "${binary_dir}" "${path}")
    string(APPEND text "#include \"${relative}\"\n")
  endforeach()
  set(batch "${binary_dir}/${target}_unity_${name}.cxx")
  set(written "")
  if(EXISTS "${batch}")
    file(READ "${batch}" written)
  endif()
  if(NOT written STREQUAL text)
    file(WRITE "${batch}" "${text}")
  endif()
  set(${ARG_OUT} "${batch}" PARENT_SCOPE)
endfunction()

# corvane_batches_by_size(target files... OUT batches): writes the files, in their order, into as
# few batches of at most about CORVANE_UNITY_BATCH_BYTES as their total size needs, each closed
# once the files so far reach its share of the total, so that the batches come out about equal.
# A program whose files instantiate much more per byte than most sets a smaller size of its own:
#   set_target_properties(heavy_tests PROPERTIES CORVANE_UNITY_BATCH_BYTES 60000)
function(corvane_batches_by_size target)
  cmake_parse_arguments(ARG "" "OUT" "" ${ARGN})
  get_target_property(limit ${target} CORVANE_UNITY_BATCH_BYTES)
  if(NOT limit)
    set(limit ${CORVANE_UNITY_BATCH_BYTES})
  endif()
  set(total 0)
  foreach(path ${ARG_UNPARSED_ARGUMENTS})
    file(SIZE "${path}" size_${path})
    math(EXPR total "${total} + ${size_${path}}")
  endforeach()
  set(count 1)
  if(limit GREATER 0)
    math(EXPR count "(${total} + ${limit} - 1) / ${limit}")
  endif()
  set(batches "")
  set(members "")
  set(index 0)
  set(written 0)
  foreach(path ${ARG_UNPARSED_ARGUMENTS})
    list(APPEND members "${path}")
    math(EXPR written "${written} + ${size_${path}}")
    math(EXPR share "${total} * (${index} + 1) / ${count}")
    if(written GREATER_EQUAL share)
      corvane_write_batch(${target} ${index} ${members} OUT batch)
      list(APPEND batches "${batch}")
      set(members "")
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${ARG_OUT} ${batches} PARENT_SCOPE)
endfunction()

# Files given a CORVANE_UNITY_GROUP share a batch of their own, named after the group, so that an
# edit to one of them recompiles only that group while its files still parse and instantiate the
# headers they share once:
#   set_source_files_properties(tests/a_test.cpp tests/b_test.cpp PROPERTIES CORVANE_UNITY_GROUP a)
function(corvane_batch_target target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batched "")
  set(kept "")
  set(groups "")
  foreach(source ${sources})
    if(source MATCHES "^\\$<")
      list(APPEND kept "${source}")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path)
    get_source_file_property(skip "${path}" DIRECTORY "${source_dir}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(group "${path}" DIRECTORY "${source_dir}" CORVANE_UNITY_GROUP)
    if(NOT path MATCHES "\\.cpp$" OR skip)
      list(APPEND kept "${source}")
    elseif(group)
      list(APPEND groups ${group})
      list(APPEND grouped_${group} "${path}")
    else()
      list(APPEND batched "${path}")
    endif()
  endforeach()
  set(batches "")
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    corvane_write_batch(${target} ${group} ${grouped_${group}} OUT batch)
    list(APPEND batches "${batch}")
  endforeach()
  list(LENGTH batched count)
  get_target_property(type ${target} TYPE)
  if(count LESS 2)
    list(APPEND kept ${batched})
  elseif(type MATCHES "LIBRARY$")
    set(size ${CORVANE_UNITY_LIBRARY_BATCH_SIZE})
    if(size EQUAL 0)
      set(size ${count})
    endif()
    math(EXPR last "(${count} - 1) / ${size}")
    foreach(index RANGE ${last})
      math(EXPR first "${index} * ${size}")
      list(SUBLIST batched ${first} ${size} members)
      corvane_write_batch(${target} ${index} ${members} OUT batch)
      list(APPEND batches "${batch}")
    endforeach()
  else()
    corvane_batches_by_size(${target} ${batched} OUT sized)
    list(APPEND batches ${sized})
  endif()
  if(batches)
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  endif()
endfunction()

function(corvane_batch_sources)
  corvane_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      corvane_batch_target(${target})
    endif()
  endforeach()
endfunction()

# The test programs (every executable named *_tests) are finished once all folders are added, by
# corvane_finish_test_programs():
#
# They are linked as position-dependent programs, which start faster.
#
# They share precompiled headers: GoogleTest, GoogleMock, fmt, the parts of Asio that tests drive
# executors with, and the standard headers most tests include. These are compiled once, by the small
# program corvane_test_headers, and every test program reuses them. All test programs share the
# compile options that matter to GCC here (sanitizers, optimisation, position independence and the
# Asio configuration of corvane_platform); were one to differ, GCC would warn (-Winvalid-pch) and
# parse the headers instead.
option(CORVANE_PCH "Precompile the headers the test programs share" ON)
set(CORVANE_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h> <asio/any_io_executor.hpp>
    <asio/io_context.hpp> <asio/co_spawn.hpp> <asio/awaitable.hpp> <asio/post.hpp> <algorithm>
    <atomic> <chrono> <filesystem> <functional> <future> <map> <memory> <mutex> <optional> <string>
    <string_view> <thread> <vector>)

function(corvane_collect_targets directory out)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    corvane_collect_targets("${subdirectory}" nested)
    list(APPEND targets ${nested})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(corvane_finish_test_programs)
  if(NOT CORVANE_TESTS)
    return()
  endif()
  corvane_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  set(programs "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      list(APPEND programs ${target})
    endif()
  endforeach()
  if(CORVANE_PCH)
    set(main "${CMAKE_BINARY_DIR}/corvane_test_headers.cpp")
    file(WRITE "${main}" "int main() { return 0; }\n")
    add_executable(corvane_test_headers "${main}")
    target_link_libraries(corvane_test_headers PRIVATE corvane_platform GTest::gtest GTest::gmock)
    target_precompile_headers(corvane_test_headers PRIVATE ${CORVANE_TEST_PCH_HEADERS})
    foreach(program ${programs})
      # Programs that link Qt compile with -fPIC, which the shared headers were not built with;
      # they set CORVANE_OWN_PCH and bring their own (or none).
      get_target_property(own ${program} CORVANE_OWN_PCH)
      if(NOT own)
        target_precompile_headers(${program} REUSE_FROM corvane_test_headers)
      endif()
    endforeach()
    list(APPEND programs corvane_test_headers)
  endif()
  foreach(program ${programs})
    # CTest starts a program once per test suite, and a position-independent sanitizer program
    # spends about half of its start relocating itself (0.36 s against 0.20 s for the largest).
    target_link_options(${program} PRIVATE -no-pie)
    # The tests' own translation units are compiled without the sanitizers' instrumentation and
    # without debug information, and linked with the sanitizers' runtime: every library and
    # program they test keeps every check of AddressSanitizer and UndefinedBehaviorSanitizer,
    # the runtime still checks every allocation and release (leaks included) and stops a test at a
    # bad access with its report, and a failing assertion names its file and line by itself.
    # Instrumenting the tests' own code cost about a third of their compile: without it the whole
    # cold build took 16% less CPU, and a test batch a tenth less again without debug information.
    # CORVANE_SANITIZER_RUNTIME tells that code that the sanitizers' allocator still stands in.
    if(CORVANE_SANITIZE)
      target_compile_options(${program} PRIVATE -fno-sanitize=all -g0)
      target_compile_definitions(${program} PRIVATE CORVANE_SANITIZER_RUNTIME=1)
    endif()
  endforeach()
endfunction()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# corvane_library(NAME folder [DEPS targets...]): the folder's one library, from src/**.cpp,
# with public headers under include/.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(NOT sources)
    # A library of headers only still gets a target that others link the same way.
    set(sources "${CMAKE_CURRENT_BINARY_DIR}/corvane_${name}_empty.cpp")
    file(WRITE "${sources}" "")
  endif()
  add_library(corvane_${name} STATIC ${sources})
  target_include_directories(corvane_${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# corvane_tests(NAME library [DEPS targets...] [TIMEOUT seconds] [SERIAL suites...]
#               [LONG suites...] [EACH_TEST suites...] [TEST_BUILD suites...]): one GoogleTest
# program from tests/*.cpp, registered with CTest by corvane_register_tests.
function(corvane_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;SERIAL;LONG;EACH_TEST;TEST_BUILD" ${ARGN})
  if(NOT CORVANE_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE corvane_${name} ${ARG_DEPS} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  corvane_register_tests(${name}_tests TIMEOUT ${ARG_TIMEOUT} SERIAL ${ARG_SERIAL}
                         LONG ${ARG_LONG} EACH_TEST ${ARG_EACH_TEST} TEST_BUILD ${ARG_TEST_BUILD})
endfunction()

# corvane_test_helpers(program helpers...): the helper programs a test program's tests start are
# built before it links. add_dependencies() would hold back the test program's compiles as well,
# until every helper and every library the helpers link were built: the last test batches then
# started when the libraries were done, and compiled alone at the end of a two-core build.
function(corvane_test_helpers program)
  foreach(helper ${ARGN})
    set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${helper}>")
  endforeach()
endfunction()

# corvane_register_tests(program [TIMEOUT seconds] [SERIAL suites...] [LONG suites...]
#                        [EACH_TEST suites...] [TEST_BUILD suites...]): registers each test suite of a GoogleTest
# program as one CTest test, run in the current source folder, with TIMEOUT (300 s by default) for
# a suite of one test. The SERIAL suites run alone: they play and record audio in real time, which
# other tests sharing the cores would interrupt. The LONG suites take far longer than their number
# of tests says, and start before all others. The EACH_TEST suites are a few tests of many
# seconds each (real drawings, pictures decoded at full size, real agent programs and services
# started anew for each test): each of their tests is a CTest test
# of its own, named Suite.Test, started before all others, so that they run beside each other and
# none runs on alone at the end. The TEST_BUILD suites start programs through the
# paths only a CORVANE_DEBUG_AUTHENTICATION build has (--allow-peer, --allow-producer, an update
# feed named in the environment), and are registered only in such a build. The suites are listed
# when CTest starts, so a rebuilt program is listed anew. A suite runs its tests in one process:
# most tests take less time than a sanitizer program's start and exit, which one CTest test per
# test paid about 1,000 more times. Suite names must therefore be unique across all programs.
function(corvane_register_tests program)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SERIAL;LONG;EACH_TEST;TEST_BUILD" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(unregistered "")
  if(NOT CORVANE_DEBUG_AUTHENTICATION)
    set(unregistered "${ARG_TEST_BUILD}")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${program}_suites.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT "set(program [==[$<TARGET_FILE:${program}>]==])
set(name ${program})
set(working_directory [==[${CMAKE_CURRENT_SOURCE_DIR}]==])
set(timeout ${ARG_TIMEOUT})
set(serial_suites \"${ARG_SERIAL}\")
set(long_suites \"${ARG_LONG}\")
set(each_test_suites \"${ARG_EACH_TEST}\")
set(unregistered_suites \"${unregistered}\")
include([==[${CMAKE_SOURCE_DIR}/cmake/RegisterTestSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
