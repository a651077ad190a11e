#pragma once
// What a write changed, told to whoever keeps a copy of the alarms, so that
// the copy is mended by one row instead of read again whole.

#include <cstdint>

namespace db {

struct Change {
  enum class Kind {
    Created,  // the alarm `id` was added
    Updated,  // the alarm `id` was changed (or switched on or off)
    Deleted,  // the alarm `id` is gone
    Reload,   // anything may have changed: another program wrote, or nobody can tell
  };
  Kind kind = Kind::Reload;
  int64_t id = 0;

  static Change Created(int64_t id) { return {Kind::Created, id}; }
  static Change Updated(int64_t id) { return {Kind::Updated, id}; }
  static Change Deleted(int64_t id) { return {Kind::Deleted, id}; }
  static Change Reload() { return {}; }

  bool operator==(const Change&) const = default;
};

}  // namespace db
