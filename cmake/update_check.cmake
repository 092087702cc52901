# The HTTPS test server in tests/support uses OpenSSL's TLS library.
if(TARGET brellium_test_support)
  target_link_libraries(brellium_test_support PUBLIC OpenSSL::SSL)
endif()
