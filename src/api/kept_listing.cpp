// Whether the kept rows are current is told by the store's version: its count
// of rows this process changed, and of other programs' commits. Each write of
// the API changes exactly one row (a delete, one that was there), so rows read
// at version V and mended by k such changes stand for V plus k of this
// process's changes and nothing of anyone else's. The count is trusted only
// when no API write was between its store call and its notice (then every
// write the version counts has been told) and the version did not move while
// the rows were mended; otherwise the listing comes from the store, and the
// kept rows wait for a quieter moment. A count that overshoots could hide
// another writer's change, so every doubt counts low: a delete counts only
// when it took a kept row.

#include "api/kept_listing.hpp"

#include <sys/mman.h>

#include "api/wire.hpp"

namespace api {
namespace {

// Changes told without a listing to take them: past this many, reading the
// store again is cheaper than keeping them.
constexpr size_t kMaxPending = 4096;
// Listings at least this large are also kept in a file, to be sent from it.
constexpr size_t kFileBytes = 32 << 10;

// The bytes in an anonymous file; nothing when one cannot be had.
KeptListing::File fileOf(const std::string& bytes) {
  base::UniqueFd fd(::memfd_create("lumo-listing", MFD_CLOEXEC));
  if (!fd) return nullptr;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = base::RetryOnEintr(
        [&] { return ::write(fd.get(), bytes.data() + done, bytes.size() - done); });
    if (n <= 0) return nullptr;
    done += static_cast<size_t>(n);
  }
  return std::make_shared<const base::UniqueFd>(std::move(fd));
}

KeptListing::Body encodeRow(const db::Alarm& alarm) {
  std::string out;
  out.reserve(320);
  AppendJSON(out, toResponse(alarm));
  out += '\n';
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

KeptListing::Write::Write(KeptListing& kept) : kept_(kept) {
  std::lock_guard lock(kept_.mu_);
  ++kept_.inFlight_;
}

KeptListing::Write::~Write() {
  kept_.ended(change_);
}

void KeptListing::Write::Done(const db::Change& change) {
  change_ = change;
}

void KeptListing::ended(const std::optional<db::Change>& change) {
  std::lock_guard lock(mu_);
  --inFlight_;
  if (pending_.size() >= kMaxPending) {
    pending_.assign(1, db::Change::Reload());
    return;
  }
  pending_.push_back(change.value_or(db::Change::Reload()));
}

void KeptListing::Tell(const db::Change& change) {
  std::lock_guard lock(mu_);
  if (pending_.size() >= kMaxPending) {
    pending_.assign(1, db::Change::Reload());
    return;
  }
  pending_.push_back(change);
}

KeptListing::Kept KeptListing::Quick() const {
  const auto version = store_.QuickVersion();
  if (!version) return {};
  std::lock_guard lock(mu_);
  if (at_ != version) return {};
  return {kept_, keptFile_};
}

KeptListing::Body KeptListing::QuickRow(int64_t id) const {
  const auto version = store_.QuickVersion();
  if (!version) return nullptr;
  // A listing mending the rows has them: the store thread answers then.
  std::unique_lock rows(rowsMu_, std::try_to_lock);
  if (!rows.owns_lock() || rowsAt_ != version) return nullptr;
  auto it = byId_.find(id);
  if (it == byId_.end()) return nullptr;
  return it->second->second;
}

// The store serves one statement at a time, so many clients listing at once
// would queue on it. Requests that overlap share one listing instead: each
// waits for a listing that began after it arrived (never an older one, so no
// answer misses a change made before its request), and the first of them
// that finds none running starts it.
base::Result<KeptListing::Body> KeptListing::Listing() {
  // Read before the listing, so that what is kept under it holds every
  // change made up to it.
  const auto version = store_.Version();
  std::unique_lock lock(mu_);
  if (version && at_ == version && kept_) return kept_;
  const uint64_t need = started_ + 1;
  for (;;) {
    if (finished_ >= need) return result_;
    if (!running_) {
      running_ = true;
      const uint64_t mine = ++started_;
      lock.unlock();
      // Should the listing throw, the flag must still drop and the waiters
      // wake, or every later listing would wait for it forever. They then
      // find no listing running and start their own.
      struct Release {
        KeptListing& kept;
        std::unique_lock<std::mutex>& lock;
        ~Release() {
          if (!lock.owns_lock()) lock.lock();
          kept.running_ = false;
          kept.done_.notify_all();
        }
      };
      {
        Release release{*this, lock};
        auto body = build();
        lock.lock();
        result_ = std::move(body);
        finished_ = mine;
      }
      continue;
    }
    done_.wait(lock);
  }
}

base::Result<KeptListing::Body> KeptListing::build() {
  std::lock_guard rows(rowsMu_);
  if (auto mended = mend()) return std::move(*mended);
  return rebuild();
}

std::optional<KeptListing::Body> KeptListing::mend() {
  if (!counting_) return std::nullopt;
  const auto before = store_.Version();
  if (!before) return std::nullopt;
  std::vector<db::Change> changes;
  bool quiet = false;
  {
    std::lock_guard lock(mu_);
    changes.swap(pending_);
    quiet = inFlight_ == 0;
  }
  for (const auto& change : changes) {
    if (change.kind == db::Change::Kind::Reload) {
      counting_ = false;
      return std::nullopt;
    }
    bool wasKept = false;
    if (!applyRow(change.id, wasKept)) {
      counting_ = false;
      return std::nullopt;
    }
    if (change.kind != db::Change::Kind::Deleted || wasKept) ++counted_;
  }
  if (!changes.empty()) rowsAt_.reset();
  const auto after = store_.Version();
  if (!quiet || before != after) return std::nullopt;
  if (before->otherChanges != base_.otherChanges ||
      before->ownChanges != base_.ownChanges + counted_) {
    // Someone else wrote: the rows no longer say what the store holds.
    counting_ = false;
    return std::nullopt;
  }
  // Nothing written since the kept body was joined: it is still the answer.
  Body body;
  {
    std::lock_guard lock(mu_);
    if (at_ == before) body = kept_;
  }
  if (!body) body = joined();
  rowsAt_ = before;
  publish(*before, body);
  return body;
}

base::Result<KeptListing::Body> KeptListing::rebuild() {
  const auto before = store_.Version();
  bool quiet = false;
  {
    std::lock_guard lock(mu_);
    quiet = inFlight_ == 0;
    // What was told so far is in the listing about to be read.
    if (quiet) pending_.clear();
  }
  auto listing = store_.TryListAlarmsReport();
  if (!listing && listing.error().code() == base::Error::Code::Busy) {
    // Another process holds the database: what was kept says what was last
    // committed, sooner than the lock would let a listing through. With
    // nothing kept, the listing waits as writes do.
    {
      std::lock_guard lock(mu_);
      if (kept_) {
        if (quiet) pending_.push_back(db::Change::Reload());
        return kept_;
      }
    }
    listing = store_.ListAlarmsReport();
  }
  if (!listing) {
    if (quiet) counting_ = false;
    return base::Fail(listing.error());
  }
  if (!quiet) {
    // A write is on its way: its notice may or may not be in this listing,
    // so the kept rows stay as they were and this one is only answered.
    std::string text = EncodeAlarmList(listing->alarms);
    text += '\n';
    Body body = std::make_shared<const std::string>(std::move(text));
    if (before) publish(*before, body);
    return body;
  }
  const auto after = store_.Version();
  clearRows();
  for (const auto& alarm : listing->alarms) putRow(alarm);
  Body body = joined();
  // The listing holds every change up to `before`: while the store stays
  // there, it is the answer. Counting on from it needs the store to have
  // stood still while it was read.
  if (before) {
    rowsAt_ = before;
    publish(*before, body);
  }
  counting_ = before && before == after;
  if (counting_) {
    base_ = *before;
    counted_ = 0;
  }
  return body;
}

bool KeptListing::applyRow(int64_t id, bool& wasKept) {
  auto kept = byId_.find(id);
  wasKept = kept != byId_.end();
  if (wasKept) {
    rows_.erase(kept->second);
    byId_.erase(kept);
  }
  auto alarm = store_.GetAlarm(id);
  if (!alarm) {
    // Gone, or unreadable (which a listing passes over too).
    const auto code = alarm.error().code();
    return code == base::Error::Code::NotFound || code == base::Error::Code::Unreadable;
  }
  alarm->ID = id;
  putRow(*alarm);
  return true;
}

// Ordered as the store lists: by Time, then Name in byte order, then as
// created.
void KeptListing::putRow(const db::Alarm& alarm) {
  auto [it, added] =
      rows_.insert_or_assign(Key{alarm.Time, alarm.Name, alarm.ID}, encodeRow(alarm));
  byId_[alarm.ID] = it;
}

void KeptListing::clearRows() {
  rows_.clear();
  byId_.clear();
  rowsAt_.reset();
}

// The rows' bytes, each without its newline, as one JSON array and a newline.
KeptListing::Body KeptListing::joined() const {
  size_t size = 3;
  for (const auto& [key, row] : rows_) size += row->size();
  std::string out;
  out.reserve(size);
  out += '[';
  bool first = true;
  for (const auto& [key, row] : rows_) {
    if (!first) out += ',';
    first = false;
    out.append(*row, 0, row->size() - 1);
  }
  out += "]\n";
  return std::make_shared<const std::string>(std::move(out));
}

void KeptListing::publish(const db::StoreVersion& at, Body body) {
  File file;
  {
    std::lock_guard lock(mu_);
    if (kept_ == body) {
      at_ = at;
      return;
    }
  }
  if (body && body->size() >= kFileBytes) file = fileOf(*body);
  std::lock_guard lock(mu_);
  at_ = at;
  kept_ = std::move(body);
  keptFile_ = std::move(file);
}

}  // namespace api
