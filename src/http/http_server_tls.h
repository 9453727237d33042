// The server's TLS context, made from PEM files.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "cloud/errs/errs.h"

namespace velkhttp {

namespace ssl = boost::asio::ssl;
using cloud::errs::Result;

// Loads a PEM certificate chain and key into a server TLS context with
// TLS 1.2 as the lowest version, the server's cipher order preferred and the
// curve preference P-521, P-384, P-256. The error is the TLS library's text.
Result<std::shared_ptr<ssl::context>> MakeServerTls(const std::string& cert_file,
                                                    const std::string& key_file);

}  // namespace velkhttp
