# mh_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per module, registered with CTest under its name.
function(mh_add_test name)
  if(NOT MH_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} mh_testutil GTest::gtest
                                        GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# mh_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# Benchmark programs are built with everything else but never run by CTest.
function(mh_add_benchmark name)
  if(NOT MH_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
