// The registry key of an application of the family, for this folder.
#pragma once

#include <string>

namespace util::detail {

// "Software\QW\<key>" followed by suffix ("" for none; a suffix starts with
// its own separator). Empty for an application index outside the table.
std::string app_subkey(int app_type, const std::string& suffix);

}  // namespace util::detail
