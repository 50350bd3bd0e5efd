#pragma once
// Throwaway certificates for the tests' TLS peers: a CA made anew and a leaf for 127.0.0.1 and
// localhost that it signs. Failures throw std::runtime_error.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace pylo::testing {

struct TestKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TestCertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using TestKey = std::unique_ptr<EVP_PKEY, TestKeyFree>;
using TestCert = std::unique_ptr<X509, TestCertFree>;

// A fresh P-256 key.
TestKey make_test_key();
// A certificate for `key` named `common_name`, valid from an hour ago for a week, signed by
// `issuer_key` (self-signed when `issuer` is null). A CA may sign certificates; a leaf is a
// server certificate for localhost and 127.0.0.1.
TestCert make_test_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                               bool is_ca);
std::string certificate_pem(X509* cert);
std::string private_key_pem(EVP_PKEY* key);

// A local TLS server's identity: a CA made anew and the leaf it signs for 127.0.0.1 and
// localhost. Clients trust ca_pem.
struct TestServerIdentity {
    TestKey ca_key, leaf_key;
    TestCert ca_cert, leaf_cert;
    std::string ca_pem;
};
TestServerIdentity make_test_server_identity();

} // namespace pylo::testing
