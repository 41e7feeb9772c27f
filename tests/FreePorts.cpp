#include "FreePorts.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace KwimblyTest {

namespace {

// Binds a socket to the address (port 0) and fills in the port it got; the
// socket is closed before the port is handed out, whatever happens.
void bindToAChosenPort(int family, int type, sockaddr *address, socklen_t length, const std::string &what) {
	int descriptor = socket(family, type, 0);
	bool bound = descriptor >= 0 && bind(descriptor, address, length) == 0 && getsockname(descriptor, address, &length) == 0;
	int error = errno;
	if(descriptor >= 0) {
		close(descriptor);
	}
	if(!bound) {
		throw std::runtime_error("could not find a free " + what + " port: " + strerror(error));
	}
}

} // namespace

int freeTcpPort() {
	sockaddr_in6 address;
	memset(&address, 0, sizeof(address));
	address.sin6_family = AF_INET6;
	address.sin6_addr = in6addr_any;
	bindToAChosenPort(AF_INET6, SOCK_STREAM, (sockaddr *)&address, sizeof(address), "TCP");
	return ntohs(address.sin6_port);
}

int freeUdpPort() {
	sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_ANY);
	bindToAChosenPort(AF_INET, SOCK_DGRAM, (sockaddr *)&address, sizeof(address), "UDP");
	return ntohs(address.sin_port);
}

} // namespace KwimblyTest
