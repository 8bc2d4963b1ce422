# The Windows programs as one ZIP (cpack in build/windows): the five .exe
# files, linked statically, and the README.
install(TARGETS teskar-format teskar-mount teskar-check teskar-scrub teskarctl RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME teskar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
