# Key material of the protected config.yaml. The app writes the file and the core reads it, so
# both take the key, the initialisation vector and the Base64 substitution table from this one
# build setting, through a generated header (${TESSIK_GENERATED_DIR}/tessik/config_protection.h).
# The values travel inside both programs: this hides a profile from a casual look, it does not
# protect it from anyone who has the programs.

set(TESSIK_CONFIG_KEY "b7d1e95f3ac2b864" CACHE STRING
    "AES-128 key of the protected configuration: 16 lowercase hexadecimal characters, whose character codes are the key bytes")
set(TESSIK_CONFIG_IV "5e2c0b7a9d41f6e3" CACHE STRING
    "CBC initialisation vector of the protected configuration: 16 lowercase hexadecimal characters, used as bytes")
set(TESSIK_CONFIG_TABLE "t90EgwpHLOiC8oJGD2xv1eR3Nh5AFfcTM/4PU+rXmjSsKlzQbdI7qZWykauYBnV6" CACHE STRING
    "Substituted Base64 alphabet: the character written for each character of A-Z, a-z, 0-9, +, / in that order (a permutation of those 64)")

foreach(setting TESSIK_CONFIG_KEY TESSIK_CONFIG_IV)
  string(LENGTH "${${setting}}" length)
  if(NOT length EQUAL 16 OR NOT "${${setting}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${setting} must be 16 lowercase hexadecimal characters, not '${${setting}}'")
  endif()
endforeach()

set(base64_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
string(LENGTH "${TESSIK_CONFIG_TABLE}" table_length)
if(NOT table_length EQUAL 64)
  message(FATAL_ERROR "TESSIK_CONFIG_TABLE must hold the 64 Base64 characters, it holds ${table_length}")
endif()
foreach(index RANGE 63)
  string(SUBSTRING "${base64_alphabet}" ${index} 1 character)
  string(FIND "${TESSIK_CONFIG_TABLE}" "${character}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "TESSIK_CONFIG_TABLE is not a permutation of the Base64 alphabet: '${character}' is missing")
  endif()
endforeach()

set(TESSIK_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/config_protection.h.in
               ${TESSIK_GENERATED_DIR}/tessik/config_protection.h @ONLY)
