// A shared library opened at run time by its soname, for the libraries the service needs on
// some paths only (the PostgreSQL client, the outbound HTTPS client): a process that never
// takes such a path never maps the library and everything it depends on. A library once
// opened stays for the life of the process.
#pragma once

#include <expected>
#include <string>

namespace vantrelle {

class SharedLibrary {
 public:
  // Opens `soname` (searched as the dynamic loader searches DT_NEEDED libraries), or opens it
  // again when it is already in the process; the error names the library.
  static std::expected<SharedLibrary, std::string> open(const char* soname);

  // Looks up the function `name` into `slot`; the error names the library and the function.
  template <class Function>
  std::expected<void, std::string> function(const char* name, Function*& slot) const {
    auto found = symbol(name);
    if (!found) return std::unexpected(std::move(found.error()));
    slot = reinterpret_cast<Function*>(*found);
    return {};
  }

  [[nodiscard]] const std::string& soname() const { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  [[nodiscard]] std::expected<void*, std::string> symbol(const char* name) const;

  void* handle_;  // never closed
  std::string soname_;
};

}  // namespace vantrelle
