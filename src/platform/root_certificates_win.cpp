// The "ROOT" system store read through CryptoAPI.
#include "platform/root_certificates.h"

#include <windows.h>
// wincrypt.h needs the types windows.h declares first.
#include <wincrypt.h>

#include "platform/win32.h"

namespace platform {

cloud::errs::Result<std::vector<std::string>> SystemRootCertificates() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return cloud::errs::Fail<std::vector<std::string>>("CertOpenSystemStore ROOT: " +
                                                       win32::LastErrorText());
  }
  std::vector<std::string> certificates;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    // The store may hold other encodings in principle; only X.509 DER is of use.
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    certificates.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded),
                              cert->cbCertEncoded);
  }
  // The enumeration frees each context when it moves on, the last one included.
  CertCloseStore(store, 0);
  return cloud::errs::Ok(std::move(certificates));
}

}  // namespace platform
