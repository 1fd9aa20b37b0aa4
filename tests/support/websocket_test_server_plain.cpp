// The WebSocket test server's connections over plain TCP.
#include "support/websocket_test_server_serve.h"

namespace rz::test {

template void WebSocketTestServer::serveConnection<false>(int handle, std::size_t index);

}  // namespace rz::test
