# Where the core's self-update comes from and whose signature it must carry. Both are empty by
# default: such a build refuses every core update, naming the missing setting. A release build
# sets the host's base address and the Ed25519 public key whose private half signs the
# packages' digest files.

set(TESSIK_RELEASE_HOST "" CACHE STRING
    "Base address of the release host for core updates (https://host), empty for none")
set(TESSIK_RELEASE_KEY "" CACHE STRING
    "Ed25519 public key that signs release packages: its 32 bytes as 64 hexadecimal characters, empty for none")

if(NOT TESSIK_RELEASE_KEY STREQUAL "" AND NOT TESSIK_RELEASE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TESSIK_RELEASE_KEY must be hexadecimal, not '${TESSIK_RELEASE_KEY}'")
endif()
string(LENGTH "${TESSIK_RELEASE_KEY}" release_key_length)
if(NOT TESSIK_RELEASE_KEY STREQUAL "" AND NOT release_key_length EQUAL 64)
  message(FATAL_ERROR "TESSIK_RELEASE_KEY must be 64 hexadecimal characters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/release_updates.h.in
               ${TESSIK_GENERATED_DIR}/tessik/release_updates.h @ONLY)
