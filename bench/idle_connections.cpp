// Holds many kept-alive connections open against a running service and reports the service's
// thread count and resident memory while they are held. With a file of session tokens (one a
// line, as bench_seed writes them), each connection is an event stream of its own token's user
// instead, waiting for news. The last line is machine-readable (taken while all are held):
// "idle kind=K connections=N answered=A again=B threads=T rss_kb=R before_kb=B", where K is
// keepalive or streams, A the connections answered 200, B those answered again on the same
// connection (keep-alive) or still open (streams), and B the service's RSS before any.
//   idle_connections PORT COUNT PID [TOKENS]
#include <sys/resource.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Usage {
  long threads = 0;
  long rssKb = 0;
};

static Usage report(const std::string& pid, const char* when) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  Usage usage;
  std::cout << when << ":";
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:") || line.starts_with("VmRSS:")) {
      std::cout << "  " << line;
      const long value = std::atol(line.c_str() + line.find(':') + 1);
      (line.starts_with("Threads:") ? usage.threads : usage.rssKb) = value;
    }
  }
  std::cout << "\n";
  return usage;
}

static int run(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: idle_connections PORT COUNT PID [TOKENS]\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const int count = std::min(std::stoi(argv[2]), 20000);
  const std::string pid = argv[3];
  const bool streams = argc == 5;
  std::vector<std::string> tokens;
  if (streams) {
    std::ifstream in(argv[4]);
    for (std::string token; static_cast<int>(tokens.size()) < count && std::getline(in, token);) {
      tokens.push_back(token);
    }
    if (static_cast<int>(tokens.size()) < count) {
      std::cerr << "idle_connections: fewer tokens than connections\n";
      return 2;
    }
  }
  auto requestOf = [&](int i) {
    if (!streams) return std::string("GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n");
    return "GET /api/v1/settings/events HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
           tokens[static_cast<std::size_t>(i)] + "\r\n\r\n";
  };
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  const Usage before = report(pid, "before");
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    tcp::socket& s = sockets.emplace_back(io);
    s.connect(endpoint);
    asio::write(s, asio::buffer(requestOf(i)));
    char buf[1024];
    const std::size_t n = s.read_some(asio::buffer(buf));
    if (std::string_view(buf, n).starts_with("HTTP/1.1 200")) ++answered;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "connections: " << count << " answered: " << answered << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  const Usage held = report(pid, "holding all idle");
  int again = 0;
  if (streams) {
    // Every stream is still open: nothing to read, and no end.
    for (tcp::socket& s : sockets) {
      s.non_blocking(true);
      char buf[1024];
      boost::system::error_code ec;
      (void)s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) ++again;
    }
    std::cout << "streams still open: " << again << "\n";
  } else {
    // Every one of them is still served on the same connection.
    for (tcp::socket& s : sockets) {
      asio::write(s, asio::buffer(requestOf(0)));
      char buf[1024];
      const std::size_t n = s.read_some(asio::buffer(buf));
      if (std::string_view(buf, n).starts_with("HTTP/1.1 200")) ++again;
    }
    std::cout << "second request on the same connections answered: " << again << "\n";
    report(pid, "after second round");
  }
  std::cout << "idle kind=" << (streams ? "streams" : "keepalive") << " connections=" << count
            << " answered=" << answered << " again=" << again << " threads=" << held.threads
            << " rss_kb=" << held.rssKb << " before_kb=" << before.rssKb << "\n";
  return answered == count && again == count ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // A refused connection (descriptor limit, the service gone) ends the measurement.
    std::cerr << "idle_connections: " << e.what() << "\n";
    return 1;
  }
}
