// Holds many kept-alive connections open against a running service and reports the service's
// thread count and resident memory while they are held. The last line is machine-readable:
// "idle connections=N answered=A again=B threads=T rss_kb=R" (taken while all are held).
//   idle_connections PORT COUNT PID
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
  if (argc != 4) {
    std::cerr << "usage: idle_connections PORT COUNT PID\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const int count = std::min(std::stoi(argv[2]), 20000);
  const std::string pid = argv[3];
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  report(pid, "before");
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  const std::string request = "GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    tcp::socket& s = sockets.emplace_back(io);
    s.connect(endpoint);
    asio::write(s, asio::buffer(request));
    char buf[1024];
    const std::size_t n = s.read_some(asio::buffer(buf));
    if (std::string_view(buf, n).starts_with("HTTP/1.1 200")) ++answered;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "connections: " << count << " answered: " << answered << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  const Usage held = report(pid, "holding all idle");
  // Every one of them is still served on the same connection.
  int again = 0;
  for (tcp::socket& s : sockets) {
    asio::write(s, asio::buffer(request));
    char buf[1024];
    const std::size_t n = s.read_some(asio::buffer(buf));
    if (std::string_view(buf, n).starts_with("HTTP/1.1 200")) ++again;
  }
  std::cout << "second request on the same connections answered: " << again << "\n";
  report(pid, "after second round");
  std::cout << "idle connections=" << count << " answered=" << answered << " again=" << again
            << " threads=" << held.threads << " rss_kb=" << held.rssKb << "\n";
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
