# Installs the library into a scratch prefix, then builds and runs a consumer that finds it with
# find_package(VantorExchange), one that compiles and links with nothing but pkg-config's flags
# (from a copy of the prefix moved elsewhere: the .pc file must not name the install prefix), and
# one that pulls the source tree in with add_subdirectory. The installed headers must hold the
# API only: no detail namespaces, except in include/vantor/exchange/internal/, which holds the
# inline bodies public inline functions need and is not API.
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "command failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()
# Runs pkg-config with `args` on the package in `prefix`; the output lands in `var`.
function(pkg_config var prefix)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
            ${PKG_CONFIG} ${ARGN} vantor-exchange
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} failed (${rc}): ${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/lib -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DVANTOR_EXCHANGE_BUILD_TESTS=OFF -DVANTOR_EXCHANGE_BUILD_TOOLS=OFF -DVANTOR_EXCHANGE_BUILD_PYTHON=OFF
    -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/lib)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/lib)

file(GLOB_RECURSE installed_headers ${WORK_DIR}/prefix/include/*.hpp)
foreach(header IN LISTS installed_headers)
  cmake_path(GET header PARENT_PATH header_dir)
  if(header_dir STREQUAL "${WORK_DIR}/prefix/include/vantor/exchange/internal")
    continue()
  endif()
  file(STRINGS ${header} internals REGEX "namespace [a-z_:]*detail|_detail::")
  if(internals)
    message(FATAL_ERROR "installed header ${header} holds internals: ${internals}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${WORK_DIR}/consumer -G Ninja
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)

# pkg-config, from the prefix moved to another place.
file(RENAME ${WORK_DIR}/prefix ${WORK_DIR}/moved)
pkg_config(cflags ${WORK_DIR}/moved --cflags)
pkg_config(libs ${WORK_DIR}/moved --libs)
pkg_config(static_libs ${WORK_DIR}/moved --static --libs)
if(cflags MATCHES "-D|-std=")
  message(FATAL_ERROR "pkg-config --cflags leaks private defines or a language level: ${cflags}")
endif()
if(NOT cflags MATCHES "${WORK_DIR}/moved/")
  message(FATAL_ERROR "pkg-config --cflags does not follow the moved prefix: ${cflags}")
endif()
separate_arguments(cflags UNIX_COMMAND "${cflags}")
foreach(flags IN ITEMS libs static_libs)
  separate_arguments(link UNIX_COMMAND "${${flags}}")
  run(${CXX} -std=c++23 ${cflags} ${SOURCE_DIR}/tests/package/consumer.cpp ${link}
      -o ${WORK_DIR}/pkg-config-consumer-${flags})
  run(${WORK_DIR}/pkg-config-consumer-${flags})
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/subproject -B ${WORK_DIR}/subproject -G Ninja
    -DVANTOR_EXCHANGE_SOURCE_DIR=${SOURCE_DIR})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/subproject)
run(${WORK_DIR}/subproject/consumer)
