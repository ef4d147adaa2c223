#include "host_visit.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace brevant_vops::testing {

std::pair<int, std::string> visit_host(int port, std::string_view host, std::string_view target,
                                       std::string_view bearer) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  // The address is always loopback, so `host` reaches the service only as a header, never through
  // name resolution.
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host);
  // An empty `bearer` sends no authorization header at all, rather than a bare "Bearer ".
  if (!bearer.empty()) request.set(http::field::authorization, "Bearer " + std::string(bearer));
  request.set(http::field::connection, "close");
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {static_cast<int>(response.result_int()), response.body()};
}

}  // namespace brevant_vops::testing
