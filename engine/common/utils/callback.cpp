#include "common/utils/callback.h"

#include <boost/asio/post.hpp>

#include "common/runtime.h"

namespace tessik::utils::detail {

void RunDetached(std::function<void()> fn) {
  asio::post(Workers::Default().Next(), std::move(fn));
}

}  // namespace tessik::utils::detail
