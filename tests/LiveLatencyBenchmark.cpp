// Latency of low-latency mode on a live feed: the sample clip is sent at real
// time by `ffmpeg -re` as MPEG-TS, through a relay in this program that hands
// it to kwimbly (its standard input, or a loopback UDP port) and notes when
// each video frame's packet has been handed over; a WebSocket client in this
// program notes when each frame's message arrives. The frame of a message is
// found by its start time: kwimbly counts it from the input's start, which its
// log names, and the relay reads each frame's PTS from the stream. A UDP
// stream has no end: the run is stopped once the program has worked off what
// came, and the stream's last frames, which come out only then, are counted
// apart.
//
// The mouth shapes of the published frames are held against the clip's
// speech intervals (its sidecar CLIP.json): the share of frames in speech
// whose mouth moves, and of frames in silence whose mouth rests.
//
// Usage: kwimbly_live_benchmark KWIMBLY CONFIG CLIP pipe|udp cnn|hog [CPULIST [WORKDIR]]
// CPULIST pins kwimbly (not the feed) with taskset; WORKDIR keeps the log,
// the configuration and a per-frame table.

#include "LiveFeedTestSupport.h"
#include "MouthFigures.h"
#include "Utilities.h"
#include "WebSocketTestClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Kwimbly::json;

namespace {

typedef std::chrono::steady_clock Clock;

const size_t TS_PACKET_SIZE = 188;
const int64_t PTS_TICKS_PER_SECOND = 90000;
// A UDP stream has no end: the run is stopped once the program, having
// published frames, has published nothing for this long after the feed ended
// (it has worked off what came), or after the longest wait.
const double QUIET_SECONDS_BEFORE_STOP = 3.0;
const double LONGEST_WAIT_BEFORE_STOP = 120.0;
const double SECONDS_TO_WAIT_FOR_EXIT = 120.0;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
	return std::chrono::duration<double>(to - from).count();
}

// When the last byte of each video frame's packet was handed to kwimbly,
// by the frame's PTS (90 kHz ticks). A video PES packet of MPEG-TS ends where
// the next one of its stream begins.
class VideoPacketArrivals {
public:
	void feed(const uint8_t *bytes, size_t count, Clock::time_point handedOver) {
		pending.insert(pending.end(), bytes, bytes + count);
		size_t at = 0;
		while(pending.size() - at >= TS_PACKET_SIZE) {
			if(pending[at] != 0x47) {
				at++;
				continue;
			}
			handlePacket(&pending[at], handedOver);
			at += TS_PACKET_SIZE;
		}
		pending.erase(pending.begin(), pending.begin() + at);
	}

	void finish() {
		closeCurrentPacket();
	}

	// PTS of every video frame, with the time its packet was complete, and
	// the time the feed handed over its first byte.
	const std::map<int64_t, Clock::time_point> &arrivals() const { return completed; }
	int64_t firstPTS() const { return completed.empty() ? 0 : completed.begin()->first; }

private:
	void handlePacket(const uint8_t *packet, Clock::time_point handedOver) {
		bool unitStart = (packet[1] & 0x40) != 0;
		int pid = ((packet[1] & 0x1f) << 8) | packet[2];
		int adaptation = (packet[3] >> 4) & 0x3;
		size_t payload = 4;
		if(adaptation == 2) {
			return;
		}
		if(adaptation == 3) {
			payload += 1 + packet[4];
		}
		if(payload >= TS_PACKET_SIZE) {
			return;
		}
		const uint8_t *data = packet + payload;
		size_t length = TS_PACKET_SIZE - payload;
		if(unitStart && length >= 14 && data[0] == 0 && data[1] == 0 && data[2] == 1 && (data[3] & 0xf0) == 0xe0 && (data[7] & 0x80) != 0) {
			if(pid == videoPID) {
				closeCurrentPacket();
			}
			videoPID = pid;
			currentPTS = ((int64_t)(data[9] & 0x0e) << 29) | ((int64_t)data[10] << 22) | ((int64_t)(data[11] & 0xfe) << 14) | ((int64_t)data[12] << 7) | ((int64_t)data[13] >> 1);
			hasCurrent = true;
		}
		if(pid == videoPID && hasCurrent) {
			currentEnd = handedOver;
		}
	}

	void closeCurrentPacket() {
		if(hasCurrent) {
			completed[currentPTS] = currentEnd;
			hasCurrent = false;
		}
	}

	std::vector<uint8_t> pending;
	int videoPID = -1;
	bool hasCurrent = false;
	int64_t currentPTS = 0;
	Clock::time_point currentEnd;
	std::map<int64_t, Clock::time_point> completed;
};

struct ReceivedMessage {
	Clock::time_point at;
	std::string text;
};

int boundUdpSocket(int *port) {
	int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in address;
	memset(&address, 0, sizeof(address));
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	if(descriptor < 0 || bind(descriptor, (sockaddr *)&address, sizeof(address)) != 0 || getsockname(descriptor, (sockaddr *)&address, &length) != 0) {
		throw std::runtime_error("could not bind a UDP port");
	}
	*port = ntohs(address.sin_port);
	return descriptor;
}

std::string readFile(const std::string &path) {
	std::ifstream stream(path, std::ios::binary);
	std::stringstream contents;
	contents << stream.rdbuf();
	return contents.str();
}

size_t countOf(const std::string &text, const std::string &needle) {
	size_t count = 0;
	for(size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
		count++;
	}
	return count;
}

double percentile(std::vector<double> values, double share) {
	if(values.empty()) {
		return 0.0;
	}
	std::sort(values.begin(), values.end());
	size_t index = (size_t)(share * (double)(values.size() - 1) + 0.5);
	return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char **argv) {
	if(argc < 6) {
		fprintf(stderr, "usage: %s KWIMBLY CONFIG CLIP pipe|udp cnn|hog [CPULIST [WORKDIR]]\n", argv[0]);
		return 2;
	}
	std::string kwimbly = argv[1], configPath = argv[2], clip = argv[3], transport = argv[4], detector = argv[5];
	std::string cpus = argc > 6 ? argv[6] : "";
	std::string workDirectory = argc > 7 ? argv[7] : "";
	if(workDirectory.empty()) {
		char pattern[] = "/tmp/kwimbly-live-benchmark-XXXXXX";
		if(mkdtemp(pattern) == NULL) {
			throw std::runtime_error("mkdtemp failed");
		}
		workDirectory = pattern;
	} else if(system(("mkdir -p '" + workDirectory + "'").c_str()) != 0) {
		throw std::runtime_error("cannot make " + workDirectory);
	}
	signal(SIGPIPE, SIG_IGN);

	int websocketPort = KwimblyTest::freeTcpPort();
	std::ifstream factsStream(clip + ".json");
	json facts = json::parse(factsStream);
	std::ifstream configStream(configPath);
	json config = json::parse(configStream);
	config["Kwimbly"]["OutputDriver"]["websocketServerEnabled"] = true;
	config["Kwimbly"]["OutputDriver"]["websocketServerPort"] = websocketPort;
	if(detector == "hog") {
		config["Kwimbly"]["FaceDetector"]["dlibFaceDetector"] = "";
	}
	std::string runConfig = workDirectory + "/config.json", logFile = workDirectory + "/run.log";
	std::ofstream(runConfig) << config.dump(1);
	unlink(logFile.c_str());

	std::vector<std::string> command;
	if(!cpus.empty()) {
		command = {"taskset", "-c", cpus};
	}
	// Run from the source tree, where the models named in the configuration are found.
	std::string sourceTree = configPath.substr(0, configPath.rfind("/share/kwimbly/"));
	std::vector<std::string> kwimblyArguments = {kwimbly, "-headless", "-lowLatency", "-outLogColors=false", "-configFile=" + runConfig, "-outLogFile=" + logFile};
	command.insert(command.end(), kwimblyArguments.begin(), kwimblyArguments.end());

	if(chdir(sourceTree.c_str()) != 0) {
		throw std::runtime_error("cannot enter " + sourceTree);
	}
	std::vector<std::string> feed = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", clip, "-c", "copy", "-f", "mpegts"};
	VideoPacketArrivals arrivals;
	Clock::time_point feedStart;
	bool feedStarted = false;
	auto handOver = [&](const uint8_t *bytes, size_t count) {
		Clock::time_point now = Clock::now();
		if(!feedStarted) {
			feedStart = now;
			feedStarted = true;
		}
		arrivals.feed(bytes, count, now);
	};
	std::atomic<bool> feedEnded{false};
	Clock::time_point programStarted = Clock::now();
	std::unique_ptr<KwimblyTest::ChildProcess> program, feeder;
	std::thread relay;
	if(transport == "pipe") {
		int toProgram[2], fromFeed[2];
		if(pipe(toProgram) != 0 || pipe(fromFeed) != 0) {
			throw std::runtime_error("pipe() failed");
		}
		command.push_back("-inVideo=-");
		program.reset(new KwimblyTest::ChildProcess(command, toProgram[0]));
		feed.push_back("-");
		feeder.reset(new KwimblyTest::ChildProcess(feed, -1, fromFeed[1]));
		close(toProgram[0]);
		close(fromFeed[1]);
		// A frame has arrived once the program's pipe has taken its last byte.
		relay = std::thread([&, in = fromFeed[0], out = toProgram[1]] {
			std::vector<uint8_t> buffer(65536);
			ssize_t count;
			while((count = read(in, buffer.data(), buffer.size())) > 0) {
				size_t written = 0;
				ssize_t done = 0;
				while(written < (size_t)count && (done = write(out, buffer.data() + written, (size_t)count - written)) > 0) {
					written += (size_t)done;
				}
				handOver(buffer.data(), (size_t)count);
			}
			arrivals.finish();
			close(in);
			close(out);
		});
	} else {
		int relayPort = 0;
		int relaySocket = boundUdpSocket(&relayPort);
		int programPort = KwimblyTest::freeUdpPort();
		command.push_back("-inVideo=udp://127.0.0.1:" + std::to_string(programPort));
		program.reset(new KwimblyTest::ChildProcess(command));
		if(!KwimblyTest::waitUntilPortIsTaken(programPort, true, 120.0)) {
			throw std::runtime_error("kwimbly never took its UDP port");
		}
		feed.push_back("udp://127.0.0.1:" + std::to_string(relayPort) + "?pkt_size=1316");
		feeder.reset(new KwimblyTest::ChildProcess(feed));
		relay = std::thread([&, relaySocket, programPort] {
			sockaddr_in target;
			memset(&target, 0, sizeof(target));
			target.sin_family = AF_INET;
			target.sin_port = htons((uint16_t)programPort);
			target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			std::vector<uint8_t> buffer(65536);
			for(;;) {
				pollfd waiting = {relaySocket, POLLIN, 0};
				if(poll(&waiting, 1, 500) <= 0) {
					if(feedEnded) {
						break;
					}
					continue;
				}
				ssize_t count = recv(relaySocket, buffer.data(), buffer.size(), 0);
				if(count <= 0) {
					break;
				}
				sendto(relaySocket, buffer.data(), (size_t)count, 0, (sockaddr *)&target, sizeof(target));
				handOver(buffer.data(), (size_t)count);
			}
			arrivals.finish();
			close(relaySocket);
		});
	}

	std::mutex messagesMutex;
	std::vector<ReceivedMessage> messages;
	std::atomic<bool> clientFailed{false};
	std::thread client([&] {
		try {
			KwimblyTest::WebSocketTestClient connection(websocketPort, 180.0);
			std::string text;
			while(connection.readMessage(text, 180.0)) {
				Clock::time_point at = Clock::now();
				std::lock_guard<std::mutex> guard(messagesMutex);
				messages.push_back({at, text});
			}
		} catch(std::exception &exception) {
			fprintf(stderr, "WebSocket client: %s\n", exception.what());
			clientFailed = true;
		}
	});

	int ffmpegExit = feeder->waitForExit(600.0);
	feedEnded = true;
	relay.join();
	Clock::time_point feedEnd = Clock::now(), stopSent = Clock::time_point::max();
	if(transport != "pipe") {
		// Stop the run as a user would, once the program has published all it
		// can; the stream's last frames come out only then.
		for(;;) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			Clock::time_point lastMessage = feedEnd;
			bool framesPublished;
			{
				// The first message is the basis frame that a client gets on connecting.
				std::lock_guard<std::mutex> guard(messagesMutex);
				framesPublished = messages.size() > 1;
				if(framesPublished) {
					lastMessage = std::max(lastMessage, messages.back().at);
				}
			}
			Clock::time_point now = Clock::now();
			if((framesPublished && secondsBetween(lastMessage, now) >= QUIET_SECONDS_BEFORE_STOP) || secondsBetween(feedEnd, now) >= LONGEST_WAIT_BEFORE_STOP) {
				break;
			}
		}
		stopSent = Clock::now();
		program->sendSignal(SIGINT);
	}
	int kwimblyExit = program->waitForExit(SECONDS_TO_WAIT_FOR_EXIT);
	client.join();

	std::string log = readFile(logFile);
	std::smatch match;
	// A live input's start is told by its first packets, where its probe
	// gives only a guess.
	double inputStart = 0.0;
	bool startKnown = std::regex_search(log, match, std::regex("first packets tell its start: ([0-9]+\\.[0-9]+)")) || std::regex_search(log, match, std::regex("start: ([0-9]+\\.[0-9]+)"));
	if(startKnown) {
		inputStart = std::stod(match[1]);
	}

	const std::map<int64_t, Clock::time_point> &arrived = arrivals.arrivals();
	std::vector<double> latencies, runningLatencies, lastThirdLatencies, scheduleLatencies;
	double clipSeconds = arrived.empty() ? 0.0 : (double)(arrived.rbegin()->first - arrived.begin()->first) / PTS_TICKS_PER_SECOND;
	int published = 0, withPose = 0, unmatched = 0, publishedAtStop = 0;
	double firstStart = -1.0;
	Clock::time_point firstPublished;
	std::vector<json> publishedFrames;
	std::ofstream table(workDirectory + "/frames.tsv");
	table << "frameNumber\tstartTime\tpose\tlatency\tlatencyFromSchedule\n";
	// The first message is the last basis frame sent before the client connected.
	for(size_t at = 1; at < messages.size(); at++) {
		json frame = json::parse(messages[at].text);
		if(!frame.is_object()) {
			continue;
		}
		if(published++ == 0) {
			firstPublished = messages[at].at;
		}
		publishedFrames.push_back(frame);
		bool pose = frame.contains("pose");
		withPose += pose ? 1 : 0;
		double start = frame["meta"]["startTime"].get<double>();
		if(firstStart < 0.0) {
			firstStart = start;
		}
		int64_t pts = (int64_t)((start + inputStart) * PTS_TICKS_PER_SECOND + 0.5);
		auto nearest = arrived.lower_bound(pts - PTS_TICKS_PER_SECOND / 100);
		if(!startKnown || nearest == arrived.end() || std::llabs(nearest->first - pts) > PTS_TICKS_PER_SECOND / 100) {
			unmatched++;
			continue;
		}
		// How long the stream held them is up to the user who stops it.
		if(messages[at].at >= stopSent) {
			publishedAtStop++;
			continue;
		}
		double latency = secondsBetween(nearest->second, messages[at].at);
		Clock::time_point scheduled = feedStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((double)(nearest->first - arrivals.firstPTS()) / PTS_TICKS_PER_SECOND));
		double scheduleLatency = secondsBetween(scheduled, messages[at].at);
		latencies.push_back(latency);
		if(nearest->second > firstPublished) {
			runningLatencies.push_back(latency);
		}
		if((double)(nearest->first - arrivals.firstPTS()) / PTS_TICKS_PER_SECOND >= clipSeconds * 2.0 / 3.0) {
			lastThirdLatencies.push_back(latency);
		}
		scheduleLatencies.push_back(scheduleLatency);
		table << frame["meta"]["frameNumber"].get<int64_t>() << "\t" << start << "\t" << (pose ? 1 : 0) << "\t" << latency << "\t" << scheduleLatency << "\n";
	}

	size_t inputFrames = arrived.size();
	printf("%s, %s, CPUs %s: %zu input frames, %d published, %d with a pose (%.1f %%), the first starting at %.3f s; kwimbly exit %d, ffmpeg exit %d%s\n",
		transport.c_str(), detector.c_str(), cpus.empty() ? "all" : cpus.c_str(), inputFrames, published, withPose,
		inputFrames == 0 ? 0.0 : 100.0 * withPose / (double)inputFrames, firstStart, kwimblyExit, ffmpegExit, clientFailed ? ", WebSocket client failed" : "");
	printf("  latency from arrival, all frames: median %.3f s, 90th percentile %.3f s, worst %.3f s (%zu frames)\n",
		percentile(latencies, 0.5), percentile(latencies, 0.9), percentile(latencies, 1.0), latencies.size());
	printf("  latency from arrival, frames that arrived after the first was published: median %.3f s, 90th percentile %.3f s, worst %.3f s (%zu frames)\n",
		percentile(runningLatencies, 0.5), percentile(runningLatencies, 0.9), percentile(runningLatencies, 1.0), runningLatencies.size());
	printf("  latency from arrival, frames of the clip's last third: median %.3f s, 90th percentile %.3f s, worst %.3f s (%zu frames)\n",
		percentile(lastThirdLatencies, 0.5), percentile(lastThirdLatencies, 0.9), percentile(lastThirdLatencies, 1.0), lastThirdLatencies.size());
	printf("  latency from the feed's schedule: median %.3f s, worst %.3f s; first frame published %.2f s after the program started\n",
		percentile(scheduleLatencies, 0.5), percentile(scheduleLatencies, 1.0), published > 0 ? secondsBetween(programStarted, firstPublished) : -1.0);
	if(transport != "pipe") {
		printf("  published at the stop, %.1f s after the feed ended and %.0f s after the previous frame (the stream's last frames; not in the figures above): %d frames\n",
			secondsBetween(feedEnd, stopSent), QUIET_SECONDS_BEFORE_STOP, publishedAtStop);
	}
	KwimblyTest::MouthFigures mouths = KwimblyTest::mouthFigures(publishedFrames, facts);
	printf("  mouth moving in %d of %d frames inside speech (%.1f %%), at rest in %d of %d frames of silence (%.1f %%)\n",
		mouths.speaking, mouths.speech, mouths.speech == 0 ? 0.0 : 100.0 * mouths.speaking / mouths.speech,
		mouths.resting, mouths.silence, mouths.silence == 0 ? 0.0 : 100.0 * mouths.resting / mouths.silence);
	printf("  unmatched messages %d; log: %zu decode errors, %zu frame drop lines, %zu audio drop warnings; files in %s\n",
		unmatched, countOf(log, "Error decoding video frame"), countOf(log, "Dropped "), countOf(log, "Speech recognition is falling behind!"), workDirectory.c_str());
	return 0;
}
