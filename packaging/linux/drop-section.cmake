# Run by CPack after it has made the Debian packages: takes out the Section
# field that CPack always writes (its default "devel" is not this program's
# section, and the packages name none rather than invent one).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS ${tree}/DEBIAN/control fields)
  list(FILTER fields EXCLUDE REGEX "^Section:")
  list(JOIN fields "\n" control)
  file(WRITE ${tree}/DEBIAN/control "${control}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${deb} OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
