# What `cmake --install` puts where, and the packages CPack makes of it:
#   Linux: Debian packages velkor-loader (component cli: velkor-loader,
#          velkor-sim, their man pages, their bash, zsh and fish completion
#          (frontends/cli), the user's documentation, LICENSE)
#          and velkor-loader-gui (component gui: the Qt window, its desktop
#          entry and icons), depending on velkor-loader.
#   Windows (cross build): one zip and one NSIS installer with
#          VelkorLoader.exe, velkor-loader.exe, README.txt, LICENSE.txt and
#          the user's documentation in doc/.
# The user's documentation keeps the source tree's layout wherever it goes,
# so that the links between its files hold.
# Tests and benchmarks install nothing. Included at the end of the top-level
# CMakeLists.txt, once every program target exists.

set(VELKOR_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# The README, the changelog, and docs/ with its pictures.
file(GLOB velkor_docs RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md
     ${PROJECT_SOURCE_DIR}/docs/*.png)
set(VELKOR_USER_DOCS README.md CHANGELOG.md ${velkor_docs})
# A placeholder: the packages are built locally, not by a distribution.
# lintian refuses a bare localhost; .invalid can never be delivered.
set(VELKOR_MAINTAINER "Velkor Loader developers <velkor-loader@localhost.invalid>")
# The packages' version: major.minor.patch of the project's.
set(VELKOR_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
# Directories a package makes are 0755 whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  foreach(program VelkorLoader velkor-loader)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION . COMPONENT windows)
    endif()
  endforeach()
  # A plain text for Windows users, with Windows line ends.
  configure_file(${VELKOR_PACKAGING_DIR}/windows/README.txt.in ${CMAKE_BINARY_DIR}/packaging/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt DESTINATION . COMPONENT windows)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT windows)
  # Texts with Windows line ends too, pictures as they are.
  foreach(doc ${VELKOR_USER_DOCS})
    get_filename_component(folder ${doc} DIRECTORY)
    set(copy ${CMAKE_BINARY_DIR}/packaging/doc/${doc})
    if(doc MATCHES "[.]md$")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${doc})
      file(READ ${PROJECT_SOURCE_DIR}/${doc} text)
      string(REPLACE "\n" "\r\n" text "${text}")
      file(WRITE ${copy} "${text}")
    else()
      configure_file(${PROJECT_SOURCE_DIR}/${doc} ${copy} COPYONLY)
    endif()
    install(FILES ${copy} DESTINATION doc/${folder} COMPONENT windows)
  endforeach()
else()
  include(GNUInstallDirs)
  set(velkor_doc ${CMAKE_INSTALL_DATADIR}/doc/velkor-loader)
  set(velkor_man ${CMAKE_INSTALL_MANDIR}/man1)
  set(velkor_gen ${CMAKE_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${velkor_gen})

  install(TARGETS velkor-loader velkor-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${velkor_doc} COMPONENT cli)
  foreach(doc ${VELKOR_USER_DOCS})
    get_filename_component(folder ${doc} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${velkor_doc}/${folder} COMPONENT cli)
  endforeach()
  # velkor-loader serve as a service, not enabled, and its settings' example
  # (README: "The line at a glance").
  install(FILES ${VELKOR_PACKAGING_DIR}/linux/velkor-loader-serve.service
          DESTINATION lib/systemd/system COMPONENT cli)
  install(FILES ${VELKOR_PACKAGING_DIR}/linux/serve.conf DESTINATION ${velkor_doc}/examples
          COMPONENT cli)

  # Man pages from the built programs' help; a cross build runs them under
  # its emulator.
  find_program(VELKOR_HELP2MAN help2man)
  if(VELKOR_HELP2MAN AND (NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR))
    set(velkor_pages)
    # program;NAME line;version to show when --version means something else
    foreach(page "velkor-loader;write firmware into Velkor motor controllers;"
                 "velkor-sim;a simulated Velkor motor controller on a pseudo-terminal;${PROJECT_VERSION}")
      list(GET page 0 program)
      list(GET page 1 name)
      list(GET page 2 version)
      set(run $<TARGET_FILE:${program}>)
      if(CMAKE_CROSSCOMPILING)
        # A script of the program's own name: help2man names the page after it.
        list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
        set(run ${velkor_gen}/emulated/${program})
        file(GENERATE OUTPUT ${run} CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${program}>\" \"$@\"\n"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                              WORLD_EXECUTE)
      endif()
      add_custom_command(
        OUTPUT ${velkor_gen}/${program}.1.gz
        COMMAND ${VELKOR_PACKAGING_DIR}/man/man-page.sh ${run}
                ${VELKOR_PACKAGING_DIR}/man/${program}.h2m "${name}" ${velkor_gen}/${program}.1 ${version}
        COMMAND gzip -9nf ${velkor_gen}/${program}.1
        DEPENDS ${program} ${VELKOR_PACKAGING_DIR}/man/man-page.sh
                ${VELKOR_PACKAGING_DIR}/man/command-help.sh ${VELKOR_PACKAGING_DIR}/man/${program}.h2m
        COMMENT "Man page ${program}.1"
        VERBATIM)
      list(APPEND velkor_pages ${velkor_gen}/${program}.1.gz)
    endforeach()
    add_custom_target(velkor_man_pages ALL DEPENDS ${velkor_pages})
    install(FILES ${velkor_pages} DESTINATION ${velkor_man} COMPONENT cli)
  elseif(NOT VELKOR_HELP2MAN)
    message(STATUS "help2man not found: the man pages are not built")
  endif()

  # A native package's changelog, and the copyright file, in each package's
  # documentation folder.
  string(TIMESTAMP VELKOR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  foreach(package velkor-loader velkor-loader-gui)
    set(VELKOR_PACKAGE ${package})
    configure_file(${VELKOR_PACKAGING_DIR}/linux/changelog.in ${velkor_gen}/${package}/changelog @ONLY)
    add_custom_command(
      OUTPUT ${velkor_gen}/${package}/changelog.gz
      COMMAND gzip -9nkf ${velkor_gen}/${package}/changelog
      DEPENDS ${velkor_gen}/${package}/changelog
      VERBATIM)
    list(APPEND velkor_changelogs ${velkor_gen}/${package}/changelog.gz)
  endforeach()
  add_custom_target(velkor_changelogs ALL DEPENDS ${velkor_changelogs})
  install(FILES ${velkor_gen}/velkor-loader/changelog.gz DESTINATION ${velkor_doc} COMPONENT deb-cli
          EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${velkor_doc} RENAME copyright
          COMPONENT deb-cli EXCLUDE_FROM_ALL)

  if(TARGET velkor-loader-gui)
    install(TARGETS velkor-loader-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
    install(FILES ${VELKOR_PACKAGING_DIR}/linux/velkor-loader-gui.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
    foreach(size 16 32 48)
      install(FILES ${VELKOR_PACKAGING_DIR}/linux/icons/velkor-loader-gui-${size}.png
              DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
              RENAME velkor-loader-gui.png COMPONENT gui)
    endforeach()
    string(TIMESTAMP VELKOR_MAN_DATE "%B %Y" UTC)
    configure_file(${VELKOR_PACKAGING_DIR}/man/velkor-loader-gui.1.in ${velkor_gen}/velkor-loader-gui.1
                   @ONLY)
    add_custom_command(
      OUTPUT ${velkor_gen}/velkor-loader-gui.1.gz
      COMMAND gzip -9nkf ${velkor_gen}/velkor-loader-gui.1
      DEPENDS ${velkor_gen}/velkor-loader-gui.1
      VERBATIM)
    add_custom_target(velkor_gui_man_page ALL DEPENDS ${velkor_gen}/velkor-loader-gui.1.gz)
    install(FILES ${velkor_gen}/velkor-loader-gui.1.gz DESTINATION ${velkor_man} COMPONENT gui)
    set(velkor_gui_doc ${CMAKE_INSTALL_DATADIR}/doc/velkor-loader-gui)
    install(FILES ${velkor_gen}/velkor-loader-gui/changelog.gz DESTINATION ${velkor_gui_doc}
            COMPONENT deb-gui EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${velkor_gui_doc} RENAME copyright
            COMPONENT deb-gui EXCLUDE_FROM_ALL)
  endif()
endif()

set(CPACK_PACKAGE_NAME velkor-loader)
set(CPACK_PACKAGE_VENDOR "Velkor Loader developers")
set(CPACK_PACKAGE_CONTACT ${VELKOR_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${VELKOR_PACKAGE_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP NSIS)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware loader for Velkor motor controllers")
  set(CPACK_PACKAGE_FILE_NAME velkor-loader-${VELKOR_PACKAGE_VERSION}-windows-x64)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "Velkor Loader")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Velkor Loader")
  # The installer's own script (packaging/windows/NSIS.template.in).
  set(CPACK_MODULE_PATH ${VELKOR_PACKAGING_DIR}/windows)
  set(CPACK_NSIS_PACKAGE_NAME "Velkor Loader")
  set(CPACK_NSIS_DISPLAY_NAME "Velkor Loader")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
  set(CPACK_NSIS_INSTALLED_ICON_NAME VelkorLoader.exe)
  # A 64-bit installer for 64-bit programs; it also runs where Wine has no
  # 32-bit part.
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
  set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/frontends/win32/res/velkor.ico)
  set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/frontends/win32/res/velkor.ico)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL cli deb-cli)
  set(CPACK_COMPONENT_CLI_DESCRIPTION
      "command-line firmware loader for Velkor motor controllers
velkor-loader writes new firmware images (.VKR files) into Velkor motor
controllers over a serial port, and shows which firmware a controller runs.
It finds the controller on COM1 to COM255 or on a named port, checks that the
file is meant for it, and writes the image into each of its microcontrollers.
Its exit status tells a script how the update went.

velkor-sim serves a simulated controller on a pseudo-terminal, so the loader
can be tried and tested without hardware.")
  set(CPACK_COMPONENT_CLI_GROUP cli)
  set(CPACK_DEBIAN_CLI_PACKAGE_NAME velkor-loader)
  # Debian's section for tools that program hardware.
  set(CPACK_DEBIAN_CLI_PACKAGE_SECTION electronics)
  # Loaded when a records server is named, so dpkg-shlibdeps cannot see it.
  set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS libpq5)
  set(CPACK_COMPONENT_DEB-CLI_GROUP cli)
  if(TARGET velkor-loader-gui)
    list(APPEND CPACK_COMPONENTS_ALL gui deb-gui)
    set(CPACK_COMPONENT_GUI_DESCRIPTION
        "Velkor Loader window for writing firmware into Velkor motor controllers
velkor-loader-gui is the Velkor Loader window (Qt 6): name a firmware image,
leave port auto-detection on or name a port, and press Update to write the
image into a Velkor motor controller over a serial port, or MC Version to
show which firmware the controller runs.")
    set(CPACK_COMPONENT_GUI_GROUP gui)
    set(CPACK_COMPONENT_DEB-GUI_GROUP gui)
    set(CPACK_COMPONENT_GUI_DEPENDS cli)
    set(CPACK_DEBIAN_GUI_PACKAGE_NAME velkor-loader-gui)
    set(CPACK_DEBIAN_GUI_PACKAGE_SECTION electronics)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELKOR_MAINTAINER})
endif()

include(CPack)
