#include "common/singleflight/singleflight.h"

#ifndef BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED
#define BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED
#endif
#include <boost/stacktrace.hpp>
#include <system_error>

namespace tessik::singleflight {

namespace {

std::string DescribeValue(const std::exception_ptr& value) {
  try {
    std::rethrow_exception(value);
  } catch (const Error& e) {
    return e.Text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

PanicError::PanicError(std::exception_ptr value, std::string stack)
    : value_(std::move(value)),
      valueText_(std::make_shared<const std::string>(DescribeValue(value_))),
      stack_(std::make_shared<const std::string>(std::move(stack))),
      text_(std::make_shared<const std::string>(*valueText_ + "\n\n" + *stack_)) {}

std::optional<Error> PanicError::Unwrap() const {
  try {
    std::rethrow_exception(value_);
  } catch (const Error& e) {
    return e;
  } catch (const std::system_error& e) {
    return Error::FromCode(e.code());
  } catch (...) {
    return std::nullopt;
  }
}

std::string CurrentStack() {
  // Skip this function's own frame, as the stack is meant to start at the caller.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
}

const Error& ErrAbandoned() {
  static const Error& e = *new Error(Error::New("singleflight: work ended without a result"));
  return e;
}

}  // namespace tessik::singleflight
