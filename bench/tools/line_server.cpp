// The trivial line server the channel benchmark compares the core with: dials 127.0.0.1:PORT
// like tessikCore and answers every line with a prepared line (an answer of getIsInit, or for
// a line naming getProxies a prepared line of BYTES bytes) until the stream ends.
//
//   line_server PORT [BYTES]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const size_t bigBytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3 << 20;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string small = R"({"id":"a","method":"getIsInit","data":false,"code":0})"
                            "\n";
  std::string big = R"({"id":"p","method":"getProxies","data":")";
  big.append(bigBytes, 'x');
  big += "\",\"code\":0}\n";
  std::string buffer;
  size_t begin = 0;
  char chunk[1 << 16];
  for (;;) {
    const size_t end = buffer.find('\n', begin);
    if (end == std::string::npos) {
      buffer.erase(0, begin);
      begin = 0;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return 0;
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    const bool proxies = std::string_view(buffer).substr(begin, end - begin).find("getProxies") !=
                         std::string_view::npos;
    begin = end + 1;
    if (!WriteAll(fd, proxies ? big : small)) return 0;
  }
}
