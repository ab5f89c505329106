# Fetching one of Debian's source packages at configure time, through
# scripts/debian-source.sh, kept by source version in VELKOR_DEBIAN_SOURCES
# so that a new build tree reuses it.
include_guard(GLOBAL)

set(VELKOR_DEBIAN_SOURCES ${CMAKE_BINARY_DIR}/debian-sources
    CACHE PATH "Where Debian's source packages are fetched and unpacked")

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
