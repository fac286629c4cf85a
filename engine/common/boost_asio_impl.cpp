// The one translation unit that compiles Asio's non-template code (the engine defines
// BOOST_ASIO_SEPARATE_COMPILATION for itself and everything that links it).
#include <boost/asio/impl/src.hpp>
