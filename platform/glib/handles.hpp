// Owning handles for GLib values, shared by the core and the platform layers:
// unique_ptr with the free or unref function of each kind, so that a value
// taken from GLib is given back on every path out of a scope.
#pragma once

#include <glib-object.h>

#include <memory>

namespace quib::glib {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// A reference to a GObject or to an object of a type derived from it.
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
// A text that GLib allocated.
using String = std::unique_ptr<gchar, Free>;

struct StrvFree {
  void operator()(gchar** texts) const { g_strfreev(texts); }
};
// A NULL-terminated array of texts that GLib allocated.
using Strv = std::unique_ptr<gchar*, StrvFree>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableUnref>;

struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
// A list that owns a reference to each of its objects.
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

struct MainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using MainContext = std::unique_ptr<GMainContext, MainContextUnref>;

struct SourceUnref {
  void operator()(GSource* source) const { g_source_unref(source); }
};
using Source = std::unique_ptr<GSource, SourceUnref>;

}  // namespace quib::glib
