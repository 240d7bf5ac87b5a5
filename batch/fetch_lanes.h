// The URL targets of a run, fetched over many connections at once: at most `jobs`
// connections in use and at most `per_host` to one host and port. Each connection in use
// is a lane: a thread of its own with an HttpClient of its own, which takes the URLs of
// its host in target order, so that keep-alive reuse and the cookies a host sets carry
// over between them exactly as between successive checks in the window. The lanes share
// one connection cache (retrieval/connections.h): a lane that gives up its host parks
// the connection, and the lane that takes the host up again later reuses it, so hosts
// taken in turn cost a connection each, not one per URL; the cache's one TLS context per
// run holds the trust store and the sessions that new connections to a host resume. The
// client stays the bounded, blocking one: every wait on a socket is bounded by poll and
// the time-outs, so a lane can be held no longer than one check's bounds, and the number
// of threads is bounded by `jobs`, not by the number of URLs or hosts. Name look-ups
// already run off the lane (retrieval/name_lookup.h). With one connection (jobs 1) the
// URLs go strictly in target order, one after another, whatever their hosts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/targets.h"
#include "retrieval/http_client.h"

namespace pagesentry {

// Bound we chose on --jobs and --per-host: a thread per connection is cheap up to about
// this many, and no polite run needs more connections than this at once.
inline constexpr unsigned kMaxFetchJobs = 1024;
// Open files a run may hold besides its connections and the files its checking threads
// read: standard input, output and error, a list and an archive being read, a folder
// being listed, the trust store read during a handshake, and what libraries keep open.
// Bound we chose with room to spare: each of those holds one or two at a time.
inline constexpr unsigned kReservedDescriptors = 32;
// Idle connections the lanes keep for reuse, per lane: when there are more hosts than
// lanes, a host is taken up again later by whichever lane is free, and finds its
// connection parked as long as there are at most this many times as many hosts as lanes
// waiting.
inline constexpr unsigned kIdleConnectionsPerLane = 2;
// Open files one connection may hold at once: its socket, beside it the name look-up of a
// previous connect that ran out of time and has not ended yet (its query's socket), and
// its share of the idle connections kept for reuse.
inline constexpr unsigned kDescriptorsPerConnection = 2 + kIdleConnectionsPerLane;

// Raises this process's soft limit on open files to its hard limit (the usual soft limit
// of 1024 is far below what many connections need) and returns the soft limit in force
// afterwards, RLIM_INFINITY as the largest value. Never throws; when the limit cannot be
// read it returns the usual 1024.
std::uint64_t RaiseOpenFileLimit() noexcept;

// The connections that fit under a limit of `open_files` when `readers` files are read
// at once besides them: `jobs` or fewer, at least 1.
unsigned JobsWithinFileLimit(unsigned jobs, std::uint64_t open_files, unsigned readers);

class FetchLanes {
 public:
  // Fetches and checks URL `number` over `client`, on a lane's thread. Several lanes call
  // it side by side; it must not throw.
  using Fetch = std::function<void(std::uint64_t number, CheckTarget target, HttpClient& client)>;

  // Lanes are started as URLs arrive; none before. Expects 1 <= per_host and
  // 1 <= jobs <= kMaxFetchJobs. Each lane's client gets `http` (give it a shared cookie
  // store, so that all hosts share the run's cookies), with the lanes' connection cache
  // unless `http` names one. Not copyable.
  FetchLanes(unsigned jobs, unsigned per_host, HttpClientOptions http, Fetch fetch);
  ~FetchLanes();  // Stop(), then waits for every lane's thread
  FetchLanes(const FetchLanes&) = delete;
  FetchLanes& operator=(const FetchLanes&) = delete;

  // Queues a URL target. Must be called in target order (increasing `number`). May start
  // a thread; throws std::system_error when none can be started and no lane runs.
  void Add(std::uint64_t number, CheckTarget target);
  // No URL follows: lanes end once their host's URLs are done.
  void Finish();
  // URLs not started are dropped; lanes end after the URL each is fetching.
  void Stop();

 private:
  struct Host {
    std::deque<std::pair<std::uint64_t, CheckTarget>> queue;  // in target order
    unsigned lanes = 0;                                       // lanes serving this host
    unsigned idle = 0;                       // of them, waiting for more of the host's URLs
    std::optional<std::uint64_t> ready_key;  // its key in ready_, while it waits for a lane
  };
  using Hosts = std::map<std::string, Host>;

  void Work();
  // Serves `host` on this thread until it has no URL left or another host needs the lane.
  void Serve(Hosts::iterator host, std::unique_lock<std::mutex>& lock);
  // Whether a host waits for a lane that no one else will give it: no thread is free and
  // no further one may start. When `before` is given, only a host whose next URL comes
  // before it counts. Called with the lock held.
  bool Starved(const std::uint64_t* before = nullptr) const;
  bool AtCap() const { return threads_.size() >= jobs_ || cannot_start_; }
  // Brings `host`'s place in ready_ up to date, and removes it when nothing refers to it.
  void Update(Hosts::iterator host);

  const unsigned jobs_;
  const unsigned per_host_;
  ConnectionCache connections_;  // before http_, which refers to it, and the threads
  const HttpClientOptions http_;
  const Fetch fetch_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Hosts hosts_;
  // Hosts that need a lane, by the target number of their next URL (oldest first).
  std::map<std::uint64_t, Hosts::iterator> ready_;
  unsigned free_threads_ = 0;  // threads waiting for a host
  bool cannot_start_ = false;  // a thread failed to start: take the running ones as all
  bool finished_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // at most jobs_
};

}  // namespace pagesentry
