# Windows builds: Windows 10 API level, and GoogleTest built from source with
# the cross compiler (no MinGW package of it exists).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
# GCC 12 reports impossible overlaps inside libstdc++'s string concatenation
# once optimising (GCC bug 105329); the warning says nothing about our code.
add_compile_options(-Wno-restrict)

# Test lists are read when ctest runs, inside the prepared Wine prefix; never
# by wine at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

if(BUILD_TESTING AND NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    # Its own warnings are not ours to fix; -w outranks the global -Werror.
    target_compile_options(${lib} PRIVATE -w)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
