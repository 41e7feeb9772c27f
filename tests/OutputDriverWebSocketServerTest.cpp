/*
 * Tests the WebSocket server of the output driver: its settings checks, the basis frame each new
 * client gets first, broadcasts, and what happens when clients leave, fail, stall or reset. They
 * also cover the wait at the end of the run and how an emergency stop cuts it short, a port
 * already in use, and how library log lines are routed. Each fixture test starts a server on a
 * free port whose basis callback returns basisFrameText, which the test thread may change at any
 * time. Clients count as joined once connectClient has read their first message; broadcasts sent
 * earlier do not reach them.
 */
#include "OutputDriverWebSocketServer.h"
#include "FrameStoreTestSupport.h"
#include "Status.h"
#include "TestSupport.h"
#include "WebSocketTestClient.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Kwimbly;
using KwimblyTest::contains;
using KwimblyTest::countOf;
using KwimblyTest::LogCapture;
using KwimblyTest::WebSocketTestClient;

namespace {

// A null argument leaves its key out, so a case can test a missing setting: serverConfig(nullptr,
// true) gives a section with websocketServerEnabled alone.
json serverConfig(json port, json enabled) {
	json section = json::object();
	if(!port.is_null()) {
		section["websocketServerPort"] = port;
	}
	if(!enabled.is_null()) {
		section["websocketServerEnabled"] = enabled;
	}
	return json{{"Kwimbly", {{"OutputDriver", section}}}};
}

class WebSocketServerTest : public ::testing::Test {
protected:
	// basisFrameText starts as "null", which is what connectClient expects before any test sets a
	// basis.
	WebSocketServerTest() : status(false), logger("OutputDriver"), basisFrameText("null"), port(KwimblyTest::freeTcpPort()) {}

	std::unique_ptr<OutputDriverWebSocketServer> startServer() {
		// The callback copies basisFrameText under basisMutex, the same lock that
		// setBasisFrameText takes, so a change on the test thread never overlaps a read.
		return std::unique_ptr<OutputDriverWebSocketServer>(new OutputDriverWebSocketServer(serverConfig(port, true), &status, &logger, [this]() {
			std::lock_guard<std::mutex> lock(basisMutex);
			return basisFrameText;
		}));
	}

	void setBasisFrameText(const std::string &text) {
		std::lock_guard<std::mutex> lock(basisMutex);
		basisFrameText = text;
	}

	// A client counts as connected once it got its first message: the server
	// adds it to the broadcast list in the same step.
	std::unique_ptr<WebSocketTestClient> connectClient(std::string expectedFirstText, int receiveBufferBytes = 0) {
		std::unique_ptr<WebSocketTestClient> client(new WebSocketTestClient(port, 60.0, receiveBufferBytes));
		std::string first;
		// EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that
		// return void.
		EXPECT_TRUE(client->readMessage(first));
		EXPECT_EQ(first, expectedFirstText);
		return client;
	}

	// Declared first, so it is constructed before the logger and status and outlives them.
	LogCapture capture;
	Status status;
	Logger logger;
	std::mutex basisMutex;
	std::string basisFrameText;
	int port;
};

} // namespace

TEST(WebSocketServerSettings, AreCheckedWhetherOrNotTheServerRuns) {
	LogCapture capture;
	Status status(false);
	Logger logger("OutputDriver");
	auto noBasis = []() { return std::string("null"); };
	struct Case {
		std::string name;
		json config;
		std::string error;
	};
	// 4294967297 is 2^32 + 1. Cut to 32 bits it would be port 1, so it must be refused as out of
	// range rather than wrapped.
	const std::vector<Case> cases = {
		{"port 0", serverConfig(0, false), "(/Kwimbly/OutputDriver/websocketServerPort) Server port is invalid"},
		{"port above the range", serverConfig(65536, true), "(/Kwimbly/OutputDriver/websocketServerPort) Server port is invalid"},
		{"negative port", serverConfig(-80, false), "(/Kwimbly/OutputDriver/websocketServerPort) Server port is invalid"},
		{"port past the integers", serverConfig(4294967297, true), "(/Kwimbly/OutputDriver/websocketServerPort) Server port is invalid"},
		{"port missing", serverConfig(nullptr, true), "type must be number"},
		{"port as a string", serverConfig("8080", false), "type must be number"},
		{"enabled missing", serverConfig(8080, nullptr), "type must be boolean"},
		{"enabled as a number", serverConfig(8080, 1), "type must be boolean"},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		try {
			// Every case must throw from the constructor. Reaching the next line means the
			// settings were accepted.
			OutputDriverWebSocketServer server(c.config, &status, &logger, noBasis);
			ADD_FAILURE() << "accepted";
		} catch(std::exception &e) {
			EXPECT_TRUE(contains(e.what(), c.error)) << e.what();
		}
	}

	// Disabled: nothing listens and a broadcast reaches nobody.
	int port = KwimblyTest::freeTcpPort();
	OutputDriverWebSocketServer disabled(serverConfig(port, false), &status, &logger, noBasis);
	disabled.broadcast("{}");
	// Nothing listens on a disabled server, so a connection with a 0.2 s limit throws.
	EXPECT_THROW(WebSocketTestClient(port, 0.2), std::runtime_error);
	EXPECT_FALSE(contains(capture.contents(), "WebSocket Server Thread Alive!"));
}

TEST_F(WebSocketServerTest, ClientGetsTheBasisFrameFirstThenEveryLaterFrame) {
	KwimblyTest::Watchdog watchdog(60);
	std::unique_ptr<OutputDriverWebSocketServer> server = startServer();
	std::unique_ptr<WebSocketTestClient> early = connectClient("null");

	// What clients send is ignored and the connection stays open.
	early->sendText("{\"hello\":\"server\"}");
	server->broadcast("{\"frame\":1}");
	const std::string basis = "{\"meta\":{\"basis\":true,\"frameNumber\":2,\"startTime\":0.04}}";
	// The basis is set before it is broadcast, so the late client gets it as its first message and
	// not again in the broadcast.
	setBasisFrameText(basis);
	server->broadcast(basis);

	std::unique_ptr<WebSocketTestClient> late = connectClient(basis);
	server->broadcast("{\"frame\":3}");

	std::string message;
	for(const std::string &expected : {std::string("{\"frame\":1}"), basis, std::string("{\"frame\":3}")}) {
		ASSERT_TRUE(early->readMessage(message));
		EXPECT_EQ(message, expected);
	}
	ASSERT_TRUE(late->readMessage(message));
	EXPECT_EQ(message, "{\"frame\":3}");

	// Stopping closes each connection with a closing handshake ("going
	// away"); the thread ends once both clients have answered it.
	std::thread stopping([&server]() { server.reset(); });
	EXPECT_FALSE(early->readMessage(message));
	EXPECT_FALSE(late->readMessage(message));
	stopping.join();
	EXPECT_EQ(early->closeStatus(), 1001);
	EXPECT_EQ(late->closeStatus(), 1001);
	std::string log = capture.contents();
	EXPECT_EQ(countOf(log, "DEBUG1: OutputDriver: WebSocket Connection Opened."), 2u);
	EXPECT_TRUE(contains(log, "DEBUG1: OutputDriver: WebSocket Server Thread Alive!"));
	EXPECT_TRUE(contains(log, "DEBUG1: OutputDriver: WebSocket Server Thread Terminating."));
	EXPECT_TRUE(contains(log, "INFO: WebSockets: [connect] ")) << log;
	EXPECT_FALSE(contains(log, "[devel]"));
	EXPECT_FALSE(status.getEmergency());
}

TEST_F(WebSocketServerTest, ClosedClientLeavesTheBroadcast) {
	KwimblyTest::Watchdog watchdog(60);
	std::unique_ptr<OutputDriverWebSocketServer> server = startServer();
	std::unique_ptr<WebSocketTestClient> leaving = connectClient("null");
	std::unique_ptr<WebSocketTestClient> staying = connectClient("null");
	leaving.reset();
	// Broadcasting only after the close is logged ensures the server has already dropped the
	// client, so the send cannot meet the closing socket.
	ASSERT_TRUE(KwimblyTest::waitUntil([this]() { return contains(capture.contents(), "WebSocket Connection Closed."); }));

	server->broadcast("{\"frame\":1}");
	std::string message;
	ASSERT_TRUE(staying->readMessage(message));
	EXPECT_EQ(message, "{\"frame\":1}");
	EXPECT_FALSE(contains(capture.contents(), "Got a websocket exception"));
}

// A send fails for a text that is not UTF-8 (the output never makes one, but
// it is a failure every client sees alike).
TEST_F(WebSocketServerTest, FailedSendSkipsTheRestOfThatFrameOnly) {
	KwimblyTest::Watchdog watchdog(60);
	std::unique_ptr<OutputDriverWebSocketServer> server = startServer();
	std::unique_ptr<WebSocketTestClient> first = connectClient("null");
	std::unique_ptr<WebSocketTestClient> second = connectClient("null");

	// The bytes 0xff 0xfe are not valid UTF-8, so the send to whichever client comes first fails.
	server->broadcast("\xff\xfe");
	server->broadcast("{\"frame\":2}");
	std::string message;
	for(WebSocketTestClient *client : {first.get(), second.get()}) {
		ASSERT_TRUE(client->readMessage(message));
		EXPECT_EQ(message, "{\"frame\":2}");
	}
	// A single logged exception shows that the rest of that frame was skipped after the first
	// failure, not retried per client.
	EXPECT_EQ(countOf(capture.contents(), "ERROR: OutputDriver: Got a websocket exception: "), 1u);
}

TEST_F(WebSocketServerTest, FailedFirstMessageDropsOnlyThatClient) {
	KwimblyTest::Watchdog watchdog(60);
	std::unique_ptr<OutputDriverWebSocketServer> server = startServer();
	setBasisFrameText("\xff\xfe");
	// Built directly rather than with connectClient: this client never gets a first message, only
	// a drop.
	WebSocketTestClient refused(port);
	ASSERT_TRUE(KwimblyTest::waitUntil([this]() { return contains(capture.contents(), "Could not send the basis frame to a new WebSocket client"); }));

	// The valid basis is restored so that the next client is accepted.
	setBasisFrameText("null");
	std::unique_ptr<WebSocketTestClient> accepted = connectClient("null");
	server->broadcast("{\"frame\":1}");
	std::string message;
	ASSERT_TRUE(accepted->readMessage(message));
	EXPECT_EQ(message, "{\"frame\":1}");
	EXPECT_FALSE(status.getEmergency());
	EXPECT_FALSE(contains(capture.contents(), "Uncaught exception in web socket server thread"));
}

TEST_F(WebSocketServerTest, ClientThatStopsReadingIsClosedAndTheOthersMissNothing) {
	KwimblyTest::Watchdog watchdog(120);
	std::unique_ptr<OutputDriverWebSocketServer> server = startServer();
	// A 4096-byte receive buffer lets the server's queue for this client grow once it stops
	// reading.
	std::unique_ptr<WebSocketTestClient> stalled = connectClient("null", 4096);
	std::unique_ptr<WebSocketTestClient> reading = connectClient("null");

	// 40 frames of 1 MiB each give 40 MiB, far more than the socket buffers hold, so the stalled
	// client must be closed for the others to keep getting frames.
	const int frames = 40;
	const std::string big(1024 * 1024, 'x');
	std::vector<std::string> received;
	std::atomic<int> receivedCount(0);
	// Only this thread touches received until the join. receivedCount is atomic because the
	// broadcast loop polls it.
	std::thread reader([&]() {
		std::string message;
		try {
			// The loop stops after the last frame, so it does not wait for a close.
			while((int)received.size() < frames && reading->readMessage(message, 60.0)) {
				received.push_back(message);
				receivedCount++;
			}
		} catch(std::runtime_error &) {
			// Timed out: the count below tells.
		}
	});
	for(int frame = 0; frame < frames; frame++) {
		// Each frame is a JSON string: a quote, the frame number, 1 MiB of x, then a quote. Frame
		// 12, for example, begins with the three characters quote, 1, 2.
		server->broadcast("\"" + std::to_string(frame) + big + "\"");
		// The reading client stays within a frame or two, however slow the machine.
		if(!KwimblyTest::waitUntil([&]() { return receivedCount >= frame; }, 60.0)) {
			break;
		}
	}
	reader.join();

	ASSERT_EQ((int)received.size(), frames);
	for(int frame = 0; frame < frames; frame++) {
		// The prefix length is 1 + the number of digits: 3 for frame 12.
		EXPECT_EQ(received[frame].compare(0, 1 + std::to_string(frame).size(), "\"" + std::to_string(frame)), 0);
	}
	std::string log = capture.contents();
	EXPECT_EQ(countOf(log, "WARNING: OutputDriver: Closing a WebSocket client that is not reading: "), 1u) << log;
	EXPECT_FALSE(contains(log, "Got a websocket exception"));
}

// More than the kernel's socket buffers take is queued for each client, so
// that most of it still waits in the server when it is stopped: the reading
// client reads nothing before that.
TEST_F(WebSocketServerTest, StoppingSendsWhatIsQueuedThenClosesAndAResetCostsOnlyItsClient) {
	KwimblyTest::Watchdog watchdog(120);
	std::unique_ptr<OutputDriverWebSocketServer> server = startServer();
	std::unique_ptr<WebSocketTestClient> reading = connectClient("null", 4096);
	std::unique_ptr<WebSocketTestClient> resetting = connectClient("null", 4096);
	// Seven 1 MiB frames per client, far beyond a 4096-byte receive buffer, leave most of them
	// queued in the server.
	const int frames = 7;
	const std::string big(1024 * 1024, 'x');
	for(int frame = 0; frame < frames; frame++) {
		server->broadcast("\"" + std::to_string(frame) + big + "\"");
	}

	std::thread stopping([&server]() { server.reset(); });
	// The termination line also counts, so that a server that closed before the poll still passes.
	// The result is checked only after the threads are joined.
	bool closingBegan = KwimblyTest::waitUntil([this]() {
		std::string log = capture.contents();
		return contains(log, "closing 2 WebSocket connection(s)") || contains(log, "WebSocket Server Thread Terminating.");
	});
	// The reset happens while the server waits, and must not make it wait for this client.
	resetting->resetConnection();
	std::vector<std::string> received;
	std::string message;
	try {
		// The server waits for the reading client, which has read nothing
		// yet; a client that comes now gets no frame and is closed at once.
		WebSocketTestClient late(port);
		EXPECT_FALSE(late.readMessage(message));
		EXPECT_EQ(late.closeStatus(), 1001);
		while(reading->readMessage(message)) {
			received.push_back(message);
		}
	} catch(std::runtime_error &e) {
		ADD_FAILURE() << e.what();
	}
	// The close status is read before the client is destroyed. Destroying it lets the server's
	// wait, and so the stopping thread, finish.
	int closeStatus = reading->closeStatus();
	reading.reset();
	stopping.join();

	EXPECT_TRUE(closingBegan);
	EXPECT_EQ(closeStatus, 1001);
	ASSERT_EQ((int)received.size(), frames);
	for(int frame = 0; frame < frames; frame++) {
		// Full content is compared: every queued frame must arrive whole and in order before the
		// close.
		EXPECT_EQ(received[frame], "\"" + std::to_string(frame) + big + "\"");
	}
	std::string log = capture.contents();
	EXPECT_TRUE(contains(log, "WebSocket Server Thread Terminating."));
	EXPECT_FALSE(contains(log, "Gave up on")) << "the reset client is not waited for";
}

namespace {

const std::string DROPPED_AT_THE_EMERGENCY_STOP = "WARNING: OutputDriver: Gave up on 1 WebSocket client(s) that did not take their last frames and close before the emergency stop; their connections are dropped.";

// Measures with steady_clock, which does not jump when the wall clock is changed.
double secondsSince(std::chrono::steady_clock::time_point start) {
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// A client that never reads holds the end of the run for up to 10 seconds;
// an emergency stop (a second stop signal, say) while the server waits for
// it ends the wait at once: the client is dropped and counted.
TEST_F(WebSocketServerTest, EmergencyStopEndsTheWaitForAClientThatNeverReads) {
	KwimblyTest::Watchdog watchdog(120);
	std::unique_ptr<OutputDriverWebSocketServer> server = startServer();
	std::unique_ptr<WebSocketTestClient> silent = connectClient("null", 4096);
	const std::string big(1024 * 1024, 'x');
	// Three 1 MiB frames to a client that never reads cannot all leave the server, so its
	// end-of-run wait cannot finish by itself.
	for(int frame = 0; frame < 3; frame++) {
		server->broadcast("\"" + std::to_string(frame) + big + "\"");
	}

	std::atomic<bool> stopped(false);
	// stop() blocks in that wait, so it runs on another thread. stopped shows whether it has
	// returned.
	std::thread stopping([&server, &stopped]() {
		server->stop();
		stopped = true;
	});
	ASSERT_TRUE(KwimblyTest::waitUntil([this]() { return contains(capture.contents(), "closing 1 WebSocket connection(s)"); }));
	EXPECT_FALSE(stopped) << "the server waits for the client";
	auto emergency = std::chrono::steady_clock::now();
	// The emergency is raised only after the wait has begun, so that it cuts the wait short.
	status.setEmergency();
	stopping.join();
	double seconds = secondsSince(emergency);

	// 8 s stays well below the server's 10-second wait, so passing means the wait was cut short.
	EXPECT_LT(seconds, 8.0) << "the emergency stop did not cut the wait short";
	std::string log = capture.contents();
	EXPECT_EQ(countOf(log, DROPPED_AT_THE_EMERGENCY_STOP), 1u) << log;
	EXPECT_FALSE(contains(log, "within 10 seconds of the end of the run"));
	EXPECT_TRUE(contains(log, "WebSocket Server Thread Terminating."));
}

// An emergency stop that came before the end of the run: nobody waits for
// the clients at all.
TEST_F(WebSocketServerTest, EmergencyStopBeforeTheEndOfTheRunWaitsForNoClient) {
	KwimblyTest::Watchdog watchdog(120);
	std::unique_ptr<OutputDriverWebSocketServer> server = startServer();
	std::unique_ptr<WebSocketTestClient> silent = connectClient("null", 4096);
	server->broadcast("{\"frame\":1}");
	// The emergency is raised before stop(), so stop() must not wait for the silent client at all.
	status.setEmergency();
	auto stopping = std::chrono::steady_clock::now();
	server->stop();
	double seconds = secondsSince(stopping);

	EXPECT_LT(seconds, 8.0) << "the server waited for a client after an emergency stop";
	std::string log = capture.contents();
	EXPECT_EQ(countOf(log, DROPPED_AT_THE_EMERGENCY_STOP), 1u) << log;
	EXPECT_FALSE(contains(log, "within 10 seconds of the end of the run"));
}

// Found while the server is set up, so that start-up stops with an error
// that names the setting, before anything has run.
TEST_F(WebSocketServerTest, PortInUseStopsStartUp) {
	KwimblyTest::Watchdog watchdog(60);
	std::unique_ptr<OutputDriverWebSocketServer> first = startServer();
	// A client connected to the first server shows that it listens before the second one tries the
	// port.
	WebSocketTestClient listening(port);
	try {
		startServer();
		ADD_FAILURE() << "a second server started on the same port";
	} catch(std::runtime_error &e) {
		// The exact text is required: the setting's path, the port and the system's reason.
		EXPECT_EQ(std::string(e.what()), "(/Kwimbly/OutputDriver/websocketServerPort) Could not listen on port " + std::to_string(port) + ": Address already in use");
	}
	EXPECT_FALSE(status.getEmergency());
	EXPECT_FALSE(contains(capture.contents(), "Uncaught exception in web socket server thread"));
	std::string message;
	// Sent before the client joins, so the client must get "null" and then frame 2, never frame 1.
	first->broadcast("{\"frame\":1}");
	std::unique_ptr<WebSocketTestClient> client = connectClient("null");
	first->broadcast("{\"frame\":2}");
	ASSERT_TRUE(client->readMessage(message));
	EXPECT_EQ(message, "{\"frame\":2}") << "the first server still serves";
}

TEST_F(WebSocketServerTest, LibraryLinesReachTheLogByChannel) {
	KwimblyTest::Watchdog watchdog(60);
	std::unique_ptr<OutputDriverWebSocketServer> server = startServer();
	// The request lacks the Sec-WebSocket-Key and Sec-WebSocket-Version headers that an RFC 6455
	// handshake needs. It must get an HTTP answer, but not 101.
	std::string answer = KwimblyTest::rawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
	EXPECT_EQ(answer.compare(0, 9, "HTTP/1.1 "), 0) << answer;
	EXPECT_NE(answer.compare(0, 12, "HTTP/1.1 101"), 0) << answer;
	// The library's fail channel is logged as a WARNING under "WebSockets", and its devel channel
	// not at all.
	ASSERT_TRUE(KwimblyTest::waitUntil([this]() { return contains(capture.contents(), "WARNING: WebSockets: [fail] "); }));
	EXPECT_FALSE(contains(capture.contents(), "[devel]"));
}
