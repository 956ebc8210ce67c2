// StoreLanes: a store that serves several operations at once, each on a lane of its own (the
// PostgreSQL pool: a lane per connection). Each lane is a Store by itself, driven by one thread
// at a time; what runs on one lane runs beside what runs on the others. A StoreQueue in front
// of such a store runs one thread per lane, each taking the next waiting operation, instead of
// its one store thread with read runs and group commits.
#pragma once

#include <cstddef>

namespace vantrelle {

class Store;

class StoreLanes {
 public:
  // At least 1; constant for the store's life.
  [[nodiscard]] virtual std::size_t laneCount() const = 0;
  // Lane `i` (below laneCount()): from the call on, only the calling thread (or the thread it
  // hands the lane to, the hand-over ordered by a thread's start or join) uses it, and nothing
  // calls the store itself until its Close. The store's Close closes every lane.
  [[nodiscard]] virtual Store& lane(std::size_t i) = 0;

 protected:
  ~StoreLanes() = default;
};

}  // namespace vantrelle
