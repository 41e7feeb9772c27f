#pragma once

#include "CustomWebsocketServerLogger.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace Kwimbly {

class Logger;
class Status;

// The library's stock asio configuration without TLS, logging through the
// program's own log.
struct CustomWebsocketServerConfig : public websocketpp::config::asio {
	typedef CustomWebsocketServerConfig type;
	typedef websocketpp::config::asio base;

	typedef base::concurrency_type concurrency_type;
	typedef base::request_type request_type;
	typedef base::response_type response_type;
	typedef base::message_type message_type;
	typedef base::con_msg_manager_type con_msg_manager_type;
	typedef base::endpoint_msg_manager_type endpoint_msg_manager_type;
	typedef CustomWebsocketServerLogger<concurrency_type, websocketpp::log::elevel, WEBSOCKET_LOGGER_ERROR> elog_type;
	typedef CustomWebsocketServerLogger<concurrency_type, websocketpp::log::alevel, WEBSOCKET_LOGGER_ACCESS> alog_type;
	typedef base::rng_type rng_type;

	struct transport_config : public base::transport_config {
		typedef type::concurrency_type concurrency_type;
		typedef type::alog_type alog_type;
		typedef type::elog_type elog_type;
		typedef type::request_type request_type;
		typedef type::response_type response_type;
		typedef websocketpp::transport::asio::basic_socket::endpoint socket_type;
	};

	typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

// Pushes every output text to every connected client, on its own thread
// "HTTPServer". Clients only listen; whatever they send is discarded.
class OutputDriverWebSocketServer {
public:
	// Gives a new client its first message: the last frame that carried the
	// basis flag, serialised ("null" before there is one).
	typedef std::function<std::string()> BasisFrameTextSource;

	// Reads the two settings of the OutputDriver section and, when the server
	// is enabled, listens on the port and starts its thread. An exception that
	// ends the thread sets the emergency stop of status.
	OutputDriverWebSocketServer(json config, Status *status, Logger *logger, BasisFrameTextSource basisFrameText);
	// Stops the thread first when it still runs.
	~OutputDriverWebSocketServer() noexcept(false);
	// Clears the running flag and waits for the thread. Within about 100 ms
	// the thread closes every connection after what is queued for it (a
	// client that comes later is closed at once); it ends once every client
	// has closed, or after CLOSING_WAIT_SECONDS, dropping the clients that
	// are still open; an emergency stop of status drops them within about
	// 100 ms, whether it comes before or during that wait.
	void stop();
	// Queues the text for every open connection.
	void broadcast(const std::string &text);
	static int runServerThread(void *data);

	// A client that has this many bytes waiting to be sent is not reading; it
	// is closed rather than let the queue grow without bound.
	static constexpr size_t MAX_QUEUED_BYTES_PER_CLIENT = 8 * 1024 * 1024;
	// How long the end of a run waits for the clients, all together, to take
	// what is queued for them and close.
	static constexpr int CLOSING_WAIT_SECONDS = 10;

private:
	typedef websocketpp::server<CustomWebsocketServerConfig> Server;

	void listenForClients();
	void onOpen(websocketpp::connection_hdl connection);
	void onClose(websocketpp::connection_hdl connection);
	void scheduleTimer();
	void onTimer(const websocketpp::lib::error_code &error);
	void closeEveryConnection();
	void closeAfterWhatIsQueued(websocketpp::connection_hdl connection);
	bool stopWhenEveryClientHasClosed();
	bool closeIfNotReading(websocketpp::connection_hdl connection, size_t textSize);
	static bool isConnectionGone(const websocketpp::exception &sendFailure);

	Status *status;
	Logger *logger;
	BasisFrameTextSource basisFrameText;
	SDL_mutex *websocketMutex;
	int serverPort;
	bool serverEnabled;
	Server server;
	std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> connectionList;
	bool serverRunning;
	// Once the run has ended: the connections whose closing handshake has
	// begun and not ended, and when to stop waiting for them.
	bool closing;
	std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> closingConnections;
	std::chrono::steady_clock::time_point closingDeadline;
	SDL_Thread *serverThread;
};

} // namespace Kwimbly
