// The network side: accepts TCP connections, speaks HTTP/1.1 and the push WebSocket, and hands
// each request to the Api. All Boost.Beast code lives in server.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "api.h"

namespace brindamel::relay {

class Server {
 public:
  // One event loop per thread, each run by a single thread: connections are spread over them and
  // never share a loop's lock. The first one also runs the acceptor.
  Server(const std::vector<boost::asio::io_context*>& loops, Api& api);
  ~Server();

  // Binds and listens on host:port (port 0 picks a free one). On success `bound` holds the real
  // "HOST:PORT"; on failure it holds the reason.
  [[nodiscard]] bool listen(const std::string& host, std::uint16_t port, std::string& bound);

  // Starts accepting connections on the io_context.
  void start();

  // Stops accepting and asks every push socket to close. Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace brindamel::relay
