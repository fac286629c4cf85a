#pragma once

// The pages the home shell shows, by label, filled by the screen areas. A label no area
// filled shows the plain "not available" page. Later registrations replace earlier ones, so an
// area that comes later (the account's pages) takes over a label from the default set.

#include <QWidget>
#include <functional>
#include <map>

#include "model/enums.h"

namespace tessik::app::root {

class PageRegistry {
 public:
  using Factory = std::function<QWidget*(QWidget* parent)>;
  void add(PageLabel label, Factory factory);
  bool has(PageLabel label) const { return factories_.count(label) != 0; }
  // A new page of the label, owned by `parent`.
  QWidget* make(PageLabel label, QWidget* parent) const;

 private:
  std::map<PageLabel, Factory> factories_;
};

}  // namespace tessik::app::root
