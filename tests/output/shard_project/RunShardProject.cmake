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
# A porter's second round: the first translation's map lacks a function (memcpy, which only the map
# names), the porter adds it and translates again. A build from the shards emitted for the earlier
# translation stops in one line naming the metadata and the command that emits them again (also
# when the metadata is gone), and after that command builds and runs the new translation.
#
# ShardProject translates, emits both graphs, configures the project and builds and runs dovra_port,
# then does the second round; with -DREPLACED=ON (ShardProjectDebug, after it) the same tree builds
# and runs dovra_port_replaced of the second translation.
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

# Prints the command's output; OUTPUT receives it.
function(step_output output)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("$ ${ARGN}\n${out}${err}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result})")
  endif()
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

# The build of dovra_port must fail and print LINE, once, on a line of its own (blanks around it aside).
function(build_stops line)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}\n")
  message("$ cmake --build ${build} --target dovra_port\n${text}")
  set(count 0)
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" end)
    string(SUBSTRING "${text}" 0 ${end} current)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${text}" ${end} -1 text)
    string(STRIP "${current}" current)
    if("${current}" STREQUAL "${line}")
      math(EXPR count "${count} + 1")
    endif()
  endwhile()
  if(result EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "the build of shards emitted for an earlier translation should stop with this line:\n${line}")
  endif()
endfunction()

# dovra_port must print the number of functions the metadata lists; NUMBER receives it.
function(run_port number)
  file(READ "${generated}/base_translation_output.json" metadata)
  string(JSON count LENGTH "${metadata}" functions)
  step_output(out "${build}/dovra_port")
  string(FIND "${out}" "${count} functions registered," at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "dovra_port should register the ${count} functions of the translation")
  endif()
  set(${number} ${count} PARENT_SCOPE)
endfunction()

set(generated "${WORK_DIR}/generated")
set(build "${WORK_DIR}/build")

if(REPLACED)
  step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port_replaced)
  step("${build}/dovra_port_replaced")
  return()
endif()

# The example project with its function map in the work folder: first without memcpy.
set(project "${WORK_DIR}/recomp.yml")
file(READ "${SOURCE_DIR}/projects/dovra/recomp.yml" manifest)
string(REPLACE "../../tests/fixtures/guest/guest.map" "${WORK_DIR}/guest.map" manifest "${manifest}")
string(REPLACE "../../" "${SOURCE_DIR}/" manifest "${manifest}")
file(WRITE "${project}" "${manifest}")
file(READ "${SOURCE_DIR}/tests/fixtures/guest/guest.map" full_map)
string(REPLACE "\n800052F4 memcpy\n" "\n" earlier_map "${full_map}")
if(earlier_map STREQUAL full_map)
  message(FATAL_ERROR "the guest program's map has no line for memcpy (800052F4)")
endif()
file(WRITE "${WORK_DIR}/guest.map" "${earlier_map}")
set(translate "${KAVREL}" translate-recursive 0x80003100 --project "${project}" --outdir "${generated}/functions"
    --output-metadata "${generated}/base_translation_output.json")

file(MAKE_DIRECTORY "${WORK_DIR}/runtime/src" "${WORK_DIR}/runtime_replaced/src")
step(${translate})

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

macro(emit_both_graphs)
  foreach(variant IN ITEMS "build_shards;runtime" "build_shards_replaced;runtime_replaced")
    list(GET variant 0 out)
    list(GET variant 1 runtime)
    step("${KAVREL}" emit-build-shards --project "${project}"
         --base-metadata "${generated}/base_translation_output.json" --base-functions-dir "${generated}/functions"
         --out "${generated}/${out}" --native-source-dir "${WORK_DIR}/${runtime}/src")
  endforeach()
endmacro()
emit_both_graphs()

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
run_port(earlier_count)

# memcpy added to the map and translated again, the shards not emitted again: the configured build
# stops, also while the metadata is gone, until the shards are emitted from the new translation.
file(WRITE "${WORK_DIR}/guest.map" "${full_map}")
step(${translate})
set(metadata "${generated}/base_translation_output.json")
build_stops("Translation metadata '${metadata}' changed after these build shards were emitted from it; run kavrel \
emit-build-shards again, then build.")
file(RENAME "${metadata}" "${metadata}.moved")
build_stops("Translation metadata '${metadata}' that these build shards were emitted from no longer exists; run \
kavrel emit-build-shards for the current translation, then build.")
file(RENAME "${metadata}.moved" "${metadata}")
emit_both_graphs()
step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port)
run_port(count)
if(count EQUAL earlier_count)
  message(FATAL_ERROR "adding memcpy to the map did not change the translation")
endif()
