#pragma once
// How the last exchange with a remote host went, for the interface to say so.
// Lives beside the store interface so that the interface need not know the
// client that produces it.

#include <string>

namespace db {

struct HostLink {
  enum class State {
    Ok,             // the last call was answered as expected
    Unreachable,    // no connection, or no answer within the limit
    WrongPassword,  // the host refused the password (401)
    HostError,      // any other failed answer; `error` is the host's own text
  };
  State state = State::Ok;
  std::string error;

  bool operator==(const HostLink&) const = default;
};

}  // namespace db
