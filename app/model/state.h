#pragma once

// The app's state container: named providers whose values are computed on first use, watched
// by other providers and listened to by views and tasks. A provider tells its listeners only
// when its new value differs from the old one (its change test); computed providers follow the
// providers they watch; providers that live "watched" are dropped once nothing observes them
// and rebuilt from their seed on the next use; a family maps an argument to a member provider.
//
// Threads: a container and everything in it belong to the event loop's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/post.h"
#include "model/record.h"

namespace tessik::app::state {

enum class Lifetime { run, watched };

class Container;
class Ref;

// The identity of a provider: its definition, and for a family member its argument.
struct Key {
  const void* id = nullptr;
  std::shared_ptr<const void> arg;
  std::size_t argHash = 0;
  bool (*argEquals)(const void*, const void*) = nullptr;

  friend bool operator==(const Key& a, const Key& b) {
    if (a.id != b.id) return false;
    if (!a.arg || !b.arg) return a.arg == b.arg;
    return a.argEquals(a.arg.get(), b.arg.get());
  }
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return combineHash(std::hash<const void*>()(k.id), k.argHash);
  }
};

// True when listeners must hear of the change from the first value to the second. A plain
// function: the tests are stateless, and a std::function per value type cost much compiling.
template <class T>
using Differs = bool (*)(const T&, const T&);

template <class T>
struct Definition {
  std::string name;
  Lifetime lifetime = Lifetime::watched;
  std::function<T(Ref&)> build;
  Differs<T> differs;
};

// By value equality (records, texts, numbers, enumerations).
template <class T>
bool differsByValue(const T& a, const T& b) {
  return !valueEquals(a, b);
}
// Collections set anew always notify: they compare as the same object, and a set is a new one.
template <class T>
bool differsAlways(const T&, const T&) {
  return true;
}

// A provider, or a member of a family.
template <class T>
class Provider {
 public:
  Provider(std::string name, Lifetime lifetime, std::function<T(Ref&)> build,
           Differs<T> differs = differsByValue<T>)
      : def_(std::make_shared<Definition<T>>(
            Definition<T>{std::move(name), lifetime, std::move(build), differs})) {
    key_.id = def_.get();
  }
  Provider(std::shared_ptr<const Definition<T>> def, Key key, std::string label)
      : def_(std::move(def)), key_(std::move(key)), label_(std::move(label)) {}

  const Definition<T>& definition() const { return *def_; }
  const Key& key() const { return key_; }
  // "isUpdatingProvider(profile_7)" for a member, the name otherwise.
  const std::string& label() const { return label_.empty() ? def_->name : label_; }

 private:
  std::shared_ptr<const Definition<T>> def_;
  Key key_;
  std::string label_;
};

// A function from an argument to a member provider; members with equal arguments are one
// provider with one state.
template <class Arg, class T>
class Family {
 public:
  Family(std::string name, Lifetime lifetime, std::function<T(Ref&, const Arg&)> build,
         Differs<T> differs = differsByValue<T>,
         bool argumentBringsParentheses = false)
      : name_(std::move(name)),
        lifetime_(lifetime),
        build_(std::move(build)),
        differs_(differs),
        bare_(argumentBringsParentheses) {}

  Provider<T> operator()(Arg arg) const {
    auto shared = std::make_shared<const Arg>(std::move(arg));
    Key key;
    key.id = this;
    key.arg = shared;
    key.argHash = valueHash(*shared);
    key.argEquals = [](const void* a, const void* b) {
      return valueEquals(*static_cast<const Arg*>(a), *static_cast<const Arg*>(b));
    };
    auto def = std::make_shared<Definition<T>>(Definition<T>{
        name_, lifetime_, [build = build_, shared](Ref& ref) { return build(ref, *shared); },
        differs_});
    std::string label = bare_ ? name_ + valueText(*shared) : name_ + "(" + valueText(*shared) + ")";
    return Provider<T>(std::move(def), std::move(key), std::move(label));
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Lifetime lifetime_;
  std::function<T(Ref&, const Arg&)> build_;
  Differs<T> differs_;
  bool bare_;
};

// Replaces the body of a provider in one container: the seeds of start-up, or a body that a
// later part of the app supplies.
struct Override {
  Key key;
  std::shared_ptr<const void> build;  // a std::function<T(Ref&)>
};
template <class T>
Override overrideWith(const Provider<T>& p, std::function<T(Ref&)> build) {
  return {p.key(), std::make_shared<const std::function<T(Ref&)>>(std::move(build))};
}
template <class T>
Override overrideWithValue(const Provider<T>& p, T seed) {
  return overrideWith<T>(p, [seed = std::move(seed)](Ref&) { return seed; });
}

// Ends a listener when destroyed.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { cancel(); }
  void cancel();

 private:
  friend class Container;
  std::weak_ptr<bool> alive_;
  Container* container_ = nullptr;
  Key key_;
  std::uint64_t id_ = 0;
};

namespace detail {

struct NodeBase;

struct Dependency {
  NodeBase* node;
  std::uint64_t seenVersion;
  std::function<bool()> selectionChanged;  // for selects: whether the selected part changed
};

struct NodeBase {
  Key key;
  std::string label;
  Lifetime lifetime = Lifetime::watched;
  std::uint64_t version = 0;
  std::uint64_t generation = 0;  // bumped on every rebuild and on disposal
  bool dirty = false;
  bool building = false;
  std::vector<Dependency> dependencies;
  std::vector<NodeBase*> dependents;
  std::vector<std::function<void()>> onDispose;
  std::size_t listenerCount = 0;
  // Listeners see the node, not its value type: one map for every node type instead of a map
  // instantiated per value type (compiling those was a good part of the providers' build).
  std::map<std::uint64_t, std::function<void(const NodeBase&)>> listeners;

  virtual ~NodeBase() = default;
  // Recomputes the value with the node's body; true when listeners must hear of it.
  virtual bool rebuild(Container& c) = 0;
  void removeListener(std::uint64_t id) {
    if (listeners.erase(id)) --listenerCount;
  }
  void notify() {
    // A listener may end itself or others while being told.
    auto snapshot = listeners;
    for (auto& [id, listener] : snapshot) {
      if (listeners.count(id)) listener(*this);
    }
  }
};

template <class T>
struct Node : NodeBase {
  std::optional<T> value;
  std::optional<T> previous;  // the value before the last change, for the listeners
  std::function<T(Ref&)> build;
  Differs<T> differs = nullptr;

  bool rebuild(Container& c) override;
  // Stores a value; true when it differs from the old one.
  bool assign(T next) {
    if (value && !differs(*value, next)) {
      value = std::move(next);
      return false;
    }
    previous = std::move(value);
    value = std::move(next);
    return true;
  }
};

}  // namespace detail

// What a provider's body sees: the providers it watches (recomputed when they change), reads
// without watching, the disposal of what it set up, and a handle to set its own value later
// (for values that arrive from a query or a timer).
class Ref {
 public:
  template <class T>
  T watch(const Provider<T>& p);
  template <class T, class F>
  auto select(const Provider<T>& p, F selector)
      -> std::decay_t<decltype(selector(std::declval<const T&>()))>;
  template <class T>
  T read(const Provider<T>& p);
  void onDispose(std::function<void()> f) { self_->onDispose.push_back(std::move(f)); }
  // Sets the provider's own value from a later callback; does nothing once the provider was
  // rebuilt or dropped.
  template <class T>
  std::function<void(std::function<T(const T&)>)> selfUpdater();
  Container& container() { return container_; }

 private:
  friend class Container;
  template <class T>
  friend struct detail::Node;
  Ref(Container& c, detail::NodeBase* self) : container_(c), self_(self) {}
  Container& container_;
  detail::NodeBase* self_;
};

class Container {
 public:
  // `schedule` runs the collection of unobserved providers later (on the event loop); without
  // it, call collect() yourself.
  explicit Container(std::vector<Override> overrides = {}, Post schedule = {});
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  template <class T>
  T read(const Provider<T>& p) {
    Scope scope(*this);
    auto& node = ensure(p);
    refresh(node);
    T value = *node.value;
    maybeCandidate(node);
    return value;
  }
  // Sets a provider's state; listeners hear of it when the change test says so.
  template <class T>
  void set(const Provider<T>& p, T value) {
    Scope scope(*this);
    auto& node = ensure(p);
    refresh(node);
    if (node.assign(std::move(value))) changed(node);
    maybeCandidate(node);
  }
  template <class T, class F>
  void update(const Provider<T>& p, F&& f) {
    Scope scope(*this);
    auto& node = ensure(p);
    refresh(node);
    T next = f(static_cast<const T&>(*node.value));
    if (node.assign(std::move(next))) changed(node);
    maybeCandidate(node);
  }
  // Calls `listener` after every change (and once at once when asked). Keeps the provider alive.
  template <class T>
  Subscription listen(const Provider<T>& p,
                      std::function<void(const std::optional<T>&, const T&)> listener,
                      bool fireImmediately = false) {
    Scope scope(*this);
    auto& node = ensure(p);
    refresh(node);
    const std::uint64_t id = ++nextListener_;
    node.listeners.emplace(id, [listener](const detail::NodeBase& n) {
      const auto& self = static_cast<const detail::Node<T>&>(n);
      listener(self.previous, *self.value);
    });
    ++node.listenerCount;
    Subscription s;
    s.alive_ = alive_;
    s.container_ = this;
    s.key_ = node.key;
    s.id_ = id;
    if (fireImmediately) listener(std::nullopt, *node.value);
    return s;
  }

  // Whether the provider currently has a state in this container.
  template <class T>
  bool exists(const Provider<T>& p) const {
    return nodes_.count(p.key()) != 0;
  }
  // Drops the "watched" providers that nothing observes any more.
  void collect();

 private:
  friend class Ref;
  friend class Subscription;
  template <class T>
  friend struct detail::Node;

  // Every public operation runs in a scope; the outermost one delivers the changes it caused
  // once it ends, so listeners never run inside a provider's body.
  struct Scope {
    explicit Scope(Container& c) : c(c) { ++c.depth_; }
    ~Scope() {
      if (--c.depth_ == 0) c.flush();
    }
    Container& c;
  };

  template <class T>
  detail::Node<T>& ensure(const Provider<T>& p);
  void refresh(detail::NodeBase& node);
  void changed(detail::NodeBase& node);
  void flush();
  void build(detail::NodeBase& node);
  void clearDependencies(detail::NodeBase& node);
  void addDependency(detail::NodeBase& self, detail::NodeBase& dep,
                     std::function<bool()> selectionChanged);
  void maybeCandidate(detail::NodeBase& node);
  void dispose(detail::NodeBase* node);
  void removeListener(const Key& key, std::uint64_t id);
  template <class T>
  void setFromCallback(const Key& key, std::uint64_t generation,
                       const std::function<T(const T&)>& f);

  std::unordered_map<Key, std::unique_ptr<detail::NodeBase>, KeyHash> nodes_;
  std::unordered_map<Key, std::shared_ptr<const void>, KeyHash> overrides_;
  std::vector<Key> candidates_;
  Post schedule_;
  bool collectScheduled_ = false;
  bool flushing_ = false;
  int depth_ = 0;
  std::vector<std::pair<Key, std::uint64_t>> pendingNotify_;
  std::uint64_t nextListener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- template members ----------------------------------------------------------------------

template <class T>
detail::Node<T>& Container::ensure(const Provider<T>& p) {
  auto it = nodes_.find(p.key());
  if (it != nodes_.end()) return static_cast<detail::Node<T>&>(*it->second);
  auto node = std::make_unique<detail::Node<T>>();
  node->key = p.key();
  node->label = p.label();
  node->lifetime = p.definition().lifetime;
  node->differs = p.definition().differs;
  auto o = overrides_.find(p.key());
  node->build = o != overrides_.end() ? *static_cast<const std::function<T(Ref&)>*>(o->second.get())
                                      : p.definition().build;
  auto& ref = *node;
  nodes_.emplace(p.key(), std::move(node));
  build(ref);
  return ref;
}

template <class T>
bool detail::Node<T>::rebuild(Container& c) {
  Ref ref(c, this);
  T next = build(ref);
  return assign(std::move(next));
}

template <class T>
T Ref::watch(const Provider<T>& p) {
  auto& node = container_.ensure(p);
  container_.refresh(node);
  container_.addDependency(*self_, node, nullptr);
  return *node.value;
}

template <class T, class F>
auto Ref::select(const Provider<T>& p, F selector)
    -> std::decay_t<decltype(selector(std::declval<const T&>()))> {
  using S = std::decay_t<decltype(selector(std::declval<const T&>()))>;
  auto& node = container_.ensure(p);
  container_.refresh(node);
  auto last = std::make_shared<S>(selector(*node.value));
  auto* dep = &node;
  container_.addDependency(*self_, node, [dep, selector, last] {
    S next = selector(*dep->value);
    if (valueEquals(next, *last)) return false;
    *last = std::move(next);
    return true;
  });
  return *last;
}

template <class T>
T Ref::read(const Provider<T>& p) {
  return container_.read(p);
}

template <class T>
std::function<void(std::function<T(const T&)>)> Ref::selfUpdater() {
  std::weak_ptr<bool> alive = container_.alive_;
  Container* c = &container_;
  Key key = self_->key;
  const std::uint64_t generation = self_->generation;
  return [alive, c, key, generation](std::function<T(const T&)> f) {
    if (alive.expired()) return;
    c->setFromCallback<T>(key, generation, f);
  };
}

template <class T>
void Container::setFromCallback(const Key& key, std::uint64_t generation,
                                const std::function<T(const T&)>& f) {
  Scope scope(*this);
  auto it = nodes_.find(key);
  if (it == nodes_.end() || it->second->generation != generation) return;
  auto& node = static_cast<detail::Node<T>&>(*it->second);
  if (node.assign(f(*node.value))) changed(node);
}

// ---- asynchronous values -------------------------------------------------------------------

// A value that arrives later: loading, data or error; while loading and after an error it
// keeps the last data.
template <class T>
struct AsyncValue {
  enum class State { loading, data, error };
  State state = State::loading;
  std::optional<T> value;
  std::string error;

  static AsyncValue loading(std::optional<T> previous = std::nullopt) {
    return {State::loading, std::move(previous), {}};
  }
  static AsyncValue data(T v) { return {State::data, std::move(v), {}}; }
  static AsyncValue failure(std::string e, std::optional<T> previous = std::nullopt) {
    return {State::error, std::move(previous), std::move(e)};
  }
  bool hasData() const { return state == State::data; }
};

template <class T>
bool operator==(const AsyncValue<T>& a, const AsyncValue<T>& b) {
  return a.state == b.state && valueEquals(a.value, b.value) && a.error == b.error;
}

// The change test of the lists fed by a query: only the list carried counts, not whether it
// is loading, data or an error.
template <class T>
bool differsByCarriedValue(const AsyncValue<T>& a, const AsyncValue<T>& b) {
  return !valueEquals(a.value, b.value);
}

}  // namespace tessik::app::state

namespace tessik::app {
template <class T>
struct ValueTraits<state::AsyncValue<T>> {
  static bool eq(const state::AsyncValue<T>& a, const state::AsyncValue<T>& b) { return a == b; }
  static std::size_t hash(const state::AsyncValue<T>& v) {
    return combineHash(static_cast<std::size_t>(v.state),
                       ValueTraits<std::optional<T>>::hash(v.value));
  }
};
}  // namespace tessik::app
