#pragma once
// Date header values by RFC 5322 with the obsolete forms real mail still uses:
// optional day name, two-digit years, named US zones. A missing, unknown or
// "-0000" zone is UTC.
#include <optional>
#include <string_view>

#include "utils/time.h"

namespace brevant::archive::internal {

// nullopt when the value is empty or no date.
std::optional<UtcTime> parse_mail_date(std::string_view value);

}  // namespace brevant::archive::internal
