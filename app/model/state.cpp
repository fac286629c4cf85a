#include "model/state.h"

#include <algorithm>
#include <stdexcept>

namespace tessik::app::state {

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    cancel();
    alive_ = std::move(o.alive_);
    container_ = std::exchange(o.container_, nullptr);
    key_ = std::move(o.key_);
    id_ = o.id_;
  }
  return *this;
}

void Subscription::cancel() {
  if (container_ && !alive_.expired()) container_->removeListener(key_, id_);
  container_ = nullptr;
}

Container::Container(std::vector<Override> overrides, Post schedule)
    : schedule_(std::move(schedule)) {
  for (auto& o : overrides) overrides_[o.key] = std::move(o.build);
}

Container::~Container() {
  alive_.reset();
  // Tear down in an order where no node outlives what it depends on being told.
  for (auto& [key, node] : nodes_) {
    auto callbacks = std::move(node->onDispose);
    for (auto& f : callbacks) f();
  }
  nodes_.clear();
}

void Container::build(detail::NodeBase& node) {
  if (node.building) throw std::logic_error("provider " + node.label + " depends on itself");
  node.building = true;
  ++node.generation;
  auto callbacks = std::move(node.onDispose);
  node.onDispose.clear();
  for (auto& f : callbacks) f();
  clearDependencies(node);
  bool changedValue = false;
  try {
    changedValue = node.rebuild(*this);
  } catch (...) {
    node.building = false;
    throw;
  }
  node.building = false;
  node.dirty = false;
  // A first value is nobody's news; a rebuilt one is.
  if (changedValue && node.version != 0) changed(node);
  if (node.version == 0) node.version = 1;
}

void Container::refresh(detail::NodeBase& node) {
  if (!node.dirty) return;
  bool any = false;
  for (std::size_t i = 0; i < node.dependencies.size(); ++i) {
    auto& dep = node.dependencies[i];
    refresh(*dep.node);
    if (dep.node->version != dep.seenVersion) {
      dep.seenVersion = dep.node->version;
      if (!dep.selectionChanged || dep.selectionChanged()) any = true;
    }
  }
  node.dirty = false;
  if (any) build(node);
}

void Container::changed(detail::NodeBase& node) {
  ++node.version;
  std::vector<detail::NodeBase*> stack(node.dependents.begin(), node.dependents.end());
  while (!stack.empty()) {
    auto* n = stack.back();
    stack.pop_back();
    if (n->dirty) continue;
    n->dirty = true;
    stack.insert(stack.end(), n->dependents.begin(), n->dependents.end());
  }
  if (node.listenerCount > 0) pendingNotify_.emplace_back(node.key, node.generation);
}

void Container::flush() {
  if (flushing_) return;
  flushing_ = true;
  ++depth_;
  while (true) {
    std::vector<Key> observed;
    for (auto& [key, node] : nodes_) {
      if (node->dirty && node->listenerCount > 0) observed.push_back(key);
    }
    for (const auto& key : observed) {
      auto it = nodes_.find(key);
      if (it != nodes_.end()) refresh(*it->second);
    }
    if (pendingNotify_.empty()) break;
    auto batch = std::move(pendingNotify_);
    pendingNotify_.clear();
    for (const auto& [key, generation] : batch) {
      auto it = nodes_.find(key);
      if (it != nodes_.end()) it->second->notify();
    }
  }
  --depth_;
  flushing_ = false;
}

void Container::addDependency(detail::NodeBase& self, detail::NodeBase& dep,
                              std::function<bool()> selectionChanged) {
  self.dependencies.push_back({&dep, dep.version, std::move(selectionChanged)});
  if (std::find(dep.dependents.begin(), dep.dependents.end(), &self) == dep.dependents.end()) {
    dep.dependents.push_back(&self);
  }
}

void Container::clearDependencies(detail::NodeBase& node) {
  auto deps = std::move(node.dependencies);
  node.dependencies.clear();
  for (auto& d : deps) {
    std::erase(d.node->dependents, &node);
    maybeCandidate(*d.node);
  }
}

void Container::maybeCandidate(detail::NodeBase& node) {
  if (node.lifetime != Lifetime::watched || node.listenerCount > 0 || !node.dependents.empty()) {
    return;
  }
  candidates_.push_back(node.key);
  if (schedule_ && !collectScheduled_) {
    collectScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    schedule_([this, alive] {
      if (alive.expired()) return;
      collectScheduled_ = false;
      collect();
    });
  }
}

void Container::collect() {
  while (!candidates_.empty()) {
    auto keys = std::move(candidates_);
    candidates_.clear();
    for (const auto& key : keys) {
      auto it = nodes_.find(key);
      if (it == nodes_.end()) continue;
      auto& node = *it->second;
      if (node.lifetime == Lifetime::watched && node.listenerCount == 0 &&
          node.dependents.empty()) {
        dispose(&node);
      }
    }
  }
}

void Container::dispose(detail::NodeBase* node) {
  ++node->generation;
  auto callbacks = std::move(node->onDispose);
  for (auto& f : callbacks) f();
  clearDependencies(*node);
  nodes_.erase(node->key);
}

void Container::removeListener(const Key& key, std::uint64_t id) {
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return;
  it->second->removeListener(id);
  maybeCandidate(*it->second);
}

}  // namespace tessik::app::state
