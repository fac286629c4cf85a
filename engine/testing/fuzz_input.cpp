#include "testing/fuzz_input.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/net/deadline/pipe.h"
#include "common/net/io.h"
#include "testing/run_task.h"

namespace tessik::testing {

std::vector<std::vector<uint8_t>> Mutations(std::span<const uint8_t> valid, uint32_t seed,
                                            int count) {
  std::mt19937 rng(seed);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::vector<uint8_t>> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> m(valid.begin(), valid.end());
    switch (pick(5)) {
      case 0:  // cut
        if (!m.empty()) m.resize(pick(m.size()));
        break;
      case 1:  // bit flips
        for (size_t k = 0, flips = 1 + pick(3); k < flips && !m.empty(); ++k) {
          m[pick(m.size())] ^= static_cast<uint8_t>(1u << pick(8));
        }
        break;
      case 2:  // an extreme byte where a length or type may sit
        if (!m.empty()) m[pick(m.size())] = pick(2) == 0 ? 0x00 : 0xFF;
        break;
      case 3:  // an extreme 16-bit value
        if (m.size() >= 2) {
          size_t at = pick(m.size() - 1);
          uint8_t v = pick(2) == 0 ? 0x00 : 0xFF;
          m[at] = v;
          m[at + 1] = v;
        }
        break;
      default:  // trailing garbage
        for (size_t k = 0, extra = 1 + pick(64); k < extra; ++k) {
          m.push_back(static_cast<uint8_t>(pick(256)));
        }
        break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

Task<void> WriteInSplits(std::shared_ptr<net::Conn> writer, std::vector<uint8_t> input,
                         std::vector<size_t> splits) {
  size_t at = 0;
  for (size_t cut : splits) {
    if (!co_await writer->Write(std::span(input).subspan(at, cut - at))) co_return;
    at = cut;
  }
  (void)writer->Close();
}

// Takes whatever the decoder answers, so that its writes never wait on the synchronous pipe.
Task<void> Drain(std::shared_ptr<net::Conn> writer) {
  uint8_t sink[4096];
  while (co_await writer->Read(sink)) {
  }
}

}  // namespace

Status FeedThroughPipe(std::span<const uint8_t> input, std::mt19937& rng,
                       const StreamDecoder& decode) {
  auto [a, b] = deadline::Pipe();
  std::shared_ptr<net::Conn> writer(std::move(a));
  std::shared_ptr<net::Conn> reader(std::move(b));
  std::vector<size_t> splits;
  size_t at = 0;
  while (at < input.size()) {
    at = std::min(input.size(),
                  at + 1 + std::uniform_int_distribution<size_t>(0, 2 * input.size() / 3)(rng));
    splits.push_back(at);
  }
  std::vector<uint8_t> copy(input.begin(), input.end());
  auto run = [&]() -> Task<Status> {
    auto executor = co_await asio::this_coro::executor;
    Spawn(executor, WriteInSplits(writer, std::move(copy), std::move(splits)));
    Spawn(executor, Drain(writer));
    (void)reader->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(10)));
    Status status = co_await decode(*reader);
    (void)reader->Close();
    (void)writer->Close();
    co_return status;
  };
  return RunTask(run());
}

bool KnownFailure(const Error& err, const std::set<std::string>& allowed) {
  if (Is(err, ErrEOF()) || Is(err, net::ErrUnexpectedEOF()) || Is(err, ErrClosedPipe())) {
    return true;
  }
  if (allowed.contains(err.Text())) return true;
  for (const std::string& entry : allowed) {
    if (entry.ends_with('*') && err.Text().starts_with(entry.substr(0, entry.size() - 1))) {
      return true;
    }
  }
  for (const Error& cause : err.Causes()) {
    if (KnownFailure(cause, allowed)) return true;
  }
  return false;
}

int FuzzDecoder(std::span<const uint8_t> valid, uint32_t seed, int count,
                const std::set<std::string>& allowed, const StreamDecoder& decode) {
  std::mt19937 rng(seed);
  int failed = 0;
  for (const auto& input : Mutations(valid, seed, count)) {
    Status status = FeedThroughPipe(input, rng, decode);
    if (status) continue;
    ++failed;
    if (!KnownFailure(status.error(), allowed)) {
      ADD_FAILURE() << "unexpected failure: " << status.error().Text();
    }
  }
  return failed;
}

}  // namespace tessik::testing
