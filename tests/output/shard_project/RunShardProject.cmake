# The ShardProject test: the example project translated by "kavrel translate-recursive", its build
# graph written by "kavrel emit-build-shards", then a separate CMake project that includes the
# generated shards.cmake configured with ccache as its compiler launcher, built, and run.
#
# cmake -DKAVREL=<kavrel> -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch> -DCXX=<compiler>
#       -DIMAGE_LIBRARY=<kavrel_image> -DCORE_LIBRARY=<kavrel_core> -DJOBS=<n> -P RunShardProject.cmake

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("$ ${ARGN}\n${out}${err}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result})")
  endif()
endfunction()

set(project "${SOURCE_DIR}/projects/dovra/recomp.yml")
set(generated "${WORK_DIR}/generated")
file(MAKE_DIRECTORY "${WORK_DIR}/runtime/src")

step("${KAVREL}" translate-recursive 0x80003100 --project "${project}" --outdir "${generated}/functions"
     --output-metadata "${generated}/base_translation_output.json")
step("${KAVREL}" emit-build-shards --project "${project}" --base-metadata "${generated}/base_translation_output.json"
     --base-functions-dir "${generated}/functions" --out "${generated}/build_shards"
     --native-source-dir "${WORK_DIR}/runtime/src")

# The guest program's symbols for the host.
file(STRINGS "${SOURCE_DIR}/tests/fixtures/guest/guest.syms" symbols REGEX "^[0-9A-Fa-f]+ [0-9]+ [a-z]+ ")
foreach(line IN LISTS symbols)
  string(REGEX MATCH "^([0-9A-Fa-f]+) ([0-9]+) [a-z]+ (.+)$" _ "${line}")
  set(address_${CMAKE_MATCH_3} "0x${CMAKE_MATCH_1}u")
  set(size_${CMAKE_MATCH_3} "${CMAKE_MATCH_2}u")
endforeach()

set(build "${WORK_DIR}/build")
step("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/output/shard_project" -B "${build}" -G Ninja
     -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
     "-DDOVRA_SHARDS_CMAKE=${generated}/build_shards/shards.cmake" "-DKAVREL_SOURCE_DIR=${SOURCE_DIR}"
     "-DKAVREL_IMAGE_LIBRARY=${IMAGE_LIBRARY}" "-DKAVREL_CORE_LIBRARY=${CORE_LIBRARY}"
     "-DDOVRA_START=${address__start}" "-DDOVRA_PARK=${address_guest_park}"
     "-DDOVRA_CONSOLE_BUFFER=${address_console_buffer}" "-DDOVRA_CONSOLE_LENGTH=${address_console_length}"
     "-DDOVRA_CONSOLE_CAPACITY=${size_console_buffer}")
step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}")
step("${build}/dovra_port")
