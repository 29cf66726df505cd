# The ShardProject tests: the example project translated by "kavrel translate-recursive", its build
# graph written by "kavrel emit-build-shards", then a separate CMake project that includes the
# generated shards.cmake configured with ccache as its compiler launcher, built, and run.
#
# The graph is also emitted a second time while the runtime replaces a function after the
# translation gave it a state-free form that other functions call (as scripts/run-guest does for
# park loops): their calls keep naming that form in a branch that is never taken, which an
# unoptimised build still links. The project builds that variant as the program
# dovra_port_replaced, compiling unoptimised only the sources that differ from the first graph.
#
# ShardProject translates, emits both graphs, configures the project and builds and runs dovra_port;
# with -DREPLACED=ON (ShardProjectDebug, after it) the same tree builds and runs dovra_port_replaced.
#
# cmake -DKAVREL=<kavrel> -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch> -DCXX=<compiler>
#       -DIMAGE_LIBRARY=<kavrel_image> -DCORE_LIBRARY=<kavrel_core> -DJOBS=<n> -P RunShardProject.cmake
# cmake -DWORK_DIR=<the same scratch> -DJOBS=<n> -DREPLACED=ON -P RunShardProject.cmake

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("$ ${ARGN}\n${out}${err}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result})")
  endif()
endfunction()

set(project "${SOURCE_DIR}/projects/dovra/recomp.yml")
set(generated "${WORK_DIR}/generated")
set(build "${WORK_DIR}/build")

if(REPLACED)
  step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port_replaced)
  step("${build}/dovra_port_replaced")
  return()
endif()

file(MAKE_DIRECTORY "${WORK_DIR}/runtime/src" "${WORK_DIR}/runtime_replaced/src")
step("${KAVREL}" translate-recursive 0x80003100 --project "${project}" --outdir "${generated}/functions"
     --output-metadata "${generated}/base_translation_output.json")

# The first state-free form that another function calls.
file(GLOB function_files "${generated}/functions/*.cpp")
foreach(file IN LISTS function_files)
  file(STRINGS "${file}" abi_lines REGEX "^// RECOMP_STATE_FREE_ABI address=0x[0-9A-F]+ symbol=")
  foreach(line IN LISTS abi_lines)
    string(REGEX MATCH "address=(0x[0-9A-F]+) symbol=([A-Za-z0-9_]+)" _ "${line}")
    set(address "${CMAKE_MATCH_1}")
    set(symbol "${CMAKE_MATCH_2}")
    foreach(caller IN LISTS function_files)
      if(NOT DEFINED replaced AND NOT caller STREQUAL file)
        file(STRINGS "${caller}" calls REGEX "${symbol}\\(")
        if(calls)
          set(replaced "${address}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(NOT DEFINED replaced)
  message(FATAL_ERROR "no state-free form is called from another function of the example project")
endif()
file(WRITE "${WORK_DIR}/runtime_replaced/src/replaced.cpp" "REGISTER_NATIVE_FUNCTION(${replaced}, Replaced);\n")

foreach(variant IN ITEMS "build_shards;runtime" "build_shards_replaced;runtime_replaced")
  list(GET variant 0 out)
  list(GET variant 1 runtime)
  step("${KAVREL}" emit-build-shards --project "${project}" --base-metadata "${generated}/base_translation_output.json"
       --base-functions-dir "${generated}/functions" --out "${generated}/${out}"
       --native-source-dir "${WORK_DIR}/${runtime}/src")
endforeach()

# The guest program's symbols for the host.
file(STRINGS "${SOURCE_DIR}/tests/fixtures/guest/guest.syms" symbols REGEX "^[0-9A-Fa-f]+ [0-9]+ [a-z]+ ")
foreach(line IN LISTS symbols)
  string(REGEX MATCH "^([0-9A-Fa-f]+) ([0-9]+) [a-z]+ (.+)$" _ "${line}")
  set(address_${CMAKE_MATCH_3} "0x${CMAKE_MATCH_1}u")
  set(size_${CMAKE_MATCH_3} "${CMAKE_MATCH_2}u")
endforeach()

step("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/output/shard_project" -B "${build}" -G Ninja
     -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
     "-DDOVRA_SHARDS_CMAKE=${generated}/build_shards/shards.cmake"
     "-DDOVRA_REPLACED_SHARDS_CMAKE=${generated}/build_shards_replaced/shards.cmake" "-DKAVREL_SOURCE_DIR=${SOURCE_DIR}"
     "-DKAVREL_IMAGE_LIBRARY=${IMAGE_LIBRARY}" "-DKAVREL_CORE_LIBRARY=${CORE_LIBRARY}"
     "-DDOVRA_START=${address__start}" "-DDOVRA_PARK=${address_guest_park}"
     "-DDOVRA_CONSOLE_BUFFER=${address_console_buffer}" "-DDOVRA_CONSOLE_LENGTH=${address_console_length}"
     "-DDOVRA_CONSOLE_CAPACITY=${size_console_buffer}")
step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port)
step("${build}/dovra_port")
