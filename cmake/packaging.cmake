# The Debian package (`scripts/package`, or `cpack` in a configured build folder): the programs, the inspect
# tool, the locales, the Studio plugin source, the application-menu entry and its icon, the manual pages,
# installed under /usr. Its Depends come from the binaries through dpkg-shlibdeps.
set(ZELVO_PACKAGE_CONTACT "Zelvo Roblox Bridge maintainers <maintainers@users.noreply.c-seed-4c5bca88.example>")

install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/zelvo-roblox-bridge.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/zelvo-roblox-bridge.png
        DESTINATION share/icons/hicolor/256x256/apps)

# What the package installs, for scripts/package to build without the tests.
add_custom_target(installed_programs)
add_dependencies(installed_programs zelvo-roblox-bridge zelvo-roblox-bridge-launcher zelvo_model_inspect)

# Debian's changelog and copyright and the manual pages, compressed without a time stamp as Debian's
# tools do.
set(doc_dir ${PROJECT_BINARY_DIR}/packaging/doc)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${doc_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${doc_dir}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${doc_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION share/doc/zelvo-roblox-bridge)
foreach(page zelvo-roblox-bridge zelvo-roblox-bridge-launcher zelvo-model-inspect)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.1 ${doc_dir}/${page}.1 COPYONLY)
  execute_process(COMMAND gzip -9nf ${doc_dir}/${page}.1 COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${doc_dir}/${page}.1.gz DESTINATION share/man/man1)
endforeach()

# scripts/package builds the installed programs itself; installing must not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvo-roblox-bridge)
set(CPACK_PACKAGE_VENDOR Zelvo)
set(CPACK_PACKAGE_CONTACT ${ZELVO_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bridge from the Zelvo web studio to Roblox Studio")
set(CPACK_PACKAGE_DESCRIPTION
    "Receives 3D models from the Zelvo web studio over a local WebSocket, reads
GLB, glTF, FBX and OBJ (triangle limits, PBR textures, skeletal animation),
uploads them to Roblox Open Cloud under the user's OAuth sign-in and hands
them to its Roblox Studio plugin, which inserts them into the open place.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
