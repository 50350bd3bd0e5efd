/*
 * Builds short-lived keys and X.509 certificates with OpenSSL and turns them into PEM text.
 * make_test_server_identity ties the pieces together: it makes two keys, a self-signed CA, and a
 * leaf signed with the CA's key. The CA must be finished before the leaf, because the leaf copies
 * the CA's name and key identifier.
 */
#include "support/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace pylo::testing {

namespace {

void cert_require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_cert_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" and "keyid:always" are worked out from these two certificates. The
    // subject's public key must therefore be set already, and the issuer must carry its own key
    // identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    cert_require(ext != nullptr, "extension");
    cert_require(X509_add_ext(cert, ext, -1) == 1, "add extension");
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(ext);
}

std::string take_bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string text(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return text;
}

} // namespace

TestKey make_test_key() {
    TestKey key(EVP_EC_gen("P-256"));
    cert_require(key != nullptr, "key");
    return key;
}

TestCert make_test_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                               bool is_ca) {
    TestCert cert(X509_new());
    cert_require(cert != nullptr, "new");
    X509_set_version(cert.get(), X509_VERSION_3);
    unsigned char serial[16];
    cert_require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the number below 2^127, so its DER form needs no leading zero
    // byte: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // The offsets are seconds from now. Starting an hour back tolerates a peer whose clock is a
    // little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    // With no issuer the certificate names itself, which is why its subject name is set before the
    // issuer name is copied from it.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_cert_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        add_cert_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_cert_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_cert_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_cert_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_cert_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_cert_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host they connect to against these names, so both ways of addressing
        // the local server have to be listed.
        add_cert_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's length, or 0 on failure.
    cert_require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
    return cert;
}

std::string certificate_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    cert_require(bio != nullptr, "pem");
    if (PEM_write_bio_X509(bio, cert) != 1) {
        BIO_free(bio);
        cert_require(false, "pem");
    }
    return take_bio_text(bio);
}

TestServerIdentity make_test_server_identity() {
    TestServerIdentity id;
    id.ca_key = make_test_key();
    id.leaf_key = make_test_key();
    id.ca_cert = make_test_certificate(id.ca_key.get(), "Pylo test CA", nullptr, id.ca_key.get(), true);
    id.leaf_cert =
        make_test_certificate(id.leaf_key.get(), "127.0.0.1", id.ca_cert.get(), id.ca_key.get(), false);
    id.ca_pem = certificate_pem(id.ca_cert.get());
    return id;
}

std::string private_key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    cert_require(bio != nullptr, "key pem");
    // No cipher and no passphrase are given, so the key is written unencrypted.
    if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        cert_require(false, "key pem");
    }
    return take_bio_text(bio);
}

} // namespace pylo::testing
