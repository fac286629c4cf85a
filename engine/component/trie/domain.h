#pragma once
// `DomainTrie`: domain patterns mapped to values, answering for a name the value of the best
// matching pattern. Patterns:
//   example.com     exactly that name
//   *.example.com   one label in place of "*" (a "*" label may stand at any position)
//   .example.com    every name below example.com, not example.com itself
//   +.example.com   example.com and every name below it
// Labels are keyed from the top-level domain down. At each level an exact label is tried
// before "*", and "*" before the subdomain form, falling back level by level.
//
// Built by one task, then (optionally) `Optimize`d and published; a published trie is only
// read and may be searched from any number of threads without a lock.

#include <boost/container/small_vector.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessik::trie {

// "invalid domain"
const Error& ErrInvalidDomain();

// The lower-cased labels of a pattern or name, or nullopt when the text is no valid domain:
// a text ending with ".", beginning or ending with white space, empty, or with an empty label
// anywhere but first (the first may be empty: the subdomain form).
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

namespace detail {

// The labels of a name, most significant last, pointing into `domain` or `lowered`.
using Labels = boost::container::small_vector<std::string_view, 12>;
// Splits the lower-cased `domain` (lowered into `lowered` when it has to be); false for an
// invalid text (as above).
bool SplitForSearch(std::string_view domain, std::string& lowered, Labels& labels);

struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace detail

template <typename T>
class DomainTrie;

template <typename T>
class Node {
 public:
  using ChildMap =
      std::unordered_map<std::string, std::unique_ptr<Node>, detail::LabelHash, std::equal_to<>>;

  // The stored value; meaningful when a pattern ends here (the only nodes Search returns).
  const T& Data() const { return data_; }
  bool Inited() const { return inited_; }
  // Whether the children are held in a map (two or more children) rather than inline.
  bool HasChildMap() const { return childMap_ != nullptr; }

  Node* GetChild(std::string_view label) const {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    if (childNode_ && childStr_ == label) return childNode_.get();
    return nullptr;
  }

  // Calls fn(label, child) for every child until it returns false; returns false then.
  template <typename Fn>
  bool ForEachChild(Fn&& fn) const {
    if (childMap_) {
      for (const auto& [label, child] : *childMap_) {
        if (!fn(std::string_view(label), *child)) return false;
      }
      return true;
    }
    if (childNode_) return fn(std::string_view(childStr_), *childNode_);
    return true;
  }

 private:
  friend class DomainTrie<T>;

  Node* GetOrAddChild(std::string_view label) {
    if (Node* child = GetChild(label)) return child;
    auto fresh = std::make_unique<Node>();
    Node* raw = fresh.get();
    if (childMap_) {
      childMap_->emplace(std::string(label), std::move(fresh));
    } else if (!childNode_) {
      childStr_ = std::string(label);
      childNode_ = std::move(fresh);
    } else {
      childMap_ = std::make_unique<ChildMap>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childMap_->emplace(std::string(label), std::move(fresh));
      childStr_.clear();
      childNode_.reset();
    }
    return raw;
  }

  bool HasChildren() const { return childMap_ ? !childMap_->empty() : childNode_ != nullptr; }

  void Optimize() {
    childStr_.shrink_to_fit();
    if (childNode_) childNode_->Optimize();
    if (!childMap_) return;
    if (childMap_->empty()) {
      childMap_.reset();
      return;
    }
    if (childMap_->size() == 1) {
      auto entry = childMap_->extract(childMap_->begin());
      childMap_.reset();
      childStr_ = std::move(entry.key());
      childNode_ = std::move(entry.mapped());
      Optimize();
      return;
    }
    // Rebuild at the exact size: maps filled one insert at a time keep their growth slack.
    auto compact = std::make_unique<ChildMap>();
    compact->reserve(childMap_->size());
    while (!childMap_->empty()) {
      auto entry = childMap_->extract(childMap_->begin());
      entry.key().shrink_to_fit();
      entry.mapped()->Optimize();
      compact->insert(std::move(entry));
    }
    childMap_ = std::move(compact);
  }

  std::unique_ptr<ChildMap> childMap_;  // two or more children
  std::unique_ptr<Node> childNode_;     // the only child while there is no map
  std::string childStr_;                // the label of childNode_
  bool inited_ = false;                 // a pattern ends here
  T data_{};
};

template <typename T>
class DomainTrie {
 public:
  DomainTrie() : root_(std::make_unique<Node<T>>()) {}

  // Stores `value` under the pattern, replacing the value of an equal pattern. An invalid
  // pattern fails with ErrInvalidDomain() and changes nothing.
  Status Insert(std::string_view domain, const T& value) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return Fail(ErrInvalidDomain());
    if ((*labels)[0] == "+") {
      std::vector<std::string> exact(labels->begin() + 1, labels->end());
      InsertLabels(exact, value);
      (*labels)[0].clear();  // the subdomain form
      InsertLabels(*labels, value);
    } else {
      InsertLabels(*labels, value);
    }
    return {};
  }

  // The node of the best matching pattern, or nullptr. Names (not patterns) only: a text with
  // an empty first label finds nothing.
  const Node<T>* Search(std::string_view domain) const {
    std::string lowered;
    detail::Labels labels;
    if (!detail::SplitForSearch(domain, lowered, labels) || labels.front().empty()) {
      return nullptr;
    }
    const Node<T>* found = SearchLabels(root_.get(), labels, labels.size());
    return found != nullptr && found->inited_ ? found : nullptr;
  }

  // Compacts the trie once it is complete: single-entry maps become inline children, empty
  // maps go, the rest are rebuilt at their exact size.
  void Optimize() { root_->Optimize(); }

  bool IsEmpty() const { return !root_ || !root_->HasChildren(); }

  // Calls visit(pattern) for every stored pattern until it returns false; a stored subdomain
  // form is reported as "+.name". The order is not fixed.
  void Foreach(const std::function<bool(const std::string&)>& visit) const {
    std::vector<std::string_view> labels;
    root_->ForEachChild([&](std::string_view label, const Node<T>& child) {
      labels.assign(1, label);
      if (!Walk(child, labels, visit)) return false;
      if (child.inited_ && !visit(std::string(label))) return false;
      return true;
    });
  }

  const Node<T>& Root() const { return *root_; }

 private:
  void InsertLabels(const std::vector<std::string>& labels, const T& value) {
    Node<T>* node = root_.get();
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) node = node->GetOrAddChild(*it);
    node->inited_ = true;
    node->data_ = value;
  }

  // `count` labels remain, labels[count - 1] being the next to take.
  static const Node<T>* SearchLabels(const Node<T>* node, const detail::Labels& labels,
                                     size_t count) {
    if (count == 0) return node;
    if (const Node<T>* child = node->GetChild(labels[count - 1])) {
      const Node<T>* found = SearchLabels(child, labels, count - 1);
      if (found != nullptr && found->inited_) return found;
    }
    if (const Node<T>* wildcard = node->GetChild("*")) {
      const Node<T>* found = SearchLabels(wildcard, labels, count - 1);
      if (found != nullptr && found->inited_) return found;
    }
    return node->GetChild("");
  }

  // `labels` runs from the current node up to the root's child.
  static bool Walk(const Node<T>& node, std::vector<std::string_view>& labels,
                   const std::function<bool(const std::string&)>& visit) {
    return node.ForEachChild([&](std::string_view label, const Node<T>& child) {
      labels.insert(labels.begin(), label);
      bool goOn = true;
      if (child.inited_) {
        // A stored subdomain form (empty first label) is reported with the plus label.
        std::string pattern = labels[0].empty() ? "+" : "";
        for (size_t i = 0; i < labels.size(); ++i) {
          if (i > 0) pattern += '.';
          pattern += labels[i];
        }
        goOn = visit(pattern);
      }
      if (goOn) goOn = Walk(child, labels, visit);
      labels.erase(labels.begin());
      return goOn;
    });
  }

  std::unique_ptr<Node<T>> root_;
};

}  // namespace tessik::trie
