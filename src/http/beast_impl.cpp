// The one translation unit that compiles Beast, Asio's TLS layer and Boost.URL.
#ifndef VELK_NO_TLS
#include <boost/asio/ssl/impl/src.hpp>
#endif
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
