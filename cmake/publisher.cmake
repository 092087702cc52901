# brellium_publish, the administrator's tool for the update site (publisher/): keys, packages,
# signed version responses and a client's dry run, built from the launcher's own modules.
add_executable(brellium_publish
  publisher/client_file.cpp
  publisher/commands.cpp
  publisher/current_signature.cpp
  publisher/freshness.cpp
  publisher/keygen.cpp
  publisher/main.cpp
  publisher/pack.cpp
  publisher/package_zip.cpp
  publisher/promote.cpp
  publisher/resign.cpp
  publisher/rollout.cpp
  publisher/site_files.cpp
  publisher/site_release.cpp
  publisher/verify.cpp
  publisher/whole_client.cpp)
target_compile_options(brellium_publish PRIVATE -Wall -Wextra)
# --version: the tool's own version (its third round of signed updates).
set(BRELLIUM_PUBLISH_VERSION 3.0)
target_compile_definitions(brellium_publish PRIVATE BRELLIUM_PUBLISH_VERSION="${BRELLIUM_PUBLISH_VERSION}")
target_link_libraries(brellium_publish PRIVATE brellium_signing brellium_update_check
  brellium_download brellium_install brellium_net brellium_archive brellium_base)
