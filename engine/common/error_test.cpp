#include "common/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace tessik {
namespace {

TEST(Error, WrapKeepsCauseAndText) {
  Error base = Error::New("connection refused");
  Error wrapped = Error::Wrap(Error::Wrap(base, "dial"), "connect failed");
  EXPECT_EQ(wrapped.Text(), "connect failed: dial: connection refused");
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(wrapped, Error::New("connection refused")));
}

TEST(Error, SentinelsCompareByIdentity) {
  Error eof = ErrEOF();
  EXPECT_TRUE(Is(eof, ErrEOF()));
  EXPECT_FALSE(Is(Error::New("EOF"), ErrEOF()));
  EXPECT_TRUE(ErrTimeout().IsTimeout());
  EXPECT_TRUE(Error::Wrap(ErrTimeout(), "read").IsTimeout());
  EXPECT_FALSE(ErrEOF().IsTimeout());
  EXPECT_EQ(ErrClosedPipe().Text(), "io: read/write on closed pipe");
  EXPECT_EQ(ErrShortBuffer().Text(), "short buffer");
  EXPECT_EQ(ErrNetClosing().Text(), "use of closed network connection");
}

TEST(Error, JoinDropsEmptyPartsAndKeepsCauses) {
  Error a = Error::New("a failed");
  Error b = Error::New("b failed");
  auto joined = Error::Join({a, Error::New(""), b});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->Text(), "a failed\nb failed");
  EXPECT_TRUE(Is(*joined, a));
  EXPECT_TRUE(Is(*joined, b));
  EXPECT_FALSE(Error::Join({}).has_value());
  EXPECT_FALSE(Error::Join({Error::New("")}).has_value());
}

TEST(Error, FromCode) {
  Error e = Error::FromErrno(ETIMEDOUT);
  EXPECT_TRUE(e.IsTimeout());
  EXPECT_TRUE(IsCode(Error::Wrap(e, "x"), std::make_error_code(std::errc::timed_out)));
  // A socket's error comes in the system's category, as Asio gives it; the caller names it
  // generically.
  Error reset = Error::FromCode(
      boost::system::error_code(ECONNRESET, boost::asio::error::get_system_category()));
  EXPECT_TRUE(IsCode(Error::Wrap(reset, "push"), std::make_error_code(std::errc::connection_reset)));
  EXPECT_TRUE(IsCode(Error::FromCode(std::error_code(ECONNRESET, std::system_category())),
                     std::make_error_code(std::errc::connection_reset)));
  EXPECT_FALSE(IsCode(reset, std::make_error_code(std::errc::broken_pipe)));
  EXPECT_FALSE(IsCode(Error::FromCode(boost::asio::error::make_error_code(boost::asio::error::eof)),
                      std::error_code(boost::asio::error::eof, std::generic_category())));
}

}  // namespace
}  // namespace tessik
