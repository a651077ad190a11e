#include "cli/local_api.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace cli {
namespace {

// Local addresses (as the tables write them) that take a connection to
// 127.0.0.1: every IPv4 address, 127.0.0.1 itself, and their IPv6 forms that a
// dual-stack socket serves.
constexpr std::array<std::string_view, 4> kReachable = {
    "00000000",
    "0100007F",
    "00000000000000000000000000000000",
    "0000000000000000FFFF00000100007F",
};

// One table: "sl local remote st queues timer retransmits uid ...".
void scan(std::string_view table, const std::string& portSuffix, uid_t uid, bool& mine,
          bool& others) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, owner;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) {
      continue;
    }
    if (state != "0A" || !local.ends_with(portSuffix)) continue;  // 0A: listening
    const std::string address = local.substr(0, local.size() - portSuffix.size());
    bool reachable = false;
    for (std::string_view a : kReachable) reachable = reachable || address == a;
    if (!reachable) continue;
    if (owner == std::to_string(uid)) {
      mine = true;
    } else {
      others = true;
    }
  }
}

std::string readAll(const char* path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Listener LoopbackListenerIn(std::string_view tcp, std::string_view tcp6, int port, uid_t uid) {
  const std::string portSuffix = fmt::format(":{:04X}", port);
  bool mine = false, others = false;
  scan(tcp, portSuffix, uid, mine, others);
  scan(tcp6, portSuffix, uid, mine, others);
  if (others) return Listener::Others;
  return mine ? Listener::Mine : Listener::None;
}

Listener LoopbackListener(int port, uid_t uid) {
  return LoopbackListenerIn(readAll("/proc/net/tcp"), readAll("/proc/net/tcp6"), port, uid);
}

}  // namespace cli
