// Certificates for TLS fakes, made by the openssl command when a test starts and never
// committed: a test CA, a leaf it signed and a self-signed leaf nobody trusts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pictova::support {

struct TestCertificates {
  std::filesystem::path ca_cert;  // PEM
  // Signed by the CA for ai-output.test, *.ai-output.test, 2001:db8::7 and the extra names.
  std::filesystem::path leaf_cert;
  std::filesystem::path leaf_key;
  // The same names, self-signed.
  std::filesystem::path untrusted_cert;
  std::filesystem::path untrusted_key;
};

// P-256 keys, valid for one day. `extra_names`: more DNS names for the trusted leaf. Throws
// when openssl fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& extra_names = {});

}  // namespace pictova::support
