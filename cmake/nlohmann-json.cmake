# nlohmann-json (header-only) through its CMake package,
# nlohmann_json::nlohmann_json. As with CLI11, a cross build uses the build
# machine's package through a directory that holds only its headers.
if(CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3 CONFIG REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  get_target_property(velkor_json_include nlohmann_json::nlohmann_json
                      INTERFACE_INCLUDE_DIRECTORIES)
  # The package names its include directory twice.
  list(GET velkor_json_include 0 velkor_json_include)
  set(velkor_json_dir ${CMAKE_BINARY_DIR}/nlohmann-json)
  file(MAKE_DIRECTORY ${velkor_json_dir})
  file(CREATE_LINK ${velkor_json_include}/nlohmann ${velkor_json_dir}/nlohmann SYMBOLIC)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                                                ${velkor_json_dir})
else()
  find_package(nlohmann_json 3 CONFIG REQUIRED)
endif()
