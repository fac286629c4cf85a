#pragma once
// Fuzz-style tests of decoders of outside input: mutated copies of a valid input (cuts, bit
// flips, extreme length bytes, trailing garbage) from a fixed seed, fed through the in-memory
// pipe in random splits. A decoder passes when every input ends in a known error, the end of
// the stream or success, with no sanitizer report and no hang (a read deadline bounds each).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::testing {

// `count` mutations of `valid`, the same for the same seed.
std::vector<std::vector<uint8_t>> Mutations(std::span<const uint8_t> valid, uint32_t seed,
                                            int count);

// Decodes what arrives on `conn`; returns the outcome. It must not keep `conn` past its end.
using StreamDecoder = std::function<Task<Status>(net::Conn& conn)>;

// Writes `input` into one end of a pipe in random splits (then ends it) while `decode` reads
// the other; gives the decoder's outcome. Bounded by a 10 s read deadline.
Status FeedThroughPipe(std::span<const uint8_t> input, std::mt19937& rng,
                       const StreamDecoder& decode);

// Runs every mutation of `valid` through `decode`; a failure must be the end of the stream or
// have one of `allowed` as its text (or as the text of a cause). Reports offenders with
// ADD_FAILURE and returns how many inputs failed (to show the mutations reach the checks).
int FuzzDecoder(std::span<const uint8_t> valid, uint32_t seed, int count,
                const std::set<std::string>& allowed, const StreamDecoder& decode);

// True when `err` or any of its causes has one of the texts (an entry ending in '*' matches
// every text that begins with the rest), or is an end of stream.
bool KnownFailure(const Error& err, const std::set<std::string>& allowed);

// A connection that reads and writes through `conn` and leaves closing it to its owner: for
// decoders that take ownership of their stream.
class BorrowedConn final : public net::ConnWrapper {
 public:
  explicit BorrowedConn(net::Conn& conn) : ConnWrapper(nullptr), conn_(conn) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return conn_.Read(b); }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return conn_.Write(b);
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& b) override { return conn_.ReadBuffer(b); }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer b) override {
    return conn_.WriteBuffer(std::move(b));
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return conn_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_.RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_.SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_.SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_.SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return &conn_; }

 private:
  net::Conn& conn_;
};

}  // namespace tessik::testing
