/*
 * A minimal WebSocket client for tests: it connects over loopback, performs the HTTP upgrade, and
 * then reads and writes frames on one socket. The constructor connects through connectLoopback,
 * sends the upgrade request and reads until the blank line that ends the response headers. Any
 * bytes after that line stay in received, the buffer every later frame read starts from.
 * readMessage takes frame headers and payloads through readExactly, which tops received up with
 * readSome under a deadline. The closed flag, set when the stream ends or a close frame arrives,
 * is what callers must test after each read.
 */
#include "WebSocketTestClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace KwimblyTest {

namespace {

typedef std::chrono::steady_clock Clock;

double secondsLeft(Clock::time_point deadline) {
	return std::chrono::duration<double>(deadline - Clock::now()).count();
}

int connectLoopback(int port, double timeoutSeconds, int receiveBufferBytes) {
	Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
	for(;;) {
		// A new socket for each try: one whose connect failed is closed below and never reused.
		int descriptor = socket(AF_INET, SOCK_STREAM, 0);
		if(descriptor < 0) {
			throw std::runtime_error("socket() failed");
		}
		if(receiveBufferBytes > 0) {
			setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
		}
		sockaddr_in address;
		memset(&address, 0, sizeof(address));
		address.sin_family = AF_INET;
		address.sin_port = htons((uint16_t)port);
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if(connect(descriptor, (sockaddr *)&address, sizeof(address)) == 0) {
			return descriptor;
		}
		close(descriptor);
		// The deadline is checked only after a failed attempt, so at least one connect is made
		// even with a timeout of 0.
		if(secondsLeft(deadline) <= 0.0) {
			throw std::runtime_error("nothing listens on port " + std::to_string(port));
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

// Reads what is there, waiting up to the deadline; 0 bytes at the end of the stream.
ssize_t readSome(int descriptor, char *buffer, size_t size, Clock::time_point deadline) {
	pollfd waiting = {descriptor, POLLIN, 0};
	double left = secondsLeft(deadline);
	// poll takes whole milliseconds, so the rest is rounded down and 1 is added: 0.25 s left waits
	// 251 ms, and less than 1 ms left still waits 1 ms. After the deadline, a 0 timeout still
	// picks up data already there.
	int ready = poll(&waiting, 1, left <= 0.0 ? 0 : (int)(left * 1000.0) + 1);
	// A time-out (0) and a poll error (-1) both end in this exception.
	if(ready <= 0) {
		throw std::runtime_error("timed out waiting for the server");
	}
	ssize_t count = read(descriptor, buffer, size);
	// A reset is how a server that stops without a closing handshake may end.
	if(count < 0 && errno == ECONNRESET) {
		return 0;
	}
	if(count < 0) {
		throw std::runtime_error(std::string("read() failed: ") + strerror(errno));
	}
	return count;
}

void writeAll(int descriptor, const std::string &bytes) {
	size_t sent = 0;
	while(sent < bytes.size()) {
		// MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
		// which would end the test process.
		ssize_t count = send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
		if(count <= 0) {
			throw std::runtime_error("send() failed");
		}
		sent += (size_t)count;
	}
}

} // namespace

WebSocketTestClient::WebSocketTestClient(int port, double timeoutSeconds, int receiveBufferBytes) : socketDescriptor(-1), closed(false), receivedCloseStatus(0) {
	socketDescriptor = connectLoopback(port, timeoutSeconds, receiveBufferBytes);
	writeAll(socketDescriptor,
		"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
			"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
	Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
	size_t headerEnd;
	while((headerEnd = received.find("\r\n\r\n")) == std::string::npos) {
		char buffer[4096];
		ssize_t count = readSome(socketDescriptor, buffer, sizeof(buffer), deadline);
		if(count == 0) {
			// Closed by hand before throwing, since a constructor that throws gets no destructor
			// call.
			close(socketDescriptor);
			throw std::runtime_error("the server closed the connection during the handshake");
		}
		received.append(buffer, (size_t)count);
	}
	// Only the first 12 bytes, the status line, are compared; the other response headers are not
	// examined.
	if(received.compare(0, 12, "HTTP/1.1 101") != 0) {
		std::string answer = received.substr(0, headerEnd);
		close(socketDescriptor);
		throw std::runtime_error("handshake refused: " + answer);
	}
	// Drops the headers and the 4-byte terminator, leaving at the front of received any frame
	// bytes that came in the same read.
	received.erase(0, headerEnd + 4);
}

WebSocketTestClient::~WebSocketTestClient() {
	if(socketDescriptor >= 0) {
		close(socketDescriptor);
	}
}

// If the stream ends before count bytes are there, this sets closed and leaves into untouched.
// Bytes past count stay in received for the next call.
void WebSocketTestClient::readExactly(std::string &into, size_t count, double timeoutSeconds) {
	Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
	while(received.size() < count) {
		char buffer[65536];
		ssize_t got = readSome(socketDescriptor, buffer, sizeof(buffer), deadline);
		if(got == 0) {
			closed = true;
			return;
		}
		received.append(buffer, (size_t)got);
	}
	into = received.substr(0, count);
	received.erase(0, count);
}

bool WebSocketTestClient::readMessage(std::string &message, double timeoutSeconds) {
	message.clear();
	for(;;) {
		std::string header;
		// Each readExactly call starts its own deadline, so a message made of several frames may
		// take longer than timeoutSeconds in all.
		readExactly(header, 2, timeoutSeconds);
		if(closed) {
			return false;
		}
		bool final = (header[0] & 0x80) != 0;
		int opcode = header[0] & 0x0f;
		// The 7-bit length, mask bit stripped: 126 means a 2-byte length follows, 127 an 8-byte
		// one.
		uint64_t length = header[1] & 0x7f;
		if(length >= 126) {
			std::string extended;
			readExactly(extended, length == 126 ? 2 : 8, timeoutSeconds);
			if(closed) {
				return false;
			}
			length = 0;
			for(char byte : extended) {
				// Big-endian: the bytes 0x01 0x2C give 300.
				length = (length << 8) | (unsigned char)byte;
			}
		}
		std::string payload;
		readExactly(payload, (size_t)length, timeoutSeconds);
		if(closed) {
			return false;
		}
		if(opcode == 0x8) {
			closed = true;
			if(payload.size() >= 2) {
				// E.g. 0x03 0xE8 gives 1000; a payload under 2 bytes leaves closeStatus at 0.
				receivedCloseStatus = ((unsigned char)payload[0] << 8) | (unsigned char)payload[1];
			}
			try {
				sendFrame(0x8, payload.substr(0, 2));
			} catch(std::runtime_error &) {
				// The server has dropped the connection already.
			}
			return false;
		}
		// Text frames and continuations are joined until one has the final bit; a frame with any
		// other opcode is read and dropped.
		if(opcode == 0x1 || opcode == 0x0) {
			message += payload;
			if(final) {
				return true;
			}
		}
		// Pings and pongs carry nothing to check.
	}
}

int WebSocketTestClient::closeStatus() const {
	return receivedCloseStatus;
}

void WebSocketTestClient::sendText(const std::string &text) {
	sendFrame(0x1, text);
}

void WebSocketTestClient::sendFrame(int opcode, const std::string &payload) {
	if(payload.size() > 0xffff) {
		throw std::invalid_argument("the test client sends short frames only");
	}
	std::string frame;
	frame.push_back((char)(0x80 | opcode));
	if(payload.size() < 126) {
		// 0x80 is the mask bit that client frames carry: a 5-byte payload gives 0x85.
		frame.push_back((char)(0x80 | payload.size()));
	} else {
		// 126 announces a 16-bit big-endian length: 300 bytes give 0xFE, 0x01, 0x2C.
		frame.push_back((char)(0x80 | 126));
		frame.push_back((char)((payload.size() >> 8) & 0xff));
		frame.push_back((char)(payload.size() & 0xff));
	}
	const char mask[4] = {0x12, 0x34, 0x56, 0x78};
	frame.append(mask, 4);
	for(size_t at = 0; at < payload.size(); at++) {
		frame.push_back((char)(payload[at] ^ mask[at % 4]));
	}
	writeAll(socketDescriptor, frame);
}

void WebSocketTestClient::resetConnection() {
	linger abortive = {1, 0};
	// A linger time of 0 makes close send a reset and drop any unsent data.
	setsockopt(socketDescriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
	close(socketDescriptor);
	socketDescriptor = -1;
	closed = true;
}

std::string rawExchange(int port, const std::string &request, double timeoutSeconds) {
	// A failed connect throws out of this function; only errors after connecting are caught below.
	int descriptor = connectLoopback(port, timeoutSeconds, 0);
	std::string answer;
	try {
		writeAll(descriptor, request);
		Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
		for(;;) {
			char buffer[4096];
			ssize_t count = readSome(descriptor, buffer, sizeof(buffer), deadline);
			if(count == 0) {
				break;
			}
			answer.append(buffer, (size_t)count);
		}
	} catch(std::runtime_error &) {
		// A server that keeps the connection open: what came so far is the answer.
	}
	// Closed on both paths, whether the stream ended or a read threw.
	close(descriptor);
	return answer;
}

} // namespace KwimblyTest
