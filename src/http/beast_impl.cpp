// The one translation unit that compiles Beast, Asio's TLS layer and Boost.URL.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
