# The include-layer check over small trees of known includes: it must name
# every wrong include of wrong/ with its file, line and the two layers, and
# nothing else; pass right/; and fail on a component without a layer and on
# a tree without sources, so that it cannot pass by finding nothing.
#   cmake -DCHECK=<check_include_layers.cmake> -P check_include_layers_test.cmake
cmake_minimum_required(VERSION 3.25)
set(here ${CMAKE_CURRENT_LIST_DIR})
set(problems 0)

function(run_check tree components)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -DCOMPONENTS=${components} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  string(REPLACE "\n" ";" lines "${out}")
  list(FILTER lines INCLUDE REGEX "^[^ ]+:[0-9]+: ")
  set(reported "${lines}" PARENT_SCOPE)
endfunction()

# expect(<what> <condition...>): the condition as if() takes it.
macro(expect what)
  if(NOT (${ARGN}))
    message(NOTICE "FAILED: ${what}\n--- the check printed:\n${out}---")
    math(EXPR problems "${problems} + 1")
  endif()
endmacro()

set(expected
  "core/base/fixture_log.cpp:6: includes \"core/fixture_core.h\": core/base is layer 4, core is layer 6, above it"
  "core/base/fixture_log.cpp:8: includes \"core/fixture_core.h\": core/base is layer 4, core is layer 6, above it"
  "core/base/fixture_log.cpp:10: includes <FixtureQueue.h> (dispatch/FixtureQueue.h): core/base is layer 4, dispatch is layer 5, above it"
  "dispatch/FixtureQueue.cpp:3: includes \"../gates/FixtureGate.h\" (gates/FixtureGate.h): dispatch is layer 5, gates is layer 7, above it"
  "dispatch/FixtureQueue.cpp:4: includes \"FixtureGate.h\" (gates/FixtureGate.h): dispatch is layer 5, gates is layer 7, above it"
  "platform/fixture_port.h:3: includes \"karst/karst_fixture.h\": platform is layer 1, karst is layer 1 as well: folders of one layer do not include each other")

run_check(${here}/wrong "karst,core/base,core")
expect("wrong/ fails" NOT rc EQUAL 0)
expect("wrong/ names exactly its six wrong includes" reported STREQUAL expected)

run_check(${here}/right "karst,core/base,core")
expect("right/ passes" rc EQUAL 0)
expect("right/ reports nothing" NOT reported)
expect("right/ checks its 3 files" out MATCHES "include layers: 3 files")

run_check(${here}/right "karst,newlib")
expect("a component without a layer fails" NOT rc EQUAL 0)
expect("the component without a layer is named" out MATCHES "component newlib has no layer")

run_check(${here} "")
expect("a tree without sources fails" NOT rc EQUAL 0)
expect("a tree without sources is named" out MATCHES "no sources under")

if(problems GREATER 0)
  message(FATAL_ERROR "${problems} expectation(s) of the include-layer check failed")
endif()
message(STATUS "the include-layer check finds what it must")
