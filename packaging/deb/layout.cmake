# Run by CPack after staging, before the Debian package is made: a package
# puts its unit in /lib/systemd/system and its commands in /usr/bin, where a
# local install uses /etc/systemd/system and /usr/local/bin.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(EXISTS "${root}/etc/systemd/system/vexa.service")
  file(MAKE_DIRECTORY "${root}/lib/systemd/system")
  file(RENAME "${root}/etc/systemd/system/vexa.service" "${root}/lib/systemd/system/vexa.service")
  file(REMOVE_RECURSE "${root}/etc")
endif()
if(IS_SYMLINK "${root}/usr/local/bin/vexa")
  file(MAKE_DIRECTORY "${root}/usr/bin")
  file(RENAME "${root}/usr/local/bin/vexa" "${root}/usr/bin/vexa")
  file(REMOVE_RECURSE "${root}/usr/local")
endif()
