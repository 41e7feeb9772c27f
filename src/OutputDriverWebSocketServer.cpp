#include "OutputDriverWebSocketServer.h"

#include "Logger.h"
#include "Status.h"

#include <cstdint>
#include <functional>
#include <stdexcept>

namespace Kwimbly {

namespace {

const char *PORT_KEY_PATH = "/Kwimbly/OutputDriver/websocketServerPort";

} // namespace

OutputDriverWebSocketServer::OutputDriverWebSocketServer(json config, Status *status, Logger *logger, BasisFrameTextSource basisFrameText)
	: status(status), logger(logger), basisFrameText(basisFrameText), websocketMutex(NULL), serverPort(0), serverEnabled(false), serverRunning(false), closing(false), serverThread(NULL) {
	websocketMutex = Utilities::createMutex();
	try {
		json &section = config["Kwimbly"]["OutputDriver"];
		// Read wide, so that a huge number cannot wrap into the range.
		int64_t port = section["websocketServerPort"].get<int64_t>();
		if(port < 1 || port > 65535) {
			throw std::runtime_error(Utilities::settingMessage(PORT_KEY_PATH, "Server port is invalid"));
		}
		serverPort = (int)port;
		serverEnabled = section["websocketServerEnabled"].get<bool>();

		server.clear_access_channels(websocketpp::log::alevel::all);
		server.set_access_channels(websocketpp::log::alevel::connect | websocketpp::log::alevel::disconnect | websocketpp::log::alevel::app | websocketpp::log::alevel::http | websocketpp::log::alevel::fail);
		server.set_error_channels(websocketpp::log::elevel::all);

		if(serverEnabled) {
			listenForClients();
			serverRunning = true;
			serverThread = SDL_CreateThread(runServerThread, "HTTPServer", this);
			if(serverThread == NULL) {
				throw std::runtime_error("Failed spawning worker thread!");
			}
		}
	} catch(...) {
		SDL_DestroyMutex(websocketMutex);
		throw;
	}
}

OutputDriverWebSocketServer::~OutputDriverWebSocketServer() noexcept(false) {
	stop();
	SDL_DestroyMutex(websocketMutex);
}

void OutputDriverWebSocketServer::stop() {
	if(serverThread == NULL) {
		return;
	}
	{
		SCOPED_LOCK(guard, websocketMutex);
		serverRunning = false;
	}
	SDL_WaitThread(serverThread, NULL);
	serverThread = NULL;
}

// Before the thread starts, so that a port that another program holds stops
// start-up with an error that names the setting, before anything has run.
void OutputDriverWebSocketServer::listenForClients() {
	server.init_asio();
	server.set_reuse_addr(true);
	server.set_open_handler(std::bind(&OutputDriverWebSocketServer::onOpen, this, std::placeholders::_1));
	server.set_close_handler(std::bind(&OutputDriverWebSocketServer::onClose, this, std::placeholders::_1));
	websocketpp::lib::error_code error;
	server.listen(websocketpp::lib::asio::ip::tcp::v6(), (uint16_t)serverPort, error);
	if(error) {
		throw std::runtime_error(Utilities::settingMessage(PORT_KEY_PATH, "Could not listen on port " + std::to_string(serverPort) + ": " + error.message()));
	}
	server.start_accept();
}

int OutputDriverWebSocketServer::runServerThread(void *data) {
	OutputDriverWebSocketServer *self = (OutputDriverWebSocketServer *)data;
	try {
		self->logger->debug1("WebSocket Server Thread Alive!");
		self->scheduleTimer();
		self->server.run();
		self->logger->debug1("WebSocket Server Thread Terminating.");
		return 0;
	} catch(std::exception &e) {
		self->logger->emergency("Uncaught exception in web socket server thread: %s", e.what());
		self->status->setEmergency();
		return 1;
	}
}

void OutputDriverWebSocketServer::scheduleTimer() {
	server.set_timer(100, std::bind(&OutputDriverWebSocketServer::onTimer, this, std::placeholders::_1));
}

void OutputDriverWebSocketServer::onTimer(const websocketpp::lib::error_code &error) {
	if(error) {
		logger->error("WebSocket Library Reported an Error: %s", error.message().c_str());
		throw std::runtime_error("WebSocket server error!");
	}
	SCOPED_LOCK(guard, websocketMutex);
	if(!serverRunning) {
		if(!closing) {
			closeEveryConnection();
		}
		if(stopWhenEveryClientHasClosed()) {
			return;
		}
		// An emergency stop (a further stop signal, a failure on a thread)
		// stops the program at once: nobody waits for the clients any more.
		if(status->getEmergency()) {
			logger->warning("Gave up on %zu WebSocket client(s) that did not take their last frames and close before the emergency stop; their connections are dropped.", closingConnections.size());
			server.stop();
			return;
		}
		if(std::chrono::steady_clock::now() >= closingDeadline) {
			logger->warning("Gave up on %zu WebSocket client(s) that did not take their last frames and close within %d seconds of the end of the run; their connections are dropped.", closingConnections.size(), CLOSING_WAIT_SECONDS);
			server.stop();
			return;
		}
	}
	guard.unlock();
	scheduleTimer();
}

// Stopping the io loop would drop what is still queued for slow clients: the
// last frames of the run. Each connection is closed instead, its closing
// frame queued behind those frames, and the loop runs on until every client
// has closed. The listening socket stays open (closing it makes the library
// report the cancelled accept as a failure); clients that come now are
// closed at once.
void OutputDriverWebSocketServer::closeEveryConnection() {
	closing = true;
	closingDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(CLOSING_WAIT_SECONDS);
	logger->debug1("The run has ended: closing %zu WebSocket connection(s), each once what is queued for it has been sent.", connectionList.size());
	for(websocketpp::connection_hdl connection : connectionList) {
		closeAfterWhatIsQueued(connection);
	}
	connectionList.clear();
}

void OutputDriverWebSocketServer::closeAfterWhatIsQueued(websocketpp::connection_hdl connection) {
	websocketpp::lib::error_code error;
	Server::connection_ptr connectionPointer = server.get_con_from_hdl(connection, error);
	if(error) {
		return;
	}
	closingConnections.insert(connection);
	// The wait for all clients is bounded here, in one place; the library's
	// own bound for the closing handshake would cut a slow client short.
	connectionPointer->set_close_handshake_timeout(0);
	// A connection that is closing already, or gone, ends by itself; its
	// close handler takes it out of the set.
	connectionPointer->close(websocketpp::close::status::going_away, "The run has ended.", error);
}

bool OutputDriverWebSocketServer::stopWhenEveryClientHasClosed() {
	if(!closing || !closingConnections.empty()) {
		return false;
	}
	server.stop();
	return true;
}

void OutputDriverWebSocketServer::onOpen(websocketpp::connection_hdl connection) {
	std::string firstText = basisFrameText();
	SCOPED_LOCK(guard, websocketMutex);
	logger->debug1("WebSocket Connection Opened.");
	// It came after the run ended: no frame is coming. Nobody waits for it
	// either: still open when the last client of the run has closed, it is
	// dropped.
	if(closing) {
		websocketpp::lib::error_code error;
		server.close(connection, websocketpp::close::status::going_away, "The run has ended.", error);
		return;
	}
	// One client that fails here must not stop the stream for everyone else.
	try {
		server.send(connection, firstText, websocketpp::frame::opcode::text);
	} catch(websocketpp::exception &e) {
		logger->error("Could not send the basis frame to a new WebSocket client; it gets no frames: %s", e.what());
		return;
	}
	connectionList.insert(connection);
}

void OutputDriverWebSocketServer::onClose(websocketpp::connection_hdl connection) {
	SCOPED_LOCK(guard, websocketMutex);
	connectionList.erase(connection);
	closingConnections.erase(connection);
	logger->debug1("WebSocket Connection Closed.");
	stopWhenEveryClientHasClosed();
}

void OutputDriverWebSocketServer::broadcast(const std::string &text) {
	SCOPED_LOCK(guard, websocketMutex);
	for(auto connection = connectionList.begin(); connection != connectionList.end();) {
		if(closeIfNotReading(*connection, text.size())) {
			connection = connectionList.erase(connection);
			continue;
		}
		try {
			server.send(*connection, text, websocketpp::frame::opcode::text);
		} catch(websocketpp::exception &e) {
			logger->error("Got a websocket exception: %s", e.what());
			if(!isConnectionGone(e)) {
				// The text itself is at fault: no client can take it.
				break;
			}
			// The connection will never be open again (its peer dropped it,
			// say): only that client leaves, and at once, so that later
			// frames do not fail on it again before its close handler runs.
			connection = connectionList.erase(connection);
			continue;
		}
		++connection;
	}
}

// Closing or closed, or already destroyed.
bool OutputDriverWebSocketServer::isConnectionGone(const websocketpp::exception &sendFailure) {
	return sendFailure.code() == websocketpp::error::invalid_state || sendFailure.code() == websocketpp::error::bad_connection;
}

// Closed clients leave the list at once, so that a broadcast never meets
// them while their closing handshake waits behind the unread frames.
bool OutputDriverWebSocketServer::closeIfNotReading(websocketpp::connection_hdl connection, size_t textSize) {
	websocketpp::lib::error_code error;
	Server::connection_ptr connectionPointer = server.get_con_from_hdl(connection, error);
	if(error) {
		return false;
	}
	size_t queuedBytes = connectionPointer->get_buffered_amount();
	if(queuedBytes + textSize <= MAX_QUEUED_BYTES_PER_CLIENT) {
		return false;
	}
	logger->warning("Closing a WebSocket client that is not reading: %zu bytes are already waiting to be sent to it.", queuedBytes);
	server.close(connection, websocketpp::close::status::policy_violation, "not reading", error);
	return true;
}

} // namespace Kwimbly
