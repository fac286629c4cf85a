#include "root/page_registry.h"

#include "model/enum_traits.h"
#include "ui/pages.h"

namespace tessik::app::root {

void PageRegistry::add(PageLabel label, Factory factory) {
  factories_[label] = std::move(factory);
}

QWidget* PageRegistry::make(PageLabel label, QWidget* parent) const {
  if (auto it = factories_.find(label); it != factories_.end()) return it->second(parent);
  return new ui::PlaceholderPage(
      label == PageLabel::profile ? "profileDesc" : std::string(enumName(label)), parent);
}

}  // namespace tessik::app::root
