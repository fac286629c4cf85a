#pragma once
// Runs a stream parser against fixed bytes: `bytes` are written to one end of a pipe, which
// then closes, while `read` parses the other end. The reader's end closes once it returns, so
// a parser that stops early never leaves the writer blocked.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "common/net/deadline/pipe.h"
#include "testing/run_task.h"

namespace tessik::testing {

template <typename T, typename Read>
Result<T> FeedPipe(std::vector<uint8_t> bytes, Read read) {
  auto [writer, reader] = deadline::Pipe();
  return RunTask([&]() -> net::Awaitable<Result<T>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto feed = [&]() -> net::Awaitable<bool> {
      if (!bytes.empty()) (void)co_await writer->Write(bytes);
      (void)writer->Close();
      co_return true;
    };
    auto parse = [&]() -> net::Awaitable<Result<T>> {
      auto got = co_await read(*reader);
      (void)reader->Close();
      co_return got;
    };
    auto [got, fed] = co_await (parse() && feed());
    co_return got;
  }());
}

}  // namespace tessik::testing
