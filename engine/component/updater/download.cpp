#include "component/updater/download.h"

#include "component/resource/vehicle.h"
#include "context/context.h"

namespace tessik::updater {

Task<Result<std::string>> downloadForBytes(const std::string& url, std::chrono::nanoseconds timeout,
                                           int64_t sizeLimit, std::vector<http::Option> options) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
  auto download = co_await resource::Get(ctx, url, {}, "", sizeLimit, std::move(options));
  cancel();
  if (!download) co_return Fail(download.error());
  if (download->statusCode < 200 || download->statusCode > 299) {
    co_return Fail(Error::New(download->status));
  }
  co_return std::move(download->body);
}

}  // namespace tessik::updater
