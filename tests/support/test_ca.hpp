// Certificates for tests that speak TLS on loopback: a test certificate authority made in
// process with OpenSSL, and server certificates for 127.0.0.1 and localhost issued by it (or by
// a throwaway authority nobody trusts).
#pragma once

#include <string>

namespace vantrelle::test {

// A server certificate and its private key, both PEM.
struct ServerCert {
  std::string certPem;
  std::string keyPem;
};

// Path of a PEM file holding the process-wide test CA's certificate; pass it as
// OutboundOptions::caFile to trust servers started with Tls::trusted. Made on first use
// (thread-safe) and removed at exit.
[[nodiscard]] const std::string& testCAFile();

// A fresh certificate for 127.0.0.1 and localhost, issued by the test CA when `trusted`,
// otherwise by a new authority whose certificate is written nowhere.
[[nodiscard]] ServerCert issueServerCert(bool trusted);

}  // namespace vantrelle::test
