#pragma once
// The answer of GET /api/alarms kept between requests, and each alarm's
// encoded form beside it. A write of the API tells what it changed and the
// next listing mends the kept rows by those alone (one look-up each, put in
// place in order), then joins the rows' bytes once for every request that
// follows. Whatever the kept rows cannot account for (another program's
// write, one of this process that did not come through the API, a failed
// write) makes the next listing read the store again.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "db/alarm.hpp"
#include "db/change.hpp"

namespace api {

class KeptListing {
 public:
  using Body = std::shared_ptr<const std::string>;
  using File = std::shared_ptr<const base::UniqueFd>;
  // A kept listing: its bytes, and for a large one the same bytes in a file,
  // which the transport sends as a file server would.
  struct Kept {
    Body body;
    File file;
  };

  // The store is shared, not owned: it must outlive the listing.
  explicit KeptListing(db::AlarmStore& store) : store_(store) {}
  KeptListing(const KeptListing&) = delete;
  KeptListing& operator=(const KeptListing&) = delete;

  // One write of the store, from just before the call to just after it; a
  // write that never says Done may have changed anything.
  class Write {
   public:
    explicit Write(KeptListing& kept);
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    void Done(const db::Change& change);

   private:
    KeptListing& kept_;
    std::optional<db::Change> change_;
  };

  // A change made elsewhere; cheap, applied by the next listing.
  void Tell(const db::Change& change);

  // The kept listing's body when the store vouches at once that nothing was
  // written since it was made; nothing otherwise. Never waits on the store.
  Kept Quick() const;
  // The kept answer of one alarm ("{...}\n") under the same rule; nothing
  // also when the alarm is not among the kept rows.
  Body QuickRow(int64_t id) const;

  // The listing's body (its newline included) as it stands after the call
  // began. Listings that overlap share one reading of the store.
  base::Result<Body> Listing();

 private:
  struct Key {
    std::string time;
    std::string name;
    int64_t id = 0;
    auto operator<=>(const Key&) const = default;
  };
  using Rows = std::map<Key, Body>;

  void ended(const std::optional<db::Change>& change);
  base::Result<Body> build();
  std::optional<Body> mend();
  base::Result<Body> rebuild();
  // Puts the alarm as the store now has it in place, or takes it out when it
  // is gone or unreadable; false when the store could not tell.
  bool applyRow(int64_t id, bool& wasKept);
  void putRow(const db::Alarm& alarm);
  void clearRows();
  Body joined() const;
  void publish(const db::StoreVersion& at, Body body);

  db::AlarmStore& store_;

  // Written by the API's writes, briefly: under mu_.
  mutable std::mutex mu_;
  std::condition_variable done_;
  int inFlight_ = 0;                    // writes between their start and their end
  std::vector<db::Change> pending_;     // told since the last listing took them
  std::optional<db::StoreVersion> at_;  // the version `kept_` is current at
  Body kept_;
  File keptFile_;
  // Shared listings (see Listing).
  uint64_t started_ = 0;
  uint64_t finished_ = 0;
  bool running_ = false;
  base::Result<Body> result_ = Body();

  // The rows, touched by one listing at a time: under rowsMu_, which no write takes.
  mutable std::mutex rowsMu_;
  Rows rows_;
  std::unordered_map<int64_t, Rows::iterator> byId_;
  // The version the rows were read at, and the rows this process changed
  // through the API since, as counted by the changes applied; trusted only
  // while `counting_`.
  bool counting_ = false;
  db::StoreVersion base_;
  int64_t counted_ = 0;
  std::optional<db::StoreVersion> rowsAt_;  // the rows match the store at this version
};

}  // namespace api
