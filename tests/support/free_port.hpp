// Ports for the helper processes the tests start (the service binary, Prism, nginx, Caddy),
// which are told their port before they bind it.
//
// A port from bind(0) is free only until the kernel hands it out again: to another test's
// bind(0) or as the source port of any outgoing connection, both in the ephemeral range. A
// helper that then fails to bind leaves the port to whoever holds it, and the test talks to a
// stranger. So a port handed out here lies below the ephemeral range, where the kernel never
// picks one by itself (where the range leaves no room below it, inside it), and a lock file
// reserves it from every other test process on the machine for as long as this one lives.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vantrelle::test {

namespace free_port_detail {

// Whether 127.0.0.1:`port` can be bound now.
inline bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The lowest port of the kernel's ephemeral range.
inline unsigned ephemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low ? low : 32768;
}

constexpr unsigned kSpan = 8192;  // ports to choose from

// The first of the ports handed out: just below the ephemeral range; on a machine whose range
// leaves no room below it, inside it, where the lock files still keep the tests apart.
inline unsigned firstPort() {
  const unsigned low = ephemeralLow();
  return low >= kSpan + 1024 ? low - kSpan : 49152 - kSpan;
}

}  // namespace free_port_detail

// A port on 127.0.0.1 that no other test process is handed and nothing is bound to now. Its
// lock is held (the descriptor left open, not inherited by children) until this process ends.
inline std::uint16_t freePort() {
  namespace fs = std::filesystem;
  using namespace free_port_detail;
  const unsigned first = firstPort();
  const fs::path locks = fs::temp_directory_path() / "vantrelle-test-ports";
  std::error_code ec;
  fs::create_directories(locks, ec);
  fs::permissions(locks, fs::perms::all, fs::perm_options::add, ec);  // shared by every user
  std::random_device seed;
  const unsigned start = std::uniform_int_distribution<unsigned>(0, kSpan - 1)(seed);
  for (unsigned i = 0; i < kSpan; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % kSpan);
    const std::string lock = (locks / std::to_string(port)).string();
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port;  // fd stays open
    ::close(fd);
  }
  throw std::runtime_error("no free port for a helper process");
}

}  // namespace vantrelle::test
