#include <filesystem>

#include "tarn_velk/manage.h"

namespace tarn_velk {

cloud::errs::Result<std::string> exePath() { return cloud::errs::Fail<std::string>(NotSupported().Text()); }

cloud::errs::MaybeError installService(const std::string&, const std::string&) { return NotSupported(); }

cloud::errs::MaybeError removeService(const std::string&) { return NotSupported(); }

}  // namespace tarn_velk
