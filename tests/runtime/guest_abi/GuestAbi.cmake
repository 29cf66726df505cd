# The test runtime for generated C++ and the harness that compiles generated translation units
# against it (see README.md in this folder).

set(KAVREL_GUEST_ABI_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(KAVREL_TESTS_DIR "${CMAKE_CURRENT_LIST_DIR}/../..")
cmake_path(NORMAL_PATH KAVREL_TESTS_DIR)

# The runtime with the interpreter's machine (memory, state, the interpreter itself), so that a
# translated run and an interpreted run share one semantics.
add_library(kavrel_guest_abi STATIC
  "${KAVREL_GUEST_ABI_DIR}/GuestAbiRuntime.cpp"
  "${KAVREL_TESTS_DIR}/interp/GuestMemory.cpp"
  "${KAVREL_TESTS_DIR}/interp/GuestState.cpp"
  "${KAVREL_TESTS_DIR}/interp/IrInterpreter.cpp"
  "${KAVREL_TESTS_DIR}/interp/ConditionExpression.cpp")
target_include_directories(kavrel_guest_abi PUBLIC "${KAVREL_TESTS_DIR}" "${KAVREL_TESTS_DIR}/runtime" "${CMAKE_SOURCE_DIR}")
target_link_libraries(kavrel_guest_abi PUBLIC kavrel_lifting)

# The second compiler of the harness: clang++ when the project builds with g++, g++ otherwise.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(KAVREL_GUEST_ABI_OTHER_CXX NAMES clang++-14 clang++)
  set(KAVREL_GUEST_ABI_OTHER_NAME clang)
else()
  find_program(KAVREL_GUEST_ABI_OTHER_CXX NAMES g++-12 g++)
  set(KAVREL_GUEST_ABI_OTHER_NAME gcc)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/GeneratedCodeOptions.cmake")

# A translation unit that names every helper the lifter's sources name (GuestAbiHelperCheck.cmake);
# compiled into a harness program, it breaks the build when the runtime lacks a helper.
file(GLOB KAVREL_GUEST_ABI_LIFTER_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/core/lifting/*.cpp")
set(KAVREL_GUEST_ABI_HELPER_CHECK "${CMAKE_CURRENT_BINARY_DIR}/guest_abi_helper_check.cpp")
add_custom_command(OUTPUT "${KAVREL_GUEST_ABI_HELPER_CHECK}"
  COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${KAVREL_GUEST_ABI_HELPER_CHECK}"
          "-DLIFTER_SOURCES=${KAVREL_GUEST_ABI_LIFTER_SOURCES}"
          -P "${KAVREL_GUEST_ABI_DIR}/GuestAbiHelperCheck.cmake"
  DEPENDS ${KAVREL_GUEST_ABI_LIFTER_SOURCES} "${KAVREL_GUEST_ABI_DIR}/GuestAbiHelperCheck.cmake"
  COMMENT "Helpers the lifter names" VERBATIM)

# A translation unit that names every entry of the runtime contract (core/codegen/RuntimeContract);
# compiled into a harness program, it breaks the build when the test runtime lacks one of them.
add_executable(generate_runtime_contract_check "${KAVREL_GUEST_ABI_DIR}/GenerateRuntimeContractCheck.cpp")
target_link_libraries(generate_runtime_contract_check PRIVATE kavrel_codegen)
set(KAVREL_GUEST_ABI_CONTRACT_CHECK "${CMAKE_CURRENT_BINARY_DIR}/guest_abi_runtime_contract_check.cpp")
add_custom_command(OUTPUT "${KAVREL_GUEST_ABI_CONTRACT_CHECK}"
  COMMAND generate_runtime_contract_check "${KAVREL_GUEST_ABI_CONTRACT_CHECK}"
  DEPENDS generate_runtime_contract_check
  COMMENT "Names of the runtime contract" VERBATIM)

# kavrel_guest_abi_program(<name>
#     SOURCES <generated .cpp>...      translation units as the emitter writes them
#     [MAIN <host .cpp>...]            the test program's own sources (project compiler)
#     [LIBRARIES <target>...]          more libraries for the program
#     [GTEST]                          MAIN holds GoogleTest tests (discovered one by one)
#     [ONE_COMPILER])                  build only the program of the project's compiler
#
# Builds two programs from the same sources, <name> with the project's compiler and
# <name>_<clang|gcc> with the other one compiling the generated units (-Wall -Wextra -Wpedantic
# -Werror), both linked with the test runtime and a registration source made from the units'
# "// RECOMP_REGISTRATION base" lines, and registers them with CTest (labels unit and guest_abi).
function(kavrel_guest_abi_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GTEST;ONE_COMPILER" "" "SOURCES;MAIN;LIBRARIES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "kavrel_guest_abi_program(${name}): no SOURCES")
  endif()
  set(sources)
  foreach(source IN LISTS arg_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE absolute)
    list(APPEND sources "${absolute}")
  endforeach()
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "${KAVREL_GUEST_ABI_GENERATED_OPTIONS}")

  set(registrations "${CMAKE_CURRENT_BINARY_DIR}/${name}_registrations.cpp")
  add_custom_command(OUTPUT "${registrations}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${registrations}" "-DSOURCES=${sources}"
            -P "${KAVREL_GUEST_ABI_DIR}/GuestAbiRegistrations.cmake"
    DEPENDS ${sources} "${KAVREL_GUEST_ABI_DIR}/GuestAbiRegistrations.cmake"
    COMMENT "Registrations of ${name}" VERBATIM)

  set(labels "unit;guest_abi")
  add_executable(${name} ${sources} ${arg_MAIN} "${registrations}")
  target_link_libraries(${name} PRIVATE kavrel_guest_abi ${arg_LIBRARIES})
  set(programs ${name})
  set(compilers ${CMAKE_CXX_COMPILER_ID})

  if(arg_ONE_COMPILER)
    # The caller asked for the build compiler only.
  elseif(KAVREL_GUEST_ABI_OTHER_CXX)
    set(other ${name}_${KAVREL_GUEST_ABI_OTHER_NAME})
    set(objects)
    set(index 0)
    foreach(source IN LISTS sources)
      cmake_path(GET source STEM stem)
      set(object "${CMAKE_CURRENT_BINARY_DIR}/${other}.dir/${index}_${stem}.o")
      add_custom_command(OUTPUT "${object}"
        COMMAND "${KAVREL_GUEST_ABI_OTHER_CXX}" -std=c++20 -O1 -g -Wall -Wextra -Wpedantic -Werror
                ${KAVREL_GUEST_ABI_COMMON_OPTIONS} ${KAVREL_GUEST_ABI_OTHER_OPTIONS}
                "-I${KAVREL_TESTS_DIR}" "-I${KAVREL_TESTS_DIR}/runtime" "-I${CMAKE_SOURCE_DIR}"
                -c "${source}" -o "${object}"
        DEPENDS "${source}" "${KAVREL_GUEST_ABI_DIR}/guest_abi.h"
                "${KAVREL_TESTS_DIR}/runtime/PairedSingleHelpers.h" "${KAVREL_TESTS_DIR}/runtime/PpcFloatHelpers.h"
                "${KAVREL_TESTS_DIR}/runtime/PpcIntegerHelpers.h"
        COMMENT "${KAVREL_GUEST_ABI_OTHER_NAME}: ${stem}" VERBATIM)
      set_source_files_properties("${object}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
      list(APPEND objects "${object}")
      math(EXPR index "${index} + 1")
    endforeach()
    add_executable(${other} ${objects} ${arg_MAIN} "${registrations}")
    target_link_libraries(${other} PRIVATE kavrel_guest_abi ${arg_LIBRARIES})
    list(APPEND programs ${other})
  else()
    message(WARNING "kavrel_guest_abi_program(${name}): no second C++ compiler found; only ${name} is built")
  endif()

  foreach(program IN LISTS programs)
    if(arg_GTEST)
      gtest_discover_tests(${program} TEST_PREFIX "${program}." DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS "${labels}" TIMEOUT 600)
    else()
      add_test(NAME ${program} COMMAND ${program})
      set_tests_properties(${program} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    endif()
  endforeach()
endfunction()
