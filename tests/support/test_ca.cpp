// P-256 keys keep generation fast; a day of validity (starting an hour back) tolerates clock
// skew between the certificate's making and its check.
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace vantrelle::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed OpenSSL step into an exception, so the test stops there and not later in a TLS
// handshake.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context lets values such as "hash" and "keyid:always" be computed from the certificates, so
// the subject's public key must be set before this is called. X509_add_ext stores a copy, hence
// the free at the end.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate for `subjectKey`; a null issuer makes it self-signed.
Cert makeCert(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
              bool isCA) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* c = cert.get();
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xF3 becomes 0x73) keeps the serial within 16 encoded bytes, with no
  // extra zero byte to mark it positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Both offsets count from now, so the window spans 25 hours. The shared CA is made once, so it
  // expires 24 hours after its first use in a process.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, subjectKey);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // The subject name must be filled in first, because a self-signed certificate copies it as its
  // issuer.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c;
  if (isCA) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    // TLS clients match the host against these entries, and an IP address needs an IP entry, not a
    // DNS one.
    addExtension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Taken from the issuer's subject key identifier, which is why the CA branch adds one.
    addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // Without an issuer key, the subject's own key signs.
  check(X509_sign(c, issuerKey ? issuerKey : subjectKey, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

struct Authority {
  Key key;
  Cert cert;
};

Authority newAuthority(const char* name) {
  Key key = newKey();
  Cert cert = makeCert(key.get(), name, nullptr, nullptr, true);
  return Authority{std::move(key), std::move(cert)};
}

// The process-wide test CA and the file that carries its certificate.
struct TestCA {
  // Initialised before the constructor body runs, so the certificate is ready to be written. The
  // CA's private key stays in memory; only the certificate goes to the file.
  Authority authority = newAuthority("vantrelle test CA");
  std::string file;

  TestCA() {
    unsigned char tag[8];
    RAND_bytes(tag, sizeof tag);
    char hex[17];
    // Each byte becomes two digits plus a terminator that the next pass overwrites: 8 bytes fill
    // 16 characters and the last terminator takes the 17th.
    for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", tag[i]);
    file = (std::filesystem::temp_directory_path() /
            ("vantrelle-test-ca-" + std::to_string(getpid()) + "-" + hex + ".pem"))
               .string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << pem(authority.cert.get());
    check(out.good(), "writing the CA file");
  }
  ~TestCA() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
};

TestCA& testCA() {
  static TestCA ca;
  return ca;
}

}  // namespace

const std::string& testCAFile() { return testCA().file; }

// certPem holds only the server certificate, not its issuer's, so a client must already know the
// issuer. The untrusted path does not touch the shared CA or create its file.
ServerCert issueServerCert(bool trusted) {
  Key key = newKey();
  if (trusted) {
    TestCA& ca = testCA();
    Cert cert = makeCert(key.get(), "127.0.0.1", ca.authority.cert.get(), ca.authority.key.get(),
                         false);
    return ServerCert{pem(cert.get()), pem(key.get())};
  }
  // This authority's key and certificate are destroyed on return, so nothing remains that a client
  // could be given to accept the result.
  Authority stranger = newAuthority("untrusted test CA");
  Cert cert =
      makeCert(key.get(), "127.0.0.1", stranger.cert.get(), stranger.key.get(), false);
  return ServerCert{pem(cert.get()), pem(key.get())};
}

}  // namespace vantrelle::test
