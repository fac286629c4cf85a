#include "transport/sudoku/obfs/httpmask/header.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/runtime.h"
#include "testing/netbuf_fake_conn.h"
#include "testing/run_task.h"
#include "testing/shell.h"

namespace tessik::sudoku::httpmask {
namespace {

using testing::FakeConn;

std::span<const uint8_t> View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(HttpMaskHeader, PathRootAndNames) {
  EXPECT_EQ(normalizePathRoot(" /edge/ "), "/edge");
  EXPECT_EQ(normalizePathRoot("a/b"), "");
  EXPECT_EQ(normalizePathRoot("k\xC3\xBC"), "");
  EXPECT_EQ(joinPathRoot("/edge/", "/ws"), "/edge/ws");
  EXPECT_EQ(joinPathRoot("edge", "ws"), "/edge/ws");
  EXPECT_EQ(joinPathRoot("edge", ""), "/edge");
  EXPECT_EQ(joinPathRoot("", "ws"), "ws");
  EXPECT_EQ(stripPathRoot("/edge", "/edge/ws"), "/ws");
  EXPECT_EQ(stripPathRoot("/edge", "/edge"), std::nullopt);
  EXPECT_EQ(stripPathRoot("/edge", "/edgews"), std::nullopt);
  EXPECT_EQ(stripPathRoot("", "/x"), "/x");
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{" WS ", "ws"},
                                                        {"Auto", "auto"},
                                                        {"poll", "poll"},
                                                        {"stream", "stream"},
                                                        {"", "legacy"},
                                                        {"legacy", "legacy"},
                                                        {"other", "legacy"}}) {
    EXPECT_EQ(normalizeTunnelMode(in), out);
  }
  EXPECT_EQ(trimPortForHost("example.test:443"), "example.test");
  EXPECT_EQ(trimPortForHost("[2001:db8::1]:8443"), "2001:db8::1");
  EXPECT_EQ(trimPortForHost("example.test"), "example.test");
  EXPECT_EQ(trimPortForHost(""), "");
}

TEST(HttpMaskHeader, RequestStart) {
  EXPECT_TRUE(LooksLikeHTTPRequestStart(View("PUT ")));
  EXPECT_TRUE(LooksLikeHTTPRequestStart(View("OPTI")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(View("PUT/")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(View("GET /")));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(View("\x16\x03\x01\x02")));
}

// Many headers parse with python3's own HTTP request parser; the lines the header varies by
// stay within their bounds.
TEST(HttpMaskHeader, ParsesWithPythonHttpServer) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sudoku-headers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int posts = 0, gets = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string host = i % 2 == 0 ? "cdn.example.test:443" : "cdn.example.test";
    const std::string h = randomRequestHeader(host, i % 3 == 0 ? "edge" : "");
    ASSERT_TRUE(h.ends_with("\r\n\r\n"));
    ASSERT_NE(h.find("\r\nHost: " + host + "\r\n"), std::string::npos);
    if (h.starts_with("POST ")) {
      ++posts;
      const size_t at = h.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos);
      const long len = std::stol(h.substr(at + 16));
      EXPECT_GE(len, 4096);
      EXPECT_LE(len, 10485760);
      const size_t ref = h.find("Referer: ");
      if (ref != std::string::npos) {
        EXPECT_EQ(h.substr(ref, h.find("\r\n", ref) - ref), "Referer: https://cdn.example.test/");
      }
    } else {
      ++gets;
      EXPECT_NE(h.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
      EXPECT_NE(h.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
      EXPECT_NE(h.find("\r\nOrigin: https://cdn.example.test\r\n"), std::string::npos);
    }
    std::ofstream(dir / std::to_string(i), std::ios::binary) << h;
  }
  EXPECT_GT(posts, 600);
  EXPECT_GT(gets, 100);
  const std::string script =
      "import sys,os,io,http.server\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def __init__(self, data):\n"
      "    self.rfile=io.BytesIO(data); self.wfile=io.BytesIO()\n"
      "    self.raw_requestline=self.rfile.readline(65537)\n"
      "    self.request_version='HTTP/0.9'; self.command=None\n"
      "  def log_message(self,*a): pass\n"
      "ok=0\n"
      "for n in os.listdir(sys.argv[1]):\n"
      "  h=H(open(os.path.join(sys.argv[1],n),'rb').read())\n"
      "  if h.parse_request() and h.command in ('GET','POST') and h.headers['Host'] and "
      "h.headers['User-Agent'] and h.rfile.read()==b'': ok+=1\n"
      "print(ok)\n";
  std::ofstream(dir / "check.py") << script;
  const std::string out =
      testing::ShellOutput("python3 " + (dir / "check.py").string() + " " + dir.string() + " 2>&1");
  std::filesystem::remove_all(dir);
  // check.py itself sits in the directory and does not parse.
  EXPECT_EQ(out, "1000\n");
}

ConsumedHeader Consume(FakeConn* raw, std::unique_ptr<FakeConn>& owner, std::string& rest) {
  net::BufReader reader(owner.get());
  auto result = testing::RunTask(ConsumeHeader(reader));
  rest.assign(reinterpret_cast<const char*>(reader.BufferedBytes().data()),
              reader.BufferedBytes().size());
  (void)raw;
  return result;
}

TEST(HttpMaskHeader, ConsumeHeader) {
  {
    // A curl POST: the header is consumed, the body stays buffered.
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\n"
        "Accept: */*\r\nContent-Length: 5\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "\r\n";
    auto fake = std::make_unique<FakeConn>();
    fake->Push(head + "hello");
    std::string rest;
    auto r = Consume(fake.get(), fake, rest);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(std::string(r.consumed.begin(), r.consumed.end()), head);
    EXPECT_EQ(rest, "hello");
  }
  {
    // LF-only lines end at the first empty line.
    auto fake = std::make_unique<FakeConn>();
    fake->Push(std::string("GET / HTTP/1.1\nHost: x\n\nnext"));
    std::string rest;
    auto r = Consume(fake.get(), fake, rest);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(std::string(r.consumed.begin(), r.consumed.end()), "GET / HTTP/1.1\nHost: x\n\n");
    EXPECT_EQ(rest, "next");
  }
  {
    auto fake = std::make_unique<FakeConn>();
    fake->Push(std::string("CONNECT example.test:443 HTTP/1.1 \r\n\r\n"));
    std::string rest;
    auto r = Consume(fake.get(), fake, rest);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "invalid method or garbage: CONNECT example.test:443 HTTP/1.1");
    EXPECT_EQ(std::string(r.consumed.begin(), r.consumed.end()),
              "CONNECT example.test:443 HTTP/1.1 \r\n");
  }
  {
    // A later read error keeps the complete lines read so far.
    auto fake = std::make_unique<FakeConn>();
    fake->Push(std::string("GET / HTTP/1.1\r\nHost: x\r\nUser-Ag"));
    fake->Push(ErrEOF());
    std::string rest;
    auto r = Consume(fake.get(), fake, rest);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(std::string(r.consumed.begin(), r.consumed.end()), "GET / HTTP/1.1\r\nHost: x\r\n");
  }
}

TEST(HttpMaskHeader, WriterSendsOneHeader) {
  auto fake = std::make_unique<FakeConn>();
  auto s = testing::RunTask(WriteRandomRequestHeaderWithPathRoot(*fake, "h.test:80", "/r/"));
  EXPECT_TRUE(s);
  EXPECT_TRUE(fake->written.find(" /r/") != std::string::npos) << fake->written;
  EXPECT_TRUE(fake->written.ends_with("\r\n\r\n"));
}

}  // namespace
}  // namespace tessik::sudoku::httpmask
