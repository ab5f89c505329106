# Libraries the Windows build compiles from Debian's own source packages,
# fetched by scripts/debian-source.sh and kept by source version in
# VELKOR_DEBIAN_SOURCES, so that a new build tree reuses them. The Linux
# build links Debian's binary packages instead.
#   SQLite::SQLite3   sqlite3, compiled from its single-file form
set(VELKOR_DEBIAN_SOURCES ${CMAKE_BINARY_DIR}/debian-sources
    CACHE PATH "Where Debian's source packages are fetched and unpacked")

enable_language(C)

# Each library's target keeps its Debian version in VELKOR_DEBIAN_VERSION.

# Sets `tree` to the unpacked source of `package` and `version` to its
# Debian version.
function(velkor_debian_source package tree version)
  execute_process(
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/debian-source.sh ${package} ${VELKOR_DEBIAN_SOURCES}
    OUTPUT_VARIABLE dir
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Debian's source package ${package} could not be fetched (above)")
  endif()
  file(STRINGS ${dir}/.velkor-version debian_version LIMIT_COUNT 1)
  message(STATUS "${package} ${debian_version} from Debian's source: ${dir}")
  set(${tree} ${dir} PARENT_SCOPE)
  set(${version} ${debian_version} PARENT_SCOPE)
endfunction()

velkor_debian_source(sqlite3 sqlite_tree sqlite_version)
add_library(velkor_sqlite3 STATIC ${sqlite_tree}/amalgamation/sqlite3.c)
set_target_properties(velkor_sqlite3 PROPERTIES VELKOR_DEBIAN_VERSION ${sqlite_version})
target_include_directories(velkor_sqlite3 SYSTEM PUBLIC ${sqlite_tree}/amalgamation)
# What the records store needs and nothing that loads code from elsewhere.
target_compile_definitions(velkor_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                                                  SQLITE_DQS=0)
# Its warnings are not ours to fix; -w outranks the global -Werror.
target_compile_options(velkor_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS velkor_sqlite3)
