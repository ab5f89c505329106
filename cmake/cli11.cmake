# CLI11 (header-only) through its CMake package, CLI11::CLI11. The package is
# the build machine's, also in a cross build: there its include directory
# would be the host's whole /usr/include, so the target is pointed at a
# directory that holds only CLI11's headers.
if(CMAKE_CROSSCOMPILING)
  find_package(CLI11 2 CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  get_target_property(velkor_cli11_include CLI11::CLI11 INTERFACE_INCLUDE_DIRECTORIES)
  set(velkor_cli11_dir ${CMAKE_BINARY_DIR}/cli11)
  file(MAKE_DIRECTORY ${velkor_cli11_dir})
  file(CREATE_LINK ${velkor_cli11_include}/CLI ${velkor_cli11_dir}/CLI SYMBOLIC)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${velkor_cli11_dir})
else()
  find_package(CLI11 2 CONFIG REQUIRED)
endif()
