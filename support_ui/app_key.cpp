/*
 * Builds an application's registry key path from its index, returning empty for indices outside
 * qw_app_str or without a name.
 */
#include "support_ui/app_key.h"

#include "support/qw_app.h"

namespace util::detail {

std::string app_subkey(int app_type, const std::string& suffix) {
  if (app_type < 0 || app_type >= kQwAppCount || qw_app_str[app_type] == nullptr) return std::string();
  return std::string("Software\\QW\\") + qw_app_str[app_type] + suffix;
}

}  // namespace util::detail
