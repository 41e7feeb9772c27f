/*
 * Tests the FrameServer frame store: its configuration checks, how inserted frames are copied and
 * scaled, the checkpoints that hold a frame at a status, the Herder thread that moves frames on,
 * draining and its listeners, the low-latency depth limit, the offline memory budget and a whole
 * pipeline of fake stages. StoreHarness owns a log capture, a Status and a store. Recorder
 * registers listeners that note every call with its listener id and thread. FakeStage stands in
 * for a component, with a worker pool that sets its checkpoint. Tests register checkpoints before
 * inserting, set checkpoints from other threads, then poll with waitUntil until the Herder has
 * acted.
 */
#include "FrameServer.h"
#include "FrameStoreTestSupport.h"
#include "Status.h"
#include "TestSupport.h"
#include "WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <thread>
#include <vector>

using namespace Kwimbly;
using namespace KwimblyTest;

namespace {

// An out-of-range status. The tests expect every entry point to refuse it, while FRAME_STATUS_MAX
// is accepted.
const WorkingFrameStatus INVALID_STATUS = (WorkingFrameStatus)10;

// Members are built in declaration order. The capture exists before the store, so the store's
// construction log is caught, and the Status the store points to is built before the store.
struct StoreHarness {
	explicit StoreHarness(json config = frameStoreConfig(), bool lowLatency = false, bool paused = false, LogSeverity verbosity = LOG_SEVERITY_DEBUG2)
		: capture(verbosity), status(lowLatency) {
		// Pausing before the store exists means the Herder cannot make a pass before the test
		// allows it.
		if(paused) {
			status.setIsPaused(true);
		}
		store.reset(new FrameServer(config, &status, lowLatency));
	}
	// The store is reset first because drainsMutex and drains are declared after it, so they would
	// otherwise be destroyed before it. Its destruction could then reach a drained callback that
	// uses them.
	~StoreHarness() { store.reset(); }
	void insert(int64_t frameNumber, int width = 8, int height = 6) {
		// The test at the buffer check below expects the store to copy every image, so this local
		// frame may go out of scope after the call.
		VideoFrame frame = videoFrame(frameNumber, width, height);
		store->insertNewFrame(&frame);
	}
	// getWorkingFrame throws runtime_error for a frame that is not in the store, so a throw means
	// the frame has gone or was never stored.
	bool stored(int64_t frameNumber) {
		try {
			store->getWorkingFrame(frameNumber);
			return true;
		} catch(std::runtime_error &) {
			return false;
		}
	}
	// Drained listeners that note their calls, in call order, by id.
	void countDrains(int listeners = 1) {
		FrameServer *reporter = store.get();
		for(int id = 0; id < listeners; id++) {
			FrameServerDrainedEventCallback callback;
			callback.userdata = this;
			// The store should pass back the userdata it was given. A mismatch is noted as -1, so
			// the order check in the tests fails visibly.
			callback.callback = [this, id, reporter](void *userdata) {
				std::lock_guard<std::mutex> lock(drainsMutex);
				drains.push_back(userdata == this ? id : -1);
				// Called from inside the drained callback, on the Herder's thread. The tests
				// expect the store to say it is drained by the time it reports.
				drainedWhenReported = reporter->isDrained();
			};
			store->onFrameServerDrainedEvent(callback);
		}
	}
	// Returns a copy taken under the lock, because the callbacks append from the Herder's thread.
	std::vector<int> reportedDrains() {
		std::lock_guard<std::mutex> lock(drainsMutex);
		return drains;
	}
	std::string log() const { return capture.contents(); }

	LogCapture capture;
	Status status;
	std::unique_ptr<FrameServer> store;
	std::mutex drainsMutex;
	std::vector<int> drains;
	// The store's isDrained answer at the most recent drained call.
	bool drainedWhenReported = false;
};

// One listener call: the frame and status passed, the listener's id (-1 if the userdata was not
// the Recorder) and the thread that made the call.
struct Event {
	int64_t frameNumber;
	WorkingFrameStatus status;
	int listener;
	std::thread::id thread;
};

// Registers status listeners that note every call, and knows the order in
// which each status's listeners were registered.
class Recorder {
public:
	using Extra = std::function<void(WorkingFrameStatus status, FrameTimestamps timestamps)>;

	// Ids are handed out in registration order and kept per status under the lock. expectedJourney
	// rebuilds from them the order in which calls should arrive.
	int listen(FrameServer &store, WorkingFrameStatus status, Extra extra = nullptr) {
		int id;
		{
			std::lock_guard<std::mutex> lock(mutex);
			id = nextId++;
			registered[status].push_back(id);
		}
		FrameStatusChangeEventCallback callback;
		callback.newStatus = status;
		callback.userdata = this;
		callback.callback = [this, id, extra](void *userdata, WorkingFrameStatus newStatus, FrameTimestamps timestamps) {
			{
				std::lock_guard<std::mutex> lock(mutex);
				events.push_back(Event{timestamps.frameNumber, newStatus, userdata == this ? id : -1, std::this_thread::get_id()});
				latest[timestamps.frameNumber] = newStatus;
			}
			// The extra step runs after the recorder's mutex is released, so it may call the
			// store, or take its own locks, without nesting inside the recorder's.
			if(extra) {
				extra(newStatus, timestamps);
			}
		};
		store.onFrameStatusChangeEvent(callback);
		return id;
	}
	// NEW through GONE inclusive: nine statuses, one listener each, so one frame's full journey
	// gives nine calls. The tests' 9u * frames counts rely on this.
	void listenToEveryStatus(FrameServer &store, Extra extra = nullptr) {
		for(unsigned int status = FRAME_STATUS_NEW; status <= FRAME_STATUS_GONE; status++) {
			listen(store, (WorkingFrameStatus)status, extra);
		}
	}
	size_t size() {
		std::lock_guard<std::mutex> lock(mutex);
		return events.size();
	}
	// The start is clamped to the current size, so a stale index gives an empty list instead of an
	// invalid range.
	std::vector<Event> since(size_t first) {
		std::lock_guard<std::mutex> lock(mutex);
		return std::vector<Event>(events.begin() + std::min(first, events.size()), events.end());
	}
	// Returns -1 for a frame no listener has seen.
	int latestStatus(int64_t frameNumber) {
		std::lock_guard<std::mutex> lock(mutex);
		auto entry = latest.find(frameNumber);
		return entry == latest.end() ? -1 : (int)entry->second;
	}
	// Every listener call a frame must see from insertion to destruction.
	std::vector<std::pair<int, int>> expectedJourney() {
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<std::pair<int, int>> journey;
		for(int status = FRAME_STATUS_NEW; status <= FRAME_STATUS_GONE; status++) {
			for(int id : registered[status]) {
				journey.push_back({status, id});
			}
		}
		return journey;
	}
	// Groups the recorded calls by frame, in the order they were recorded, for comparison with
	// expectedJourney.
	std::map<int64_t, std::vector<std::pair<int, int>>> journeys() {
		std::lock_guard<std::mutex> lock(mutex);
		std::map<int64_t, std::vector<std::pair<int, int>>> result;
		for(const Event &event : events) {
			result[event.frameNumber].push_back({(int)event.status, event.listener});
		}
		return result;
	}

private:
	std::mutex mutex;
	int nextId = 0;
	// Status to listener ids, in the order they were registered.
	std::map<int, std::vector<int>> registered;
	std::vector<Event> events;
	std::map<int64_t, WorkingFrameStatus> latest;
};

// Names the exception a call throws, as "type: message".
std::string thrownBy(const std::function<void()> &call) {
	try {
		call();
	} catch(std::invalid_argument &e) {
		return std::string("invalid_argument: ") + e.what();
	} catch(std::logic_error &e) {
		return std::string("logic_error: ") + e.what();
	} catch(std::runtime_error &e) {
		return std::string("runtime_error: ") + e.what();
	} catch(nlohmann::json::type_error &) {
		return "json type error";
	} catch(std::exception &e) {
		return std::string("other: ") + e.what();
	}
	return "";
}

// Size and type are compared first because cv::norm needs both images to match in these. A zero
// infinity norm means every element is equal.
bool sameImage(const cv::Mat &a, const cv::Mat &b) {
	return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// While closed, holds every thread that allocates an image of the watched
// size until it is opened again: a test can stop the capture thread in the
// middle of copying a frame.
class ImageAllocationGate : public cv::MatAllocator {
public:
	// Installs itself as OpenCV's default allocator for every thread. The destructor opens the
	// gate before restoring the previous allocator, so no thread stays held.
	explicit ImageAllocationGate(size_t watchedBytes) : watchedBytes(watchedBytes), previous(cv::Mat::getDefaultAllocator()) {
		cv::Mat::setDefaultAllocator(this);
	}
	~ImageAllocationGate() override {
		open();
		cv::Mat::setDefaultAllocator(previous);
	}
	void close() {
		std::lock_guard<std::mutex> lock(mutex);
		closed = true;
	}
	void open() {
		std::lock_guard<std::mutex> lock(mutex);
		closed = false;
		changed.notify_all();
	}
	// Waits at most 60 seconds. It returns false if no thread was held by then.
	bool waitUntilSomeoneIsHeld() {
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::seconds(60), [this]() { return held > 0; });
	}
	// The byte count is the element size times every dimension. For a 40x30 three-channel 8-bit
	// image that is 3 * 30 * 40 = 3600. Only fresh allocations (data NULL) of exactly that size
	// are held while the gate is closed.
	cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
		size_t bytes = CV_ELEM_SIZE(type);
		for(int dimension = 0; dimension < dims; dimension++) {
			bytes *= (size_t)sizes[dimension];
		}
		if(data == NULL && bytes == watchedBytes) {
			std::unique_lock<std::mutex> lock(mutex);
			if(closed) {
				// held is raised and waiters are notified before this thread blocks, so
				// waitUntilSomeoneIsHeld returns only when a thread is really stopped here.
				held++;
				changed.notify_all();
				changed.wait(lock, [this]() { return !closed; });
			}
		}
		// Both paths end in the standard allocator, so memory taken here is freed by the
		// deallocate below.
		return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
	}
	bool allocate(cv::UMatData *data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
		return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
	}
	void deallocate(cv::UMatData *data) const override {
		cv::Mat::getStdAllocator()->deallocate(data);
	}

private:
	size_t watchedBytes;
	cv::MatAllocator *previous;
	mutable std::mutex mutex;
	mutable std::condition_variable changed;
	bool closed = false;
	mutable int held = 0;
};

// Frame 1 goes in and waits at detection's checkpoint, as a frame does while
// a detector works on it; whether it got there.
bool firstFrameWaitsAtDetection(StoreHarness &harness, Recorder &recorder) {
	// The checkpoint must be registered before the insert, because a checkpoint holds only frames
	// inserted after it was registered. Until "test.ran" is set, frame 1 stays at DETECTION.
	recorder.listenToEveryStatus(*harness.store);
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "test.ran");
	harness.insert(1, 40, 30);
	return waitUntil([&]() { return recorder.latestStatus(1) == FRAME_STATUS_DETECTION; });
}

} // namespace

// Only the sub-section of the mode in use is read, with every check; the
// other mode's may be faulty or missing. Errors name the key.
TEST(FrameServerConfig, DetectionSettingsAreCheckedForTheModeInUseOnly) {
	Watchdog watchdog(60);
	LogCapture capture;
	const std::string boxInvalid = "Detection Bounding Box is invalid.";
	const std::string factorInvalid = "Detection Scale Factor is invalid.";
	// A discarded json value marks a key that the case leaves out of the configuration.
	const json missing = json::value_t::discarded;
	struct Case {
		json box, factor;
		std::string key, error;
	};
	// The cases show the rules. The box must be a non-negative integer that fits the checks, so
	// 640.5, "640", true and ±3000000000 fail. The factor must lie in [0, 1], and must be above 0
	// when the box is 0. A missing key, or a factor given as a string, gives a json type error
	// with no key named.
	std::vector<Case> cases = {
		{640, 0.5, "", ""},
		{0, 0.5, "", ""},
		{0, 1, "", ""},
		{640, 0, "", ""},
		{-1, 0.5, "detectionBoundingBox", boxInvalid},
		{640, 1.5, "detectionScaleFactor", factorInvalid},
		{640, -0.1, "detectionScaleFactor", factorInvalid},
		{0, 0, "detectionScaleFactor", factorInvalid},
		{640.5, 0.5, "detectionBoundingBox", boxInvalid},
		{"640", 0.5, "detectionBoundingBox", boxInvalid},
		{true, 0.5, "detectionBoundingBox", boxInvalid},
		{3000000000LL, 0.5, "detectionBoundingBox", boxInvalid},
		{-3000000000LL, 0.5, "detectionBoundingBox", boxInvalid},
		{missing, 0.5, "", "json type error"},
		{640, missing, "", "json type error"},
		{640, "0.5", "", "json type error"},
	};
	// Out-of-range values in the other mode's section. The test expects them to cause no error.
	const json faultyUnused = {{"detectionBoundingBox", -5}, {"detectionScaleFactor", 7}};
	for(bool lowLatency : {false, true}) {
		Status status(lowLatency);
		const std::string used = lowLatency ? "LowLatency" : "Offline", unused = lowLatency ? "Offline" : "LowLatency";
		for(json unusedSection : {faultyUnused, missing}) {
			for(const Case &c : cases) {
				json config = frameStoreConfig();
				json &frameServerSection = config["Kwimbly"]["FrameServer"];
				if(unusedSection.is_discarded()) {
					frameServerSection.erase(unused);
				} else {
					frameServerSection[unused] = unusedSection;
				}
				// Each key of the mode in use is either erased (when discarded) or set to the
				// case's value.
				for(auto key : {std::make_pair("detectionBoundingBox", c.box), std::make_pair("detectionScaleFactor", c.factor)}) {
					if(key.second.is_discarded()) {
						frameServerSection[used].erase(key.first);
					} else {
						frameServerSection[used][key.first] = key.second;
					}
				}
				// Range errors name the JSON path of the key. Type errors carry no key, so the
				// case gives the whole expected string.
				std::string expected = c.key.empty() ? c.error : "invalid_argument: (/Kwimbly/FrameServer/" + used + "/" + c.key + ") " + c.error;
				EXPECT_EQ(thrownBy([&]() { FrameServer store(config, &status, lowLatency); }), expected) << used << ": box " << c.box << ", factor " << c.factor << "; " << unused << (unusedSection.is_discarded() ? " missing" : " faulty");
			}
		}
	}
	EXPECT_EQ(thrownBy([&]() { FrameServer store(frameStoreConfig(), NULL, false); }), "invalid_argument: status cannot be NULL");
	Status status(false);
	// With no FrameServer section there are no defaults, and reading the first setting throws a
	// json type error.
	EXPECT_EQ(thrownBy([&]() { FrameServer store(json::object(), &status, false); }), "json type error") << "no section, no defaults";
}

TEST(FrameServerInsertion, DetectionImageFollowsTheLongerSideOrTheFactor) {
	Watchdog watchdog(60);
	struct Case {
		int box;
		double factor;
		int width, height;
		int detectionWidth, detectionHeight;
		double scale;
	};
	// With a box above 0, the longer side is scaled to the box, up or down, and the factor is
	// ignored. With box 0, the factor is used. For example, 301x150 with box 100 gives a scale of
	// 100/301, so the height is 150 * 100 / 301 ≈ 49.8, rounded to 50.
	std::vector<Case> cases = {
		{640, 0.5, 1920, 1080, 640, 360, 640.0 / 1920.0},
		{640, 0.5, 1080, 1920, 360, 640, 640.0 / 1920.0},
		{640, 0.5, 800, 800, 640, 640, 0.8},
		{0, 0.5, 1280, 720, 640, 360, 0.5},
		{0, 1.0, 64, 48, 64, 48, 1.0},
		{100, 0.5, 301, 150, 100, 50, 100.0 / 301.0},
		{200, 0.5, 100, 50, 200, 100, 2.0},
	};
	for(const Case &c : cases) {
		StoreHarness harness(frameStoreConfig(c.box, c.factor));
		// Holding frames at NEW keeps frame 7 in the store, with its images, while the test
		// inspects it.
		harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_NEW, "test.hold");
		VideoFrame source = videoFrame(7, c.width, c.height);
		harness.store->insertNewFrame(&source);
		WorkingFrame *frame = harness.store->getWorkingFrame(7);
		std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " box " + std::to_string(c.box);
		EXPECT_EQ(frame->detectionScaleFactor, c.scale) << label;
		EXPECT_EQ(frame->detectionFrame.cols, c.detectionWidth) << label;
		EXPECT_EQ(frame->detectionFrame.rows, c.detectionHeight) << label;
		cv::Mat expected;
		// The reference is resized with the same scale and bilinear interpolation. An exact match
		// requires the store to resize the same way.
		cv::resize(source.frameCV, expected, cv::Size(), c.scale, c.scale, cv::INTER_LINEAR);
		EXPECT_TRUE(sameImage(frame->detectionFrame, expected)) << label;
		EXPECT_TRUE(sameImage(frame->frame, source.frameCV)) << label;
		EXPECT_TRUE(sameImage(frame->previewFrame, source.frameCV)) << label;
		std::set<const uchar *> buffers = {source.frameCV.data, frame->frame.data, frame->previewFrame.data, frame->detectionFrame.data};
		// The source and the three working images must be four distinct buffers, so no image
		// shares pixels with another or with the caller's frame.
		EXPECT_EQ(buffers.size(), 4u) << label << ": every image is a copy of its own";
		EXPECT_EQ(frame->frameTimestamps.frameNumber, 7);
		EXPECT_EQ(frame->frameTimestamps.startTimestamp, source.frameTimestamps.startTimestamp);
		EXPECT_EQ(frame->status, FRAME_STATUS_NEW);
	}
}

TEST(FrameServerScaleLogDeathTest, OnlyTheFirstFrameOfTheProcessIsLogged) {
	Watchdog watchdog(60);
	// With the threadsafe style, the child re-runs the test binary from the start. The child's
	// process therefore has never logged the scale line before.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// A fresh process, since the line is suppressed process-wide once written.
	EXPECT_EXIT(
		{
			bool once = false;
			{
				StoreHarness harness(frameStoreConfig(640, 0.5));
				harness.insert(1, 1920, 1080);
				harness.insert(2, 1280, 720);
				std::string log = harness.log();
				once = countOf(log, "Scaled current frame") == 1 && countOf(log, "DEBUG1: FrameServer: Scaled current frame <1920x1080> down to <640x360> for detection") == 1;
			}
			fprintf(stderr, once ? "scale line logged once\n" : "scale line not logged exactly once\n");
			_exit(once ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "scale line logged once");
}

// Mirror mode is read when a frame is inserted. Only frame 2, inserted while it was on, gets a
// flipped preview. The full image and the detection image are never flipped.
TEST(FrameServerInsertion, MirrorModeFlipsOnlyThePreviewOfLaterFrames) {
	Watchdog watchdog(60);
	StoreHarness harness;
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_NEW, "test.hold");
	VideoFrame sources[3] = {videoFrame(1, 16, 9), videoFrame(2, 16, 9), videoFrame(3, 16, 9)};
	harness.store->insertNewFrame(&sources[0]);
	harness.store->setMirrorMode(true);
	harness.store->insertNewFrame(&sources[1]);
	harness.store->setMirrorMode(false);
	harness.store->insertNewFrame(&sources[2]);
	for(int index = 0; index < 3; index++) {
		WorkingFrame *frame = harness.store->getWorkingFrame(index + 1);
		cv::Mat flipped;
		cv::flip(sources[index].frameCV, flipped, 1);
		EXPECT_TRUE(sameImage(frame->previewFrame, index == 1 ? flipped : sources[index].frameCV)) << "frame " << index + 1;
		EXPECT_TRUE(sameImage(frame->frame, sources[index].frameCV)) << "frame " << index + 1;
		EXPECT_TRUE(sameImage(frame->detectionFrame, sources[index].frameCV)) << "frame " << index + 1;
	}
}

TEST(FrameServerInsertion, LookupsAndCheckpointsGoOnWhileAFrameIsCopied) {
	Watchdog watchdog(120);
	Recorder recorder;
	StoreHarness harness;
	ASSERT_TRUE(firstFrameWaitsAtDetection(harness, recorder));

	VideoFrame second = videoFrame(2, 40, 30);
	// 40 * 30 * 3 bytes matches frame 2's 8-bit three-channel images. Frame 1 was copied before
	// the gate existed, so only the capture thread's copy of frame 2 is held.
	ImageAllocationGate gate(40 * 30 * 3);
	gate.close();
	std::thread capture([&]() { harness.store->insertNewFrame(&second); });
	ASSERT_TRUE(gate.waitUntilSomeoneIsHeld());
	// The capture thread is stopped inside the copy of frame 2. Had it the
	// store's mutex there, these calls would wait for it until their lock
	// attempts time out.
	EXPECT_EQ(thrownBy([&]() { harness.store->getWorkingFrame(1); }), "");
	EXPECT_EQ(thrownBy([&]() { harness.store->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_DETECTION, "test.ran"); }), "");
	// Setting the checkpoint lets the Herder move frame 1 on and destroy it while the insertion is
	// still stopped.
	EXPECT_TRUE(waitUntil([&]() { return !harness.stored(1); })) << "the Herder moves frame 1 on meanwhile";
	// A frame whose copy is unfinished is not yet visible in the store.
	EXPECT_FALSE(harness.stored(2));
	gate.open();
	capture.join();
	EXPECT_TRUE(harness.stored(2));
	EXPECT_EQ(countOf(harness.log(), "Lock attempt"), 0u);
}

TEST(FrameServerInsertion, DrainingSetWhileAFrameIsCopiedRefusesIt) {
	Watchdog watchdog(120);
	Recorder recorder;
	StoreHarness harness;
	harness.countDrains();
	ASSERT_TRUE(firstFrameWaitsAtDetection(harness, recorder));

	VideoFrame second = videoFrame(2, 40, 30);
	ImageAllocationGate gate(40 * 30 * 3);
	gate.close();
	std::string thrown = "not yet";
	std::thread capture([&]() { thrown = thrownBy([&]() { harness.store->insertNewFrame(&second); }); });
	ASSERT_TRUE(gate.waitUntilSomeoneIsHeld());
	// Draining is set while the capture thread is stopped inside the copy. The test expects the
	// insert to check draining after the copy, so it refuses the frame that had already started.
	harness.store->setDraining();
	gate.open();
	capture.join();
	EXPECT_EQ(thrown, "logic_error: Can't insert new frame while draining!");
	EXPECT_FALSE(harness.stored(2));
	harness.store->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_DETECTION, "test.ran");
	// Releasing frame 1 empties the store, and the drain is reported without frame 2 ever being
	// stored.
	EXPECT_TRUE(waitUntil([&]() { return harness.reportedDrains().size() == 1; })) << "the store drains without the refused frame";
}

TEST(FrameServerInsertion, CheckpointsHoldOnlyFramesInsertedAfterTheirRegistration) {
	Watchdog watchdog(60);
	Recorder recorder;
	StoreHarness harness;
	recorder.listenToEveryStatus(*harness.store);
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "early.ran");
	harness.insert(1);
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "late.ran");
	// Registering the same name twice leaves a single entry in later frames' checkpoint maps, as
	// the comparison for frame 2 shows.
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "late.ran");
	harness.insert(2);
	EXPECT_EQ(harness.store->getWorkingFrame(1)->checkpoints[FRAME_STATUS_DETECTION], (std::map<std::string, bool>{{"early.ran", false}}));
	EXPECT_EQ(harness.store->getWorkingFrame(2)->checkpoints[FRAME_STATUS_DETECTION], (std::map<std::string, bool>{{"early.ran", false}, {"late.ran", false}}));
	ASSERT_TRUE(waitUntil([&]() { return recorder.latestStatus(1) == FRAME_STATUS_DETECTION && recorder.latestStatus(2) == FRAME_STATUS_DETECTION; }));

	harness.store->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_DETECTION, "early.ran");
	harness.store->setWorkingFrameStatusCheckpoint(2, FRAME_STATUS_DETECTION, "early.ran");
	EXPECT_TRUE(waitUntil([&]() { return !harness.stored(1); })) << "the late checkpoint does not hold frame 1";
	// Gives the Herder time to move frame 2 if it were going to. It has only one of its two
	// checkpoints set, so it must stay.
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(recorder.latestStatus(2), FRAME_STATUS_DETECTION) << "one of two checkpoints set holds frame 2";

	harness.store->setWorkingFrameStatusCheckpoint(2, FRAME_STATUS_DETECTION, "late.ran");
	EXPECT_TRUE(waitUntil([&]() { return !harness.stored(2); }));
}

TEST(FrameServerCheckpoints, MisuseIsRefusedWithItsMessageAndChangesNothing) {
	Watchdog watchdog(60);
	Recorder recorder;
	StoreHarness harness;
	recorder.listenToEveryStatus(*harness.store);
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_REPLAY, "replay.ran");
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "first.ran");
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "second.ran");
	harness.insert(1);
	// Frame 1 stops at REPLAY, the first status with a checkpoint, so every misuse below is tried
	// against a frame whose status is REPLAY.
	ASSERT_TRUE(waitUntil([&]() { return recorder.latestStatus(1) == FRAME_STATUS_REPLAY; }));

	const std::string notStored = "getWorkingFrame() called, but the referenced frame does not exist in the frame store!";
	struct Case {
		int64_t frameNumber;
		WorkingFrameStatus status;
		std::string checkpoint, error;
	};
	// In order: a status the frame is not at; a name never registered; a name registered only for
	// another status; a frame not in the store; a status outside the valid range.
	std::vector<Case> misuses = {
		{1, FRAME_STATUS_DETECTION, "first.ran", "logic_error: Trying to set a checkpoint on a status for a frame whose current status does not match!"},
		{1, FRAME_STATUS_REPLAY, "nobody.ran", "logic_error: Trying to set a checkpoint on a status for a frame but that checkpoint was never registered!"},
		{1, FRAME_STATUS_REPLAY, "first.ran", "logic_error: Trying to set a checkpoint on a status for a frame but that checkpoint was never registered!"},
		{99, FRAME_STATUS_REPLAY, "replay.ran", "runtime_error: " + notStored},
		{1, INVALID_STATUS, "replay.ran", "invalid_argument: passed invalid WorkingFrameStatus!"},
	};
	for(const Case &c : misuses) {
		EXPECT_EQ(thrownBy([&]() { harness.store->setWorkingFrameStatusCheckpoint(c.frameNumber, c.status, c.checkpoint); }), c.error) << c.checkpoint;
	}
	// Only the missing-frame case is logged before being rethrown. The other refusals throw
	// without this log line.
	EXPECT_EQ(countOf(harness.log(), "ERROR: FrameServer: Caught exception: " + notStored + " ... Rethrowing!"), 1u);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(recorder.latestStatus(1), FRAME_STATUS_REPLAY);
	// The refused calls left REPLAY's checkpoint unset, so the frame is still held.
	EXPECT_FALSE(harness.store->getWorkingFrame(1)->checkpoints[FRAME_STATUS_REPLAY].at("replay.ran"));

	harness.store->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_REPLAY, "replay.ran");
	ASSERT_TRUE(waitUntil([&]() { return recorder.latestStatus(1) == FRAME_STATUS_DETECTION; }));
	harness.store->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_DETECTION, "first.ran");
	// Setting a checkpoint that is already set is refused. The frame stays at DETECTION until
	// "second.ran" is also set.
	EXPECT_EQ(thrownBy([&]() { harness.store->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_DETECTION, "first.ran"); }),
		"logic_error: Trying to set a checkpoint on a status for a frame, but the checkpoint was already set!");
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(recorder.latestStatus(1), FRAME_STATUS_DETECTION);
	harness.store->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_DETECTION, "second.ran");
	EXPECT_TRUE(waitUntil([&]() { return !harness.stored(1); }));
	EXPECT_EQ(thrownBy([&]() { harness.store->getWorkingFrame(1); }), "runtime_error: " + notStored);
}

TEST(FrameServerCheckpoints, StatusValuesAreCheckedWhereverTheyArePassed) {
	Watchdog watchdog(60);
	Recorder recorder;
	StoreHarness harness;
	std::atomic<int> maxCalls{0};
	FrameStatusChangeEventCallback atMax;
	atMax.newStatus = FRAME_STATUS_MAX;
	atMax.userdata = NULL;
	atMax.callback = [&](void *, WorkingFrameStatus, FrameTimestamps) { maxCalls++; };
	FrameStatusChangeEventCallback invalid = atMax;
	invalid.newStatus = INVALID_STATUS;
	const std::string badStatus = "invalid_argument: passed invalid WorkingFrameStatus!";
	struct Case {
		std::string what;
		std::function<void()> call;
		std::string error;
	};
	// GONE takes no checkpoint, and 10 is refused everywhere. MAX passes every check, but no frame
	// reaches it, so a checkpoint there holds nothing and a listener there is never called.
	std::vector<Case> cases = {
		{"checkpoint at GONE", [&]() { harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_GONE, "x.ran"); },
			"invalid_argument: Somebody tried to register a checkpoint for FRAME_STATUS_GONE, but this doesn't make sense because FRAME_STATUS_GONE means the frame is about to be cleaned up."},
		{"checkpoint at 10", [&]() { harness.store->registerFrameStatusCheckpoint(INVALID_STATUS, "x.ran"); }, badStatus},
		{"checkpoint at MAX", [&]() { harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_MAX, "x.ran"); }, ""},
		{"listener at 10", [&]() { harness.store->onFrameStatusChangeEvent(invalid); }, badStatus},
		{"listener at MAX", [&]() { harness.store->onFrameStatusChangeEvent(atMax); }, ""},
		{"check 10", []() { FrameServer::checkStatusValue(INVALID_STATUS); }, badStatus},
		{"check MAX", []() { FrameServer::checkStatusValue(FRAME_STATUS_MAX); }, ""},
	};
	for(const Case &c : cases) {
		EXPECT_EQ(thrownBy(c.call), c.error) << c.what;
	}
	// A listener registered twice is called twice.
	recorder.listen(*harness.store, FRAME_STATUS_OUTPUT);
	FrameStatusChangeEventCallback twice;
	twice.newStatus = FRAME_STATUS_REPLAY;
	twice.userdata = NULL;
	std::atomic<int> twiceCalls{0};
	twice.callback = [&](void *, WorkingFrameStatus, FrameTimestamps) { twiceCalls++; };
	harness.store->onFrameStatusChangeEvent(twice);
	harness.store->onFrameStatusChangeEvent(twice);

	harness.insert(1);
	EXPECT_TRUE(waitUntil([&]() { return !harness.stored(1); })) << "a checkpoint at MAX holds nothing";
	// The recorder listens only at OUTPUT, so OUTPUT is the last status it saw before the frame
	// was destroyed.
	EXPECT_EQ(recorder.latestStatus(1), FRAME_STATUS_OUTPUT);
	EXPECT_EQ(twiceCalls, 2);
	EXPECT_EQ(maxCalls, 0);
}

TEST(FrameServerStatusMachine, FramesMoveOneStatusPerPassAndAreDestroyedOnTheNext) {
	Watchdog watchdog(60);
	// Paused from the start, so that the Herder makes no pass unless allowed:
	// each pass pauses the run again from its first listener call.
	Recorder recorder;
	StoreHarness harness(frameStoreConfig(), false, true, LOG_SEVERITY_DEBUG4);
	std::mutex imagesMutex;
	// How many of the frame's three images hold pixels, per frame and status.
	std::map<std::pair<int64_t, int>, int> imagesHeld;
	for(unsigned int status = FRAME_STATUS_NEW; status <= FRAME_STATUS_GONE; status++) {
		for(int listener = 0; listener < 3; listener++) {
			// Three listeners per status, so the ids come out as 3 * status, 3 * status + 1 and 3
			// * status + 2. Only the first of each three pauses the run and counts images.
			recorder.listen(*harness.store, (WorkingFrameStatus)status, [&, listener](WorkingFrameStatus newStatus, FrameTimestamps timestamps) {
				if(listener != 0) {
					return;
				}
				// NEW calls run on the inserting thread before any pass, so they must not pause
				// the run. The other calls do, which ends the Herder's permission after its
				// current pass.
				if(newStatus != FRAME_STATUS_NEW && !harness.status.getIsPaused()) {
					harness.status.setIsPaused(true);
				}
				WorkingFrame *frame = harness.store->getWorkingFrame(timestamps.frameNumber);
				std::lock_guard<std::mutex> lock(imagesMutex);
				// Each non-empty image adds 1, so the value runs from 0 to 3.
				imagesHeld[{timestamps.frameNumber, (int)newStatus}] = !frame->frame.empty() + !frame->detectionFrame.empty() + !frame->previewFrame.empty();
			});
		}
	}
	const std::vector<int64_t> frameNumbers = {1, 2, 5};
	for(int64_t frameNumber : frameNumbers) {
		harness.insert(frameNumber);
	}
	// The insertions alone made nine calls: three frames, each passing three NEW listeners, on the
	// test's own thread.
	std::vector<Event> inserted = recorder.since(0);
	ASSERT_EQ(inserted.size(), 9u);
	for(size_t index = 0; index < inserted.size(); index++) {
		EXPECT_EQ(inserted[index].frameNumber, frameNumbers[index / 3]);
		EXPECT_EQ(inserted[index].status, FRAME_STATUS_NEW);
		EXPECT_EQ(inserted[index].listener, (int)index % 3);
		EXPECT_EQ(inserted[index].thread, std::this_thread::get_id());
	}

	std::set<std::thread::id> herderThreads;
	// One unpause per pass. After pass n, every frame should be at status n, with that status's
	// three listeners called in order, and still stored.
	for(int pass = 1; pass <= FRAME_STATUS_GONE; pass++) {
		size_t before = recorder.size();
		harness.status.setIsPaused(false);
		ASSERT_TRUE(waitUntil([&]() { return recorder.size() >= before + 9 && harness.status.getIsPaused(); })) << "pass " << pass;
		harness.store->isDrained(); // the pass is over once the store's lock is free
		std::vector<Event> events = recorder.since(before);
		ASSERT_EQ(events.size(), 9u) << "pass " << pass;
		for(int64_t frameNumber : frameNumbers) {
			std::vector<int> listeners;
			for(const Event &event : events) {
				if(event.frameNumber == frameNumber) {
					EXPECT_EQ(event.status, (WorkingFrameStatus)pass) << "frame " << frameNumber;
					listeners.push_back(event.listener);
					herderThreads.insert(event.thread);
				}
			}
			EXPECT_EQ(listeners, (std::vector<int>{3 * pass, 3 * pass + 1, 3 * pass + 2})) << "frame " << frameNumber << ", pass " << pass;
			EXPECT_TRUE(harness.stored(frameNumber)) << "frame " << frameNumber << ", pass " << pass;
		}
	}
	// The pass after GONE removes the three frames from the store.
	harness.status.setIsPaused(false);
	EXPECT_TRUE(waitUntil([&]() { return !harness.stored(1) && !harness.stored(2) && !harness.stored(5); }));
	// 9 statuses * 3 listeners * 3 frames = 81 calls.
	EXPECT_EQ(recorder.size(), 9u * 9u);
	EXPECT_EQ(herderThreads.size(), 1u);
	EXPECT_EQ(herderThreads.count(std::this_thread::get_id()), 0u);
	std::string log = harness.log();
	EXPECT_EQ(countOf(log, "DEBUG4: FrameServer: Inserted new working frame 5 into frame store. Frame store size is now 3"), 1u);
	EXPECT_EQ(countOf(log, "DEBUG4: FrameServer: Setting Frame #5 Status to "), 9u);
	EXPECT_EQ(countOf(log, "DEBUG4: FrameServer: Setting Frame #5 Status to 8 ..."), 1u);
	EXPECT_EQ(countOf(log, "DEBUG4: FrameServer: Cleaning up GONE Frame #5 ..."), 1u);
	for(int64_t frameNumber : frameNumbers) {
		for(int status = FRAME_STATUS_NEW; status <= FRAME_STATUS_GONE; status++) {
			// The test expects all three images to stay through PREVIEW_DISPLAY and to be empty
			// from the next status on.
			EXPECT_EQ(imagesHeld[std::make_pair(frameNumber, status)], status <= FRAME_STATUS_PREVIEW_DISPLAY ? 3 : 0) << "frame " << frameNumber << " at " << status;
		}
	}
}

TEST(FrameServerStatusMachine, ListenerExceptionsLeaveTheStoreUnlocked) {
	Watchdog watchdog(60);
	StoreHarness harness;
	FrameStatusChangeEventCallback failing;
	failing.userdata = NULL;
	failing.callback = [&](void *, WorkingFrameStatus status, FrameTimestamps timestamps) {
		if(status == FRAME_STATUS_NEW && timestamps.frameNumber == 1) {
			throw std::runtime_error("new listener broke");
		}
		if(status == FRAME_STATUS_TRACKING) {
			throw std::runtime_error("tracking listener broke");
		}
	};
	failing.newStatus = FRAME_STATUS_NEW;
	harness.store->onFrameStatusChangeEvent(failing);
	failing.newStatus = FRAME_STATUS_TRACKING;
	harness.store->onFrameStatusChangeEvent(failing);

	// The mutex is recursive, so only another thread notices a lock left
	// held: its attempt times out and throws.
	auto lockedElsewhere = [&]() {
		bool failed = true;
		std::thread other([&]() { failed = !thrownBy([&]() { harness.store->isDrained(); }).empty(); });
		other.join();
		return failed;
	};
	// An exception from a NEW listener reaches the caller of insertNewFrame, on the inserting
	// thread.
	EXPECT_EQ(thrownBy([&]() { harness.insert(1); }), "runtime_error: new listener broke");
	EXPECT_FALSE(lockedElsewhere());

	harness.insert(2);
	// An exception from the TRACKING listener is raised on the Herder's thread. The test expects
	// the Herder's pool to log it as an emergency and set the Status's emergency flag.
	ASSERT_TRUE(waitUntil([&]() { return harness.status.getEmergency(); }));
	EXPECT_TRUE(waitUntil([&]() { return countOf(harness.log(), "EMERGENCY: WorkerPool<FrameServer.Herder>: Uncaught exception in worker thread: tracking listener broke") == 1; }));
	EXPECT_FALSE(lockedElsewhere());
	// The Herder thread is not expected to reach its normal end after the emergency.
	EXPECT_EQ(countOf(harness.log(), "WorkerPool<FrameServer.Herder>: Thread #1 Done."), 0u);
	EXPECT_EQ(countOf(harness.log(), "Lock attempt"), 0u);
}

TEST(FrameServerDraining, DrainedListenersAreCalledOnceInOrderAfterTheLastFrame) {
	Watchdog watchdog(60);
	// With 0 frames, the drain is reported as soon as draining is set. With 3 frames, it is
	// reported only after each one is released from DETECTION.
	for(int frames : {0, 3}) {
		Recorder recorder;
		StoreHarness harness;
		recorder.listenToEveryStatus(*harness.store);
		harness.countDrains(3);
		harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "test.ran");
		for(int frameNumber = 1; frameNumber <= frames; frameNumber++) {
			harness.insert(frameNumber);
		}
		ASSERT_TRUE(waitUntil([&]() {
			for(int frameNumber = 1; frameNumber <= frames; frameNumber++) {
				if(recorder.latestStatus(frameNumber) != FRAME_STATUS_DETECTION) {
					return false;
				}
			}
			return true;
		}));
		harness.store->setDraining();
		// A second setDraining, and any insert after draining is set, are refused without changing
		// the store.
		EXPECT_EQ(thrownBy([&]() { harness.store->setDraining(); }), "logic_error: Can't set draining while already draining!");
		EXPECT_EQ(thrownBy([&]() { harness.insert(100); }), "logic_error: Can't insert new frame while draining!");
		EXPECT_FALSE(harness.stored(100));
		if(frames > 0) {
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			EXPECT_TRUE(harness.reportedDrains().empty()) << "frames are still in the store";
			EXPECT_FALSE(harness.store->isDrained());
			for(int frameNumber = 1; frameNumber <= frames; frameNumber++) {
				harness.store->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_DETECTION, "test.ran");
			}
		}
		ASSERT_TRUE(waitUntil([&]() { return harness.reportedDrains().size() == 3; })) << frames << " frames";
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		// The three drained listeners are called once each, in registration order.
		EXPECT_EQ(harness.reportedDrains(), (std::vector<int>{0, 1, 2})) << frames << " frames";
		EXPECT_TRUE(harness.drainedWhenReported);
		EXPECT_TRUE(harness.store->isDrained());
		EXPECT_EQ(recorder.since(0).size(), 9u * frames) << "every frame went all the way";
		std::string log = harness.log();
		EXPECT_EQ(countOf(log, "INFO: FrameServer: Set to draining!"), 1u);
		// The test expects this Herder log line once per drained run, alongside the Herder
		// thread's end.
		EXPECT_EQ(countOf(log, "WorkerPool<FrameServer.Herder>: frameServerDrainedEvent came in too late!"), 1u);
		EXPECT_EQ(countOf(log, "WorkerPool<FrameServer.Herder>: Thread #1 Done."), 1u);
	}
}

TEST(FrameServerDraining, PausedThenQuitStillDrains) {
	Watchdog watchdog(60);
	Recorder recorder;
	StoreHarness harness(frameStoreConfig(), false, true);
	recorder.listenToEveryStatus(*harness.store);
	harness.countDrains();
	for(int frameNumber = 1; frameNumber <= 3; frameNumber++) {
		harness.insert(frameNumber);
	}
	// The run was paused from the start, so only the three NEW calls made at insertion happen.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(recorder.size(), 3u) << "no frame moves while paused";
	// The test expects a run that is no longer running to drain despite the pause. All three
	// frames pass all nine statuses.
	harness.status.setIsRunning(false);
	harness.store->setDraining();
	EXPECT_TRUE(waitUntil([&]() { return harness.reportedDrains().size() == 1; }));
	EXPECT_EQ(recorder.size(), 3u * 9u);
}

TEST(FrameServerDraining, EmergencyDuringDrainingEndsEverythingWithoutAReport) {
	Watchdog watchdog(60);
	StoreHarness harness;
	harness.countDrains();
	std::atomic<int> poolDone{0};
	WorkerPoolParameters parameters;
	parameters.name = "Stage";
	parameters.numWorkersPerCPU = 0.0;
	parameters.numWorkers = 2;
	parameters.userdata = NULL;
	parameters.handler = [](WorkerPoolWorker *) { return false; };
	parameters.deinitializer = [&](WorkerPoolWorker *, void *) { poolDone++; };
	// A stage pool with two workers whose handler never finds work. Counting deinitializer calls
	// shows that the emergency ends this pool too.
	std::unique_ptr<WorkerPool> pool(new WorkerPool(json(), &harness.status, harness.store.get(), &parameters));
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_TRACKING, "test.ran");
	harness.insert(1);
	harness.insert(2);
	harness.store->setDraining();
	// Frames 1 and 2 are held at TRACKING when the emergency comes, so the drain never completes.
	harness.status.setEmergency();
	EXPECT_TRUE(waitUntil([&]() { return countOf(harness.log(), "WorkerPool<FrameServer.Herder>: Thread #1 Done.") == 1; }));
	EXPECT_TRUE(waitUntil([&]() { return poolDone == 2; }));
	pool.reset();
	harness.store.reset();
	// No drained report. Destroying the store then logs the frames left behind, but no warning
	// about draining, since draining was set.
	EXPECT_TRUE(harness.reportedDrains().empty());
	std::string log = harness.log();
	EXPECT_EQ(countOf(log, "ERROR: FrameServer: Frames are still sitting in the frame store! Draining did not complete!"), 1u);
	EXPECT_EQ(countOf(log, "Was never set to draining!"), 0u);
	EXPECT_EQ(countOf(log, "Here be dragons!"), 0u);
}

TEST(FrameServerDraining, DestroyingAnUndrainedStoreWarnsAndReportsNoDrain) {
	Watchdog watchdog(60);
	// Without draining, destruction warns whether or not frames remain. It also logs an error when
	// frames remain, and calls no drained listener.
	for(int frames : {0, 2}) {
		StoreHarness harness;
		harness.countDrains();
		harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_REPLAY, "test.ran");
		for(int frameNumber = 1; frameNumber <= frames; frameNumber++) {
			harness.insert(frameNumber);
		}
		harness.store.reset();
		EXPECT_TRUE(harness.reportedDrains().empty()) << frames << " frames: the listeners may be gone by now";
		std::string log = harness.log();
		EXPECT_EQ(countOf(log, "WARNING: FrameServer: Was never set to draining! You should always drain the FrameServer before destructing it."), 1u);
		EXPECT_EQ(countOf(log, "ERROR: FrameServer: Frames are still sitting in the frame store! Draining did not complete!"), frames > 0 ? 1u : 0u);
		EXPECT_LT(log.find("DEBUG1: FrameServer: FrameServer constructed and ready to go!"), log.find("DEBUG1: FrameServer: FrameServer object destructing..."));
		EXPECT_LT(log.find("DEBUG1: FrameServer: FrameServer object destructing..."), log.find("Was never set to draining!"));
	}
}

// In low-latency mode the store holds at most 200 frames. The 201st insert blocks until frame 1
// leaves, and the store logs an error once. Offline, the 201st insert returns at once and frame 1
// is still held.
TEST(FrameServerLowLatency, FullStoreHoldsInsertionUntilAFrameLeaves) {
	Watchdog watchdog(60);
	for(bool lowLatency : {true, false}) {
		Recorder recorder;
		StoreHarness harness(frameStoreConfig(), lowLatency);
		std::atomic<int> atDetection{0};
		recorder.listen(*harness.store, FRAME_STATUS_DETECTION, [&](WorkingFrameStatus, FrameTimestamps) { atDetection++; });
		harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "test.ran");
		// Every frame is held at DETECTION, so none leaves the store until the test sets the
		// checkpoint.
		for(int frameNumber = 1; frameNumber <= 200; frameNumber++) {
			harness.insert(frameNumber, 4, 4);
		}
		ASSERT_TRUE(waitUntil([&]() { return atDetection == 200; }));
		std::atomic<bool> returned{false};
		std::thread capture([&]() {
			harness.insert(201, 4, 4);
			returned = true;
		});
		if(lowLatency) {
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			EXPECT_FALSE(returned.load()) << "the 201st frame waits for room";
			EXPECT_FALSE(harness.stored(201));
			harness.store->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_DETECTION, "test.ran");
		}
		EXPECT_TRUE(waitUntil([&]() { return returned.load(); }));
		capture.join();
		EXPECT_TRUE(harness.stored(201));
		EXPECT_EQ(harness.stored(1), !lowLatency);
		EXPECT_EQ(countOf(harness.log(), "ERROR: FrameServer: FrameStore has hit the maximum allowable queue depth of 200! Main loop is now BLOCKED! If this happens a lot, consider some tuning."), lowLatency ? 1u : 0u);
		if(!lowLatency) {
			for(int frameNumber = 202; frameNumber <= 260; frameNumber++) {
				harness.insert(frameNumber, 4, 4);
			}
			EXPECT_TRUE(harness.stored(260)) << "offline the store has no depth limit";
		}
	}
}

// The capture waits once the frames that still hold images would take more
// than 192 MiB, counted as they really are: for a small frame the detection
// image, scaled up to the configured box, is the largest of the three.
TEST(FrameServerOffline, CaptureWaitsWhileFramesHoldingImagesExceedTheirBudget) {
	// 192 MiB = 201,326,592 bytes.
	const double budget = 192.0 * 1024 * 1024;
	struct Case {
		const char *name;
		int width, height, boundingBox;
	};
	for(const Case &c : {Case{"full HD frame, detection at frame size", 1920, 1080, 0}, Case{"16x16 frame, detection image scaled up to 320", 16, 16, 320}}) {
		SCOPED_TRACE(c.name);
		Watchdog watchdog(300);
		StoreHarness harness(frameStoreConfig(c.boundingBox, 1.0), false, false, LOG_SEVERITY_INFO);
		harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "test.ran");
		// Sums the bytes of the three images a frame holds, as they are sized after scaling.
		auto imageBytesOf = [&](int64_t frameNumber) {
			WorkingFrame *frame = harness.store->getWorkingFrame(frameNumber);
			double bytes = 0;
			for(const cv::Mat *image : {&frame->frame, &frame->previewFrame, &frame->detectionFrame}) {
				bytes += (double)image->total() * (double)image->elemSize();
			}
			return bytes;
		};
		harness.insert(1, c.width, c.height);
		// A capture that never waits stops at twice the budget, not at the machine's memory.
		const int64_t giveUpAt = (int64_t)(2 * budget / imageBytesOf(1));
		std::atomic<int64_t> inserted{1};
		std::atomic<bool> stop{false};
		std::thread capture([&]() {
			for(int64_t frameNumber = 2; !stop && frameNumber <= giveUpAt; frameNumber++) {
				harness.insert(frameNumber, c.width, c.height);
				inserted = frameNumber;
			}
		});
		// Waits up to 60 seconds for the capture either to block for room or to reach the limit
		// that shows it never waited.
		bool waited = waitUntil([&]() { return harness.store->isCaptureWaitingForRoom() || inserted == giveUpAt; }, 60);
		// A snapshot. Frames held at DETECTION keep their images, so frames 1 through held can be
		// measured.
		int64_t held = inserted;
		double imageBytes = 0;
		for(int64_t frameNumber = 1; frameNumber <= held; frameNumber++) {
			imageBytes += imageBytesOf(frameNumber);
		}
		EXPECT_TRUE(waited && held < giveUpAt) << held << " frames inserted and the capture never waited";
		EXPECT_LE(imageBytes, budget) << held << " frames";
		EXPECT_GE(imageBytes, budget / 2) << "the capture reads ahead as far as the budget allows; " << held << " frames";
		EXPECT_FALSE(harness.stored(held + 1));

		// stop is raised before frame 1 is released. The blocked insert then stores held + 1, and
		// the loop ends without inserting more.
		stop = true;
		harness.store->setWorkingFrameStatusCheckpoint(1, FRAME_STATUS_DETECTION, "test.ran");
		capture.join();
		EXPECT_TRUE(harness.stored(held + 1)) << "a frame that gives up its images makes room";
		EXPECT_EQ(countOf(harness.log(), "maximum allowable queue depth"), 0u) << "offline waiting is not an error";
	}
}

TEST(FrameServerLowLatency, EmergencyEndsTheWaitOfAFullStore) {
	Watchdog watchdog(60);
	StoreHarness harness(frameStoreConfig(), true);
	// Holding every frame at NEW keeps the store full at its 200-frame limit.
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_NEW, "test.ran");
	for(int frameNumber = 1; frameNumber <= 200; frameNumber++) {
		harness.insert(frameNumber, 4, 4);
	}
	std::atomic<bool> returned{false};
	std::thread capture([&]() {
		harness.insert(201, 4, 4);
		returned = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_FALSE(returned.load());
	// The emergency must end the blocked insert. The test expects the insert to return without
	// storing frame 201.
	harness.status.setEmergency();
	EXPECT_TRUE(waitUntil([&]() { return returned.load(); })) << "a full store after an emergency must not hang the capture";
	capture.join();
	EXPECT_FALSE(harness.stored(201));

	// Nothing leaves a full store after an emergency: an insertion that
	// waited for room would wait for good.
	std::atomic<bool> laterReturned{false};
	std::thread laterCapture([&]() {
		harness.insert(202, 4, 4);
		laterReturned = true;
	});
	EXPECT_TRUE(waitUntil([&]() { return laterReturned.load(); }));
	laterCapture.join();
	EXPECT_FALSE(harness.stored(202));
	EXPECT_TRUE(harness.stored(200));
}

namespace {

// A fake component: records per frame, a listener that queues frames at its
// status, a pool that finishes them (newest first when asked, so that frames
// complete out of order) and sets the component's checkpoint.
class FakeStage {
public:
	// Listeners registered here: at NEW, the frame is recorded, and a duplicate is a fault. At the
	// stage's status, the frame is queued and the pool is signalled. At GONE, exactly one record
	// must be removed. The pool is built last, and frames only flow after construction, so the
	// work listener finds it set.
	FakeStage(StoreHarness &harness, Recorder &recorder, const std::string &name, WorkingFrameStatus workStatus, int numWorkers, bool newestFirst)
		: numWorkers(numWorkers), harness(harness), checkpoint(name + ".ran"), workStatus(workStatus), newestFirst(newestFirst) {
		FrameServer &store = *harness.store;
		recorder.listen(store, FRAME_STATUS_NEW, [this](WorkingFrameStatus, FrameTimestamps timestamps) {
			std::lock_guard<std::mutex> lock(mutex);
			// set::insert returns false in .second when the frame was already recorded.
			if(!records.insert(timestamps.frameNumber).second) {
				faults++;
			}
		});
		recorder.listen(store, workStatus, [this](WorkingFrameStatus, FrameTimestamps timestamps) {
			{
				std::lock_guard<std::mutex> lock(mutex);
				// A frame reaching this stage's status without having passed NEW counts as a
				// fault.
				if(records.count(timestamps.frameNumber) == 0) {
					faults++;
				}
				queue.push_back(timestamps.frameNumber);
			}
			pool->sendWorkerSignal();
		});
		recorder.listen(store, FRAME_STATUS_GONE, [this](WorkingFrameStatus, FrameTimestamps timestamps) {
			std::lock_guard<std::mutex> lock(mutex);
			if(records.erase(timestamps.frameNumber) != 1) {
				faults++;
			}
		});
		store.registerFrameStatusCheckpoint(workStatus, checkpoint);

		WorkerPoolParameters parameters;
		parameters.name = name;
		parameters.numWorkersPerCPU = 0.0;
		parameters.numWorkers = numWorkers;
		parameters.userdata = this;
		parameters.initializer = NULL;
		// Counts workers that have ended. runPipeline waits until every worker of every stage has.
		parameters.deinitializer = [](WorkerPoolWorker *, void *userdata) { ((FakeStage *)userdata)->workersEnded++; };
		// Returns whether the worker took a frame; false when the queue was empty.
		parameters.handler = [](WorkerPoolWorker *worker) { return ((FakeStage *)worker->userdata)->handle(worker->num); };
		pool.reset(new WorkerPool(json(), &harness.status, harness.store.get(), &parameters));
	}

	// Counts adjacent completions where the later frame number is smaller. For example, the
	// completions 3, 5, 4 give 1.
	size_t outOfOrderCompletions() {
		std::lock_guard<std::mutex> lock(mutex);
		size_t count = 0;
		for(size_t index = 1; index < completed.size(); index++) {
			count += completed[index] < completed[index - 1];
		}
		return count;
	}
	size_t recordsLeft() {
		std::lock_guard<std::mutex> lock(mutex);
		return records.size();
	}

	std::atomic<int> faults{0}, workersEnded{0};
	const int numWorkers;

private:
	bool handle(int workerNum) {
		int64_t frameNumber;
		{
			std::lock_guard<std::mutex> lock(mutex);
			// The queue is read and popped under the mutex, since several workers of the pool
			// share it.
			if(queue.empty()) {
				return false;
			}
			// Newest-first takes from the back, so frames queued together finish in reverse order.
			if(newestFirst) {
				frameNumber = queue.back();
				queue.pop_back();
			} else {
				frameNumber = queue.front();
				queue.pop_front();
			}
		}
		// Uneven work, so that the workers of one pool overtake each other.
		std::this_thread::sleep_for(std::chrono::microseconds((frameNumber * 37 + workerNum * 11) % 150));
		// The store is called without this component's mutex held.
		harness.store->setWorkingFrameStatusCheckpoint(frameNumber, workStatus, checkpoint);
		std::lock_guard<std::mutex> lock(mutex);
		completed.push_back(frameNumber);
		return true;
	}

	StoreHarness &harness;
	std::string checkpoint;
	WorkingFrameStatus workStatus;
	bool newestFirst;
	std::mutex mutex;
	std::set<int64_t> records;
	std::deque<int64_t> queue;
	std::vector<int64_t> completed;
	std::unique_ptr<WorkerPool> pool;
};

// The pipeline: REPLAY with 1 worker, DETECTION with 3 (newest first), TRACKING with 2 (newest
// first), two stages sharing MAPPING, a display thread at PREVIEW_DISPLAY, then LIP_SYNC and
// OUTPUT. Frames are inserted from a capture thread, which then sets draining.
void runPipeline(bool lowLatency, int frames) {
	Watchdog watchdog(240);
	Recorder recorder;
	StoreHarness harness(frameStoreConfig(0, 0.5), lowLatency);
	std::atomic<int> faults{0};
	std::set<std::thread::id> herderThreads;
	std::mutex herderThreadsMutex;
	std::thread::id captureThread;

	// Checks the frame's own status inside each call, then passes on.
	auto tracer = [&](WorkingFrameStatus status, FrameTimestamps timestamps) {
		WorkingFrame *frame = harness.store->getWorkingFrame(timestamps.frameNumber);
		if(frame->status != status || frame->frameTimestamps.frameNumber != timestamps.frameNumber) {
			faults++;
		}
		if(status != FRAME_STATUS_NEW) {
			std::lock_guard<std::mutex> lock(herderThreadsMutex);
			herderThreads.insert(std::this_thread::get_id());
		} else if(std::this_thread::get_id() != captureThread) {
			faults++;
		}
	};
	// Registered once here and again at the end, so every status has listeners both before and
	// after the stages' own. The journey check then covers order across registrations made at
	// different times.
	recorder.listenToEveryStatus(*harness.store, tracer);

	std::vector<std::unique_ptr<FakeStage>> stages;
	stages.emplace_back(new FakeStage(harness, recorder, "replay", FRAME_STATUS_REPLAY, 1, false));
	stages.emplace_back(new FakeStage(harness, recorder, "detector", FRAME_STATUS_DETECTION, 3, true));
	stages.emplace_back(new FakeStage(harness, recorder, "tracker", FRAME_STATUS_TRACKING, 2, true));
	stages.emplace_back(new FakeStage(harness, recorder, "mapper", FRAME_STATUS_MAPPING, 2, false));
	// Two stages on the same status. A frame leaves MAPPING only after both have set their
	// checkpoints.
	stages.emplace_back(new FakeStage(harness, recorder, "lipFlapping", FRAME_STATUS_MAPPING, 1, false));

	// The display step runs on a plain thread of its own, as a main loop would.
	std::mutex displayMutex;
	std::deque<int64_t> displayQueue;
	std::atomic<bool> displayEnd{false};
	recorder.listen(*harness.store, FRAME_STATUS_PREVIEW_DISPLAY, [&](WorkingFrameStatus, FrameTimestamps timestamps) {
		std::lock_guard<std::mutex> lock(displayMutex);
		displayQueue.push_back(timestamps.frameNumber);
	});
	harness.store->registerFrameStatusCheckpoint(FRAME_STATUS_PREVIEW_DISPLAY, "main.PreviewDisplayed");
	std::thread display([&]() {
		while(!displayEnd) {
			std::deque<int64_t> shown;
			{
				std::lock_guard<std::mutex> lock(displayMutex);
				// Takes the whole queue in one swap. Checkpoints are then set without holding
				// displayMutex, so the listener that fills the queue is never kept waiting on the
				// store.
				shown.swap(displayQueue);
			}
			for(int64_t frameNumber : shown) {
				harness.store->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_PREVIEW_DISPLAY, "main.PreviewDisplayed");
			}
			std::this_thread::sleep_for(std::chrono::microseconds(500));
		}
	});

	stages.emplace_back(new FakeStage(harness, recorder, "lipSync", FRAME_STATUS_LIP_SYNC, 1, false));
	// A listener with no extra step, registered between stages, so it too must appear in each
	// frame's journey at its place in registration order.
	recorder.listen(*harness.store, FRAME_STATUS_LIP_SYNC);
	stages.emplace_back(new FakeStage(harness, recorder, "output", FRAME_STATUS_OUTPUT, 1, false));
	recorder.listenToEveryStatus(*harness.store, tracer);
	harness.countDrains();

	// Frame numbers with gaps, as dropped frames leave them.
	std::vector<int64_t> frameNumbers;
	for(int index = 0; index < frames; index++) {
		// Every eighth index skips a number: indexes 0 to 6 give 1 to 7, and index 7 gives 9. So
		// 8, 16, 24 and so on never appear.
		frameNumbers.push_back(1 + index + index / 7);
	}
	std::thread capture([&]() {
		captureThread = std::this_thread::get_id();
		for(int64_t frameNumber : frameNumbers) {
			harness.insert(frameNumber, 8, 6);
		}
		// Draining is set from the capture thread after its last insert, as a capture that ends
		// would do.
		harness.store->setDraining();
	});
	// Waits up to 180 seconds for the store's drained report.
	bool drained = waitUntil([&]() { return harness.reportedDrains().size() >= 1; }, 180.0);
	capture.join();
	// The display thread is stopped only after the drain, because frames at PREVIEW_DISPLAY cannot
	// move on until it sets their checkpoint.
	displayEnd = true;
	display.join();
	ASSERT_TRUE(drained) << "the store never reported its drain";
	for(auto &stage : stages) {
		EXPECT_TRUE(waitUntil([&]() { return stage->workersEnded == stage->numWorkers; })) << "the drain ends every pool";
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(harness.reportedDrains().size(), 1u) << "draining reports once";
	EXPECT_TRUE(harness.drainedWhenReported);
	EXPECT_FALSE(harness.status.getEmergency());

	std::vector<std::pair<int, int>> expected = recorder.expectedJourney();
	std::map<int64_t, std::vector<std::pair<int, int>>> journeys = recorder.journeys();
	EXPECT_EQ(journeys.size(), frameNumbers.size());
	size_t wrongJourneys = 0;
	for(int64_t frameNumber : frameNumbers) {
		// Every frame that differs is counted, but only the first three are reported, to keep the
		// output short.
		if(journeys[frameNumber] != expected && wrongJourneys++ < 3) {
			ADD_FAILURE() << "frame " << frameNumber << " saw " << journeys[frameNumber].size() << " listener calls, expected " << expected.size() << " in registration order";
		}
	}
	EXPECT_EQ(wrongJourneys, 0u);
	EXPECT_EQ(faults, 0);
	EXPECT_EQ(herderThreads.size(), 1u);
	for(auto &stage : stages) {
		EXPECT_EQ(stage->faults, 0);
		EXPECT_EQ(stage->recordsLeft(), 0u);
	}
	// With three workers taking the newest frame first, and uneven sleeps, the detector must
	// finish some frames out of order. This shows the journeys stayed in order despite that.
	EXPECT_GT(stages[1]->outOfOrderCompletions(), 0u) << "the detector's workers should overtake each other";

	std::string log = harness.log();
	EXPECT_EQ(countOf(log, "Lock attempt"), 0u);
	EXPECT_EQ(countOf(log, "Break glass"), 0u);
	EXPECT_EQ(countOf(log, "EMERGENCY"), 0u);
	EXPECT_EQ(countOf(log, "Here be dragons!"), 0u);
}

} // namespace

// 2000 frames offline, with no depth limit on the store.
TEST(FrameServerPipeline, OfflineFramesVisitEveryStatusOnceInOrder) {
	runPipeline(false, 2000);
}

// The same pipeline in low-latency mode, where the store holds at most 200 frames at a time.
TEST(FrameServerPipeline, LowLatencyFramesVisitEveryStatusOnceInOrder) {
	runPipeline(true, 2000);
}
