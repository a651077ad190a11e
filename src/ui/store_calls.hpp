#pragma once
// Which of the interface's store calls are out: a reload of the list is never
// asked for twice at once, and a form's save finds the form it came from.

#include <cstdint>
#include <utility>

namespace ui {

class StoreCalls {
 public:
  // True when a reload should start now. Asked while one is out, it asks for one
  // more after that one: changes that come faster than the store answers fold into one.
  bool StartListing() {
    if (listingOut_) {
      listingAgain_ = true;
      return false;
    }
    listingOut_ = true;
    return true;
  }
  // The reload is back, or was lost; true when another was asked for meanwhile.
  bool ListingDone() {
    listingOut_ = false;
    return std::exchange(listingAgain_, false);
  }
  // The poll's next wait starts once the listing it asked for is in.
  void PollAfterListing() { pollAfterListing_ = true; }
  bool TakePollAfterListing() { return std::exchange(pollAfterListing_, false); }

  // Forms are numbered from 1; one save of a form is out at a time, so that Enter
  // pressed again while it is out does not store the alarm twice.
  bool Saving(uint64_t form) const { return form != 0 && savingForm_ == form; }
  void StartSave(uint64_t form) { savingForm_ = form; }
  void SaveDone(uint64_t form) {
    if (savingForm_ == form) savingForm_ = 0;
  }

 private:
  bool listingOut_ = false;
  bool listingAgain_ = false;
  bool pollAfterListing_ = false;
  uint64_t savingForm_ = 0;
};

}  // namespace ui
