// Measures what publishing one frame costs: serialising it, and serialising
// plus handing it to the WebSocket server with many clients connected, and
// how many frames per second reach every client over loopback.
//
// Usage: kwimbly_output_benchmark [clients] [frames]

#include "MarkerType.h"
#include "OutputDriver.h"
#include "OutputDriverWebSocketServer.h"
#include "Status.h"
#include "WebSocketTestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace Kwimbly;

namespace {

// A steady clock, so the elapsed times cannot jump when the wall clock is set.
typedef std::chrono::steady_clock Clock;

double microseconds(Clock::duration duration) {
	return std::chrono::duration<double, std::micro>(duration).count();
}

// Processor time of the calling thread: what the work costs, whatever else
// the machine is busy with.
double threadCpuMicroseconds() {
	timespec now;
	// CLOCK_THREAD_CPUTIME_ID counts only time the calling thread spent running, leaving out every
	// other thread in the process.
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

// A frame as the talking-face clip gives them: pose, all 17 markers, mouth
// shapes and no events, with full-precision numbers.
json typicalFrame(int64_t frameNumber) {
	// The fixed seed gives every frame the same numbers; only frameNumber and startTime differ, so
	// all frames serialise to about the same length.
	std::mt19937 random(1234);
	std::uniform_real_distribution<double> value(-100.0, 100.0);
	// At 30 fps frame 1 starts at 0.0 s and frame 31 at 1.0 s.
	json frame = {{"events", json::object()}, {"meta", {{"basis", false}, {"frameNumber", frameNumber}, {"startTime", (double)(frameNumber - 1) / 30.0}}}};
	frame["pose"] = {{"rotation", {{"x", value(random)}, {"y", value(random)}, {"z", value(random)}}}, {"translation", {{"x", value(random)}, {"y", value(random)}, {"z", value(random)}}}};
	// From EyelidLeftTop up to but not including NoMarkerAssigned: the 17 named markers, which
	// take consecutive enum values.
	for(int marker = EyelidLeftTop; marker < NoMarkerAssigned; marker++) {
		frame["trackers"][MarkerType::toString((MarkerTypeEnum)marker)]["position"] = {{"x", value(random)}, {"y", value(random)}, {"z", value(random)}};
	}
	for(const char *shape : {"AI", "E", "FV", "L", "MBP", "O", "U", "WQ", "etc"}) {
		// The absolute value over 100 puts each mouth weight in [0, 1].
		frame["phonemes"][shape] = std::abs(value(random)) / 100.0;
	}
	return frame;
}

struct ClientCounter {
	// received is written by its reader thread; lastReceived is read only after every reader has
	// been joined.
	std::atomic<int> received{0};
	Clock::time_point lastReceived;
};

} // namespace

int main(int argc, char *argv[]) {
	// Defaults are 50 clients and 3000 frames.
	int clientCount = argc > 1 ? atoi(argv[1]) : 50;
	int frameCount = argc > 2 ? atoi(argv[2]) : 3000;
	Logger::setVerbosityFilter(LOG_SEVERITY_WARNING);

	// Every frame is built before any timing starts, so making the JSON is not part of the
	// measured cost.
	std::vector<json> frames;
	for(int frame = 1; frame <= frameCount; frame++) {
		frames.push_back(typicalFrame(frame));
	}
	size_t textBytes = OutputDriver::serializeFrame(frames[0]).size();

	double serialiseStart = threadCpuMicroseconds();
	size_t serialisedBytes = 0;
	for(const json &frame : frames) {
		serialisedBytes += OutputDriver::serializeFrame(frame).size();
	}
	double serialiseMicroseconds = (threadCpuMicroseconds() - serialiseStart) / frameCount;

	Status status(false);
	Logger logger("OutputDriver");
	int port = KwimblyTest::freeTcpPort();
	json config = {{"Kwimbly", {{"OutputDriver", {{"websocketServerPort", port}, {"websocketServerEnabled", true}}}}}};
	// The callback supplies the first message a newly connected client receives, before any frame
	// has been broadcast.
	OutputDriverWebSocketServer server(config, &status, &logger, []() { return std::string("null"); });

	std::vector<std::unique_ptr<KwimblyTest::WebSocketTestClient>> clients;
	std::vector<ClientCounter> counters(clientCount);
	for(int client = 0; client < clientCount; client++) {
		clients.emplace_back(new KwimblyTest::WebSocketTestClient(port));
		std::string first;
		// Each client reads and drops that first message here, so the counters below see only
		// broadcast frames.
		clients.back()->readMessage(first);
	}
	std::vector<std::thread> readers;
	for(int client = 0; client < clientCount; client++) {
		// One reader thread per client; client is captured by value, everything else by reference.
		readers.emplace_back([&, client]() {
			std::string message;
			// Up to the server's closing frame, which it sends once it stops.
			while(clients[client]->readMessage(message, 60.0)) {
				counters[client].received++;
				counters[client].lastReceived = Clock::now();
			}
		});
	}

	std::vector<double> costs;
	// Delivery time is measured from here to the latest message any client received.
	Clock::time_point sendStart = Clock::now();
	double sendCpuStart = threadCpuMicroseconds();
	for(const json &frame : frames) {
		Clock::time_point start = Clock::now();
		server.broadcast(OutputDriver::serializeFrame(frame));
		// Each cost is the wall time of serialising one frame and handing it to the server.
		costs.push_back(microseconds(Clock::now() - start));
	}
	// Processor time of this thread only, averaged over all frames.
	double sendCpuMicroseconds = (threadCpuMicroseconds() - sendCpuStart) / frameCount;
	// Returns once every client has taken every frame and answered the close.
	server.stop();
	for(std::thread &reader : readers) {
		reader.join();
	}

	// Starting at sendStart makes a client that received nothing add no delivery time.
	Clock::time_point lastDelivery = sendStart;
	int delivered = 0;
	for(ClientCounter &counter : counters) {
		delivered += counter.received;
		lastDelivery = std::max(lastDelivery, counter.lastReceived);
	}
	double deliverySeconds = microseconds(lastDelivery - sendStart) / 1e6;
	// Sorted so that index size/2 is the median and size*99/100 the 99th percentile: 1500 and 2970
	// for 3000 frames.
	std::sort(costs.begin(), costs.end());
	double mean = 0.0;
	for(double cost : costs) {
		mean += cost;
	}
	mean /= costs.size();

	printf("frame text: %zu bytes (mean %zu)\n", textBytes, serialisedBytes / frameCount);
	printf("serialise: %.1f us of processor time per frame\n", serialiseMicroseconds);
	printf("serialise + send to %d clients: %.1f us of processor time per frame; elapsed mean %.1f us, median %.1f us, 99th percentile %.1f us, worst %.1f us\n", clientCount, sendCpuMicroseconds, mean, costs[costs.size() / 2], costs[costs.size() * 99 / 100], costs.back());
	printf("delivered: %d of %d frames to each of %d clients in %.3f s: %.0f frames per second per client, %.0f messages per second in all\n", delivered / clientCount, frameCount, clientCount, deliverySeconds, frameCount / deliverySeconds, delivered / deliverySeconds);
	// The exit status is 0 only when every client received every frame.
	return delivered == frameCount * clientCount ? 0 : 1;
}
