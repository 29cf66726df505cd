# The ShardProject tests: the example project translated by "kavrel translate-recursive", its build
# graph written by "kavrel emit-build-shards", then a separate CMake project that includes the
# generated shards.cmake configured with ccache as its compiler launcher, built, and run.
#
# What is translated is the part of the example program below spill_ints, the one function its map
# names (8 functions: state-free leaves it calls, an out-of-line register save run). The checks
# below need a few function files, one state-free form another function calls and one function the
# map adds; the project builds three times (the port, its copy, the second round), and with the
# whole program's 190 functions at -O3 this test ran past its limit on two loaded cores. The whole
# program is built from its shards by the demo (RunGuestOracle).
#
# The graph is also emitted a second time while the runtime replaces a function after the
# translation gave it a state-free form that other functions call (as scripts/run-guest does for
# park loops): their calls keep naming that form in a branch that is never taken, which an
# unoptimised build still links. The project builds that variant as the program
# dovra_port_replaced, compiling unoptimised only the sources that differ from the first graph.
#
# The shards hold copies of the function files, so a build follows what is on disk or stops in one
# line naming the file and what to run: after a hand edit of a function file (and goes on once it
# is undone); in a copy of the project folder, which builds and runs its own files with the original
# gone, and stops for an edit of its own; after a translation without --output-metadata.
#
# A porter's second round: the first translation's map lacks a function (memcpy, which only the map
# names), the porter adds it and translates again, first without --output-metadata (the build stops
# naming the new function file), then with it. A build from the shards emitted for the earlier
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

# The command (ARGN) must fail and print LINE, once, on a line of its own (blanks around it aside).
function(command_stops line)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}\n")
  message("$ ${ARGN}\n${text}")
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
    message(FATAL_ERROR "it should stop with this line:\n${line}")
  endif()
endfunction()

# The build of dovra_port (in BUILD_DIR when given, else the project's build) must fail and print
# LINE, once, on a line of its own (blanks around it aside).
function(build_stops line)
  set(tree "${build}")
  if(ARGC GREATER 1)
    set(tree "${ARGV1}")
  endif()
  command_stops("${line}" "${CMAKE_COMMAND}" --build "${tree}" -j "${JOBS}" --target dovra_port)
endfunction()

# dovra_port (of BUILD_DIR's project folder when given) must print the number of functions the
# metadata lists; NUMBER receives it.
function(run_port number)
  set(tree "${build}")
  set(folder "${generated}")
  if(ARGC GREATER 1)
    set(tree "${ARGV1}")
    set(folder "${ARGV2}")
  endif()
  file(READ "${folder}/base_translation_output.json" metadata)
  string(JSON count LENGTH "${metadata}" functions)
  step_output(out "${tree}/dovra_port")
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

# Whatever an earlier run left, a stopped one too (the generated folder moved away, a function file
# edited, a copy half made), goes: the run starts from an empty folder.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# The example project with its function map in the work folder: first only spill_ints, then memcpy
# too, which nothing below spill_ints calls.
set(project "${WORK_DIR}/recomp.yml")
file(READ "${SOURCE_DIR}/projects/dovra/recomp.yml" manifest)
string(REPLACE "../../tests/fixtures/guest/guest.map" "${WORK_DIR}/guest.map" manifest "${manifest}")
string(REPLACE "../../" "${SOURCE_DIR}/" manifest "${manifest}")
file(WRITE "${project}" "${manifest}")
file(STRINGS "${SOURCE_DIR}/tests/fixtures/guest/guest.map" root_line REGEX "^[0-9A-F]+ spill_ints$")
file(STRINGS "${SOURCE_DIR}/tests/fixtures/guest/guest.map" memcpy_line REGEX "^800052F4 memcpy$")
if(NOT root_line OR NOT memcpy_line)
  message(FATAL_ERROR "the guest program's map has no line for spill_ints or for memcpy (800052F4)")
endif()
string(REGEX REPLACE " .*" "" root "${root_line}")
set(earlier_map "${root_line}\n")
set(full_map "${root_line}\n${memcpy_line}\n")
file(WRITE "${WORK_DIR}/guest.map" "${earlier_map}")
set(metadata "${generated}/base_translation_output.json")
set(translate_files "${KAVREL}" translate-recursive 0x${root} --project "${project}" --outdir "${generated}/functions")
set(translate ${translate_files} --output-metadata "${metadata}")
set(run_translate "run kavrel translate-recursive with --output-metadata '${metadata}', then kavrel \
emit-build-shards, then build.")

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

# The command that configures the project of the graphs in FOLDER (a project's generated folder) in
# TREE, into OUT.
function(configure_command out tree folder)
  set(${out} "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/output/shard_project" -B "${tree}" -G Ninja
       -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
       -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "-DDOVRA_SHARDS_CMAKE=${folder}/build_shards/shards.cmake"
       "-DDOVRA_REPLACED_SHARDS_CMAKE=${folder}/build_shards_replaced/shards.cmake" "-DKAVREL_SOURCE_DIR=${SOURCE_DIR}"
       "-DKAVREL_IMAGE_LIBRARY=${IMAGE_LIBRARY}" "-DKAVREL_CORE_LIBRARY=${CORE_LIBRARY}"
       "-DDOVRA_START=${address__start}" "-DDOVRA_PARK=${address_guest_park}"
       "-DDOVRA_CONSOLE_BUFFER=${address_console_buffer}" "-DDOVRA_CONSOLE_LENGTH=${address_console_length}"
       "-DDOVRA_CONSOLE_CAPACITY=${size_console_buffer}" PARENT_SCOPE)
endfunction()
function(configure_port tree folder)
  configure_command(command "${tree}" "${folder}")
  step(${command})
endfunction()
configure_port("${build}" "${generated}")
step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port)
run_port(earlier_count)

# A function file edited by hand (in place): the build stops naming it; undone, the build goes on.
list(GET function_files 0 edited)
file(COPY_FILE "${edited}" "${WORK_DIR}/edited.cpp")
file(APPEND "${edited}" "#error edited by hand\n")
build_stops("Function file '${edited}' changed after these build shards were emitted from it; ${run_translate}")
file(COPY_FILE "${WORK_DIR}/edited.cpp" "${edited}")
step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port)

# The same edit, then both graphs' shards.cmake written again after it (as a checkout of the
# generated folder would): the build stops all the same.
set(edited_line "Function file '${edited}' changed after these build shards were emitted from it; ${run_translate}")
set(shards_cmake "${generated}/build_shards/shards.cmake" "${generated}/build_shards_replaced/shards.cmake")
file(APPEND "${edited}" "#error edited by hand\n")
file(TIMESTAMP "${edited}" edited_time "%s" UTC)
math(EXPR earlier "${edited_time} - 1")
step(touch -d "@${earlier}" "${edited}")
file(TOUCH ${shards_cmake})
build_stops("${edited_line}")
file(COPY_FILE "${WORK_DIR}/edited.cpp" "${edited}")
step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port)

# A backup of another text put back with its older time (cp -a): the build does not configure
# again, as no input of the configure is newer than its last run, and builds what it built; after
# one shards.cmake is touched the build configures and stops naming the file, and so does a
# configure by hand. The original put back, the build goes on.
file(READ "${WORK_DIR}/edited.cpp" pristine_text)
file(WRITE "${WORK_DIR}/backup.cpp" "${pristine_text}// an earlier translation's\n")
step(touch -d "2001-01-01 00:00:00" "${WORK_DIR}/backup.cpp")
step(cp -a "${WORK_DIR}/backup.cpp" "${edited}")
step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port)
file(TOUCH "${generated}/build_shards/shards.cmake")
build_stops("${edited_line}")
configure_command(configure "${build}" "${generated}")
command_stops("${edited_line}" ${configure})
file(COPY_FILE "${WORK_DIR}/edited.cpp" "${edited}")
step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port)

# A copy of the project folder, configured and built with the original gone, compiles and runs its
# own files (every generated source the build compiles lies in the copy); an edit of one of its
# function files stops its build, naming that file, while the original's build goes on.
set(copy "${WORK_DIR}/copy/generated")
file(REMOVE_RECURSE "${WORK_DIR}/copy" "${WORK_DIR}/build_copy")
file(COPY "${generated}" DESTINATION "${WORK_DIR}/copy")
file(RENAME "${generated}" "${WORK_DIR}/generated.away")
configure_port("${WORK_DIR}/build_copy" "${copy}")
step("${CMAKE_COMMAND}" --build "${WORK_DIR}/build_copy" -j "${JOBS}" --target dovra_port)
run_port(copy_count "${WORK_DIR}/build_copy" "${copy}")
file(RENAME "${WORK_DIR}/generated.away" "${generated}")
file(READ "${WORK_DIR}/build_copy/compile_commands.json" commands)
string(JSON command_count LENGTH "${commands}")
set(compiled 0)
math(EXPR last "${command_count} - 1")
foreach(index RANGE ${last})
  string(JSON source GET "${commands}" ${index} file)
  if(source MATCHES "/(base_common|base_registration|base_dispatch)/")
    math(EXPR compiled "${compiled} + 1")
    string(FIND "${source}" "${copy}/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "the copy's build compiles '${source}', which is not in the copy")
    endif()
  endif()
endforeach()
if(compiled EQUAL 0)
  message(FATAL_ERROR "the copy's build compiles no generated source")
endif()
string(REPLACE "${generated}/" "${copy}/" copy_edited "${edited}")
file(APPEND "${copy_edited}" "#error edited by hand\n")
string(REPLACE "${generated}/" "${copy}/" copy_run "${run_translate}")
build_stops("Function file '${copy_edited}' changed after these build shards were emitted from it; ${copy_run}"
            "${WORK_DIR}/build_copy")
step("${CMAKE_COMMAND}" --build "${build}" -j "${JOBS}" --target dovra_port)
file(REMOVE_RECURSE "${WORK_DIR}/copy" "${WORK_DIR}/build_copy")

# memcpy added to the map and translated again without --output-metadata: the build stops naming
# its new function file.
file(WRITE "${WORK_DIR}/guest.map" "${full_map}")
step(${translate_files})
build_stops("Function file '${generated}/functions/func_800052F4.cpp' was added after these build shards were \
emitted; ${run_translate}")

# And with it, the shards not emitted again: the configured build stops, also while the metadata is
# gone, until the shards are emitted from the new translation.
step(${translate})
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
