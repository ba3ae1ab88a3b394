# `cpack -G DEB` in the build folder makes drovanix_<version>_<arch>.deb from
# the install tree. Its library dependencies are read from the binaries
# (dpkg-shlibdeps); what the program starts or talks to at run time is named
# here, since no binary links it.
set(CPACK_PACKAGE_NAME drovanix)
set(CPACK_PACKAGE_VENDOR "Orv")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file manager that keeps your files encrypted at rest")
set(CPACK_PACKAGE_DESCRIPTION "Drovanix looks and works like a two-pane file explorer (folder tree and
favorite folders on the left, tabbed file lists on the right). Its commands
encrypt and decrypt files in place with your 32-byte key, loaded from a key
file protected by a user name and a password; an encrypted file sits where
the plain file was as NAME.dvx, and the plain file is shredded.
.
Beside that: encrypted file names, auto-encrypt folders, opening an
encrypted file with its program and encrypting it again afterwards,
shredding, ZIP, hash and mail. The package also holds dvx, the same file
operations from the command line, and the libraries qelcrypt (the crypto
library and its file format) and nubridge (the cloud documents proxy) with
their headers.")
set(CPACK_PACKAGE_CONTACT "Drovanix maintainers <drovanix@example.org>" CACHE STRING "The package's maintainer")
set(CPACK_PACKAGE_HOMEPAGE_URL ${DVX_HOMEPAGE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries satisfy its programs; dpkg-shlibdeps looks
# for them here instead of asking for another package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# xdg-open and xdg-email (Open, Help, Mail recipient), gio (network drives),
# a Secret Service for protected secrets, the desktop's MIME database.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libglib2.0-bin, shared-mime-info, desktop-file-utils")
# mimetype lets xdg-mime tell the file types apart outside a full desktop.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, hicolor-icon-theme, libfile-mimeinfo-perl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/data/debian/postinst ${PROJECT_SOURCE_DIR}/data/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
