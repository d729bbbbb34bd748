# Installation: the programs, the desktop entry, the icon, the AppStream metainfo, the manual
# pages, the bash completions and the udev rule example in the usual places, so that the program
# appears in the desktop's application menu and in software centres. Included from
# src/app/CMakeLists.txt; the command-line programs are defined later (tools/), so their rules are
# deferred to the end of the configuration, when every target exists. The checks of these files
# (manual pages, completion, desktop entry, metainfo, versions) are CTest tests, label packaging.
include(GNUInstallDirs)
set(Q5_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(Q5_METAINFO_ID io.github.q5vrkd.q5vrkd)

# Files that state the version get it from project(... VERSION).
foreach(page q5vrkd q5vrkd-cli q5vrkd-sim)
  configure_file(${Q5_PACKAGING_DIR}/man/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
endforeach()
configure_file(${Q5_PACKAGING_DIR}/q5vrkd.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/${Q5_METAINFO_ID}.metainfo.xml @ONLY)

install(TARGETS q5vrkd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${Q5_PACKAGING_DIR}/q5vrkd.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${Q5_PACKAGING_DIR}/q5vrkd.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_BINARY_DIR}/${Q5_METAINFO_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_BINARY_DIR}/man/q5vrkd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${Q5_PACKAGING_DIR}/udev/60-q5vrkd-modemmanager.rules
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

function(q5_install_tools)
  # Runs in the top directory's scope: the variables set above are not seen here.
  include(GNUInstallDirs)
  foreach(tool q5vrkd-sim q5vrkd-cli)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
      install(FILES ${PROJECT_BINARY_DIR}/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
      install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/${tool}
              DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    endif()
  endforeach()
  if(Q5_BUILD_TESTS AND TARGET q5vrkd-cli AND TARGET q5vrkd-sim)
    set(programs $<TARGET_FILE:q5vrkd> $<TARGET_FILE:q5vrkd-cli> $<TARGET_FILE:q5vrkd-sim>)
    add_test(NAME Packaging.ManualPages
             COMMAND ${PROJECT_SOURCE_DIR}/packaging/tests/man_pages.sh ${PROJECT_BINARY_DIR}/man ${programs})
    add_test(NAME Packaging.Completion
             COMMAND ${PROJECT_SOURCE_DIR}/packaging/tests/completion.sh ${PROJECT_SOURCE_DIR}
                     $<TARGET_FILE:q5vrkd-cli> $<TARGET_FILE:q5vrkd-sim>)
    add_test(NAME Packaging.MetadataAndVersions
             COMMAND ${PROJECT_SOURCE_DIR}/packaging/tests/metadata.sh ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}
                     ${PROJECT_SOURCE_DIR}/packaging/q5vrkd.desktop
                     ${PROJECT_BINARY_DIR}/io.github.q5vrkd.q5vrkd.metainfo.xml ${programs})
    set_tests_properties(Packaging.ManualPages Packaging.Completion Packaging.MetadataAndVersions
                         PROPERTIES LABELS packaging SKIP_RETURN_CODE 77)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL q5_install_tools)
