# What `cmake --install` puts where, and the Debian package CPack makes of it.
include(GNUInstallDirs)

install(TARGETS teskar-format teskar-mount teskar-check teskar-scrub teskarctl
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# mount(8) looks for mount.<type> helpers in /sbin. A mount already in its
# table has the type fuse.teskar: mount.fuse.teskar serves it (a remount),
# where mount.fuse would run a program named teskar.
install(TARGETS mount.teskar RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(CODE "file(CREATE_LINK mount.teskar
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/mount.fuse.teskar\" SYMBOLIC)")
# bash-completion loads a command's completion from a file of that name.
foreach(program teskar-format teskar-mount teskar-check teskar-scrub teskarctl mount.teskar)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/teskar
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME ${program})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME teskar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Teskar developers <teskar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pooled file system: 2 to 16 image files served as one through FUSE")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link (libfuse3, ISA-L when built with it, the C
# and C++ runtimes) come from dpkg-shlibdeps; fuse3 brings fusermount3 and
# /etc/fuse.conf, which mounts by users other than root need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
include(CPack)
