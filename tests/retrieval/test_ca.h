// A throw-away certificate authority for the TLS tests, made with the openssl command in a
// temporary directory that goes with it: a CA certificate, and leaf certificates it signs
// for the names and addresses a test asks for, valid or already expired.
#pragma once

#include <filesystem>
#include <string>

#include "tests/retrieval/nginx_server.h"

namespace pagesentry::tests {

// Not copyable: the destructor removes the directory.
class TestCa {
 public:
  // Makes the CA's key and self-signed certificate (subject `name`). Throws
  // std::runtime_error when the openssl command fails.
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate (PEM), for --cacert.
  std::string Certificate() const { return (dir_ / "ca.pem").string(); }
  // A folder holding the CA certificate under the name OpenSSL's folder lookup asks for
  // (the hash of its subject), made by `openssl rehash` at the first call.
  std::string HashedFolder() const;
  // A key and a certificate signed by this CA whose subjectAltName is `alt_names` (e.g.
  // "DNS:localhost" or "IP:127.0.0.1"); `expired`: it ended yesterday. `file` names the
  // files (no slashes).
  TlsSite Issue(const std::string& file, const std::string& alt_names, bool expired = false) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace pagesentry::tests
