# Build helpers shared by every folder.

add_library(zz_options INTERFACE)
target_compile_options(zz_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-deprecated-declarations>)
if(ZZ_WERROR)
  target_compile_options(zz_options INTERFACE $<$<NOT:$<COMPILE_LANGUAGE:ASM>>:-Werror>)
endif()
if(ZZ_SANITIZE)
  target_compile_options(zz_options INTERFACE
    $<$<NOT:$<COMPILE_LANGUAGE:ASM>>:-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined>)
  target_link_options(zz_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(zz_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(zz_options INTERFACE _FILE_OFFSET_BITS=64)

# zz_module(name [DEPS targets...]): one static library from every source below
# the current folder (main.cpp excluded, it belongs to an executable).
function(zz_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  if(_src)
    add_library(zz_${name} STATIC ${_src})
    target_link_libraries(zz_${name} PUBLIC zz_options ${M_DEPS})
  else()
    add_library(zz_${name} INTERFACE)
    target_link_libraries(zz_${name} INTERFACE zz_options ${M_DEPS})
  endif()
endfunction()

# zz_tests(folder [DEPS targets...]): the GoogleTest suites of tests/<folder>.
# File names choose the CTest label: *_tool_test.cpp -> tool, *_boot_test.cpp -> boot,
# *_gui_test.cpp -> gui, any other *_test.cpp -> unit. One executable per label.
function(zz_tests folder)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(label unit tool boot gui)
    set(_files "")
    foreach(f IN LISTS _all)
      get_filename_component(_n ${f} NAME)
      if(_n MATCHES "_(tool|boot|gui)_test\\.cpp$")
        set(_l ${CMAKE_MATCH_1})
      else()
        set(_l unit)
      endif()
      if(_l STREQUAL label)
        list(APPEND _files ${f})
      endif()
    endforeach()
    if(NOT _files OR (ZZ_UNIT_ONLY AND NOT label STREQUAL "unit"))
      continue()
    endif()
    set(_exe test_${folder}_${label})
    add_executable(${_exe} ${_files})
    target_link_libraries(${_exe} PRIVATE zz_test_isolation zz_testsupport ${T_DEPS} GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${_exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label}
      TEST_PREFIX "${folder}.")
  endforeach()
endfunction()
