/*
 * Tests SDLDriver against a real FrameServer and FFmpegDriver. It covers the preview window's
 * scaling and row copying read back from SDL's renderer, headless and silent modes, constructor
 * checks, and keyboard and joystick handling through events pushed onto SDL's queue and drained by
 * doHandleEvents. Audio preview is tested by calling the static callbacks by hand. The global
 * operator new is replaced, so a thread-local counter can force allocation failures.
 * VirtualJoystick attaches SDL virtual devices and JoystickJournal records what the driver
 * rebroadcasts; every driver comes from makeDriver, which flushes SDL's queue first.
 */
#include "FFmpegDriver.h"
#include "FrameServer.h"
#include "FrameStoreTestSupport.h"
#include "PreviewHUD.h"
#include "SDLDriver.h"
#include "Status.h"
#include "TestSupport.h"

#include <SDL2/SDL.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

using namespace Kwimbly;
using KwimblyTest::countOf;
using KwimblyTest::LogCapture;

namespace {

// Makes the next allocations of the calling thread fail, to reach the
// failure paths of code that runs on the audio threads.
thread_local int allocationsToFail = 0;

} // namespace

// Replaces the allocator for the whole test program. While the calling thread's allocationsToFail
// is positive, each allocation throws bad_alloc and uses up one count; because the counter is
// thread_local, other threads keep allocating normally. A zero-byte request takes one byte,
// because new must return a distinct non-null pointer.
void *operator new(std::size_t size) {
	if(allocationsToFail > 0) {
		allocationsToFail--;
		throw std::bad_alloc();
	}
	void *memory = std::malloc(size == 0 ? 1 : size);
	if(memory == NULL) {
		throw std::bad_alloc();
	}
	return memory;
}

// GCC does not see that the operator new above is a replacement too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *memory) noexcept {
	// Memory comes from malloc in operator new above, so every delete form goes to free.
	std::free(memory);
}

// The sized form ignores the size, since free needs none.
void operator delete(void *memory, std::size_t) noexcept {
	std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

// Without controllerSettings the key is left out of the section rather than set to null.
json joystickSection(bool enabled, bool eventsRaw, json controllerSettings = nullptr) {
	json section = {{"enabled", enabled}, {"eventsRaw", eventsRaw}};
	if(!controllerSettings.is_null()) {
		section["controllerSettings"] = controllerSettings;
	}
	return section;
}

// Joysticks are off by default, so a driver opens no joystick unless a test passes its own
// section.
json driverConfig(json joystick = joystickSection(false, false)) {
	json detection = {{"detectionBoundingBox", 0}, {"detectionScaleFactor", 0.5}};
	return json{{"Kwimbly",
		{{"FrameServer", {{"Offline", detection}, {"LowLatency", detection}}},
			{"Metrics", {{"averageOverSeconds", 1.0}, {"reportEverySeconds", 5.0}}},
			{"SDLDriver", {{"joystick", joystick}}}}}};
}

// Returns the whole line around the first match, or an empty string when the needle is absent. For
// example, text "ab\ncde\nf" with needle "d" gives "cde", starting after the previous newline and
// stopping before the next one.
std::string lineContaining(const std::string &text, const std::string &needle) {
	size_t at = text.find(needle);
	if(at == std::string::npos) {
		return "";
	}
	size_t start = text.rfind('\n', at);
	size_t end = text.find('\n', at);
	start = start == std::string::npos ? 0 : start + 1;
	return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class SDLDriverTest : public ::testing::Test {
protected:
	// Status(false) is the offline mode; the low-latency test passes its own Status(true) through
	// makeDriver.
	SDLDriverTest() : capture(LOG_SEVERITY_DEBUG4), status(false) {
		frameServer.reset(new FrameServer(driverConfig(), &status, false));
		ffmpegDriver.reset(new FFmpegDriver(&status, frameServer.get(), false, false));
	}
	~SDLDriverTest() override {
		frameServer->setDraining();
	}

	std::unique_ptr<SDLDriver> makeDriver(json config, bool headless, bool audioPreview, Status *runStatus = NULL) {
		// Every driver shares the fixture's store and media driver; runStatus lets one test supply
		// a different Status.
		std::unique_ptr<SDLDriver> driver(new SDLDriver(config, runStatus == NULL ? &status : runStatus, frameServer.get(), ffmpegDriver.get(), headless, audioPreview));
		// Leftovers of earlier tests in this process, and window events.
		SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
		return driver;
	}

	LogCapture capture;
	Status status;
	std::unique_ptr<FrameServer> frameServer;
	std::unique_ptr<FFmpegDriver> ffmpegDriver;
};

// ---------------------------------------------------------------------------
// Preview window

// The window's pixels as the renderer holds them, in BGR order.
cv::Mat readWindow(SDLDriver &driver) {
	// BGR24 matches the channel order of CV_8UC3, so window contents compare directly with frames;
	// pixels.step serves as the pitch.
	SDL_Renderer *renderer = driver.getPreviewWindow().renderer;
	int width = 0, height = 0;
	SDL_GetRendererOutputSize(renderer, &width, &height);
	cv::Mat pixels(height, width, CV_8UC3, cv::Scalar::all(0));
	EXPECT_EQ(SDL_RenderReadPixels(renderer, NULL, SDL_PIXELFORMAT_BGR24, pixels.data, (int)pixels.step), 0) << SDL_GetError();
	return pixels;
}

TEST_F(SDLDriverTest, FitsTheFrameIntoTheWindowCentred) {
	struct Case {
		std::string name;
		int columns, rows, windowWidth, windowHeight;
		cv::Rect drawn;
	};
	const std::vector<Case> cases = {
		{"wide frame in a square window, half rounds up", 1920, 1080, 1000, 1000, {0, 219, 1000, 563}},
		{"narrow frame in a wide window", 640, 480, 1000, 600, {100, 0, 800, 600}},
		{"same shape fills the window", 1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
		{"odd frame in a tall window", 101, 61, 300, 400, {0, 109, 300, 181}},
	};
	const cv::Vec3b color(40, 180, 250);
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(), false, false);
		driver->createPreviewWindow(c.windowWidth, c.windowHeight, "Kwimbly! Preview Window");
		driver->doRenderPreviewFrame(cv::Mat(c.rows, c.columns, CV_8UC3, cv::Scalar(color[0], color[1], color[2])));

		cv::Mat window = readWindow(*driver);
		ASSERT_EQ(window.size(), cv::Size(c.windowWidth, c.windowHeight));
		cv::Mat channels[3];
		cv::split(window, channels);
		// A pixel counts as drawn when any channel is non-zero. The colour has no zero channel and
		// the rest of the window must read back black, so the bounding box of lit pixels is the
		// drawn rectangle.
		cv::Mat lit = channels[0] | channels[1] | channels[2];
		std::vector<cv::Point> litPoints;
		cv::findNonZero(lit, litPoints);
		EXPECT_EQ(cv::boundingRect(litPoints), c.drawn);
		// The centre pixel must keep the exact colour, so no channel may be swapped or scaled on
		// the way to the window.
		EXPECT_EQ(window.at<cv::Vec3b>(c.windowHeight / 2, c.windowWidth / 2), color);
	}
	// The software renderer reports its lack of a size limit as 0x0.
	EXPECT_EQ(capture.contents().find("This will not end well"), std::string::npos);
}

TEST_F(SDLDriverTest, CopiesEveryRowWhateverTheTexturePitch) {
	// Rows of 3 bytes per pixel are padded in the texture when the width is odd.
	for(cv::Size size : {cv::Size(101, 61), cv::Size(33, 17)}) {
		SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
		cv::Mat frame(size, CV_8UC3);
		for(int y = 0; y < size.height; y++) {
			for(int x = 0; x < size.width; x++) {
				// Each pixel's three values come from its column and row, so a shifted or skipped
				// row changes some pixel and makes NORM_INF non-zero.
				frame.at<cv::Vec3b>(y, x) = cv::Vec3b((uchar)(x * 2), (uchar)(y * 4), (uchar)(x + y * 3));
			}
		}
		std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(), false, false);
		driver->createPreviewWindow(size.width, size.height, "Kwimbly! Preview Window");
		driver->doRenderPreviewFrame(frame);
		cv::Mat window = readWindow(*driver);
		ASSERT_EQ(window.size(), size);
		EXPECT_EQ(cv::norm(window, frame, cv::NORM_INF), 0.0);
	}
}

TEST_F(SDLDriverTest, RefusesMisuseOfTheWindowAndTexture) {
	std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(), false, false);
	cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(90));
	// Rendering and texture setup both need a window to exist first.
	EXPECT_THROW(driver->doRenderPreviewFrame(frame), std::logic_error);
	EXPECT_THROW(driver->initializePreviewTextures(64, 48), std::logic_error);

	SDLWindowRenderer window = driver->createPreviewWindow(64, 48, "Kwimbly! Preview Window");
	EXPECT_NE(window.window, nullptr);
	EXPECT_NE(window.renderer, nullptr);
	EXPECT_STREQ(SDL_GetWindowTitle(window.window), "Kwimbly! Preview Window");
	try {
		driver->createPreviewWindow(64, 48, "again");
		FAIL() << "no exception";
	} catch(const std::logic_error &e) {
		EXPECT_STREQ(e.what(), "SDL Driver asked to create a preview window, but one already exists!");
	}

	EXPECT_THROW(driver->doRenderPreviewFrame(cv::Mat(48, 64, CV_8UC1, cv::Scalar::all(90))), std::invalid_argument);
	EXPECT_THROW(driver->doRenderPreviewFrame(cv::Mat()), std::invalid_argument);

	driver->doRenderPreviewFrame(frame);
	try {
		// The first render fixed the texture at 64×48. A 32×24 frame then throws and logs the
		// CRITICAL line checked below.
		driver->doRenderPreviewFrame(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(90)));
		FAIL() << "no exception";
	} catch(const std::runtime_error &e) {
		EXPECT_STREQ(e.what(), "Requested vs. Actual texture size mismatch! Somebody has yanked the rug out from under us.");
	}
	EXPECT_NE(capture.contents().find("CRITICAL: SDLDriver: Requested texture size (32x24) does not match previous texture size (64x48)! Somebody has yanked the rug out from under us."), std::string::npos);
}

TEST_F(SDLDriverTest, HeadlessOrSilentDriversOpenNothing) {
	struct Case {
		std::string name;
		bool headless, audioPreview;
	};
	for(const Case &c : std::vector<Case>{{"headless", true, true}, {"no audio preview", false, false}}) {
		SCOPED_TRACE(c.name);
		std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(), c.headless, c.audioPreview);
		// Called on drivers whose audio device was never opened; the test expects it to return
		// without throwing.
		driver->stopAudioDriverNow();
		if(c.headless) {
			// Headless holds even with audioPreview on: no window, no audio device, and each
			// preview call only logs a warning.
			SDLWindowRenderer window = driver->createPreviewWindow(64, 48, "Kwimbly! Preview Window");
			EXPECT_EQ(window.window, nullptr);
			EXPECT_EQ(window.renderer, nullptr);
			driver->initializePreviewTextures(64, 48);
			driver->doRenderPreviewFrame(cv::Mat(48, 64, CV_8UC3));
			std::string log = capture.contents();
			EXPECT_NE(log.find("WARNING: SDLDriver: SDLDriver::createPreviewWindow() called, but we're running in headless mode. This is an NOP."), std::string::npos);
			EXPECT_NE(log.find("WARNING: SDLDriver: SDLDriver::initializePreviewTextures() called, but we're running in headless mode. This is an NOP."), std::string::npos);
			EXPECT_NE(log.find("WARNING: SDLDriver: SDLDriver::doRenderPreviewFrame() called, but we're running in headless mode. This is an NOP."), std::string::npos);
		}
		EXPECT_EQ(capture.contents().find("Opened Audio Output"), std::string::npos);
	}
}

TEST_F(SDLDriverTest, RefusesMissingPointersAndKeys) {
	struct Case {
		std::string name;
		Status *status;
		FrameServer *frameServer;
		FFmpegDriver *ffmpegDriver;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"status", NULL, frameServer.get(), ffmpegDriver.get(), "status cannot be NULL"},
		{"frame store", &status, NULL, ffmpegDriver.get(), "frameServer cannot be NULL"},
		{"media input", &status, frameServer.get(), NULL, "ffmpegDriver cannot be NULL"},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		try {
			SDLDriver driver(driverConfig(), c.status, c.frameServer, c.ffmpegDriver, true, false);
			FAIL() << "no exception";
		} catch(const std::invalid_argument &e) {
			EXPECT_EQ(e.what(), c.message);
		}
	}
	json config = driverConfig();
	// eventsRaw is required even though joysticks are disabled in this configuration.
	config["Kwimbly"]["SDLDriver"]["joystick"].erase("eventsRaw");
	EXPECT_THROW(makeDriver(config, true, false), json::type_error);
}

TEST_F(SDLDriverTest, TheInstalledConfigurationIsAccepted) {
	json config = json::parse(KwimblyTest::readFile(KwimblyTest::sourceDir() + "/share/kwimbly/kwimbly-config.json"));
	std::unique_ptr<SDLDriver> driver = makeDriver(config, false, false);
	PreviewHUD hud(config, &status, frameServer.get(), false);
	// The expected log line shows that the installed configuration turns joystick support on;
	// PreviewHUD accepts the same file.
	EXPECT_NE(capture.contents().find("Joystick support enabled. Detected number of joysticks:"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Keyboard

void pushKey(SDL_Keycode key) {
	// Only the keycode is set, so the driver must act on sym alone. A failing ASSERT here returns
	// from this helper only.
	SDL_Event event;
	SDL_zero(event);
	event.type = SDL_KEYDOWN;
	event.key.state = SDL_PRESSED;
	event.key.keysym.sym = key;
	ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

TEST_F(SDLDriverTest, KeysSteerTheRun) {
	std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(), false, false);
	int basisFlags = 0;
	driver->onBasisFlagEvent([&basisFlags]() { basisFlags++; });

	struct Step {
		std::string name;
		SDL_Keycode key;
		bool running, paused;
		int density;
		PreviewPositionInFrame position;
		int basisFlags;
	};
	// The steps run in order on one driver and one Status, so each row is the state after all keys
	// so far. Density is 1 after a single d from the fixture's start. The arrows change only the
	// vertical or the horizontal half of the position.
	const std::vector<Step> steps = {
		{"d steps the density", SDLK_d, true, false, 1, PREVIEW_POSITION_BOTTOM_RIGHT, 0},
		{"up", SDLK_UP, true, false, 1, PREVIEW_POSITION_TOP_RIGHT, 0},
		{"down", SDLK_DOWN, true, false, 1, PREVIEW_POSITION_BOTTOM_RIGHT, 0},
		{"left", SDLK_LEFT, true, false, 1, PREVIEW_POSITION_BOTTOM_LEFT, 0},
		{"right", SDLK_RIGHT, true, false, 1, PREVIEW_POSITION_BOTTOM_RIGHT, 0},
		{"space pauses", SDLK_SPACE, true, true, 1, PREVIEW_POSITION_BOTTOM_RIGHT, 0},
		{"space resumes", SDLK_SPACE, true, false, 1, PREVIEW_POSITION_BOTTOM_RIGHT, 0},
		{"return raises the basis flag", SDLK_RETURN, true, false, 1, PREVIEW_POSITION_BOTTOM_RIGHT, 1},
		{"the keypad's enter does not", SDLK_KP_ENTER, true, false, 1, PREVIEW_POSITION_BOTTOM_RIGHT, 1},
		{"other keys do nothing", SDLK_x, true, false, 1, PREVIEW_POSITION_BOTTOM_RIGHT, 1},
		{"escape quits", SDLK_ESCAPE, false, false, 1, PREVIEW_POSITION_BOTTOM_RIGHT, 1},
	};
	for(const Step &step : steps) {
		SCOPED_TRACE(step.name);
		pushKey(step.key);
		driver->doHandleEvents();
		EXPECT_EQ(status.getIsRunning(), step.running);
		EXPECT_EQ(status.getIsPaused(), step.paused);
		EXPECT_EQ(status.getPreviewDebugDensity(), step.density);
		EXPECT_EQ(status.getPreviewPositionInFrame(), step.position);
		EXPECT_EQ(basisFlags, step.basisFlags);
	}
	// Only the return key logged the basis flag; keypad enter and x did not.
	EXPECT_EQ(countOf(capture.contents(), "INFO: SDLDriver: Received Basis Flag keyboard event. Rebroadcasting..."), 1u);

	// Escape already stopped the run, so setting it running again makes the effect of SDL_QUIT
	// visible.
	status.setIsRunning(true);
	SDL_Event quit;
	SDL_zero(quit);
	quit.type = SDL_QUIT;
	SDL_PushEvent(&quit);
	driver->doHandleEvents();
	EXPECT_FALSE(status.getIsRunning());
}

TEST_F(SDLDriverTest, SpaceCannotPauseInLowLatencyMode) {
	Status lowLatencyStatus(true);
	// Status(true) is low-latency mode, where pausing is refused.
	std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(), false, false, &lowLatencyStatus);
	// Both pending presses are handled by one call.
	pushKey(SDLK_SPACE);
	pushKey(SDLK_d);
	driver->doHandleEvents();
	EXPECT_FALSE(lowLatencyStatus.getIsPaused());
	EXPECT_EQ(lowLatencyStatus.getPreviewDebugDensity(), 1);
	// The refusal is logged, and the d press queued behind it is still applied.
	EXPECT_NE(capture.contents().find("Processing cannot be set to PAUSED in lowLatency mode."), std::string::npos);
}

// ---------------------------------------------------------------------------
// Joysticks

// A virtual joystick, attached for the life of the object. Declare it before
// the driver that opens it, so that the driver closes it first.
class VirtualJoystick {
public:
	VirtualJoystick(const std::string &name, int axes, int buttons, int hats) : name(name) {
		EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
		SDL_VirtualJoystickDesc description;
		SDL_zero(description);
		description.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
		description.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
		description.naxes = (Uint16)axes;
		description.nbuttons = (Uint16)buttons;
		description.nhats = (Uint16)hats;
		// description.name points into the member string. The initialiser list sets that string
		// before this body runs, and it lives as long as the device.
		description.name = this->name.c_str();
		int index = SDL_JoystickAttachVirtualEx(&description);
		EXPECT_GE(index, 0) << SDL_GetError();
		// Device indices shift as joysticks come and go, so the instance ID is kept to find this
		// stick later.
		id = SDL_JoystickGetDeviceInstanceID(index);
	}
	~VirtualJoystick() {
		// Searches by instance ID because the index from attach time may have moved after other
		// sticks were detached.
		for(int index = 0; index < SDL_NumJoysticks(); index++) {
			if(SDL_JoystickGetDeviceInstanceID(index) == id) {
				SDL_JoystickDetachVirtual(index);
				return;
			}
		}
	}
	// Open only while a driver has it open.
	SDL_Joystick *handle() const {
		return SDL_JoystickFromInstanceID(id);
	}
	void setButton(int button, bool pressed) const {
		// Goes through SDL's virtual device state, so SDL produces the button event itself, with
		// its own timestamp.
		ASSERT_EQ(SDL_JoystickSetVirtualButton(handle(), button, pressed ? SDL_PRESSED : SDL_RELEASED), 0) << SDL_GetError();
	}
	void setHat(int hat, Uint8 value) const {
		ASSERT_EQ(SDL_JoystickSetVirtualHat(handle(), hat, value), 0) << SDL_GetError();
	}
	// Raw values exactly as given; SDL itself drops a value that repeats.
	void pushAxis(int axis, Sint16 value) const {
		SDL_Event event;
		SDL_zero(event);
		event.type = SDL_JOYAXISMOTION;
		event.jaxis.which = id;
		event.jaxis.axis = (Uint8)axis;
		event.jaxis.value = value;
		ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
	}
	void pushButtonRelease(int button) const {
		SDL_Event event;
		SDL_zero(event);
		event.type = SDL_JOYBUTTONUP;
		event.jbutton.which = id;
		event.jbutton.button = (Uint8)button;
		// A release pushed straight onto the queue needs no earlier press; the buttons test uses
		// it for a button never pressed.
		event.jbutton.state = SDL_RELEASED;
		ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
	}

	std::string name;
	SDL_JoystickID id;
};

// The order vector interleaves basis flags and raw button events, so tests can check which one the
// driver sent first.
struct JoystickJournal {
	struct Button {
		Uint32 timestamp;
		int deviceId, button;
		bool pressed;
		double heldSeconds;
	};
	struct Axis {
		int deviceId, axis;
		double value;
	};
	struct Hat {
		int deviceId, hat, x, y;
	};
	std::vector<std::string> order;
	std::vector<Button> buttons;
	std::vector<Axis> axes;
	std::vector<Hat> hats;

	void listenTo(SDLDriver &driver) {
		driver.onBasisFlagEvent([this]() { order.push_back("basis"); });
		driver.onJoystickButtonEvent([this](Uint32 timestamp, int deviceId, int button, bool pressed, double heldSeconds) {
			order.push_back("button " + std::to_string(button));
			buttons.push_back({timestamp, deviceId, button, pressed, heldSeconds});
		});
		driver.onJoystickAxisEvent([this](Uint32, int deviceId, int axis, double value) { axes.push_back({deviceId, axis, value}); });
		driver.onJoystickHatEvent([this](Uint32, int deviceId, int hat, int x, int y) { hats.push_back({deviceId, hat, x, y}); });
	}
};

TEST_F(SDLDriverTest, AxisValuesHaveADeadZoneAreClampedAndOnlyChangesCount) {
	VirtualJoystick plain("Plain Stick", 2, 0, 0);
	VirtualJoystick narrow("Narrow Stick", 1, 0, 0);
	json settings = {{"Narrow Stick", {{"axisSettings", {{"min", 100}, {"max", 1000}}}}}};
	std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(joystickSection(true, true, settings)), false, false);
	JoystickJournal journal;
	journal.listenTo(*driver);

	struct Step {
		std::string name;
		const VirtualJoystick *joystick;
		int axis;
		Sint16 raw;
		bool delivered;
		double value;
	};
	// Default scaling divides by 32767 and treats 10 and below as rest, so 11 gives 11/32767.
	// Narrow Stick's limits treat 100 and below as rest, turn 500 against max 1000 into 0.5, and
	// clamp 2000 to 1.0. A value is delivered only when it changes, except that the first event of
	// each axis always is.
	const std::vector<Step> steps = {
		{"first event of an axis counts even at rest", &plain, 0, 0, true, 0.0},
		{"inside the dead zone is still rest", &plain, 0, 10, false, 0.0},
		{"just beyond the dead zone", &plain, 0, 11, true, 11.0 / 32767.0},
		{"the same value again", &plain, 0, 11, false, 0.0},
		{"full deflection", &plain, 0, 32767, true, 1.0},
		{"most negative raw value is clamped", &plain, 0, -32768, true, -1.0},
		{"clamps to the same value", &plain, 0, -32767, false, 0.0},
		{"each axis has its own first event", &plain, 1, 5, true, 0.0},
		{"configured dead zone", &narrow, 0, 100, true, 0.0},
		{"configured scale", &narrow, 0, 500, true, 0.5},
		{"beyond the configured maximum", &narrow, 0, 2000, true, 1.0},
		{"back to rest", &narrow, 0, -99, true, 0.0},
	};
	for(const Step &step : steps) {
		SCOPED_TRACE(step.name);
		size_t before = journal.axes.size();
		step.joystick->pushAxis(step.axis, step.raw);
		driver->doHandleEvents();
		// A delivered row adds exactly one axis event; any other row adds none.
		ASSERT_EQ(journal.axes.size(), before + (step.delivered ? 1 : 0));
		if(step.delivered) {
			EXPECT_EQ(journal.axes.back().deviceId, step.joystick->id);
			EXPECT_EQ(journal.axes.back().axis, step.axis);
			EXPECT_DOUBLE_EQ(journal.axes.back().value, step.value);
		}
	}
}

TEST_F(SDLDriverTest, ButtonsRaiseTheBasisFlagAndStepTheDensityWithOrWithoutRawEvents) {
	json settings = {
		{"Button Pad", {{"buttonEventMapping", {{"basis", 1}, {"previewDebugDensity", 2}}}}},
		{"Shared Pad", {{"buttonEventMapping", {{"basis", 3}, {"previewDebugDensity", 3}}}}},
	};
	for(bool eventsRaw : {true, false}) {
		SCOPED_TRACE(eventsRaw ? "raw events" : "no raw events");
		VirtualJoystick pad("Button Pad", 0, 6, 1);
		VirtualJoystick shared("Shared Pad", 0, 6, 0);
		std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(joystickSection(true, eventsRaw, settings)), false, false);
		JoystickJournal journal;
		journal.listenTo(*driver);
		// The Status is shared by both passes, so the density is reset to 0 each time.
		status.setPreviewDebugDensity(0);

		pad.setButton(1, true);
		driver->doHandleEvents();
		// The basis flag is broadcast before the raw button event.
		std::vector<std::string> expectedOrder = {"basis"};
		if(eventsRaw) {
			expectedOrder.push_back("button 1");
		}
		EXPECT_EQ(journal.order, expectedOrder);
		// Holding the button for at least 30 ms gives the release a measurable held time.
		SDL_Delay(30);
		pad.setButton(1, false);
		driver->doHandleEvents();

		pad.setButton(2, true);
		driver->doHandleEvents();
		// Pad button 2 steps the density from 0 to 1.
		EXPECT_EQ(status.getPreviewDebugDensity(), 1);

		shared.setButton(3, true);
		driver->doHandleEvents();
		// Shared Pad maps button 3 to both actions; only the basis flag follows, so the density
		// stays 1.
		EXPECT_EQ(status.getPreviewDebugDensity(), 1);
		// The capture spans both passes and each pass raises two basis flags, so the raw pass
		// counts 2 and the later pass 4.
		EXPECT_EQ(countOf(capture.contents(), "INFO: SDLDriver: Received Basis Flag joystick event. Rebroadcasting..."), eventsRaw ? 2u : 4u);

		// Button 4 is released without a press, and the hat then goes through four positions.
		pad.pushButtonRelease(4);
		pad.setHat(0, SDL_HAT_RIGHTDOWN);
		driver->doHandleEvents();
		pad.setHat(0, SDL_HAT_CENTERED);
		driver->doHandleEvents();
		pad.setHat(0, SDL_HAT_LEFTUP);
		driver->doHandleEvents();
		pad.setHat(0, SDL_HAT_UP);
		driver->doHandleEvents();

		if(!eventsRaw) {
			EXPECT_TRUE(journal.buttons.empty());
			EXPECT_TRUE(journal.hats.empty());
			continue;
		}
		ASSERT_EQ(journal.buttons.size(), 5u);
		// Journal order is: pad press 1, its release, pad press 2, Shared Pad press 3, pad release
		// 4.
		const JoystickJournal::Button &press = journal.buttons[0], &release = journal.buttons[1];
		EXPECT_EQ(press.deviceId, pad.id);
		EXPECT_TRUE(press.pressed);
		// A press reports −1 as held time. A release reports the gap to its press, taken from
		// SDL's millisecond timestamps.
		EXPECT_EQ(press.heldSeconds, -1.0);
		EXPECT_FALSE(release.pressed);
		EXPECT_DOUBLE_EQ(release.heldSeconds, (release.timestamp - press.timestamp) / 1000.0);
		EXPECT_GE(release.heldSeconds, 0.03);
		EXPECT_EQ(journal.buttons[3].deviceId, shared.id);
		const JoystickJournal::Button &unpressed = journal.buttons[4];
		EXPECT_EQ(unpressed.button, 4);
		// A release with no recorded press measures from time zero, so it gives its own timestamp
		// in seconds.
		EXPECT_DOUBLE_EQ(unpressed.heldSeconds, unpressed.timestamp / 1000.0);

		ASSERT_EQ(journal.hats.size(), 4u);
		// Hats map with x positive to the right and y positive downward: RIGHTDOWN is (1, 1),
		// LEFTUP (−1, −1) and UP (0, −1).
		const int expectedHats[4][2] = {{1, 1}, {0, 0}, {-1, -1}, {0, -1}};
		for(int i = 0; i < 4; i++) {
			EXPECT_EQ(journal.hats[i].deviceId, pad.id);
			EXPECT_EQ(journal.hats[i].hat, 0);
			EXPECT_EQ(journal.hats[i].x, expectedHats[i][0]) << i;
			EXPECT_EQ(journal.hats[i].y, expectedHats[i][1]) << i;
		}
	}
}

TEST_F(SDLDriverTest, ControllerSettingsAreChosenByNameThenAlternateNameThenDefault) {
	json settings = {
		{"Pad A", {{"alternateNames", {"Pad B"}}, {"buttonEventMapping", {{"basis", 0}}}}},
		{"Pad B", {{"buttonEventMapping", {{"basis", 1}}}}},
		{"alpha", {{"alternateNames", {"Pad C"}}, {"buttonEventMapping", {{"basis", 2}}}}},
		{"beta", {{"alternateNames", {"Pad C", "Pad D"}}, {"buttonEventMapping", {{"basis", 3}}}}},
		{"broken", "not an object"},
		{"gamma", {{"alternateNames", {"Pad F"}}, {"buttonEventMapping", "not an object"}}},
		{"default", {{"buttonEventMapping", {{"basis", 4}}}}},
	};
	json withoutDefault = settings;
	withoutDefault.erase("default");
	struct Case {
		std::string name;
		json settings;
		int basisButton;
		bool found;
	};
	// An exact name beats another entry's alternate name (Pad B), and a name listed by two entries
	// goes to alpha (Pad C). An unmatched name falls back to default but is logged as not found,
	// and matching is case-sensitive. An entry that is no object, or whose buttonEventMapping is
	// none, counts as found but maps no basis button. Without default, nothing maps.
	const std::vector<Case> cases = {
		{"Pad B", settings, 1, true},
		{"Pad C", settings, 2, true},
		{"Pad D", settings, 3, true},
		{"Pad E", settings, 4, false},
		{"pad b", settings, 4, false},
		{"broken", settings, -1, true},
		{"Pad F", settings, -1, true},
		{"Pad E", withoutDefault, -1, false},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		VirtualJoystick pad(c.name, 0, 6, 0);
		std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(joystickSection(true, true, c.settings)), false, false);
		JoystickJournal journal;
		journal.listenTo(*driver);
		int basisButton = -1;
		// Presses each of the six buttons in turn without releasing any, and keeps the one that
		// raised the basis flag.
		for(int button = 0; button < 6; button++) {
			pad.setButton(button, true);
			driver->doHandleEvents();
			if(!journal.order.empty() && journal.order.front() == "basis") {
				basisButton = button;
			}
			journal.order.clear();
		}
		EXPECT_EQ(basisButton, c.basisButton);
		// The log builds up across cases, so the line is found by name and instance ID; Pad E is
		// attached twice with different IDs.
		std::string line = lineContaining(capture.contents(), "[" + c.name + "] with InstanceID " + std::to_string(pad.id));
		EXPECT_NE(line.find(std::string("Joystick configuration ") + (c.found ? "WAS" : "WAS NOT") + " found."), std::string::npos) << line;
	}
}

TEST_F(SDLDriverTest, AxisSettingsNeedBothLimits) {
	VirtualJoystick stick("Stick", 1, 0, 0);
	{
		// max alone is accepted and ignored, so 11 still scales by 32767. The block ends this
		// driver before the next construction.
		std::unique_ptr<SDLDriver> driver = makeDriver(driverConfig(joystickSection(true, true, {{"default", {{"axisSettings", {{"max", 100}}}}}})), false, false);
		JoystickJournal journal;
		journal.listenTo(*driver);
		stick.pushAxis(0, 11);
		driver->doHandleEvents();
		ASSERT_EQ(journal.axes.size(), 1u);
		EXPECT_DOUBLE_EQ(journal.axes[0].value, 11.0 / 32767.0);
	}
	// min without max fails construction with a json type_error.
	EXPECT_THROW(makeDriver(driverConfig(joystickSection(true, true, {{"default", {{"axisSettings", {{"min", 5}}}}}})), false, false), json::type_error);
	// handle() is NULL once nobody holds the stick open, so the failed constructor closed the
	// stick it had opened.
	EXPECT_EQ(stick.handle(), nullptr) << "a failed construction left the joystick open";
}

// ---------------------------------------------------------------------------
// Audio playback

class AudioPlaybackTest : public SDLDriverTest {
protected:
	AudioPlaybackTest() {
		// audioPreview on opens the audio device, whose log line the first test checks.
		driver = makeDriver(driverConfig(), false, true);
		// The tests below drive the device callback themselves.
		driver->stopAudioDriverNow();
	}
	~AudioPlaybackTest() override {
		// The driver is deleted before the base destructor sets the store draining.
		driver.reset();
	}

	void deliver(double timestamp, std::vector<uint8_t> audio) {
		// The device plays 16-bit stereo, so every 4 bytes make one sample frame.
		SDLDriver::FFmpegDriverAudioFrameCallback(driver.get(), audio.data(), (int)audio.size() / 4, (int)audio.size(), timestamp);
	}

	void deliver(double timestamp, int bytes, uint8_t fill) {
		deliver(timestamp, std::vector<uint8_t>((size_t)bytes, fill));
	}

	void showFrame(double start) {
		// Calls the driver's status listener directly, as if a 40 ms frame starting at start had
		// reached preview display; frames are numbered 1, 2 and onward.
		SDLDriver::handleFrameStatusChange(driver.get(), FRAME_STATUS_PREVIEW_DISPLAY, FrameTimestamps{start, start + 0.04, ++frameNumber});
	}

	std::vector<uint8_t> play(int length) {
		// The buffer is pre-filled with 0x55, so the tests see that the callback writes every
		// byte, silence included.
		std::vector<uint8_t> stream((size_t)length, 0x55);
		SDLDriver::SDLAudioCallback(driver.get(), stream.data(), length);
		return stream;
	}

	std::vector<uint8_t> playOnAnotherThread(int length) {
		std::vector<uint8_t> stream;
		// A fresh thread would block on the queue's lock if an earlier failure had left the test
		// thread holding it.
		std::thread audioThread([&]() { stream = play(length); });
		audioThread.join();
		return stream;
	}

	std::unique_ptr<SDLDriver> driver;
	int64_t frameNumber = 0;
};

// Takes runs of count and value; e.g. {{60, 5}, {10, 6}} gives 70 bytes.
std::vector<uint8_t> bytesOf(std::initializer_list<std::pair<int, uint8_t>> runs) {
	std::vector<uint8_t> bytes;
	for(const auto &run : runs) {
		bytes.insert(bytes.end(), (size_t)run.first, run.second);
	}
	return bytes;
}

TEST_F(AudioPlaybackTest, OpensTheDeviceAndFollowsTheFrameQueuedForDisplay) {
	EXPECT_NE(capture.contents().find("INFO: SDLDriver: Opened Audio Output << 44100 hz, 2 channels, 16-bit signed little-endian int samples >>"), std::string::npos);

	// A frame with no checkpoints runs through every status at once.
	cv::Mat image(4, 4, CV_8UC3, cv::Scalar::all(0));
	VideoFrame videoFrame{true, {5.2, 5.24, 1}, NULL, image};
	frameServer->insertNewFrame(&videoFrame);
	// The store throws runtime_error once frame 1 is gone, so the wait ends after the frame
	// starting at 5.2 has passed preview display.
	ASSERT_TRUE(KwimblyTest::waitUntil([&]() {
		try {
			frameServer->getWorkingFrame(1);
			return false;
		} catch(const std::runtime_error &) {
			return true;
		}
	}));
	// 5.0 is 0.2 s behind the frame and is dropped; 5.15 is within 0.1 s and is all that plays.
	deliver(5.0, 8, 1);
	deliver(5.15, 8, 2);
	EXPECT_EQ(play(8), bytesOf({{8, 2}}));

	// FRAME_STATUS_GONE is refused with logic_error.
	EXPECT_THROW(SDLDriver::handleFrameStatusChange(driver.get(), FRAME_STATUS_GONE, FrameTimestamps{0.0, 0.0, 1}), std::logic_error);
}

TEST_F(AudioPlaybackTest, DropsOnlyAudioMoreThanATenthOfASecondBehindTheFrame) {
	struct Case {
		std::string name;
		bool showFrame;
		double frameStart, audioStart;
		bool played;
	};
	// One driver runs all cases, so each case keeps the last frame shown, and a fresh fill value
	// per case shows which piece played. −0.1001 against a frame at 0.0 is just over 0.1 s behind
	// and is dropped, while −0.1 before any frame plays.
	const std::vector<Case> cases = {
		{"before any frame the start of the input plays", false, 0.0, -0.1, true},
		{"just beyond the grace period", true, 0.0, -0.1001, false},
		{"late", true, 5.2, 5.0, false},
		{"within the grace period", true, 5.2, 5.15, true},
		{"ahead of the picture plays at once", true, 5.2, 60.0, true},
	};
	uint8_t fill = 1;
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if(c.showFrame) {
			showFrame(c.frameStart);
		}
		deliver(c.audioStart, 16, fill);
		EXPECT_EQ(play(16), bytesOf({{16, c.played ? fill : (uint8_t)0}}));
		fill++;
	}
}

TEST_F(AudioPlaybackTest, PiecesAreSplitAcrossDeviceBuffers) {
	std::vector<uint8_t> all;
	// Four 6000-byte pieces make 24000 bytes. The first 16384-byte buffer spans three pieces, the
	// second gets the remaining 7616 and then silence, and the third only silence. The byte
	// pattern differs by piece and position, so any misordering shows.
	for(int piece = 0; piece < 4; piece++) {
		std::vector<uint8_t> audio(6000);
		for(size_t i = 0; i < audio.size(); i++) {
			audio[i] = (uint8_t)(i * 7 + (size_t)piece * 3 + 1);
		}
		deliver(0.0, audio);
		all.insert(all.end(), audio.begin(), audio.end());
	}
	EXPECT_EQ(play(16384), std::vector<uint8_t>(all.begin(), all.begin() + 16384));
	std::vector<uint8_t> rest(all.begin() + 16384, all.end());
	rest.resize(16384, 0);
	EXPECT_EQ(play(16384), rest);
	EXPECT_EQ(play(64), bytesOf({{64, 0}}));

	// A later piece does not jump ahead of a partly played one.
	deliver(0.0, 100, 5);
	EXPECT_EQ(play(40), bytesOf({{40, 5}}));
	// 40 of the 100 fives were played, so 60 remain ahead of the sixes.
	deliver(0.0, 10, 6);
	EXPECT_EQ(play(80), bytesOf({{60, 5}, {10, 6}, {10, 0}}));
}

TEST_F(AudioPlaybackTest, WarnsOnlyWhenEveryQueuedPieceWasLate) {
	const std::string warning = "WARNING: SDLDriver: Discarded 2 unsuitable input audio frames and used zero input audio frames! Audio preview buffer is full of silence!";
	// With a frame at 10 s and an empty queue, silence plays without a warning.
	showFrame(10.0);
	EXPECT_EQ(play(32), bytesOf({{32, 0}}));
	EXPECT_EQ(capture.contents().find("WARNING: SDLDriver: Discarded"), std::string::npos);

	// Both pieces are late against the 10 s frame, so the buffer is silence and the warning counts
	// the two discarded pieces.
	deliver(1.0, 16, 1);
	deliver(2.0, 16, 2);
	EXPECT_EQ(play(32), bytesOf({{32, 0}}));
	EXPECT_EQ(countOf(capture.contents(), warning), 1u);

	deliver(3.0, 16, 3);
	// One piece is late and one on time: the 8 bytes play and the late piece is dropped. No new
	// warning follows, since something was used.
	deliver(10.0, 8, 4);
	EXPECT_EQ(play(32), bytesOf({{8, 4}, {24, 0}}));
	EXPECT_EQ(countOf(capture.contents(), "WARNING: SDLDriver: Discarded"), 1u);
}

TEST_F(AudioPlaybackTest, AudioCallbackFailuresLeaveTheQueueUsable) {
	// An allocation failure reaches the demuxer thread, which stops the run.
	av_max_alloc(1024);
	try {
		// The FFmpeg allocation limit of 1024 bytes makes this 4096-byte piece fail, and the error
		// is thrown back to the caller. INT_MAX afterwards lifts the limit.
		deliver(0.0, 4096, 1);
		FAIL() << "an allocation failure went unreported";
	} catch(std::runtime_error &e) {
		EXPECT_STREQ(e.what(), "unable to allocate memory for audio frame");
	}
	av_max_alloc(INT_MAX);
	// The failed piece was never queued, so only silence plays.
	EXPECT_EQ(playOnAnotherThread(64), bytesOf({{64, 0}}));

	// A failure on SDL's audio thread plays silence. The first allocation of
	// the device callback is its log line, made while it holds the queue.
	deliver(0.0, 64, 9);
	std::vector<uint8_t> stream(64, 0x55);
	// Only this thread's next allocation fails, so the callback is run on the test thread itself.
	allocationsToFail = 1;
	SDLDriver::SDLAudioCallback(driver.get(), stream.data(), 64);
	int unusedFailures = allocationsToFail;
	allocationsToFail = 0;
	// The counter is used up, which shows the failure happened inside the callback.
	ASSERT_EQ(unusedFailures, 0) << "the device callback allocated nothing";
	// The queued nines stay unplayed: the failure yields a buffer of silence and an ERROR line.
	EXPECT_EQ(stream, bytesOf({{64, 0}}));
	EXPECT_NE(capture.contents().find("ERROR: SDLDriver: Audio preview failed; playing silence instead: std::bad_alloc"), std::string::npos);

	// Neither failure left the queue locked.
	EXPECT_EQ(playOnAnotherThread(64), bytesOf({{64, 9}}));
}

TEST_F(AudioPlaybackTest, PlaysTheInputAudioThatTheMediaDriverDecodes) {
	KwimblyTest::TemporaryDirectory directory;
	std::string clip = directory.file("clip.mkv");
	// Writes one second of 25 fps 64×48 test picture and a 440 Hz sine at 44100 Hz to a temporary
	// Matroska file, using the ffmpeg command-line tool.
	KwimblyTest::CommandResult made = KwimblyTest::runCommand("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:v ffv1 -c:a pcm_s16le '" + clip + "'");
	ASSERT_EQ(made.exitCode, 0) << made.err;
	ffmpegDriver->openInputMedia(clip, AVMEDIA_TYPE_VIDEO, "", "", "", "", "", "", true);
	ASSERT_TRUE(ffmpegDriver->getIsAudioInputPresent());
	ffmpegDriver->rollWorkerThreads();
	// Take the frames as the capture thread does, until the input has ended.
	ASSERT_TRUE(KwimblyTest::waitUntil([&]() {
		VideoFrame frame;
		bool running = ffmpegDriver->pollForNextVideoFrame(&frame);
		if(frame.valid) {
			ffmpegDriver->releaseVideoFrame(frame);
		}
		// Ends once polling reports that the input stopped and gives no valid frame.
		return !running && !frame.valid;
	}));
	ffmpegDriver.reset();

	std::vector<int16_t> samples;
	// Reads 16384-byte buffers until one comes back entirely silent.
	for(std::vector<uint8_t> buffer = play(16384); buffer != std::vector<uint8_t>(16384, 0); buffer = play(16384)) {
		const int16_t *values = reinterpret_cast<const int16_t *>(buffer.data());
		samples.insert(samples.end(), values, values + buffer.size() / 2);
	}
	// Stereo 16-bit at 44100 Hz: the mono sine is in both channels.
	size_t sampleFrames = samples.size() / 2;
	// Expects about one second of sample frames, within 5%.
	EXPECT_NEAR((double)sampleFrames, 44100.0, 44100.0 * 0.05);
	int16_t loudest = 0;
	for(size_t i = 0; i + 1 < samples.size(); i += 2) {
		// Both channels of every sample frame must hold the same value.
		ASSERT_EQ(samples[i], samples[i + 1]) << "sample frame " << i / 2;
		loudest = std::max(loudest, samples[i]);
	}
	// A peak above 1000 shows a real tone rather than near-silence.
	EXPECT_GT(loudest, 1000);
}

TEST_F(SDLDriverTest, AFailedConstructionClosesWhatItOpened) {
	VirtualJoystick stick("Stick", 1, 0, 0);
	// min without max makes construction fail after the audio device and the joystick may have
	// been opened.
	json config = driverConfig(joystickSection(true, true, {{"default", {{"axisSettings", {{"min", 5}}}}}}));
	EXPECT_THROW(makeDriver(config, false, true), json::type_error);
	EXPECT_EQ(stick.handle(), nullptr);
	// SDL audio device IDs start at 1, and none of the first 63 may be left playing.
	for(SDL_AudioDeviceID device = 1; device < 64; device++) {
		EXPECT_NE(SDL_GetAudioDeviceStatus(device), SDL_AUDIO_PLAYING) << device;
	}
}

} // namespace
