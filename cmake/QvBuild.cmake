# Shared build rules: warnings, sanitizers, components, tests.

# -Werror only where QV_WERROR asks for it (the project's scripts and CI).
set(QV_WERROR_FLAGS "")
if(QV_WERROR)
  set(QV_WERROR_FLAGS -Werror)
endif()
set(QV_WARNINGS -Wall -Wextra ${QV_WERROR_FLAGS})
# Test code: GCC 12 at -O2 and above reports vector copies and inserts it
# inlined from the standard library as out of bounds or overflowing (false
# positives it fixed later).
set(QV_TEST_WARNINGS ${QV_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QV_TEST_WARNINGS -Wno-array-bounds -Wno-restrict -Wno-stringop-overread
       -Wno-stringop-overflow)
endif()

if(QV_SANITIZE STREQUAL "address")
  set(QV_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(QV_SANITIZE STREQUAL "thread")
  set(QV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT QV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QV_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(QV_SAN_FLAGS)
  # Line tables are all a sanitizer report needs; full debug information
  # would double these builds' compile and link times.
  add_compile_options(${QV_SAN_FLAGS} -g1)
  add_link_options(${QV_SAN_FLAGS})
endif()

# A test command prefix: a network namespace and a /dev/shm of its own (as
# root), so that fixed ports and host-wide shared memory names of one test
# run never meet another run's, or the host's services.
set(QV_PRIVATE_HOST bash ${PROJECT_SOURCE_DIR}/tests/support/private_host.sh)

# The public headers, with the generated version header beside them.
set(QV_PUBLIC_INCLUDE ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
               ${PROJECT_BINARY_DIR}/include/QvONCRPC/version.h @ONLY)

# qv_component(NAME <name> SOURCES <files...> [DEPS <components...>])
# An object library qv_<name> that goes into libQvONCRPC and that tests link
# directly. DEPS name other components whose headers it uses.
function(qv_component)
  cmake_parse_arguments(C "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${C_NAME} OBJECT ${C_SOURCES})
  target_compile_options(qv_${C_NAME} PRIVATE ${QV_WARNINGS})
  target_compile_definitions(qv_${C_NAME} PRIVATE QV_BUILDING_QVONCRPC)
  target_include_directories(qv_${C_NAME} PUBLIC ${QV_PUBLIC_INCLUDE} ${PROJECT_SOURCE_DIR})
  target_link_libraries(qv_${C_NAME} PUBLIC qverrorhandling_headers)
  foreach(dep IN LISTS C_DEPS)
    target_link_libraries(qv_${C_NAME} PUBLIC qv_${dep}_headers)
  endforeach()
  add_library(qv_${C_NAME}_headers INTERFACE)
  target_include_directories(qv_${C_NAME}_headers INTERFACE ${QV_PUBLIC_INCLUDE} ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QV_COMPONENTS ${C_NAME})
  set_property(GLOBAL PROPERTY QV_DEPS_${C_NAME} ${C_DEPS})
endfunction()

# All components a component needs, itself included, dependencies first.
function(qv_closure out)
  set(result "")
  foreach(name IN LISTS ARGN)
    get_property(deps GLOBAL PROPERTY QV_DEPS_${name})
    if(deps)
      qv_closure(sub ${deps})
      list(APPEND result ${sub})
    endif()
    list(APPEND result ${name})
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The shared library from every declared component, with a versioned soname.
function(qv_link_library)
  get_property(components GLOBAL PROPERTY QV_COMPONENTS)
  set(objects "")
  foreach(name IN LISTS components)
    list(APPEND objects $<TARGET_OBJECTS:qv_${name}>)
  endforeach()
  add_library(QvONCRPC SHARED ${objects})
  # Installed, it finds libQvErrorHandling beside itself and nothing else.
  set_target_properties(QvONCRPC PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
  target_include_directories(QvONCRPC PUBLIC "$<BUILD_INTERFACE:${QV_PUBLIC_INCLUDE}>"
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(QvONCRPC PUBLIC QvErrorHandling PRIVATE Threads::Threads)
  # The library's calls of its own functions bind inside it: another
  # library's xdr_int or clnt_create never serves them. Data (rpc_createerr,
  # svc_fdset) stays interposable, so callers' copy relocations keep working.
  target_link_options(QvONCRPC PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/QvONCRPC.map -Wl,--no-undefined
      -Wl,-Bsymbolic-functions)
  set_property(TARGET QvONCRPC APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/QvONCRPC.map)
endfunction()

# qv_test_support(NAME <library> SOURCES <files...> [LIBS <libs...>])
# Test support shared by a folder's test executables, compiled once into a
# static library. A qv_test that names one of these files among its SOURCES
# links the library instead of compiling the file again, so test support is
# listed in SOURCES as before and compiled once per build.
function(qv_test_support)
  cmake_parse_arguments(S "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  add_library(${S_NAME} STATIC ${S_SOURCES})
  target_compile_options(${S_NAME} PRIVATE ${QV_TEST_WARNINGS})
  target_include_directories(${S_NAME} PUBLIC ${QV_PUBLIC_INCLUDE} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${S_NAME} PUBLIC qverrorhandling_headers ${S_LIBS} qv_testsupport
                        GTest::gtest GTest::gmock Threads::Threads)
  foreach(source IN LISTS S_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    set_property(GLOBAL PROPERTY "QV_TEST_SUPPORT:${path}" ${S_NAME})
  endforeach()
endfunction()

# qv_test(NAME <name> SOURCES <files...> COMPONENTS <components...>
#         [LIBS <extra libs...>] [TIMEOUT <seconds>] [LABELS <labels...>]
#         [RESOURCE_LOCK <name>] [ENVIRONMENT <VAR=value>])
# A GoogleTest executable linked with the components' objects (and those
# they depend on) and the static companion library; every test case becomes
# its own CTest test with a time-out, so a hung socket fails instead of
# stalling the run.
function(qv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK;ENVIRONMENT" "SOURCES;COMPONENTS;LIBS;LABELS" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  qv_closure(all ${T_COMPONENTS})
  set(sources "")
  set(support "")
  foreach(source IN LISTS T_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    get_property(library GLOBAL PROPERTY "QV_TEST_SUPPORT:${path}")
    if(library)
      list(APPEND support ${library})
    else()
      list(APPEND sources ${source})
    endif()
  endforeach()
  add_executable(${T_NAME} ${sources})
  list(FILTER sources INCLUDE REGEX "\\.c$")
  if(NOT sources)  # the header is a C++ one
    target_precompile_headers(${T_NAME} REUSE_FROM qv_test_pch)
  endif()
  target_compile_options(${T_NAME} PRIVATE ${QV_TEST_WARNINGS})
  target_include_directories(${T_NAME} PRIVATE ${QV_PUBLIC_INCLUDE} ${PROJECT_SOURCE_DIR})
  foreach(name IN LISTS all)
    target_link_libraries(${T_NAME} PRIVATE qv_${name})
  endforeach()
  target_link_libraries(${T_NAME} PRIVATE ${support} qverrorhandling_static qv_testsupport ${T_LIBS}
                        GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_LABELS)
    # gtest_discover_tests splits list values, so several labels become one
    # joined label; ctest -L takes a regular expression, so -L threads still
    # selects "netns+threads".
    list(JOIN T_LABELS "+" labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(T_RESOURCE_LOCK)
    # Cases that share a system-wide object (a fixed shm name) run one at a
    # time within a run.
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # Every case runs in a private host (as root), so nothing another run or
  # service on the same host binds or names can meet it.
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${QV_PRIVATE_HOST}")
  if(QV_TEST_LABELS AND NOT "${T_LABELS}" MATCHES "${QV_TEST_LABELS}")
    # Declared (later lines may still name the target) but neither built by
    # default nor registered.
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

find_package(Threads REQUIRED)
if(QV_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # GoogleTest's and gmock's headers, parsed once for every test executable
  # (they took about as long as the test code itself). Compiled as the test
  # executables are, position-independent for an executable.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/qv_test_pch.cc CONTENT "")
  add_library(qv_test_pch OBJECT ${PROJECT_BINARY_DIR}/qv_test_pch.cc)
  set_target_properties(qv_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(qv_test_pch PRIVATE ${QV_TEST_WARNINGS} -fPIE)
  target_link_libraries(qv_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(qv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Independent peers built from other projects' libraries (libtirpc) are
# references, not code under test: they are built without sanitizers, whose
# reports about those libraries would fail the tests that run them.
function(qv_peer_executable target)
  if(QV_SAN_FLAGS)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    target_link_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/QvPeers.cmake)
