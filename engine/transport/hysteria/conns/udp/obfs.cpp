#include "transport/hysteria/conns/udp/obfs.h"

namespace tessik::transport::hysteria::conns::udp {

ObfsUDPConn::ObfsUDPConn(std::unique_ptr<net::PacketConn> orig,
                         std::shared_ptr<const obfs::Obfuscator> obfuscator)
    : ObfsUDPConn(std::move(orig), std::move(obfuscator), 0) {}

ObfsUDPConn::ObfsUDPConn(std::unique_ptr<net::PacketConn> orig,
                         std::shared_ptr<const obfs::Obfuscator> obfuscator, size_t headerSize)
    : orig_(std::move(orig)),
      obfs_(std::move(obfuscator)),
      headerSize_(headerSize),
      readBuf_(MaxDatagramSize),
      writeBuf_(MaxDatagramSize) {}

ObfsUDPConn::~ObfsUDPConn() = default;

net::Awaitable<Result<net::ReadFromResult>> ObfsUDPConn::ReadFrom(std::span<uint8_t> buffer) {
  for (;;) {
    auto guard = co_await readMutex_.Lock();
    if (!guard) co_return Fail(guard.error());
    auto read = co_await orig_->ReadFrom(readBuf_);
    if (!read) co_return Fail(read.error());
    if (read->n <= headerSize_) co_return net::ReadFromResult{0, read->from};
    size_t n =
        obfs_->Deobfuscate(std::span(readBuf_).subspan(headerSize_, read->n - headerSize_), buffer);
    if (n > 0) co_return net::ReadFromResult{n, read->from};
  }
}

net::Awaitable<Result<size_t>> ObfsUDPConn::WriteTo(std::span<const uint8_t> bytes,
                                                    const net::Addr& to) {
  auto guard = co_await writeMutex_.Lock();
  if (!guard) co_return Fail(guard.error());
  WriteHeader(std::span(writeBuf_).first(headerSize_));
  auto n = obfs_->Obfuscate(bytes, std::span(writeBuf_).subspan(headerSize_));
  if (!n) co_return Fail(n.error());
  auto written = co_await orig_->WriteTo(std::span(writeBuf_).first(headerSize_ + *n), to);
  if (!written) co_return Fail(written.error());
  co_return bytes.size();
}

}  // namespace tessik::transport::hysteria::conns::udp
