// The plugins' rows as last read from the database, kept while its content
// is unchanged: a storage read, the call a plugin page makes most, checks its
// permission against the row without reading it again. The rows are stamped
// with the database's content stamp, and a row is given back only for the
// stamp it was read under, so any change committed to the file (by this
// program or by another) leaves every kept row unused until it is read anew.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/guarded.hpp"

namespace quib {

struct PluginRow;

class PluginRowCache {
 public:
  // The row of `id` read under this content stamp, if one is kept.
  std::shared_ptr<const PluginRow> find(std::uint64_t stamp, std::string_view id) const;
  // Keeps the row of `id` read under this content stamp; the rows of any
  // other stamp are dropped.
  void keep(std::uint64_t stamp, std::string_view id, std::shared_ptr<const PluginRow> row) const;

 private:
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  struct Rows {
    std::uint64_t stamp = 0;
    std::unordered_map<std::string, std::shared_ptr<const PluginRow>, IdHash, std::equal_to<>> by_id;
  };
  mutable Guarded<Rows> rows_;
};

}  // namespace quib
