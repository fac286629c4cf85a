# Writes the header that pins a program's SHA-256 digest: cmake -DPROGRAM=... -DOUTPUT=... -P
file(SHA256 "${PROGRAM}" digest)
get_filename_component(name "${PROGRAM}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "#pragma once\n"
  "// Generated at build time from ${name}; do not edit.\n"
  "#define TESSIK_EXPECTED_CORE_DIGEST \"${digest}\"\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
