/*
 * Holds the rows of one stamp at a time behind one lock: keep empties the map when the stamp
 * differs, and find answers only for the stamp held.
 */
#include "plugins/row_cache.hpp"

#include <utility>

namespace quib {

std::shared_ptr<const PluginRow> PluginRowCache::find(std::uint64_t stamp, std::string_view id) const {
  const auto rows = rows_.lock();
  if (rows->stamp != stamp) return nullptr;
  const auto it = rows->by_id.find(id);
  return it == rows->by_id.end() ? nullptr : it->second;
}

void PluginRowCache::keep(std::uint64_t stamp, std::string_view id,
                          std::shared_ptr<const PluginRow> row) const {
  auto rows = rows_.lock();
  if (rows->stamp != stamp) {
    rows->by_id.clear();
    rows->stamp = stamp;
  }
  // A second read of one id replaces its row; a caller holding the old pointer keeps that row
  // alive.
  rows->by_id.insert_or_assign(std::string(id), std::move(row));
}

}  // namespace quib
