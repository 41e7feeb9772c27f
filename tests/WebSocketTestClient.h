#pragma once

#include "FreePorts.h"

#include <string>

namespace KwimblyTest {

// A bare WebSocket client over loopback: enough to watch what the server sends.
class WebSocketTestClient {
public:
	// Connects to 127.0.0.1 and completes the opening handshake, retrying the
	// connection until the server listens or the time is up; throws then.
	// A receive buffer size above 0 is set before connecting, to keep the
	// kernel from absorbing much of what a client that never reads is sent.
	explicit WebSocketTestClient(int port, double timeoutSeconds = 60.0, int receiveBufferBytes = 0);
	~WebSocketTestClient();
	WebSocketTestClient(const WebSocketTestClient &) = delete;
	WebSocketTestClient &operator=(const WebSocketTestClient &) = delete;

	// The next text message; false when the server closed the connection.
	// A closing frame is answered with one, as clients do. Throws when
	// nothing complete arrives in time.
	bool readMessage(std::string &message, double timeoutSeconds = 60.0);
	// The status code of the server's closing frame; 0 while none came, and
	// when the connection ended without one.
	int closeStatus() const;
	// A masked text frame, as clients send them.
	void sendText(const std::string &text);
	// Drops the connection with a TCP reset (SO_LINGER 0) instead of a
	// closing handshake, as a client that crashes or loses its network does.
	void resetConnection();

private:
	void readExactly(std::string &into, size_t count, double timeoutSeconds);
	void sendFrame(int opcode, const std::string &payload);

	int socketDescriptor;
	std::string received;
	bool closed;
	int receivedCloseStatus;
};

// Sends raw bytes to the port and returns everything read until the server
// closes the connection or the time is up.
std::string rawExchange(int port, const std::string &request, double timeoutSeconds = 60.0);

} // namespace KwimblyTest
