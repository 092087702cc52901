// A small HTTPS server on 127.0.0.1 for tests of certificate checking. Its certificate (for
// 127.0.0.1 and localhost) is signed by a test certificate authority made in memory, which no
// system trusts; tests that want the chain accepted make the authority trusted themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace brellium::testing {

struct TestCertificates {
  std::string ca_pem;    // the authority's certificate
  std::string cert_pem;  // the server's certificate, signed by the authority
  std::string key_pem;   // the server's private key
};

inline constexpr const char* LOOPBACK_NAMES = "IP:127.0.0.1,DNS:localhost";

// A fresh authority and a server certificate for the subject alternative names `names`
// (EC P-256, valid from one day ago for 30 days).
TestCertificates make_test_certificates(const std::string& names = LOOPBACK_NAMES);

// Answers every request that completes the TLS handshake with 200 and `body`, one connection at
// a time; connections are closed after each response.
class TlsServer {
 public:
  // `names`: the names the certificate is for (another name makes a host name mismatch).
  explicit TlsServer(std::string body, const std::string& names = LOOPBACK_NAMES);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" + path
  std::string url(const std::string& path = "/") const;
  const std::string& ca_pem() const { return certificates_.ca_pem; }
  // Connections accepted, and requests answered after a completed handshake.
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void serve();

  TestCertificates certificates_;
  std::string body_;
  void* context_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace brellium::testing
