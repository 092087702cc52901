# The fault-injection matrix: the real launcher against injected network, disk and process faults
# (tests/fault_matrix; see docs/reliability.md for the cases and the measured outcomes).
if(BRELLIUM_BUILD_TESTS)
  brellium_subsystem_tests(fault_matrix ${CMAKE_SOURCE_DIR}/tests/fault_matrix)
endif()
