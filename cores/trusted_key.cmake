# Build settings of core verification, and the development key that tests
# and the demo sign cores with. Included by cores/CMakeLists.txt once the
# cores library is declared.
#
# TVX_TRUSTED_KEY names the public key blob compiled into the client (176
# bytes, key type 5, 1,024 bits): by default the project's own,
# keys/project_public.key, whose private half is never in the repository.
# tvx4 always trusts it.
#
# Tests and the demo cannot sign with the project's key, so the build makes a
# development key pair (cores/dev_key.cmake, into <build>/keys) and two
# clients that trust it instead:
#   tvx4-devkey       tvx4 trusting the development key (the demo)
#   tvx4-devkey-test  the same, with the retry back-off a thousand times
#                     shorter (end-to-end tests; tests/short_backoff.cpp)
# Each links the development key's CORE_TRUSTED_KEY as an object of its own,
# so the linker never takes the project key's member out of tvx_trusted_key.
#
# TVX_CHECKSUM_LEAD and TVX_CHECKSUM_TRAIL are the two 8-byte constants of the
# keyed checksum that UnzipCore's check mode 1 reads (written big-endian).

set(TVX_TRUSTED_KEY "${PROJECT_SOURCE_DIR}/keys/project_public.key"
    CACHE FILEPATH "Public key blob (176 bytes) that core bundles must be signed with")
set(TVX_CHECKSUM_LEAD "0x9E3779B97F4A7C15"
    CACHE STRING "First 8-byte constant of the core checksum (0x and 16 hex digits)")
set(TVX_CHECKSUM_TRAIL "0xC2B2AE3D27D4EB4F"
    CACHE STRING "Last 8-byte constant of the core checksum (0x and 16 hex digits)")
foreach(constant IN ITEMS TVX_CHECKSUM_LEAD TVX_CHECKSUM_TRAIL)
  string(LENGTH "${${constant}}" length)
  if(NOT length EQUAL 18 OR NOT ${constant} MATCHES "^0x[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${constant} must be 0x and 16 hexadecimal digits")
  endif()
endforeach()
set_source_files_properties(
  ${CMAKE_CURRENT_SOURCE_DIR}/core_checksum.cpp PROPERTIES COMPILE_DEFINITIONS
  "TVX_CHECKSUM_LEAD=${TVX_CHECKSUM_LEAD}ULL;TVX_CHECKSUM_TRAIL=${TVX_CHECKSUM_TRAIL}ULL")

# The trusted key as a source of its own.
set(key_source_script ${CMAKE_CURRENT_SOURCE_DIR}/key_source.cmake)
set(project_key_source ${CMAKE_CURRENT_BINARY_DIR}/trusted_key_project.cpp)
add_custom_command(
  OUTPUT ${project_key_source}
  COMMAND ${CMAKE_COMMAND} -DBLOB=${TVX_TRUSTED_KEY} -DSOURCE=${project_key_source}
          -P ${key_source_script}
  DEPENDS ${TVX_TRUSTED_KEY} ${key_source_script}
  COMMENT "Compiling in the trusted core-signing key ${TVX_TRUSTED_KEY}")
add_library(tvx_trusted_key STATIC ${project_key_source})
target_include_directories(tvx_trusted_key PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tvx_cores PUBLIC tvx_core_bundle tvx_trusted_key tvx_integrity
                                       tvx_netlib)

# The development key pair, made fresh whenever the bundle tool changes.
set(TVX_DEV_KEY_DIR ${CMAKE_BINARY_DIR}/keys CACHE INTERNAL "The development key pair")
set(dev_key_files ${TVX_DEV_KEY_DIR}/dev_public.key ${TVX_DEV_KEY_DIR}/dev_private.key
                  ${TVX_DEV_KEY_DIR}/dev_secret.key)
set(dev_key_source ${CMAKE_CURRENT_BINARY_DIR}/trusted_key_dev.cpp)
add_custom_command(
  OUTPUT ${dev_key_files}
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:tvx-bundle> -DDIR=${TVX_DEV_KEY_DIR}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/dev_key.cmake
  DEPENDS tvx-bundle ${CMAKE_CURRENT_SOURCE_DIR}/dev_key.cmake
  COMMENT "Making the development core-signing key pair in ${TVX_DEV_KEY_DIR}")
add_custom_command(
  OUTPUT ${dev_key_source}
  COMMAND ${CMAKE_COMMAND} -DBLOB=${TVX_DEV_KEY_DIR}/dev_public.key
          -DSOURCE=${dev_key_source} -P ${key_source_script}
  DEPENDS ${dev_key_files} ${key_source_script}
  COMMENT "Compiling in the development core-signing key")
add_library(tvx_dev_key OBJECT ${dev_key_source})
target_include_directories(tvx_dev_key PUBLIC ${PROJECT_SOURCE_DIR})

# The two development clients: tvx4's own entry (client/CMakeLists.txt), and
# beside tvx4 in the build.
add_executable(tvx4-devkey ${PROJECT_SOURCE_DIR}/client/tvx4_main.cpp)
target_link_libraries(tvx4-devkey PRIVATE tvx_dev_key tvx_client)
add_executable(tvx4-devkey-test ${PROJECT_SOURCE_DIR}/client/tvx4_main.cpp
                                ${PROJECT_SOURCE_DIR}/tests/short_backoff.cpp)
target_link_libraries(tvx4-devkey-test PRIVATE tvx_dev_key tvx_client)
set_target_properties(tvx4-devkey tvx4-devkey-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                              ${CMAKE_BINARY_DIR}/client)

# Tests of checking, unpacking and downloading cores sign with the
# development key (another key comes from tools/bundle), and work out digests
# with OpenSSL and streams with libbz2.
if(TVX_TESTS)
  find_package(OpenSSL REQUIRED)
  find_package(BZip2 REQUIRED)
  foreach(test IN ITEMS cores_core_unzip_test cores_core_checksum_test
                        cores_core_download_test cores_core_bundle_fuzz_test)
    if(TARGET ${test})
      target_link_libraries(${test} PRIVATE tvx_dev_key tvx_bundle OpenSSL::Crypto BZip2::BZip2)
      target_compile_definitions(
        ${test} PRIVATE TVX_DEV_KEY_DIR="${TVX_DEV_KEY_DIR}"
        TVX_CHECKSUM_LEAD=${TVX_CHECKSUM_LEAD}ULL TVX_CHECKSUM_TRAIL=${TVX_CHECKSUM_TRAIL}ULL)
    endif()
  endforeach()
endif()

# The end-to-end test of keeping cores current (tests/, read later) runs the
# development-key client, the bundle tool, the development server and core.
function(tvx_core_download_e2e_test)
  set(test tests_core_download_e2e_test)
  if(NOT TARGET ${test})
    return()
  endif()
  find_package(OpenSSL REQUIRED)
  find_package(BZip2 REQUIRED)
  add_dependencies(${test} tvx4 tvx4-devkey-test tvx-bundle tvx-devserver devcore)
  target_link_libraries(${test} PRIVATE tvx_dev_key tvx_client OpenSSL::Crypto BZip2::BZip2)
  target_compile_definitions(
    ${test} PRIVATE TVX4_DEVKEY_TEST_PATH="$<TARGET_FILE:tvx4-devkey-test>"
    TVX_BUNDLE_PATH="$<TARGET_FILE:tvx-bundle>"
    TVX_DEVSERVER_PATH="$<TARGET_FILE:tvx-devserver>"
    TVX_DEVCORE_PATH="$<TARGET_FILE:devcore>" TVX_DEV_KEY_DIR="${TVX_DEV_KEY_DIR}"
    TVX_CHECKSUM_LEAD=${TVX_CHECKSUM_LEAD}ULL TVX_CHECKSUM_TRAIL=${TVX_CHECKSUM_TRAIL}ULL)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tvx_core_download_e2e_test)

# The kill series (tests/kill_e2e_test.cpp) also kills the development-key
# client while it downloads and unpacks a core that the bundle tool signed.
function(tvx_kill_e2e_test)
  set(test tests_kill_e2e_test)
  if(NOT TARGET ${test})
    return()
  endif()
  add_dependencies(${test} tvx4-devkey-test tvx-bundle tvx-devserver devcore)
  target_compile_definitions(
    ${test} PRIVATE TVX4_DEVKEY_TEST_PATH="$<TARGET_FILE:tvx4-devkey-test>"
    TVX_BUNDLE_PATH="$<TARGET_FILE:tvx-bundle>" TVX_DEV_KEY_DIR="${TVX_DEV_KEY_DIR}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tvx_kill_e2e_test)
