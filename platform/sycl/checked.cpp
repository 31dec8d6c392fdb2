/*
 * Decides whether launches are checked and validates their global accesses. A thread's innermost
 * open block overrides the process default. A registry under a shared mutex keeps the live
 * allocations, each stamped with the version that created it. Launches record the version they saw
 * at submission, and an allocation replaced at the same base stays visible to those launches until
 * none is left. check_global_access() matches each access against the allocations its launch can
 * see, caching the last match per worker, and adds the access to every access_counter it overlaps.
 */
#include <sycl/ext/zentro/checked.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "group_runner.hpp"
#include "runtime.hpp"

namespace sycl::ext::zentro::checked {

// Holds one read count and one write count for each byte starting at base. The counter and the
// registry share ownership of it.
struct access_counter::state {
  std::uintptr_t base;
  std::size_t bytes;
  std::unique_ptr<std::atomic<std::uint32_t>[]> reads;
  std::unique_ptr<std::atomic<std::uint32_t>[]> writes;
};

namespace {

// Only the exact value "1" turns checking on by default.
bool env_checked() {
  const char* env = std::getenv("SARVENKIT_CHECKED");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

std::atomic<bool>& default_flag() {
  static std::atomic<bool> flag{env_checked()};
  return flag;
}

struct open_setting {
  std::uint64_t token;
  bool on;
};
// The calling thread's open blocks, innermost last.
thread_local std::vector<open_setting> tls_blocks;
std::atomic<std::uint64_t> next_token{1};

struct allocation {
  std::size_t bytes;
  unsigned device;
  std::uint64_t born;  // the registry's version that made it
};

// An allocation whose base was registered again while launches submitted before that
// could still run; it stays visible to them alone.
struct shadowed_allocation {
  std::uintptr_t base;
  allocation a;
  std::uint64_t died;  // the registry's version that replaced it
};

struct registry {
  std::shared_mutex m;
  std::map<std::uintptr_t, allocation> live;
  std::vector<shadowed_allocation> shadowed;
  // The versions that checked launches not yet retired saw at their submission.
  std::multiset<std::uint64_t> launches;
  std::vector<std::shared_ptr<access_counter::state>> counters;
  // Bumped by every change of `live` (under the lock), so that a worker may trust the
  // allocation it found last without taking the lock again.
  std::atomic<std::uint64_t> version{1};
  std::atomic<std::size_t> counter_count{0};

  // forget_shadowed() drops the shadowed allocations that no launch still running can
  // see. Caller holds m exclusively.
  void forget_shadowed() {
    if (shadowed.empty()) return;
    // With no launch running, oldest is the maximum value and every shadowed entry goes. With
    // launches {5, 7}, an entry with died 5 goes, while one with died 6 stays because launch 5 can
    // still see it.
    const std::uint64_t oldest = launches.empty() ? ~std::uint64_t(0) : *launches.begin();
    shadowed.erase(std::remove_if(shadowed.begin(), shadowed.end(),
                                  [&](const shadowed_allocation& s) { return s.died <= oldest; }),
                   shadowed.end());
  }
};

registry& reg() {
  static registry* r = new registry();  // used by allocators until the very end
  return *r;
}

}  // namespace

bool enabled() {
  const auto& blocks = tls_blocks;
  // The innermost open block of this thread decides; the process default applies only while the
  // thread has no block open.
  return blocks.empty() ? default_flag().load(std::memory_order_relaxed) : blocks.back().on;
}

void set_enabled(bool on) { default_flag().store(on, std::memory_order_relaxed); }

std::uint64_t open_block(bool on) {
  const std::uint64_t token = next_token.fetch_add(1, std::memory_order_relaxed);
  tls_blocks.push_back(open_setting{token, on});
  return token;
}

void close_block(std::uint64_t token) {
  auto& blocks = tls_blocks;
  // Searches from the innermost block and removes only the block with that token, so blocks may be
  // closed out of order. An unknown token does nothing.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it->token == token) {
      blocks.erase(std::next(it).base());
      return;
    }
  }
}

void register_allocation(const void* base, std::size_t bytes, unsigned device) {
  auto& r = reg();
  std::unique_lock<std::shared_mutex> lock(r.m);
  const auto at = reinterpret_cast<std::uintptr_t>(base);
  // Launches that saw an earlier version fail the born <= seen test, so they cannot see the new
  // allocation.
  const std::uint64_t v = r.version.load(std::memory_order_relaxed) + 1;
  auto [it, fresh] = r.live.try_emplace(at, allocation{bytes, device, v});
  // The base was already live: the old entry moves to shadowed with died = v, so launches with
  // seen < v still find it.
  if (!fresh) {
    r.shadowed.push_back(shadowed_allocation{at, it->second, v});
    it->second = allocation{bytes, device, v};
  }
  r.version.store(v, std::memory_order_release);
  r.forget_shadowed();
}

void unregister_allocation(const void* base) {
  auto& r = reg();
  std::unique_lock<std::shared_mutex> lock(r.m);
  // Removes the entry without shadowing it. Bumping the version invalidates every worker's cached
  // allocation.
  r.live.erase(reinterpret_cast<std::uintptr_t>(base));
  r.version.fetch_add(1, std::memory_order_release);
  r.forget_shadowed();
}

bool is_registered(const void* base) {
  std::shared_lock<std::shared_mutex> lock(reg().m);
  return reg().live.count(reinterpret_cast<std::uintptr_t>(base)) != 0;
}

// Registered only after reset(). While counter_count is nonzero, every access takes the locked
// path and is counted.
access_counter::access_counter(const void* base, std::size_t bytes) : state_(std::make_shared<state>()) {
  state_->base = reinterpret_cast<std::uintptr_t>(base);
  state_->bytes = bytes;
  state_->reads = std::make_unique<std::atomic<std::uint32_t>[]>(bytes);
  state_->writes = std::make_unique<std::atomic<std::uint32_t>[]>(bytes);
  reset();
  std::unique_lock<std::shared_mutex> lock(reg().m);
  reg().counters.push_back(state_);
  reg().counter_count.fetch_add(1, std::memory_order_release);
}

// Takes the lock exclusively, so this waits for any check that is iterating over counters under
// the shared lock.
access_counter::~access_counter() {
  std::unique_lock<std::shared_mutex> lock(reg().m);
  auto& cs = reg().counters;
  for (auto it = cs.begin(); it != cs.end(); ++it) {
    if (*it == state_) {
      cs.erase(it);
      reg().counter_count.fetch_sub(1, std::memory_order_release);
      break;
    }
  }
}

void access_counter::reset() {
  for (std::size_t i = 0; i < state_->bytes; ++i) {
    state_->reads[i].store(0);
    state_->writes[i].store(0);
  }
}

std::vector<std::uint32_t> access_counter::reads() const {
  std::vector<std::uint32_t> v(state_->bytes);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = state_->reads[i].load();
  return v;
}

std::vector<std::uint32_t> access_counter::writes() const {
  std::vector<std::uint32_t> v(state_->bytes);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = state_->writes[i].load();
  return v;
}

}  // namespace sycl::ext::zentro::checked

namespace sycl::detail {

namespace {

// visible_allocation() is the allocation of `device` holding [a, a + bytes) for a launch
// that saw registry version `seen`, if there is one. Caller holds r.m.
bool visible_allocation(sycl::ext::zentro::checked::registry& r, std::uintptr_t a, std::size_t bytes,
                        unsigned device, std::uint64_t seen, live_allocation* found) {
  auto holds = [&](std::uintptr_t base, const sycl::ext::zentro::checked::allocation& x) {
    // The access must lie wholly inside the allocation, on the same device, in an allocation born
    // no later than the launch's version. For example, 4 bytes at 0x1010 fit an allocation of 16
    // bytes at 0x1000.
    return a >= base && a + bytes <= base + x.bytes && x.device == device && x.born <= seen;
  };
  // upper_bound finds the first base above a; its predecessor, the greatest base at or below a, is
  // the only live entry tested.
  auto it = r.live.upper_bound(a);
  if (it != r.live.begin() && holds(std::prev(it)->first, std::prev(it)->second)) {
    --it;
    *found = live_allocation{0, it->first, it->first + it->second.bytes, device, it->second.born, ~std::uint64_t(0)};
    return true;
  }
  // Reached only when no live allocation matches. A shadowed allocation counts only for launches
  // that began before it was replaced.
  for (const auto& s : r.shadowed) {
    if (seen < s.died && holds(s.base, s.a)) {
      *found = live_allocation{0, s.base, s.base + s.a.bytes, device, s.a.born, s.died};
      return true;
    }
  }
  return false;
}

}  // namespace

std::uint64_t begin_checked_launch() {
  auto& r = sycl::ext::zentro::checked::reg();
  std::unique_lock<std::shared_mutex> lock(r.m);
  // Recording the version keeps forget_shadowed() from dropping allocations this launch can still
  // see.
  const std::uint64_t seen = r.version.load(std::memory_order_relaxed);
  r.launches.insert(seen);
  return seen;
}

void end_checked_launch(std::uint64_t seen) {
  auto& r = sycl::ext::zentro::checked::reg();
  std::unique_lock<std::shared_mutex> lock(r.m);
  const auto it = r.launches.find(seen);
  // Removes one instance only; other launches that saw the same version keep theirs.
  if (it != r.launches.end()) r.launches.erase(it);
  r.forget_shadowed();
}

void check_global_access(work_item_state* w, const void* addr, std::size_t bytes, access_kind kind) {
  namespace ck = sycl::ext::zentro::checked;
  const command& cmd = *w->checked->cmd;
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  auto fail = [&](const std::string& what) {
    std::ostringstream s;
    s << "global " << (kind == access_kind::read ? "read" : "write") << " at address 0x" << std::hex << a
      << std::dec << ", size " << bytes << ", " << what;
    checked_violation(w, s.str());
  };
  if (a % 4 != 0) fail("is not aligned to 4 bytes");

  // Kernels stream through a few allocations: the one this worker found last answers
  // most accesses without the registry's lock, as long as the registry is unchanged.
  auto& r = ck::reg();
  live_allocation& last = w->group->last_allocation();
  // While any access_counter exists, the fast path is skipped so that every access is counted.
  const bool counting = r.counter_count.load(std::memory_order_acquire) != 0;
  if (!counting && last.version == r.version.load(std::memory_order_acquire) && last.device == cmd.device &&
      a >= last.lo && a + bytes <= last.hi && last.born <= cmd.registry_seen && cmd.registry_seen < last.died)
    return;

  std::shared_lock<std::shared_mutex> lock(r.m);
  live_allocation found;
  if (!visible_allocation(r, a, bytes, cmd.device, cmd.registry_seen, &found))
    fail("lies outside every live allocation of device " + std::to_string(cmd.device));
  // Stamps the match with the current version, so the fast path reuses it only until the registry
  // next changes.
  found.version = r.version.load(std::memory_order_relaxed);
  last = found;
  for (const auto& c : r.counters) {
    // This is the overlap of the access with the counted range; with no overlap lo >= hi and
    // nothing is counted. For an 8-byte access at 0x1000 and a counter at 0x1004 of 16 bytes,
    // counter bytes 0 to 3 are incremented.
    const std::uintptr_t lo = std::max(a, c->base);
    const std::uintptr_t hi = std::min(a + bytes, c->base + c->bytes);
    auto& counts = kind == access_kind::read ? c->reads : c->writes;
    for (std::uintptr_t b = lo; b < hi; ++b) counts[b - c->base].fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace sycl::detail
