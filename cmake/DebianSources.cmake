# Libraries the Windows build compiles from Debian's own source packages,
# fetched by scripts/debian-source.sh and kept by source version in
# VELKOR_DEBIAN_SOURCES, so that a new build tree reuses them. The Linux
# build links Debian's binary packages instead.
#   SQLite::SQLite3   sqlite3, compiled from its single-file form
#   PostgreSQL::PostgreSQL  libpq of postgresql-15 (scripts/mingw-libpq.sh)
#   Sodium::Sodium    libsodium (scripts/mingw-libsodium.sh)
# Both are static, as every program of this build is: a program stays one
# file that imports only Windows' own DLLs.
include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
enable_language(C)

# Each library's target keeps its Debian version in VELKOR_DEBIAN_VERSION.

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

velkor_debian_source(postgresql-15 pg_tree pg_version)
# Built once per source version, at build time: about a minute and a half.
set(pg_out ${VELKOR_DEBIAN_SOURCES}/libpq-mingw_${pg_version})
set(pg_libs ${pg_out}/libvelkor_pq.a ${pg_out}/libpgcommon_shlib.a ${pg_out}/libpgport_shlib.a)
add_custom_command(
  OUTPUT ${pg_libs}
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/mingw-libpq.sh ${pg_tree} ${pg_out} ${CMAKE_C_COMPILER}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/mingw-libpq.sh
  COMMENT "Building libpq ${pg_version} for Windows"
  VERBATIM)
add_custom_target(velkor_libpq_build DEPENDS ${pg_libs})
# The include folder exists once the build has run; an imported target's
# folders must exist when it is used.
file(MAKE_DIRECTORY ${pg_out}/include)
add_library(velkor_libpq STATIC IMPORTED GLOBAL)
set_target_properties(velkor_libpq PROPERTIES
  IMPORTED_LOCATION ${pg_out}/libvelkor_pq.a
  INTERFACE_INCLUDE_DIRECTORIES ${pg_out}/include
  INTERFACE_LINK_LIBRARIES "${pg_out}/libpgcommon_shlib.a;${pg_out}/libpgport_shlib.a;ws2_32;secur32;shell32"
  VELKOR_DEBIAN_VERSION ${pg_version})
add_dependencies(velkor_libpq velkor_libpq_build)
add_library(PostgreSQL::PostgreSQL ALIAS velkor_libpq)

velkor_debian_source(libsodium sodium_tree sodium_version)
# Built once per source version, at build time: about a quarter of a minute.
set(sodium_out ${VELKOR_DEBIAN_SOURCES}/libsodium-mingw_${sodium_version})
add_custom_command(
  OUTPUT ${sodium_out}/lib/libsodium.a
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/mingw-libsodium.sh ${sodium_tree} ${sodium_out}
          ${CMAKE_C_COMPILER}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/mingw-libsodium.sh
  COMMENT "Building libsodium ${sodium_version} for Windows"
  VERBATIM)
add_custom_target(velkor_sodium_build DEPENDS ${sodium_out}/lib/libsodium.a)
file(MAKE_DIRECTORY ${sodium_out}/include)
add_library(velkor_sodium STATIC IMPORTED GLOBAL)
set_target_properties(velkor_sodium PROPERTIES
  IMPORTED_LOCATION ${sodium_out}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${sodium_out}/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  VELKOR_DEBIAN_VERSION ${sodium_version})
add_dependencies(velkor_sodium velkor_sodium_build)
add_library(Sodium::Sodium ALIAS velkor_sodium)
