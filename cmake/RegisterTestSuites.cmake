# Run by CTest as it starts, once per test program (see corvane_register_tests): lists the
# program's tests and registers each test suite as one CTest test that runs the suite's tests in
# one process. Expects `program`, `name`, `working_directory`, `timeout`, `serial_suites` (the
# suites that run alone), `long_suites` (those that start first), `each_test_suites` (those whose
# tests are each a CTest test of their own, started first) and `unregistered_suites` (those this
# build cannot run) to be set.
if(NOT EXISTS "${program}")
  # A test that fails, so that a program missing from the build is not silently skipped.
  add_test("${name}_NOT_BUILT" "${program}")
  return()
endif()
execute_process(COMMAND "${program}" --gtest_list_tests
                WORKING_DIRECTORY "${working_directory}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${program} could not list its tests (${listed}):\n${listing}${errors}")
endif()
# A suite's line is its name and a dot, maybe with a comment on its type parameter; each of its
# tests follows on a line of its own, indented by two spaces.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set("tests_in_${suite}" 0)
    set("names_in_${suite}" "")
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    math(EXPR "tests_in_${suite}" "${tests_in_${suite}} + 1")
    list(APPEND "names_in_${suite}" "${CMAKE_MATCH_1}")
  endif()
endforeach()
# ImageMagick, which tests use to make pictures, otherwise starts a thread per core for each
# picture and spins them: beside other tests on two cores a 2×1 picture took a minute.
set(test_environment "MAGICK_THREAD_LIMIT=1")
foreach(suite IN LISTS suites)
  list(FIND unregistered_suites "${suite}" unregistered)
  if(NOT unregistered EQUAL -1)
    continue()
  endif()
  # A suite of a few tests that each take many seconds of drawing or decoding: its tests run
  # beside each other, each in a process of its own.
  list(FIND each_test_suites "${suite}" each_test)
  if(NOT each_test EQUAL -1)
    foreach(test IN LISTS "names_in_${suite}")
      add_test("${suite}.${test}" "${program}" "--gtest_filter=${suite}.${test}")
      set_tests_properties("${suite}.${test}" PROPERTIES WORKING_DIRECTORY "${working_directory}"
                           TIMEOUT ${timeout} COST 1000 ENVIRONMENT "${test_environment}")
    endforeach()
    continue()
  endif()
  set(count ${tests_in_${suite}})
  add_test("${suite}" "${program}" "--gtest_filter=${suite}.*")
  # A suite may take as long as one test could alone, and a minute more for each further test.
  # CTest starts the costlier tests first: suites of many tests begin early, so that none of
  # them is left running alone at the end.
  math(EXPR limit "${timeout} + 60 * (${count} - 1)")
  set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${working_directory}"
                       TIMEOUT ${limit} COST ${count} ENVIRONMENT "${test_environment}")
  list(FIND serial_suites "${suite}" serial)
  if(NOT serial EQUAL -1)
    set_tests_properties("${suite}" PROPERTIES RUN_SERIAL TRUE)
  endif()
  # A suite that takes minutes in a few tests would start late and run on alone at the end, with
  # the suites that must run alone waiting for it: a clean clone has no measured costs yet.
  list(FIND long_suites "${suite}" long)
  if(NOT long EQUAL -1)
    set_tests_properties("${suite}" PROPERTIES COST 1000)
  endif()
endforeach()
