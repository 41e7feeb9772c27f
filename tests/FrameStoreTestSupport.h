#pragma once

#include "FrameServer.h"
#include "Utilities.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace KwimblyTest {

// Both modes get the same detection settings unless a test edits one.
inline Kwimbly::json frameStoreConfig(Kwimbly::json boundingBox = 0, Kwimbly::json scaleFactor = 1.0) {
	Kwimbly::json config;
	for(const char *mode : {"Offline", "LowLatency"}) {
		config["Kwimbly"]["FrameServer"][mode]["detectionBoundingBox"] = boundingBox;
		config["Kwimbly"]["FrameServer"][mode]["detectionScaleFactor"] = scaleFactor;
	}
	config["Kwimbly"]["Metrics"]["averageOverSeconds"] = 1.0;
	config["Kwimbly"]["Metrics"]["reportEverySeconds"] = 3600.0;
	return config;
}

// A decoded frame with random pixels, so that a flipped copy never equals the original.
inline Kwimbly::VideoFrame videoFrame(int64_t frameNumber, int width = 8, int height = 6) {
	Kwimbly::VideoFrame frame;
	frame.valid = true;
	frame.frameTimestamps = Kwimbly::FrameTimestamps{frameNumber / 30.0, (frameNumber + 1) / 30.0, frameNumber};
	frame.frameBacking = NULL;
	frame.frameCV = cv::Mat(height, width, CV_8UC3);
	cv::randu(frame.frameCV, cv::Scalar::all(0), cv::Scalar::all(256));
	return frame;
}

// The time limit only keeps a hang from blocking the test run; on a busy
// machine anything may take long, so no test relies on it being short.
inline bool waitUntil(const std::function<bool()> &condition, double seconds = 60.0) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	while(!condition()) {
		if(std::chrono::steady_clock::now() > deadline) {
			return condition();
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A hang must fail the test run instead of blocking it: if the object is not
// destroyed in time, the whole process ends with a message naming the test.
// Declare it first in a test, so that it also covers the other destructors.
class Watchdog {
public:
	explicit Watchdog(double seconds) : testName(currentTestName()), thread([this, seconds]() {
		std::unique_lock<std::mutex> lock(mutex);
		if(!cond.wait_for(lock, std::chrono::duration<double>(seconds), [this]() { return disarmed; })) {
			fprintf(stderr, "\n%s hung for %.0f s; stopping the test process.\n", testName.c_str(), seconds);
			fflush(stderr);
			_exit(3);
		}
	}) {}
	~Watchdog() {
		{
			std::lock_guard<std::mutex> lock(mutex);
			disarmed = true;
		}
		cond.notify_all();
		thread.join();
	}

private:
	static std::string currentTestName() {
		const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
		return info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
	}
	std::string testName;
	std::mutex mutex;
	std::condition_variable cond;
	bool disarmed = false;
	std::thread thread;
};

} // namespace KwimblyTest
