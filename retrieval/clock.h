// The time seam of the HTTP client: cookie expiry is judged against a Clock, so that tests
// can move time by hand instead of sleeping. The system clock is the default everywhere.
#pragma once

#include <chrono>

namespace pagesentry {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The system's wall clock; one shared instance that lives for the whole process.
const Clock& SystemClock();

}  // namespace pagesentry
