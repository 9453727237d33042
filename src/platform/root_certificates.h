// The certificates the operating system trusts as roots of TLS chains, for a
// TLS library that keeps a store of its own (OpenSSL on Windows, which does
// not read the system's). Windows only: elsewhere OpenSSL reads the
// distribution's bundle itself. Any thread; blocking (reads the registry).
// Failure: the system's text of why the store could not be opened.
#pragma once

#ifdef _WIN32

#include <string>
#include <vector>

#include "cloud/errs/errs.h"

namespace platform {

// The DER bytes of each certificate in the "ROOT" system store (the user's
// view, which takes in the machine's).
cloud::errs::Result<std::vector<std::string>> SystemRootCertificates();

}  // namespace platform

#endif
