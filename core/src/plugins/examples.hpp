// The example plugins shipped inside the program. They are never installed
// by themselves: staging one writes its files into a staging folder and
// gives an ordinary review, which the user installs like any package.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "plugins/packages.hpp"

namespace quib {

class Db;
class PluginsService;

struct ExampleFile {
  std::string_view name;   // relative to the plugin's folder
  std::string_view bytes;  // stored as they are
};

struct ExamplePlugin {
  std::string_view id;
  std::vector<ExampleFile> files;  // in their fixed order
};

// Quick Notes, Text Tools, Focus Timer and Linux Toolbox, in that order.
std::span<const ExamplePlugin> example_plugins();

// Stages the example plugin of exactly that id for review; NotFound
// "bundled plugin {id}" for any other id.
Result<PluginReview> stage_bundled_plugin(PluginsService& plugins, Db& db, std::string_view id);

// A fresh review of every example plugin whose folder isn't in the plugins
// folder, in table order. When one fails, the reviews staged before it are
// discarded and the failure is returned.
Result<std::vector<PluginReview>> plugins_available(PluginsService& plugins, Db& db);

}  // namespace quib
