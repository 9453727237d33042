// A certificate chain and its private key read from PEM files and checked
// before they are served: the key opens without a passphrase, it belongs to
// the first certificate, and what is odd but servable (expired, not yet
// valid, a chain out of order) comes back as warnings.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/errs/errs.h"

namespace velkhttp {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Immutable once made; handshakes on many threads read it.
struct CertificatePair {
  std::unique_ptr<X509, X509Free> leaf;
  std::unique_ptr<STACK_OF(X509), ChainFree> chain;  // the certificates after the first
  std::unique_ptr<EVP_PKEY, KeyFree> key;
};

// The error and warning texts name the file and end with an id where the
// cause is ours to explain.
cloud::errs::Result<std::shared_ptr<const CertificatePair>> LoadCertificatePair(
    const std::string& cert_file, const std::string& key_file, std::vector<std::string>& warnings);

// The most recent OpenSSL error of this thread as text (`fallback` when there
// is none); the thread's error queue is left empty.
std::string OpenSslError(const char* fallback);

}  // namespace velkhttp
