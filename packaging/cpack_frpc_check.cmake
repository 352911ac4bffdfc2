# Read by CPack before it builds the package: a package without frpc gets a
# file name that says so, and a warning says what to do.
if(NOT EXISTS "${CPACK_OXLET_FRPC}")
  message(WARNING "binaries/frpc is missing: this package carries no frpc, and every tunnel and "
                  "share of the installed app fails until frpc is put beside it in "
                  "/usr/lib/oxlet. Put the frpc program at ${CPACK_OXLET_FRPC} and run make package again.")
  set(CPACK_DEBIAN_FILE_NAME
      "${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${CPACK_OXLET_ARCH}-no-frpc.deb")
endif()
