#pragma once
// Something that releases what it stands for when closed (a registration, a subscription).

#include "common/error.h"

namespace tessik::utils {

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

}  // namespace tessik::utils
