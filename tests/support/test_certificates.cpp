/*
 * Drives the openssl command to make a short-lived certificate chain and an unrelated self-signed
 * pair. The extension file and the CA come first, then the leaf's key and request, then the CA's
 * signature over that request, because each step reads files left by earlier ones. A command that
 * fails stops the run with an exception, and the files made so far stay in the folder.
 */
#include "support/test_certificates.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace pictova::support {
namespace {

std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: a'b becomes 'a'\''b'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("test certificates: command failed: " + command);
}

void new_key(const std::filesystem::path& key) {
  run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quoted(key));
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& extra_names) {
  std::filesystem::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "leaf.pem", dir / "leaf.key", dir / "untrusted.pem", dir / "untrusted.key"};
  const auto ca_key = dir / "ca.key";
  const auto extensions = dir / "leaf.ext";
  {
    // The inner block closes the stream, so the text is on disk before openssl reads it.
    std::ofstream ext(extensions);
    ext << "subjectAltName=DNS:ai-output.test,DNS:*.ai-output.test,IP:2001:db8::7";
    for (const auto& name : extra_names) ext << ",DNS:" << name;
    ext << "\nbasicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  new_key(ca_key);
  run("openssl req -x509 -new -sha256 -days 1 -subj '/CN=Pictova Test CA' -key " + quoted(ca_key) + " -out " +
      quoted(c.ca_cert) + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");

  const auto csr = dir / "leaf.csr";
  new_key(c.leaf_key);
  run("openssl req -new -subj '/CN=ai-output.test' -key " + quoted(c.leaf_key) + " -out " + quoted(csr));
  // The request carries only a subject; the names and key usages reach the leaf through -extfile.
  run("openssl x509 -req -sha256 -days 1 -set_serial 2 -in " + quoted(csr) + " -CA " + quoted(c.ca_cert) +
      " -CAkey " + quoted(ca_key) + " -extfile " + quoted(extensions) + " -out " + quoted(c.leaf_cert));

  new_key(c.untrusted_key);
  run("openssl req -x509 -new -sha256 -days 1 -subj '/CN=ai-output.test' -key " + quoted(c.untrusted_key) +
      " -out " + quoted(c.untrusted_cert) +
      " -addext subjectAltName=DNS:ai-output.test,DNS:*.ai-output.test,IP:2001:db8::7");
  return c;
}

}  // namespace pictova::support
