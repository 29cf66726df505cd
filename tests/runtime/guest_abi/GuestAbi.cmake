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

# Every generated unit starts with the runtime header, whose parsing is most of a unit's compile
# time (about 2 of 2.5 CPU seconds at -O3 for a typical unit of the fixture), so the units of every
# program share it precompiled, once per compiler. The precompiled header is included ahead of each
# unit's own text, which still includes the header (a second time, a no-op under #pragma once).
set(KAVREL_GUEST_ABI_HEADERS "${KAVREL_GUEST_ABI_DIR}/guest_abi.h"
  "${KAVREL_TESTS_DIR}/runtime/PairedSingleHelpers.h" "${KAVREL_TESTS_DIR}/runtime/PpcFloatHelpers.h"
  "${KAVREL_TESTS_DIR}/runtime/PpcIntegerHelpers.h")
# ccache caches a compile that makes or uses a precompiled header only when told that it may.
set(KAVREL_GUEST_ABI_PCH_LAUNCHER)
if(CCACHE_PROGRAM)
  set(KAVREL_GUEST_ABI_PCH_LAUNCHER env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
    "${CCACHE_PROGRAM}")
endif()
# The compile that makes the precompiled header keeps ccache's check that no header it reads is
# being written meanwhile: the header's mtime and ctime sloppiness is for the units that use the
# freshly made header, and on the compile that makes it would let a header edited during the compile
# store a header of the new text under the old text's key (a later build of the old text, in this or
# another checkout, then got the other text's macros).
set(KAVREL_GUEST_ABI_PCH_MAKER_LAUNCHER)
if(CCACHE_PROGRAM)
  set(KAVREL_GUEST_ABI_PCH_MAKER_LAUNCHER env "CCACHE_SLOPPINESS=pch_defines,time_macros" "${CCACHE_PROGRAM}")
endif()
# kavrel_guest_abi_generated_target(<target>): the generated-code options and the shared header.
function(kavrel_guest_abi_generated_target target)
  target_include_directories(${target} PRIVATE "${KAVREL_TESTS_DIR}" "${KAVREL_TESTS_DIR}/runtime" "${CMAKE_SOURCE_DIR}")
  target_compile_options(${target} PRIVATE ${KAVREL_GUEST_ABI_GENERATED_OPTIONS})
  if(target STREQUAL "kavrel_guest_abi_pch")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KAVREL_GUEST_ABI_PCH_MAKER_LAUNCHER}")
  else()
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KAVREL_GUEST_ABI_PCH_LAUNCHER}")
    target_precompile_headers(${target} REUSE_FROM kavrel_guest_abi_pch)
  endif()
endfunction()
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/guest_abi_pch.cpp"
  CONTENT "// The unit that builds the generated units' precompiled runtime header.\n")
add_library(kavrel_guest_abi_pch OBJECT "${CMAKE_CURRENT_BINARY_DIR}/guest_abi_pch.cpp")
target_precompile_headers(kavrel_guest_abi_pch PRIVATE "${KAVREL_GUEST_ABI_DIR}/guest_abi.h")
kavrel_guest_abi_generated_target(kavrel_guest_abi_pch)

# The other compiler's options for generated units, and its precompiled runtime header.
set(KAVREL_GUEST_ABI_OTHER_COMMAND "${KAVREL_GUEST_ABI_OTHER_CXX}" -std=c++20 -O1 -g -Wall -Wextra -Wpedantic -Werror
  ${KAVREL_GUEST_ABI_COMMON_OPTIONS} ${KAVREL_GUEST_ABI_OTHER_OPTIONS}
  "-I${KAVREL_TESTS_DIR}" "-I${KAVREL_TESTS_DIR}/runtime" "-I${CMAKE_SOURCE_DIR}")
if(KAVREL_GUEST_ABI_OTHER_CXX)
  if(KAVREL_GUEST_ABI_OTHER_NAME STREQUAL "clang")
    set(pch_input "${KAVREL_GUEST_ABI_DIR}/guest_abi.h")
    set(KAVREL_GUEST_ABI_OTHER_PCH "${CMAKE_CURRENT_BINARY_DIR}/guest_abi_clang.pch")
    set(KAVREL_GUEST_ABI_OTHER_USE_PCH -include-pch "${KAVREL_GUEST_ABI_OTHER_PCH}")
  else()
    # g++ takes <header>.gch in place of a header it is told to include first.
    set(pch_input "${CMAKE_CURRENT_BINARY_DIR}/guest_abi_gcc_pch.h")
    file(CONFIGURE OUTPUT "${pch_input}" CONTENT "#include \"guest_abi/guest_abi.h\"\n")
    set(KAVREL_GUEST_ABI_OTHER_PCH "${pch_input}.gch")
    set(KAVREL_GUEST_ABI_OTHER_USE_PCH -include "${pch_input}")
  endif()
  add_custom_command(OUTPUT "${KAVREL_GUEST_ABI_OTHER_PCH}"
    COMMAND ${KAVREL_GUEST_ABI_OTHER_COMMAND} -x c++-header "${pch_input}" -o "${KAVREL_GUEST_ABI_OTHER_PCH}"
    DEPENDS ${KAVREL_GUEST_ABI_HEADERS}
    COMMENT "${KAVREL_GUEST_ABI_OTHER_NAME}: precompiled runtime header" VERBATIM)
  # Programs in other folders reach the header's rule through this target.
  add_custom_target(kavrel_guest_abi_other_pch DEPENDS "${KAVREL_GUEST_ABI_OTHER_PCH}")
endif()

# kavrel_guest_abi_program(<name>
#     SOURCES <generated .cpp>...      translation units as the emitter writes them
#     [MAIN <host .cpp>...]            the test program's own sources (project compiler)
#     [MAIN_OF <program>]              or the MAIN of an earlier program, compiled once for both
#     [LIBRARIES <target>...]          more libraries for the program
#     [GTEST]                          MAIN holds GoogleTest tests (discovered one by one)
#     [ONE_COMPILER])                  build only the program of the project's compiler
#
# Builds two programs from the same sources, <name> with the project's compiler and
# <name>_<clang|gcc> with the other one compiling the generated units (-Wall -Wextra -Wpedantic
# -Werror; not in the sanitizer builds), both linked with the test runtime and a registration
# source made from the units' "// RECOMP_REGISTRATION base" lines, and registers them with CTest
# (labels unit and guest_abi; a GTEST program's tests only unit, named "<program>.<test>").
# The objects are built once and shared: <name>_units (the project compiler's units),
# <name>_registrations and <name>_main, so that other programs (benchmarks) can link them too.
function(kavrel_guest_abi_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GTEST;ONE_COMPILER;SEPARATE" "MAIN_OF" "SOURCES;MAIN;LIBRARIES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "kavrel_guest_abi_program(${name}): no SOURCES")
  endif()
  if(arg_MAIN AND arg_MAIN_OF)
    message(FATAL_ERROR "kavrel_guest_abi_program(${name}): MAIN and MAIN_OF exclude each other")
  endif()
  set(sources)
  foreach(source IN LISTS arg_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE absolute)
    list(APPEND sources "${absolute}")
  endforeach()

  set(registrations "${CMAKE_CURRENT_BINARY_DIR}/${name}_registrations.cpp")
  add_custom_command(OUTPUT "${registrations}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${registrations}" "-DSOURCES=${sources}"
            -P "${KAVREL_GUEST_ABI_DIR}/GuestAbiRegistrations.cmake"
    DEPENDS ${sources} "${KAVREL_GUEST_ABI_DIR}/GuestAbiRegistrations.cmake"
    COMMENT "Registrations of ${name}" VERBATIM)

  # Units are compiled 16 to a source, as a port compiles translated functions through its build
  # shards: most of a unit's compile time is the same header work for every unit, so batches take
  # about a seventh of the CPU time of one compile per unit. SEPARATE units are aggregates already
  # (build shards, whose file-local names would collide).
  set(batch_size 16)
  set(batched ON)
  if(arg_SEPARATE)
    set(batch_size 1)
    set(batched OFF)
  endif()
  # The units and the registrations with the generated-code options and the precompiled header.
  foreach(part units registrations)
    if(part STREQUAL "units")
      add_library(${name}_units OBJECT ${sources})
      # Set either way, so that a unity build of the whole tree (CMAKE_UNITY_BUILD) keeps SEPARATE.
      set_target_properties(${name}_units PROPERTIES UNITY_BUILD ${batched} UNITY_BUILD_BATCH_SIZE ${batch_size})
      # A batch source only includes the units, so nothing tells the build that its compile needs
      # units generated at build time: this target orders their generation first.
      add_custom_target(${name}_sources DEPENDS ${sources})
      add_dependencies(${name}_units ${name}_sources)
    else()
      add_library(${name}_registrations OBJECT "${registrations}")
    endif()
    kavrel_guest_abi_generated_target(${name}_${part})
  endforeach()
  if(arg_MAIN_OF)
    set(main ${arg_MAIN_OF}_main)
  else()
    set(main ${name}_main)
    add_library(${main} OBJECT ${arg_MAIN})
    target_link_libraries(${main} PRIVATE kavrel_guest_abi ${arg_LIBRARIES})
    # Test code like the area tests' (the runtime and the interpreter keep the build type's level).
    target_compile_options(${main} PRIVATE ${KAVREL_TEST_OPTIONS})
  endif()

  set(labels "unit;guest_abi")
  add_executable(${name} $<TARGET_OBJECTS:${name}_units> $<TARGET_OBJECTS:${name}_registrations> $<TARGET_OBJECTS:${main}>)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${name} PRIVATE kavrel_guest_abi ${arg_LIBRARIES})
  set(programs ${name})

  if(arg_ONE_COMPILER)
    # The caller asked for the build compiler only.
  elseif(KAVREL_SANITIZE OR KAVREL_TSAN)
    # The other compiler's units are built without the sanitizers, so its program would check only
    # host code that the build compiler's program runs under them; it runs in the plain build.
  elseif(KAVREL_GUEST_ABI_OTHER_CXX)
    set(other ${name}_${KAVREL_GUEST_ABI_OTHER_NAME})
    # The same batches as the project compiler's, each a source of #includes.
    set(objects)
    list(LENGTH sources count)
    set(index 0)
    while(index LESS count)
      list(SUBLIST sources ${index} ${batch_size} batch)
      if(batch_size EQUAL 1)
        set(input "${batch}")
        cmake_path(GET input STEM stem)
        set(stem "${index}_${stem}")
      else()
        set(stem "batch_${index}")
        set(input "${CMAKE_CURRENT_BINARY_DIR}/${other}.dir/${stem}.cpp")
        list(TRANSFORM batch PREPEND "#include \"" OUTPUT_VARIABLE lines)
        list(TRANSFORM lines APPEND "\"\n")
        string(JOIN "" content ${lines})
        file(CONFIGURE OUTPUT "${input}" CONTENT "${content}")
      endif()
      set(object "${CMAKE_CURRENT_BINARY_DIR}/${other}.dir/${stem}.o")
      add_custom_command(OUTPUT "${object}"
        COMMAND ${KAVREL_GUEST_ABI_OTHER_COMMAND} ${KAVREL_GUEST_ABI_OTHER_USE_PCH} -c "${input}" -o "${object}"
        DEPENDS ${batch} "${KAVREL_GUEST_ABI_OTHER_PCH}" ${KAVREL_GUEST_ABI_HEADERS}
        COMMENT "${KAVREL_GUEST_ABI_OTHER_NAME}: ${stem}" VERBATIM)
      set_source_files_properties("${object}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
      list(APPEND objects "${object}")
      math(EXPR index "${index} + ${batch_size}")
    endwhile()
    add_executable(${other} ${objects} $<TARGET_OBJECTS:${name}_registrations> $<TARGET_OBJECTS:${main}>)
    set_target_properties(${other} PROPERTIES LINKER_LANGUAGE CXX)
    add_dependencies(${other} kavrel_guest_abi_other_pch)
    target_link_libraries(${other} PRIVATE kavrel_guest_abi ${arg_LIBRARIES})
    list(APPEND programs ${other})
  else()
    message(WARNING "kavrel_guest_abi_program(${name}): no second C++ compiler found; only ${name} is built")
  endif()

  foreach(program IN LISTS programs)
    if(arg_GTEST)
      # The program's name prefixes its discovered tests.
      kavrel_gtest_program(${program} unit 600 "${program}.")
    else()
      add_test(NAME ${program} COMMAND ${program})
      set_tests_properties(${program} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    endif()
  endforeach()
endfunction()
