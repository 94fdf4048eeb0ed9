# Writes SOURCE, the C++ source that compiles the public key blob in BLOB
# into the client as CORE_TRUSTED_KEY (cores/trusted_key.h).
#
#   cmake -DBLOB=<public key file> -DSOURCE=<source to write> -P key_source.cmake
#
# Only a public blob of a 1,024-bit key is taken (176 bytes: key type 5,
# reserved 0, size 1,024): a private blob, another size or a damaged file
# stops the build here rather than making a client that trusts nothing.
cmake_minimum_required(VERSION 3.25)
if(NOT BLOB OR NOT SOURCE)
  message(FATAL_ERROR "key_source.cmake needs -DBLOB=<file> and -DSOURCE=<file>")
endif()
if(NOT EXISTS "${BLOB}")
  message(FATAL_ERROR "The trusted core-signing key ${BLOB} does not exist")
endif()
file(SIZE "${BLOB}" blob_size)
file(READ "${BLOB}" blob_hex HEX)
string(SUBSTRING "${blob_hex}" 0 16 blob_head)
if(NOT blob_size EQUAL 176 OR NOT blob_head STREQUAL "0005000000000400")
  message(FATAL_ERROR
          "${BLOB} is not a 1,024-bit public key blob (176 bytes, key type 5); "
          "make one with: tvx-bundle keygen PUBLIC-FILE PRIVATE-FILE")
endif()

set(lines "")
foreach(at RANGE 0 350 24)
  string(SUBSTRING "${blob_hex}" ${at} 24 row)
  string(REGEX REPLACE "(..)" "0x\\1, " row "${row}")
  string(STRIP "${row}" row)
  string(APPEND lines "    ${row}\n")
endforeach()
file(WRITE "${SOURCE}"
     "// Made by cores/key_source.cmake from ${BLOB}.\n"
     "#include \"cores/trusted_key.h\"\n\n"
     "const uint8_t CORE_TRUSTED_KEY[CORE_TRUSTED_KEY_SIZE] = {\n${lines}};\n")
