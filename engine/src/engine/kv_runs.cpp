// Sorted runs of index entries and the stack of them that readers search.
#include "engine/kv_runs.h"

#include <algorithm>
#include <cstring>

namespace zelkon::engine {

namespace {

// Byte order, a shorter hash before a longer one it begins.
int compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty span may carry a null data pointer, which memcmp must not be given even for zero
  // bytes.
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Packs the first eight bytes most significant first, so comparing two leads as numbers agrees
// with byte order. Missing bytes count as zero: {7} and {7, 0} share a lead, so equal leads still
// need a full compare.
std::uint64_t lead_of(std::span<const std::uint8_t> hash) {
  std::uint64_t lead = 0;
  for (std::size_t b = 0; b < 8; ++b) lead = lead << 8 | (b < hash.size() ? hash[b] : 0);
  return lead;
}

}  // namespace

std::shared_ptr<const KvRun> KvRun::Builder::build() {
  // By leading bytes first (numbers, then the order of addition), then each group of equal
  // leads by the whole hash, stably: of equal hashes the last added ends up last, and is the
  // one kept.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order(added_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {added_.leads_[i], i};
  std::sort(order.begin(), order.end());
  for (auto group = order.begin(); group != order.end();) {
    auto end = group + 1;
    while (end != order.end() && end->first == group->first) ++end;
    if (end - group > 1) {
      std::stable_sort(group, end, [&](const auto& a, const auto& b) {
        return compare(added_.hash(a.second), added_.hash(b.second)) < 0;
      });
    }
    group = end;
  }
  auto run = std::make_shared<KvRun>();
  run->reserve(order.size(), added_.keys_.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t i = order[k].second;
    // Equal hashes are adjacent here, so an entry is dropped when its successor has the same hash.
    // With one hash added as entries 0 and 2, entry 0 is skipped and entry 2 is appended.
    if (k + 1 < order.size() && compare(added_.hash(i), added_.hash(order[k + 1].second)) == 0) {
      continue;
    }
    run->append(added_.hash(i), added_.location(i));
  }
  clear();
  return run;
}

void KvRun::reserve(std::size_t entries, std::size_t key_bytes) {
  keys_.reserve(key_bytes);
  key_ends_.reserve(entries);
  leads_.reserve(entries);
  locations_.reserve(entries);
}

void KvRun::clear() {
  keys_.clear();
  key_ends_.clear();
  leads_.clear();
  locations_.clear();
}

// Callers append in strictly ascending hash order; find() depends on it. The four arrays grow
// together, one index per entry, and the end offset is taken after the key bytes are in.
void KvRun::append(std::span<const std::uint8_t> hash, const KvPage::Location& at) {
  keys_.insert(keys_.end(), hash.begin(), hash.end());
  key_ends_.push_back(keys_.size());
  leads_.push_back(lead_of(hash));
  locations_.push_back(at);
}

std::shared_ptr<const KvRun> KvRun::merge(const KvRun& newer, const KvRun& older) {
  auto run = std::make_shared<KvRun>();
  run->reserve(newer.size() + older.size(), newer.keys_.size() + older.keys_.size());
  std::size_t i = 0, j = 0;
  while (i < newer.size() || j < older.size()) {
    // An exhausted side counts as the greater one, so the rest of the other is copied. On a tie
    // the newer entry is taken and both sides advance, which drops the older one.
    const int c = i == newer.size()   ? 1
                  : j == older.size() ? -1
                                      : compare(newer.hash(i), older.hash(j));
    if (c <= 0) {
      run->append(newer.hash(i), newer.location(i));
      ++i;
      if (c == 0) ++j;
    } else {
      run->append(older.hash(j), older.location(j));
      ++j;
    }
  }
  return run;
}

// Binary search over the leads finds the first candidate, then whole hashes are compared while the
// lead matches. The result points into this run and lasts no longer than it does.
const KvPage::Location* KvRun::find(std::span<const std::uint8_t> hash) const {
  const std::uint64_t lead = lead_of(hash);
  auto at = std::lower_bound(leads_.begin(), leads_.end(), lead);
  for (; at != leads_.end() && *at == lead; ++at) {
    const auto i = static_cast<std::size_t>(at - leads_.begin());
    const int c = compare(this->hash(i), hash);
    if (c == 0) return &locations_[i];
    if (c > 0) break;
  }
  return nullptr;
}

// Runs are ordered newest first, so the first hit is the current entry, deleted ones included.
const KvPage::Location* KvRunStack::find(std::span<const std::uint8_t> hash) const {
  for (const auto& run : runs_) {
    if (const KvPage::Location* at = run->find(hash)) return at;
  }
  return nullptr;
}

// Goes run by run, so hashes are ascending within a run but not across the whole walk.
void KvRunStack::for_each(const std::function<bool(std::span<const std::uint8_t>,
                                                   const KvPage::Location&)>& visit) const {
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    const KvRun& run = *runs_[r];
    for (std::size_t i = 0; i < run.size(); ++i) {
      const auto hash = run.hash(i);
      bool superseded = false;
      for (std::size_t newer = 0; newer < r && !superseded; ++newer) {
        superseded = runs_[newer]->find(hash) != nullptr;
      }
      if (!superseded && !visit(hash, run.location(i))) return;
    }
  }
}

// A hash held by several runs is counted once in each.
std::size_t KvRunStack::run_entries() const {
  std::size_t n = 0;
  for (const auto& run : runs_) n += run->size();
  return n;
}

KvRunStack KvRunStack::pushed(std::shared_ptr<const KvRun> run) const {
  KvRunStack out;
  if (run->size() == 0) {
    out.runs_ = runs_;
    return out;
  }
  // Merged from the top while the run below is not more than twice the size of the new one.
  std::size_t below = 0;
  // With runs of 3, 10 and 50 and a new one of 2, all hashes distinct, 3 <= 4 merges to 5, 10 <=
  // 10 merges to 15, and 50 > 30 stops, leaving 15 and 50.
  while (below < runs_.size() && runs_[below]->size() <= 2 * run->size()) {
    run = KvRun::merge(*run, *runs_[below]);
    ++below;
  }
  out.runs_.reserve(runs_.size() - below + 1);
  out.runs_.push_back(std::move(run));
  out.runs_.insert(out.runs_.end(), runs_.begin() + static_cast<std::ptrdiff_t>(below),
                   runs_.end());
  return out;
}

// The run goes to the bottom unmerged, whatever its size, so every run already present overrides
// it.
KvRunStack KvRunStack::under(std::shared_ptr<const KvRun> run) const {
  KvRunStack out;
  out.runs_ = runs_;
  out.runs_.push_back(std::move(run));
  return out;
}

}  // namespace zelkon::engine
