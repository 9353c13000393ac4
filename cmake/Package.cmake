# The Debian package: `cpack` in a build directory (scripts/package.sh makes
# a Release one) writes replicador-marivel_<version>_<arch>.deb, its library
# dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME replicador-marivel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Marivel")
set(CPACK_PACKAGE_CONTACT "Marivel TI <ti@marivel.com.br>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "copies the product catalogue from the central MySQL server to the branches")
set(CPACK_PACKAGE_DESCRIPTION
  "ReplicadorMarivel copies the table cadprod from the central MySQL/MariaDB server\n\
to the branches' servers: it inserts the products a branch lacks and updates the\n\
ones it has, never deletes and never writes the centre. One window, or headless\n\
with --run from a timer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
