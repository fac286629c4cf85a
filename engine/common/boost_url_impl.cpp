// The one translation unit that compiles Boost.URL (used header-only; Debian ships no library).
#include <boost/url/src.hpp>
