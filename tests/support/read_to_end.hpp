// Reading a source to its end: a socket until the peer closes it (or the read fails), a file
// whole. A missing file reads as empty, so a test sees that in what it compares. And the
// other way: a file written whole.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vantrelle::test {

inline std::string readAll(boost::asio::ip::tcp::socket& socket) {
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  while (true) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace vantrelle::test
