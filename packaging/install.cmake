# Installation: the programs, the desktop entry and the icon in the usual places, so that the
# program appears in the desktop's application menu. Included from src/app/gui.cmake; the
# command-line programs are defined later (tools/), so their rules are deferred to the end of
# the configuration, when every target exists.
include(GNUInstallDirs)
install(TARGETS q5vrkd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/q5vrkd.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/q5vrkd.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

function(q5_install_tools)
  foreach(tool q5vrkd-sim q5vrkd-cli)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL q5_install_tools)
