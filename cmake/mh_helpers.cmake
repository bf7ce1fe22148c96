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

# mh_check_headers(<target> HEADERS <files...>)
# Compiles each header on its own, as the first and only include of a
# translation unit, so that an application can include any of them without
# knowing what else to include first. Part of the normal build.
function(mh_check_headers target)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  set(sources)
  foreach(header ${ARG_HEADERS})
    get_filename_component(stem ${header} NAME_WE)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${stem}.cpp)
    file(CONFIGURE OUTPUT ${source}
         CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${target}_headers OBJECT ${sources})
  target_link_libraries(${target}_headers PRIVATE ${target})
endfunction()
