# The Debian package: `cpack` in a build directory (scripts/package.sh makes
# a Release one) writes replicador-marivel_<version>_<arch>.deb, its library
# dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME replicador-marivel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Marivel")
set(CPACK_PACKAGE_CONTACT "Marivel TI <ti@marivel.com.br>")
# Shown by apt and the software centres to administrators who read
# Portuguese: a summary line without a final stop, lines within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "copia o cadastro de produtos da Central para as filiais")
set(CPACK_PACKAGE_DESCRIPTION
  "O ReplicadorMarivel copia a tabela de produtos cadprod do servidor\n\
MySQL/MariaDB da Central para o servidor de cada filial: insere os produtos\n\
que faltam na filial e atualiza os que ela já tem; nunca apaga nada e nunca\n\
grava na Central. Só os produtos que mudaram são gravados de novo.\n\
\n\
O operador usa uma janela com o botão Atualizar; sem janela, --run faz a\n\
mesma cópia e --preview mostra o que seria gravado. O pacote traz um serviço\n\
e um timer de usuário do systemd (desligados), a página de manual e um\n\
arquivo de configuração de exemplo.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Control files with the modes dpkg expects (lintian checks them).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
