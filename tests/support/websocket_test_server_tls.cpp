// The WebSocket test server's connections over TLS.
#include "support/websocket_test_server_serve.h"

namespace rz::test {

template void WebSocketTestServer::serveConnection<true>(int handle, std::size_t index);

}  // namespace rz::test
