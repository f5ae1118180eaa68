# Installing and packaging: the desktop files of data/ and a Debian package
# made by CPack (cmake --build BUILD --target package, or cpack -G DEB in
# BUILD). The version is the project's own, set in project().
include(GNUInstallDirs)

# The date of the release named by PROJECT_VERSION, for the metainfo;
# changed together with the version (and the entry of data/changelog.in).
set(GRUB_REPAIR_RELEASE_DATE 2026-12-15)

option(GRUB_REPAIR_INSTALL_DATA "Install the desktop entry, icon, polkit action, metainfo and manual pages" ON)
if(GRUB_REPAIR_INSTALL_DATA)
  add_subdirectory(data)
endif()

# The licence, machine-readable, where Debian packages keep it, and the
# changelog a Debian package has (gzipped without a time stamp).
install(FILES data/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/grub-repair)
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(data/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/changelog
  COMMENT "Gzipping the changelog")
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/grub-repair)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME grub-repair)
set(CPACK_PACKAGE_CONTACT "grub-repair maintainers <maintainers@users.noreply.c-seed-bcb8f25d.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair the GRUB boot loader of an installed Linux system")
# Lines of at most 80 characters once dpkg indents them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Started from a live system, the tool lists the machine's disks and\n"
  "partitions, mounts the installed system and, inside it, installs GRUB\n"
  "for UEFI and/or BIOS, restores missing kernels, initramfs files and boot\n"
  "entries, and regenerates grub.cfg. It comes as a Qt window (grub-repair,\n"
  "started from the menu through pkexec) and a command line\n"
  "(grub-repair-cli).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link (libqt6widgets6, libfmt9, ...) come from
# dpkg-shlibdeps; Qt's xcb and offscreen platform plugins come with
# libqt6gui6. The list below names what the programs run or use at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# lsblk and blkid come with util-linux, which every Debian system has
# (Essential: yes) and which a package does not name.
set(GRUB_REPAIR_RUNTIME_DEPENDS
  mount                                     # mount, umount
  btrfs-progs                               # Btrfs subvolume listing
  dosfstools                                # EFI system partitions (FAT)
  mtools                                    # reading an ESP where the kernel has no FAT driver
  mokutil                                   # Secure Boot state
  efibootmgr                                # EFI boot entries
  sudo                                      # every command runs through sudo
  pkexec                                    # the launcher's way to root rights
  "fonts-noto-cjk | fonts-wqy-microhei"     # the Chinese texts
  fonts-noto-color-emoji                    # the buttons' and warnings' symbols
  fonts-dejavu-core                         # the window's fonts
  qt6-translations-l10n)                    # Qt's own buttons in Chinese (qtbase_zh_CN.qm)
list(JOIN GRUB_REPAIR_RUNTIME_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# What makes more devices visible to the scan: activated LVM volumes,
# opened LUKS mappings, file system types from udev's database; and the
# throw-away virtual machine of `verify` (QEMU, qemu-img, the firmware).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lvm2, cryptsetup-bin, udev, qemu-system-x86, qemu-utils, ovmf, seabios")
# 32-bit UEFI machines are verified with it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ovmf-ia32")
include(CPack)

if(GRUB_REPAIR_BUILD_TESTS AND GRUB_REPAIR_INSTALL_DATA AND TARGET grub-repair)
  add_subdirectory(tests/package)
endif()
