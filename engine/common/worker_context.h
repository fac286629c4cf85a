#pragma once
// Which worker the calling thread is, for code that must hand work back to the worker that owns
// something (see runtime.h: every coroutine of a connection runs on one worker).

#include <boost/asio/io_context.hpp>

namespace tessik {

// The io_context the calling worker thread of any `Workers` runs; null off the workers.
boost::asio::io_context* CurrentWorkerContext();

}  // namespace tessik
