# Tests of the libraries the launcher binds at their first use (POSIX systems only).
if(BRELLIUM_BUILD_TESTS AND NOT WIN32)
  brellium_subsystem_tests(lazy_link ${CMAKE_SOURCE_DIR}/launcher/lazy_link)
endif()
