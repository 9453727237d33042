// Base64 of file chunks, standard alphabet with "=" padding (RFC 4648).
#pragma once

#include <string>
#include <string_view>

#include "cloud/errs/errs.h"

namespace jsonapp {

std::string Base64Encode(std::string_view bytes);
// Strict: length a multiple of 4, only the alphabet, padding only at the
// end, unused bits zero. The error (bad_input) says what is wrong and where.
cloud::errs::Result<std::string> Base64Decode(std::string_view text);
// As Base64Decode, into `out` (its capacity reused; its content replaced,
// and unspecified after a failure).
cloud::errs::MaybeError Base64DecodeInto(std::string_view text, std::string& out);

}  // namespace jsonapp
