// The client's store of NEW_TOKEN tokens.

#include <deque>
#include <list>
#include <mutex>

#include "component/quic/quic.h"

namespace tessik::quic {

struct TokenStore::State {
  size_t origins = 1;
  size_t perOrigin = 1;
  std::mutex mu;  // guards entries
  // Most recently used first; each origin's tokens oldest first.
  std::list<std::pair<std::string, std::deque<std::vector<uint8_t>>>> entries;

  decltype(entries)::iterator Find(const std::string& origin) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == origin) return it;
    }
    return entries.end();
  }
};

TokenStore::TokenStore(size_t origins, size_t perOrigin) : state_(std::make_unique<State>()) {
  state_->origins = std::max<size_t>(origins, 1);
  state_->perOrigin = std::max<size_t>(perOrigin, 1);
}

TokenStore::~TokenStore() = default;

void TokenStore::Put(const std::string& origin, std::vector<uint8_t> token) {
  std::lock_guard lock(state_->mu);
  auto& entries = state_->entries;
  auto it = state_->Find(origin);
  if (it == entries.end()) {
    entries.emplace_front(origin, std::deque<std::vector<uint8_t>>{});
    if (entries.size() > state_->origins) entries.pop_back();
  } else {
    entries.splice(entries.begin(), entries, it);
  }
  auto& tokens = entries.front().second;
  tokens.push_back(std::move(token));
  if (tokens.size() > state_->perOrigin) tokens.pop_front();
}

std::optional<std::vector<uint8_t>> TokenStore::Pop(const std::string& origin) {
  std::lock_guard lock(state_->mu);
  auto& entries = state_->entries;
  auto it = state_->Find(origin);
  if (it == entries.end()) return std::nullopt;
  auto token = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) {
    entries.erase(it);
  } else {
    entries.splice(entries.begin(), entries, it);
  }
  return token;
}

}  // namespace tessik::quic
