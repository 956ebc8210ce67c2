// Must NOT compile in the thread-safety build: scripts/test.sh checks that the analysis refuses
// it, so a build that silently stopped checking (a lost flag, an attribute macro that expands
// to nothing under clang) fails the test command.
#include "core/mutex.hpp"

namespace {

class Counter {
 public:
  void bump() { ++count_; }  // the breach: count_ is written without mu_

 private:
  vantrelle::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.bump();
}
