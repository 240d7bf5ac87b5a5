// The lanes. Layout: every host and port with URLs queued or a lane on it has a Host
// entry; a host that needs a lane (URLs queued, fewer lanes than per_host, none of them
// idle) sits in ready_ under the number of its next URL, so the oldest waiting URL is
// served first. Threads are started as hosts become ready, up to `jobs`, and live to the
// end of the run: a thread serves one host at a time (Serve), with a fresh client that
// takes the host's parked connection when there is one, then takes the oldest ready
// host. A lane whose host has no URL queued stays a while for more of it (its connection
// open), and gives way as soon as another host needs the thread. Otherwise a lane keeps
// its host while the host has URLs queued, since a new connection costs a handshake;
// only the one lane of --jobs 1 gives way between URLs to a host whose next URL is older,
// so that it fetches exactly in target order, one URL after another, as the window would.
#include "batch/fetch_lanes.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/failures.h"
#include "codec/cp932.h"
#include "retrieval/url.h"

namespace pagesentry {
namespace {

// The connection a URL's fetch would use, by the client's own reading of URLs (ReadUrl)
// and its own rule for sharing a connection (retrieval/url.h). A URL that cannot be read
// gets a lane of its own: its fetch fails at once with the reason.
std::string LaneKey(const std::string& name, const HttpClientOptions& http) {
  try {
    return ConnectionKey(ReadUrl(cp932::EncodeFromUtf8(name), http));
  } catch (const Exception&) {
    return std::string(1, '\0') + name;
  }
}

HttpClientOptions WithCache(HttpClientOptions http, ConnectionCache& connections) {
  if (http.shared_connections == nullptr) http.shared_connections = &connections;
  return http;
}

}  // namespace

std::uint64_t RaiseOpenFileLimit() noexcept {
  constexpr std::uint64_t kUsualSoftLimit = 1024;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kUsualSoftLimit;
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

unsigned JobsWithinFileLimit(unsigned jobs, std::uint64_t open_files, unsigned readers) {
  const std::uint64_t held = std::uint64_t{kReservedDescriptors} + readers;
  const std::uint64_t room = open_files > held ? open_files - held : 0;
  const std::uint64_t fit = room / kDescriptorsPerConnection;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(fit, 1, jobs));
}

FetchLanes::FetchLanes(unsigned jobs, unsigned per_host, HttpClientOptions http, Fetch fetch)
    : jobs_(jobs),
      per_host_(per_host),
      connections_(std::size_t{kIdleConnectionsPerLane} * jobs),
      http_(WithCache(std::move(http), connections_)),
      fetch_(std::move(fetch)) {
  threads_.reserve(jobs_);
}

FetchLanes::~FetchLanes() {
  Stop();
  for (std::thread& thread : threads_) thread.join();
}

void FetchLanes::Add(std::uint64_t number, CheckTarget target) {
  std::string key = LaneKey(target.name, http_);
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  const auto host = hosts_.try_emplace(std::move(key)).first;
  host->second.queue.emplace_back(number, std::move(target));
  Update(host);
  if (!ready_.empty() && free_threads_ == 0 && !AtCap()) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;
      cannot_start_ = true;  // the running lanes serve every host, one after another
    }
  }
  changed_.notify_all();
}

void FetchLanes::Finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void FetchLanes::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  finished_ = true;
  changed_.notify_all();
}

void FetchLanes::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++free_threads_;
    changed_.wait(lock, [this] { return stopping_ || finished_ || !ready_.empty(); });
    --free_threads_;
    if (stopping_) return;
    if (ready_.empty()) return;  // finished, and every queued URL has its lane
    Serve(ready_.begin()->second, lock);
  }
}

void FetchLanes::Serve(Hosts::iterator host, std::unique_lock<std::mutex>& lock) {
  Host& h = host->second;
  ++h.lanes;
  Update(host);
  {
    HttpClient client(http_);
    while (!stopping_) {
      if (h.queue.empty()) {
        if (finished_) break;
        ++h.idle;
        Update(host);
        changed_.wait(lock,
                      [&] { return stopping_ || finished_ || !h.queue.empty() || Starved(); });
        --h.idle;
        Update(host);
        if (h.queue.empty()) break;
        continue;
      }
      const std::uint64_t next = h.queue.front().first;
      if (jobs_ == 1 && Starved(&next)) break;  // keep strict target order
      auto [number, target] = std::move(h.queue.front());
      h.queue.pop_front();
      Update(host);
      lock.unlock();
      fetch_(number, std::move(target), client);
      lock.lock();
    }
  }
  --h.lanes;
  Update(host);  // may remove the host
  changed_.notify_all();
}

bool FetchLanes::Starved(const std::uint64_t* before) const {
  if (ready_.empty() || free_threads_ > 0 || !AtCap()) return false;
  return before == nullptr || ready_.begin()->first < *before;
}

void FetchLanes::Update(Hosts::iterator host) {
  Host& h = host->second;
  const bool wants_lane = !h.queue.empty() && h.lanes < per_host_ && h.idle == 0;
  if (h.ready_key && (!wants_lane || *h.ready_key != h.queue.front().first)) {
    ready_.erase(*h.ready_key);
    h.ready_key.reset();
  }
  if (wants_lane && !h.ready_key) {
    h.ready_key = h.queue.front().first;
    ready_.emplace(*h.ready_key, host);
  }
  if (h.queue.empty() && h.lanes == 0) hosts_.erase(host);
}

}  // namespace pagesentry
