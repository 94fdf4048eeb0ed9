# Makes the development key pair that tests and the demo sign cores with,
# in DIR, with the bundle tool TOOL:
#
#   dev_secret.key   the 32 random bytes (as 64 hex digits) that encrypt the
#                    private numbers; give it to "tvx-bundle sign --key-file"
#   dev_private.key  the private blob (owner-only)
#   dev_public.key   the public blob that the development clients trust
#
#   cmake -DTOOL=<tvx-bundle> -DDIR=<folder> -P dev_key.cmake
#
# A fresh pair every time: nothing in it is worth keeping, and no key that
# anything outside this build trusts is ever made here.
cmake_minimum_required(VERSION 3.25)
if(NOT TOOL OR NOT DIR)
  message(FATAL_ERROR "dev_key.cmake needs -DTOOL=<tvx-bundle> -DDIR=<folder>")
endif()
file(MAKE_DIRECTORY "${DIR}")
file(REMOVE "${DIR}/dev_secret.key" "${DIR}/dev_private.key" "${DIR}/dev_public.key")

file(READ /dev/urandom secret LIMIT 32 HEX)
string(LENGTH "${secret}" secret_digits)
if(NOT secret_digits EQUAL 64)
  message(FATAL_ERROR "Could not read 32 random bytes from /dev/urandom")
endif()
# Owner-only before the secret goes in.
file(TOUCH "${DIR}/dev_secret.key")
file(CHMOD "${DIR}/dev_secret.key" PERMISSIONS OWNER_READ OWNER_WRITE)
file(APPEND "${DIR}/dev_secret.key" "${secret}\n")

execute_process(
  COMMAND "${TOOL}" keygen --name "Tarvex dev" --key-file dev_secret.key
          dev_public.key dev_private.key
  WORKING_DIRECTORY "${DIR}"
  RESULT_VARIABLE status
  OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tvx-bundle keygen failed (${status})")
endif()
