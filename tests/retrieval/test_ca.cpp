/*
 * Drives the openssl command line to build a small certificate authority inside one temporary
 * directory. The constructor makes the CA key and certificate, which issuing and the hashed folder
 * then use. Each command must finish before the next reads its files, and a failing one throws.
 * The paths handed out are valid only while the object lives.
 */
#include "tests/retrieval/test_ca.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace pagesentry::tests {
namespace {

// Runs a shell command line of fixed words and paths we made (no outside text in it).
void Run(const std::string& command) {
  // Output is discarded, so the exception names the command to run again by hand.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test CA: failed: " + command);
  }
}

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

TestCa::TestCa(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pagesentry-ca-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("test CA: no temporary directory: ") +
                             std::strerror(errno));
  }
  dir_ = pattern;
  try {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj '/CN=" +
        name + "' -keyout " + Quoted(dir_ / "ca.key") + " -out " + Quoted(dir_ / "ca.pem"));
  } catch (...) {
    // The error_code overload does not throw, so the openssl failure stays the exception that the
    // caller sees.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Makes a key and a signing request, then has the CA sign it. `file` names the outputs and the
// subject, so reusing it overwrites the earlier pair.
TlsSite TestCa::Issue(const std::string& file, const std::string& alt_names, bool expired) const {
  const auto key = dir_ / (file + ".key");
  const auto request = dir_ / (file + ".csr");
  const auto certificate = dir_ / (file + ".pem");
  const auto extensions = dir_ / (file + ".ext");
  // Closed at the end of the statement, so the extension file is complete before openssl reads it.
  std::ofstream(extensions) << "subjectAltName=" << alt_names << "\n";
  Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + file +
      "' -keyout " + Quoted(key) + " -out " + Quoted(request));
  // A negative number of days puts the end of validity in the past: an expired
  // certificate without a fake clock.
  Run("openssl x509 -req -in " + Quoted(request) + " -CA " + Quoted(dir_ / "ca.pem") + " -CAkey " +
      Quoted(dir_ / "ca.key") + " -CAcreateserial -days " + (expired ? "-1" : "2") + " -extfile " +
      Quoted(extensions) + " -out " + Quoted(certificate));
  return {certificate.string(), key.string()};
}

std::string TestCa::HashedFolder() const {
  const auto folder = dir_ / "hashed";
  // Later calls reuse the folder. It holds a copy of the certificate alone, apart from the keys
  // and leaf certificates in dir_.
  if (!std::filesystem::exists(folder)) {
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(dir_ / "ca.pem", folder / "ca.pem");
    Run("openssl rehash " + Quoted(folder));
  }
  return folder.string();
}

}  // namespace pagesentry::tests
