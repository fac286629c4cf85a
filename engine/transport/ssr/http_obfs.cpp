// http_simple and http_post: the first write becomes an HTTP/1.1 request whose path carries
// the start of the data, URL-encoded, with the rest as its body; the server's first reply is
// read to the end of its header block, which is dropped. Then both directions pass through.

#include <cstring>

#include "common/pool/alloc.h"
#include "transport/ssr/obfs.h"

namespace tessik::ssr::obfs {

namespace httpobfs {

constexpr size_t kReplyLimit = 32768;

// Chrome identification strings over the platforms such browsers ran on, versions 5 to 70.
std::vector<std::string> MakeUserAgents() {
  std::vector<std::string> out = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/65.0.3325.162 Safari/537.36",
      "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/45.0.2454.85 Safari/537.36",
      "Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, "
      "like Gecko) Chrome/69.0.3497.100 Mobile Safari/537.36",
  };
  struct Platform {
    const char* system;
    int count;
    bool mobile;
    bool legacy;
  };
  static constexpr Platform kPlatforms[] = {
      {"Windows NT 6.1; WOW64", 84, false, false},
      {"Windows NT 10.0; Win64; x64", 53, false, false},
      {"Linux; Android %s; %s", 44, true, false},
      {"Windows NT 6.3; Win64; x64", 24, false, false},
      {"Windows NT 6.2; WOW64", 8, false, false},
      {"Windows; U; Windows NT 5.1; en-US", 8, false, true},
      {"X11; Linux x86_64", 8, false, false},
      {"Windows NT 6.0", 6, false, false},
      {"Windows NT 5.1", 6, false, false},
      {"Macintosh; Intel Mac OS X 10_13_6", 5, false, false},
      {"X11; CrOS x86_64 10575.58.0", 1, false, false},
  };
  static constexpr const char* kAndroid[] = {"4.4.2", "5.0",   "5.1.1", "6.0",  "6.0.1",
                                             "7.0",   "7.1.1", "8.0.0", "8.1.0"};
  static constexpr const char* kDevices[] = {"Nexus 5 Build/MRA58N", "SM-G930F Build/NRD90M",
                                             "Pixel Build/OPM1.171019.011",
                                             "Redmi Note 4 Build/MMB29M", "SM-J500H Build/LMY48B"};
  int serial = 0;
  for (const auto& platform : kPlatforms) {
    for (int i = 0; i < platform.count; ++i, ++serial) {
      const int major = platform.legacy ? 5 + serial % 8 : 20 + (serial * 7) % 51;
      const std::string version =
          fmt::format("{}.0.{}.{}", major, 1000 + major * 40 + serial % 37, 50 + serial);
      std::string system = platform.system;
      if (platform.mobile) {
        system = fmt::format("Linux; Android {}; {}", kAndroid[serial % std::size(kAndroid)],
                             kDevices[serial % std::size(kDevices)]);
      }
      const char* webkit = platform.legacy ? "532.0" : "537.36";
      out.push_back(
          fmt::format("Mozilla/5.0 ({}) AppleWebKit/{} (KHTML, like Gecko) Chrome/{} {}Safari/{}",
                      system, webkit, version, platform.mobile ? "Mobile " : "", webkit));
    }
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

class HTTPConn final : public tools::LayerConn {
 public:
  HTTPConn(std::unique_ptr<net::Conn> conn, std::shared_ptr<const Base> base, bool post)
      : LayerConn(std::move(conn)), base_(std::move(base)), post_(post) {}

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> data) override {
    if (hasSentHeader_) co_return co_await inner_->Write(data);
    Bytes request = Request(data);
    auto written = co_await inner_->Write(request);
    if (!written) co_return Fail(written.error());
    hasSentHeader_ = true;
    co_return data.size();
  }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    if (out.empty()) co_return size_t{0};
    if (!buf_.Empty()) co_return buf_.Drain(out);
    if (hasRecvHeader_) co_return co_await inner_->Read(out);
    // The reply's head may come in several pieces: gathered up to 32 KiB.
    Bytes head;
    for (;;) {
      pool::ScopedSlice chunk(kReplyLimit);
      auto n = co_await inner_->Read(chunk.Span().first(kReplyLimit - head.size()));
      if (!n) co_return Fail(n.error());
      const size_t from = head.size() >= 3 ? head.size() - 3 : 0;
      head.insert(head.end(), chunk.data(), chunk.data() + *n);
      std::string_view seen(reinterpret_cast<const char*>(head.data()), head.size());
      size_t end = seen.find("\r\n\r\n", from);
      if (end != std::string_view::npos) {
        hasRecvHeader_ = true;
        buf_.Storage().assign(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
        break;
      }
      if (head.size() >= kReplyLimit) co_return Fail(ErrEOF());
    }
    if (!buf_.Empty()) co_return buf_.Drain(out);
    co_return co_await inner_->Read(out);
  }

 private:
  Bytes Request(std::span<const uint8_t> data) const {
    const long n = static_cast<long>(data.size());
    const long v = base_->IVSize;
    size_t headLength = data.size();
    if (n - v - 30 > 64) headLength = static_cast<size_t>(v + 30) + tools::FastRandom(65);
    std::string hosts = base_->Host;
    std::optional<std::string> custom;
    if (!base_->Param.empty()) {
      std::string_view param = base_->Param;
      size_t hash = param.find('#');
      hosts = std::string(param.substr(0, hash));
      if (hash != std::string_view::npos) {
        std::string text(param.substr(hash + 1));
        ReplaceAll(text, "\n", "\r\n");
        ReplaceAll(text, "\\n", "\r\n");
        custom = std::move(text);
      }
    }
    auto names = Split(hosts, ',');
    std::string_view host = names[tools::FastRandom(names.size())];

    std::string text = post_ ? "POST /" : "GET /";
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint8_t b : data.first(headLength)) {
      text += '%';
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    text += " HTTP/1.1\r\nHost: ";
    text += host;
    if (base_->Port != 80) text += fmt::format(":{}", base_->Port);
    text += "\r\n";
    if (custom) {
      text += *custom;
      text += "\r\n\r\n";
    } else {
      const auto& agents = UserAgents();
      text += "User-Agent: " + agents[tools::FastRandom(agents.size())] + "\r\n";
      text += "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";
      text += "Accept-Language: en-US,en;q=0.8\r\n";
      text += "Accept-Encoding: gzip, deflate\r\n";
      if (post_) {
        static constexpr std::string_view kBoundary =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        text += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i) text += kBoundary[tools::FastRandom(kBoundary.size())];
        text += "\r\n";
      }
      text += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    Bytes request(text.begin(), text.end());
    tools::Append(request, data.subspan(headLength));
    return request;
  }

  std::shared_ptr<const Base> base_;
  bool post_;
  bool hasSentHeader_ = false;  // write side
  bool hasRecvHeader_ = false;  // read side, with buf_
  tools::Pending buf_;
};

class HTTPObfs final : public Obfs {
 public:
  HTTPObfs(std::shared_ptr<const Base> base, bool post) : base_(std::move(base)), post_(post) {}
  std::unique_ptr<net::Conn> StreamConn(std::unique_ptr<net::Conn> conn) const override {
    return std::make_unique<HTTPConn>(std::move(conn), base_, post_);
  }

 private:
  std::shared_ptr<const Base> base_;
  bool post_;
};

}  // namespace httpobfs

const std::vector<std::string>& UserAgents() {
  static const auto* agents = new std::vector<std::string>(httpobfs::MakeUserAgents());
  return *agents;
}

std::shared_ptr<const Obfs> detail::NewHTTPObfs(std::shared_ptr<const Base> base, bool post) {
  return std::make_shared<httpobfs::HTTPObfs>(std::move(base), post);
}

}  // namespace tessik::ssr::obfs
