# Debian's hardening flags, as dpkg-buildflags gives them for the host
# architecture, on every Linux build but the sanitizer and fuzz ones: the
# packages are made from these builds, and the tests run what is shipped.
# The build type keeps its own -O and -g.
if(WIN32 OR VELKOR_SANITIZE OR VELKOR_FUZZ)
  return()
endif()
find_program(VELKOR_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT VELKOR_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: built without Debian's hardening flags")
  return()
endif()

# velkor_buildflags(VAR NAME): dpkg-buildflags' NAME as a list, without -O and
# -g, and without the file prefix map that would hide the sources from a
# debugger.
function(velkor_buildflags var name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${VELKOR_DPKG_BUILDFLAGS} --get ${name}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|ffile-prefix-map=.*)$")
  set(${var} ${flags} PARENT_SCOPE)
endfunction()

velkor_buildflags(velkor_cppflags CPPFLAGS)
velkor_buildflags(velkor_cxxflags CXXFLAGS)
velkor_buildflags(velkor_ldflags LDFLAGS)
# _FORTIFY_SOURCE needs an optimised build; an unoptimised one only warns.
add_compile_options(${velkor_cxxflags} "$<$<NOT:$<CONFIG:Debug>>:${velkor_cppflags}>")
add_link_options(${velkor_ldflags})
