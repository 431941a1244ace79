// Installing a staged review: its folder becomes the plugin's folder in the
// plugins folder (an earlier version set aside and removed), its row records
// the permissions the user allowed with everything declared reviewed and the
// plugin on, and the install is logged. Blocking work for the pool.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "plugins/registry.hpp"

namespace quib {

class Db;
class PluginsService;
class ToolRequests;

namespace install_text {
inline constexpr std::string_view kExpired = "that review has expired; open the plugin again";
}  // namespace install_text

// Uses the review up, whatever happens, and gives the installed plugin.
Result<PluginInfo> plugin_install(PluginsService& plugins, Db& db, ToolRequests& approvals,
                                  const std::string& token, const std::vector<std::string>& granted);

}  // namespace quib
