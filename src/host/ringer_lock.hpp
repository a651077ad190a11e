#pragma once
// One ringer per store: the process that rings for a database holds an exclusive flock on
// the file beside it ("lumo.db" -> "lumo.db.lock") for as long as it serves. The kernel lets
// the lock go when the holder ends however it ends, so a lock left by a dead process is
// simply free; the file's text (the holder's pid and kind) only names the holder to others.
//
// The lock file is used only as a plain file of its own: it is opened without following a
// symbolic link, must be a regular file, and is created with mode 0600 (and brought to it).
// Its directory must exist: the store, opened first, makes it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace host {

// Who rings: a terminal lumo in host mode, or the service.
enum class RingerKind { Host, Service };

// "host" or "service", the words the lock file holds.
std::string_view RingerKindText(RingerKind kind);

// The process holding a store's lock. `pid` is 0 and `kind` empty when the file does not
// name it (another program took the lock, or the holder has not written its name yet).
struct LockHolder {
  pid_t pid = 0;
  std::optional<RingerKind> kind;
};

class RingerLock {
 public:
  RingerLock(RingerLock&&) noexcept = default;
  RingerLock& operator=(RingerLock&& other) noexcept;
  RingerLock(const RingerLock&) = delete;
  RingerLock& operator=(const RingerLock&) = delete;
  // Lets the lock go.
  ~RingerLock();

  // The lock file of a database: the database's path with ".lock" after it.
  static std::string LockPath(const std::string& dbPath);

  // Takes the lock of the store at `dbPath` for this process, or fails: with the code Busy
  // and the text "another lumo host already serves PATH (pid N)" while another holds it
  // (this process too, through another Acquire), or with the reason the file could not be
  // used.
  static base::Result<RingerLock> Acquire(const std::string& dbPath, RingerKind kind);

  // Who holds the lock of the store at `dbPath` now, without taking it: nothing when no
  // live process does (no lock file, or one left by a process that has ended). It looks
  // through a shared lock held for an instant, which an Acquire at that moment waits out.
  static base::Result<std::optional<LockHolder>> Holder(const std::string& dbPath);

 private:
  explicit RingerLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  void letGo();

  base::UniqueFd fd_;
};

}  // namespace host
