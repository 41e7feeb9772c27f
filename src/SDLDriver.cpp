/*
 * Runs SDL for the preview. It starts only the subsystems the mode needs, opens the audio device
 * and the joysticks, and draws each preview frame into a streaming texture scaled to fit the
 * window's viewport with its aspect kept. Key and joystick events become Status changes and calls
 * to the registered callbacks. For audio preview, FFmpegDriver's decoded frames are copied into
 * pooled buffers and pushed onto the front of a queue; SDL's audio callback drains the queue from
 * the back and drops frames that are too old for the video frame on display, whose timestamps
 * arrive through a frame status callback. Three mutexes guard the audio frames, the callback lists
 * and the current frame timestamps.
 */
#include "SDLDriver.h"

#include "FFmpegDriver.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace Kwimbly {

namespace {

// Audio timestamped more than this before the start of the displayed video frame is thrown away
// rather than played.
const double LATE_AUDIO_GRACE_SECONDS = 0.1;
// Axis magnitudes at or below this read as 0, a dead zone around the centre.
const double AXIS_MIN_DEFAULT = 10.0;
// The raw value that maps to full deflection, 1.0.
const double AXIS_MAX_DEFAULT = 32767.0;
// Lies outside the clamped range of -1 to 1, so the first reading of every axis differs from it
// and is reported.
const double AXIS_VALUE_UNSEEN = -1000.0;

// Returns the settings entry for a joystick name, or NULL when none applies.
json *findControllerSettings(json &joystickConfig, const std::string &name, bool *found) {
	*found = false;
	// Looked up in this order: an entry keyed by the exact name, then any entry whose
	// alternateNames list holds the name, then the "default" entry; found is set only for the
	// first two.
	auto settings = joystickConfig.find("controllerSettings");
	if(settings == joystickConfig.end() || !settings->is_object()) {
		return NULL;
	}
	auto exact = settings->find(name);
	if(exact != settings->end()) {
		*found = true;
		return &*exact;
	}
	for(auto entry = settings->begin(); entry != settings->end(); ++entry) {
		// Entries that are not objects cannot hold alternateNames and are skipped.
		if(!entry->is_object()) {
			continue;
		}
		auto alternateNames = entry->find("alternateNames");
		if(alternateNames == entry->end() || !alternateNames->is_array()) {
			continue;
		}
		for(const json &alternateName : *alternateNames) {
			if(alternateName.is_string() && alternateName.get<std::string>() == name) {
				*found = true;
				return &*entry;
			}
		}
	}
	auto fallback = settings->find("default");
	// The default entry is returned with found left false, so the log line reports that no
	// configuration was found.
	return fallback == settings->end() ? NULL : &*fallback;
}

void applyControllerSettings(json *entry, SDLJoystickDevice *joystick) {
	// A missing or non-object entry leaves the defaults that openJoysticks set before calling.
	if(entry == NULL || !entry->is_object()) {
		return;
	}
	auto mapping = entry->find("buttonEventMapping");
	if(mapping != entry->end() && mapping->is_object()) {
		if(mapping->contains("basis")) {
			joystick->buttonBasis = (*mapping)["basis"].get<int>();
		}
		if(mapping->contains("previewDebugDensity")) {
			joystick->buttonPreviewDebugDensity = (*mapping)["previewDebugDensity"].get<int>();
		}
	}
	auto axisSettings = entry->find("axisSettings");
	// Whenever min is present, max is read as well; a max that is missing or not a number throws
	// the JSON library's error.
	if(axisSettings != entry->end() && axisSettings->is_object() && axisSettings->contains("min")) {
		joystick->axisMin = (*axisSettings)["min"].get<double>();
		joystick->axisMax = (*axisSettings)["max"].get<double>();
	}
}

uint8_t *allocateAudioBuffer(int size) {
	// Throws rather than returning NULL, so no pooled frame is ever handed out with a null buffer.
	uint8_t *buffer = (uint8_t *)av_malloc((size_t)size);
	if(buffer == NULL) {
		throw std::runtime_error("unable to allocate memory for audio frame");
	}
	return buffer;
}

// Used on the audio threads, where nothing may throw: if even the log line
// fails there is nobody left to tell.
void logAudioFailure(Logger *logger, const char *fmt, const char *what) {
	try {
		// Any exception from logging is swallowed, so nothing leaves an audio thread.
		logger->error(fmt, what);
	} catch(...) {
	}
}

} // namespace

SDLDriver::SDLDriver(json config, Status *status, FrameServer *frameServer, FFmpegDriver *ffmpegDriver, bool headless, bool audioPreview) : status(status), frameServer(frameServer), ffmpegDriver(ffmpegDriver), headless(headless), audioPreview(audioPreview) {
	logger = new Logger("SDLDriver");
	// Every handle starts empty before the try block, so releaseResources can tell what was
	// created when a later step throws.
	audioFramesMutex = NULL;
	callbacksMutex = NULL;
	frameTimestampsNowMutex = NULL;
	previewWindow.window = NULL;
	previewWindow.renderer = NULL;
	memset(&previewWindow.rendererInfo, 0, sizeof(previewWindow.rendererInfo));
	previewTexture = NULL;
	memset(&audioSpecRequest, 0, sizeof(audioSpecRequest));
	memset(&audioSpecResult, 0, sizeof(audioSpecResult));
	audioDeviceID = 0;
	audioDeviceOpen = false;
	frameTimestampsNow.startTimestamp = 0.0;
	frameTimestampsNow.estimatedEndTimestamp = 0.0;
	frameTimestampsNow.frameNumber = 0;

	// A half-built driver would leave SDL's audio thread calling into freed memory.
	try {
		// Missing or mistyped joystick keys throw the JSON library's error, which reaches the
		// catch block below.
		json &joystickConfig = config["Kwimbly"]["SDLDriver"]["joystick"];
		joystickEnabled = joystickConfig["enabled"].get<bool>();
		joystickEventsRaw = joystickConfig["eventsRaw"].get<bool>();

		audioFramesMutex = Utilities::createMutex();
		callbacksMutex = Utilities::createMutex();
		frameTimestampsNowMutex = Utilities::createMutex();

		// These checks come after the mutexes are created; the catch block destroys them again.
		if(status == NULL) {
			throw std::invalid_argument("status cannot be NULL");
		}
		if(frameServer == NULL) {
			throw std::invalid_argument("frameServer cannot be NULL");
		}
		if(ffmpegDriver == NULL) {
			throw std::invalid_argument("ffmpegDriver cannot be NULL");
		}

		// A headless driver initialises no subsystem; audio and joystick support are added only
		// when there is a window.
		Uint32 initFlags = 0;
		if(!headless) {
			initFlags = SDL_INIT_VIDEO;
			if(audioPreview) {
				initFlags |= SDL_INIT_AUDIO;
			}
			if(joystickEnabled) {
				initFlags |= SDL_INIT_JOYSTICK;
			}
		}
		if(SDL_Init(initFlags) != 0) {
			logger->critical("Unable to initialize SDL: %s", SDL_GetError());
			throw std::runtime_error("Unable to initialize SDL!");
		}
		// Registered each time a driver is constructed, so SDL is shut down when the process
		// exits.
		atexit(SDL_Quit);

		// Audio is opened only with a window and audio preview; otherwise SDL_INIT_AUDIO was never
		// requested.
		if(!headless && audioPreview) {
			openAudioDevice();
		}

		SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
		SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");

		if(joystickEnabled) {
			openJoysticks(joystickConfig);
		}
	} catch(...) {
		// Also deletes the logger, so nothing the constructor made is left behind after the
		// rethrow.
		releaseResources();
		throw;
	}

	logger->debug1("SDLDriver object constructed and ready to go!");
}

SDLDriver::~SDLDriver() noexcept(false) {
	logger->debug1("SDLDriver object destructing...");
	releaseResources();
}

void SDLDriver::releaseResources() {
	for(auto &entry : joysticks) {
		// Joysticks are closed first, then the audio device is paused and closed, and only then
		// are the mutexes and buffers that its callback uses freed.
		SDL_JoystickClose(entry.second.sdlJoystick);
	}
	joysticks.clear();
	if(audioDeviceOpen) {
		SDL_PauseAudioDevice(audioDeviceID, 1);
		SDL_CloseAudioDevice(audioDeviceID);
		audioDeviceOpen = false;
	}
	if(previewWindow.renderer != NULL) {
		SDL_DestroyRenderer(previewWindow.renderer);
		previewWindow.renderer = NULL;
		// Destroying a renderer also destroys its textures, so the texture pointer is only
		// cleared.
		previewTexture = NULL;
	}
	if(previewWindow.window != NULL) {
		SDL_DestroyWindow(previewWindow.window);
		previewWindow.window = NULL;
	}
	if(frameTimestampsNowMutex != NULL) {
		SDL_DestroyMutex(frameTimestampsNowMutex);
		frameTimestampsNowMutex = NULL;
	}
	if(audioFramesMutex != NULL) {
		SDL_DestroyMutex(audioFramesMutex);
		audioFramesMutex = NULL;
	}
	if(callbacksMutex != NULL) {
		SDL_DestroyMutex(callbacksMutex);
		callbacksMutex = NULL;
	}
	// The queue holds pointers to these same pooled frames, so it is only cleared after they are
	// freed.
	for(SDLAudioFrame *piece : allocatedAudioFrames) {
		av_free(piece->buf);
		delete piece;
	}
	allocatedAudioFrames.clear();
	audioFrameQueue.clear();
	delete logger;
	logger = NULL;
}

void SDLDriver::openAudioDevice() {
	// Only a request: SDL_AUDIO_ALLOW_ANY_CHANGE lets the device choose a different rate, format,
	// channel count or buffer size, so everything below reads audioSpecResult.
	audioSpecRequest.freq = 44100;
	audioSpecRequest.format = AUDIO_S16LSB;
	audioSpecRequest.channels = 2;
	audioSpecRequest.samples = 4096;
	audioSpecRequest.callback = SDLAudioCallback;
	audioSpecRequest.userdata = this;
	audioDeviceID = SDL_OpenAudioDevice(NULL, 0, &audioSpecRequest, &audioSpecResult, SDL_AUDIO_ALLOW_ANY_CHANGE);
	if(audioDeviceID == 0) {
		logger->error("SDL error opening audio device: %s", SDL_GetError());
		throw std::runtime_error("failed opening audio device!");
	}
	// Set right after the open succeeds, so a throw later in this function still lets
	// releaseResources close the device.
	audioDeviceOpen = true;
	SDL_AudioFormat format = audioSpecResult.format;
	logger->info("Opened Audio Output << %d hz, %d channels, %d-bit %s %s %s samples >>", audioSpecResult.freq, (int)audioSpecResult.channels, (int)SDL_AUDIO_BITSIZE(format), SDL_AUDIO_ISSIGNED(format) ? "signed" : "unsigned", SDL_AUDIO_ISBIGENDIAN(format) ? "big-endian" : "little-endian", SDL_AUDIO_ISFLOAT(format) ? "float" : "int");
	// Unpaused before any audio is registered; until frames arrive, fillAudioBuffer finds the
	// queue empty and plays silence.
	SDL_PauseAudioDevice(audioDeviceID, 0);

	AudioFrameCallback audioFrameCallback;
	// Only mono or stereo and U8, S16LSB or S32LSB have a matching FFmpeg layout and sample
	// format; any other obtained spec throws, which unwinds the constructor.
	if(audioSpecResult.channels == 1) {
		audioFrameCallback.channelLayout = AV_CH_LAYOUT_MONO;
	} else if(audioSpecResult.channels == 2) {
		audioFrameCallback.channelLayout = AV_CH_LAYOUT_STEREO;
	} else {
		throw std::runtime_error("encountered unsupported audio channel layout");
	}
	if(format == AUDIO_U8) {
		audioFrameCallback.sampleFormat = AV_SAMPLE_FMT_U8;
	} else if(format == AUDIO_S16LSB) {
		audioFrameCallback.sampleFormat = AV_SAMPLE_FMT_S16;
	} else if(format == AUDIO_S32LSB) {
		audioFrameCallback.sampleFormat = AV_SAMPLE_FMT_S32;
	} else {
		throw std::runtime_error("encountered unsupported audio sample format");
	}
	audioFrameCallback.sampleRate = audioSpecResult.freq;
	audioFrameCallback.userdata = this;
	audioFrameCallback.audioFrameCallback = FFmpegDriverAudioFrameCallback;
	audioFrameCallback.isDrainedCallback = NULL;
	// Registered with the device's obtained layout, format and rate, so the frame bytes this
	// driver receives are copied into the device buffer without conversion.
	ffmpegDriver->registerAudioFrameCallback(audioFrameCallback);

	FrameStatusChangeEventCallback frameStatusChangeEventCallback;
	frameStatusChangeEventCallback.newStatus = FRAME_STATUS_PREVIEW_DISPLAY;
	frameStatusChangeEventCallback.userdata = this;
	frameStatusChangeEventCallback.callback = handleFrameStatusChange;
	// The displayed frame's timestamps become the reference against which the audio callback drops
	// late audio.
	frameServer->onFrameStatusChangeEvent(frameStatusChangeEventCallback);
}

void SDLDriver::openJoysticks(json &joystickConfig) {
	int count = SDL_NumJoysticks();
	logger->debug1("Joystick support enabled. Detected number of joysticks: %d", count);
	for(int index = 0; index < count; index++) {
		SDL_Joystick *sdlJoystick = SDL_JoystickOpen(index);
		// A joystick that fails to open is skipped and never appears in the map.
		if(sdlJoystick == NULL) {
			continue;
		}
		int id = (int)SDL_JoystickInstanceID(sdlJoystick);
		// Stored before its settings are read, so that a settings error still closes it.
		SDLJoystickDevice &joystick = joysticks[id];
		joystick.index = index;
		joystick.id = id;
		joystick.sdlJoystick = sdlJoystick;
		const char *name = SDL_JoystickNameForIndex(index);
		joystick.name = name == NULL ? "" : name;
		joystick.axesCount = SDL_JoystickNumAxes(sdlJoystick);
		joystick.buttonsCount = SDL_JoystickNumButtons(sdlJoystick);
		joystick.hatsCount = SDL_JoystickNumHats(sdlJoystick);
		// SDL reports a negative count on error; such a count becomes an empty vector rather than
		// a bad size.
		joystick.buttonsPressedTime.assign(joystick.buttonsCount > 0 ? joystick.buttonsCount : 0, 0);
		joystick.axesValues.assign(joystick.axesCount > 0 ? joystick.axesCount : 0, AXIS_VALUE_UNSEEN);
		// -1 never equals a button index, so neither mapping fires unless the configuration sets
		// it.
		joystick.buttonBasis = -1;
		joystick.buttonPreviewDebugDensity = -1;
		joystick.axisMin = AXIS_MIN_DEFAULT;
		joystick.axisMax = AXIS_MAX_DEFAULT;

		bool found;
		applyControllerSettings(findControllerSettings(joystickConfig, joystick.name, &found), &joystick);
		logger->debug1("Opened Joystick %d [%s] with InstanceID %d, %d Axes, %d Hats, and %d Buttons. Joystick configuration %s found.", index, joystick.name.c_str(), id, joystick.axesCount, joystick.hatsCount, joystick.buttonsCount, found ? "WAS" : "WAS NOT");
	}
	SDL_JoystickEventState(SDL_ENABLE);
}

SDLWindowRenderer SDLDriver::createPreviewWindow(int width, int height, std::string windowTitle) {
	if(headless) {
		logger->warning("SDLDriver::createPreviewWindow() called, but we're running in headless mode. This is an NOP.");
		// Returns the empty handles unchanged, both NULL.
		return previewWindow;
	}
	if(previewWindow.window != NULL || previewWindow.renderer != NULL) {
		throw std::logic_error("SDL Driver asked to create a preview window, but one already exists!");
	}
	this->windowTitle = windowTitle;
	logger->info("Creating Preview SDL Window <%dx%d> \"%s\"", width, height, windowTitle.c_str());
	previewWindow.window = SDL_CreateWindow(windowTitle.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
	if(previewWindow.window == NULL) {
		throw std::runtime_error("SDL Driver tried to create a preview window and failed.");
	}
	logger->debug1("Creating Preview SDL Renderer.");
	previewWindow.renderer = SDL_CreateRenderer(previewWindow.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
	if(previewWindow.renderer == NULL) {
		throw std::runtime_error("SDL Driver tried to create a preview renderer and failed.");
	}
	if(SDL_GetRendererInfo(previewWindow.renderer, &previewWindow.rendererInfo) != 0) {
		throw std::runtime_error("Was not able to query properties of our new SDL Renderer");
	}
	SDL_RendererInfo &info = previewWindow.rendererInfo;
	logger->debug1("Got SDL Renderer %s with mode %s, %s and max texture dimensions %dx%d.", info.name, (info.flags & SDL_RENDERER_SOFTWARE) ? "SOFTWARE" : "HARDWARE", (info.flags & SDL_RENDERER_ACCELERATED) ? "ACCELERATED" : "NON-ACCELERATED", info.max_texture_width, info.max_texture_height);
	return previewWindow;
}

SDLWindowRenderer SDLDriver::getPreviewWindow() {
	return previewWindow;
}

void SDLDriver::initializePreviewTextures(int width, int height) {
	if(headless) {
		logger->warning("SDLDriver::initializePreviewTextures() called, but we're running in headless mode. This is an NOP.");
		return;
	}
	// The texture is made once; later calls only check that the frame size still matches and throw
	// if it does not.
	if(previewTexture != NULL) {
		int textureWidth, textureHeight;
		SDL_QueryTexture(previewTexture, NULL, NULL, &textureWidth, &textureHeight);
		if(textureWidth != width || textureHeight != height) {
			logger->critical("Requested texture size (%dx%d) does not match previous texture size (%dx%d)! Somebody has yanked the rug out from under us.", width, height, textureWidth, textureHeight);
			throw std::runtime_error("Requested vs. Actual texture size mismatch! Somebody has yanked the rug out from under us.");
		}
		return;
	}
	if(previewWindow.renderer == NULL) {
		throw std::logic_error("SDLDriver::initializePreviewTextures() was called, but there is no preview window renderer!");
	}
	SDL_RendererInfo &info = previewWindow.rendererInfo;
	// SDL reports 0 for a renderer without a size limit.
	bool tooWide = info.max_texture_width > 0 && info.max_texture_width < width;
	bool tooTall = info.max_texture_height > 0 && info.max_texture_height < height;
	if(tooWide || tooTall) {
		logger->warning("Our SDL Renderer %s reports maximum texture dimensions %dx%d, but the input video has dimensions %dx%d! This will not end well...", info.name, info.max_texture_width, info.max_texture_height, width, height);
	}
	logger->info("Creating Preview Video SDL Texture <%dx%d>", width, height);
	// BGR24 matches the byte order of an 8-bit, 3-channel OpenCV image, so rows are copied without
	// conversion.
	previewTexture = SDL_CreateTexture(previewWindow.renderer, SDL_PIXELFORMAT_BGR24, SDL_TEXTUREACCESS_STREAMING, width, height);
	if(previewTexture == NULL) {
		throw std::runtime_error("SDL Driver was not able to create a preview video texture!");
	}
}

void SDLDriver::doRenderPreviewFrame(cv::Mat previewFrame) {
	if(headless) {
		logger->warning("SDLDriver::doRenderPreviewFrame() called, but we're running in headless mode. This is an NOP.");
		return;
	}
	if(previewWindow.window == NULL || previewWindow.renderer == NULL) {
		throw std::logic_error("SDL Driver asked to render preview frame, but no preview window/renderer exists!");
	}
	if(previewFrame.empty() || previewFrame.type() != CV_8UC3) {
		throw std::invalid_argument("SDL Driver can only render a non-empty 8-bit, 3-channel BGR preview frame!");
	}
	int columns = previewFrame.cols, rows = previewFrame.rows;
	// The first frame's size fixes the texture size, and every later frame must match it.
	initializePreviewTextures(columns, rows);

	SDL_Rect target;
	SDL_RenderGetViewport(previewWindow.renderer, &target);
	double aspect = (double)columns / (double)rows;
	double view = (double)target.w / (double)target.h;
	// A frame wider than the viewport fills the width and is centred vertically: 1920x1080 in a
	// 1000x1000 viewport gives a height of 562.5, so y = round(218.75) = 219 and h = round(562.5)
	// = 563.
	if(aspect > view) {
		double height = (double)target.w / aspect;
		target.y = (int)std::round(((double)target.h - height) * 0.5);
		target.h = (int)std::round(height);
	} else if(aspect < view) {
		double width = (double)target.h * aspect;
		target.x = (int)std::round(((double)target.w - width) * 0.5);
		target.w = (int)std::round(width);
	}

	void *pixels;
	int pitch;
	// Locking gives a writable pointer and the texture's own row pitch, which may differ from the
	// image's row length.
	if(SDL_LockTexture(previewTexture, NULL, &pixels, &pitch) != 0) {
		throw std::runtime_error("SDL Driver was not able to lock the preview video texture!");
	}
	// Texture rows may be padded beyond the image's row length.
	size_t rowBytes = (size_t)columns * 3;
	// Copied row by row through ptr(row), which also handles a Mat whose row step is larger than
	// its width, such as a region of a larger image.
	for(int row = 0; row < rows; row++) {
		memcpy((uint8_t *)pixels + (size_t)row * (size_t)pitch, previewFrame.ptr(row), rowBytes);
	}
	SDL_UnlockTexture(previewTexture);

	// Clearing first leaves the bars outside the target rectangle in the draw colour instead of
	// leftover pixels.
	SDL_RenderClear(previewWindow.renderer);
	SDL_RenderCopy(previewWindow.renderer, previewTexture, NULL, &target);
	SDL_RenderPresent(previewWindow.renderer);
}

void SDLDriver::onBasisFlagEvent(BasisFlagCallback callback) {
	LOCK_MUTEX(callbacksMutex);
	// Each list is guarded by callbacksMutex, which runCallbacks holds while it calls the list, so
	// a list never changes during a call round.
	basisFlagCallbacks.push_back(callback);
	UNLOCK_MUTEX(callbacksMutex);
}

void SDLDriver::onJoystickButtonEvent(JoystickButtonEventCallback callback) {
	LOCK_MUTEX(callbacksMutex);
	joystickButtonCallbacks.push_back(callback);
	UNLOCK_MUTEX(callbacksMutex);
}

void SDLDriver::onJoystickAxisEvent(JoystickAxisEventCallback callback) {
	LOCK_MUTEX(callbacksMutex);
	joystickAxisCallbacks.push_back(callback);
	UNLOCK_MUTEX(callbacksMutex);
}

void SDLDriver::onJoystickHatEvent(JoystickHatEventCallback callback) {
	LOCK_MUTEX(callbacksMutex);
	joystickHatCallbacks.push_back(callback);
	UNLOCK_MUTEX(callbacksMutex);
}

template <typename Callback, typename... Arguments>
void SDLDriver::runCallbacks(std::vector<Callback> &callbacks, Arguments... arguments) {
	// The arguments are taken by value and passed the same way to every callback in the list.
	SCOPED_LOCK(guard, callbacksMutex);
	for(Callback &callback : callbacks) {
		callback(arguments...);
	}
}

void SDLDriver::doHandleEvents() {
	SDL_Event event;
	// Drains every pending event on each call.
	while(SDL_PollEvent(&event)) {
		switch(event.type) {
		// Closing the window and the Escape key both clear Status's running flag.
		case SDL_QUIT:
			status->setIsRunning(false);
			break;
		case SDL_KEYDOWN:
			handleKeyDown(event.key);
			break;
		case SDL_JOYAXISMOTION:
			handleJoystickAxis(event.jaxis);
			break;
		case SDL_JOYHATMOTION:
			handleJoystickHat(event.jhat);
			break;
		case SDL_JOYBUTTONDOWN:
		case SDL_JOYBUTTONUP:
			handleJoystickButton(event.jbutton);
			break;
		}
	}
}

void SDLDriver::handleKeyDown(SDL_KeyboardEvent &event) {
	switch(event.keysym.sym) {
	case SDLK_ESCAPE:
		status->setIsRunning(false);
		break;
	case SDLK_RETURN:
		logger->info("Received Basis Flag keyboard event. Rebroadcasting...");
		runCallbacks(basisFlagCallbacks);
		break;
	case SDLK_SPACE:
		status->toggleIsPaused();
		break;
	case SDLK_d:
		status->incrementPreviewDebugDensity();
		break;
	case SDLK_UP:
		status->movePreviewPositionInFrame(PREVIEW_MOVE_UP);
		break;
	case SDLK_DOWN:
		status->movePreviewPositionInFrame(PREVIEW_MOVE_DOWN);
		break;
	case SDLK_LEFT:
		status->movePreviewPositionInFrame(PREVIEW_MOVE_LEFT);
		break;
	case SDLK_RIGHT:
		status->movePreviewPositionInFrame(PREVIEW_MOVE_RIGHT);
		break;
	}
}

// Events of joysticks that were not opened, or of indices beyond a joystick's
// counts, are dropped.
void SDLDriver::handleJoystickAxis(SDL_JoyAxisEvent &event) {
	auto entry = joysticks.find((int)event.which);
	// Axis indices are checked against the count read when the joystick was opened, before
	// axesValues is indexed.
	if(entry == joysticks.end() || event.axis >= entry->second.axesCount) {
		return;
	}
	SDLJoystickDevice &joystick = entry->second;
	// abs of -32768 is 32768, which still fits in a Uint16.
	Uint16 magnitude = (Uint16)std::abs((int)event.value);
	double value = 0.0;
	// Beyond the dead zone the raw value is divided by axisMax and clamped: 20000 with an axisMax
	// of 16000 gives 1.25, which becomes 1.0, and -32768 with 32767 becomes -1.0.
	if((double)magnitude > joystick.axisMin) {
		value = (double)event.value / joystick.axisMax;
		if(value > 1.0) {
			value = 1.0;
		} else if(value < -1.0) {
			value = -1.0;
		}
	}
	// An unchanged value, such as repeated readings inside the dead zone, is neither stored nor
	// reported.
	if(value == joystick.axesValues[event.axis]) {
		return;
	}
	joystick.axesValues[event.axis] = value;
	logger->debug2("Joystick ID %d, Axis %d, Value: %.02f (%d)", joystick.id, (int)event.axis, value, (int)event.value);
	// Axis values are tracked and logged in any case, but go to the callbacks only with eventsRaw
	// set.
	if(joystickEventsRaw) {
		runCallbacks(joystickAxisCallbacks, event.timestamp, joystick.id, (int)event.axis, value);
	}
}

void SDLDriver::handleJoystickHat(SDL_JoyHatEvent &event) {
	auto entry = joysticks.find((int)event.which);
	if(entry == joysticks.end() || event.hat >= entry->second.hatsCount) {
		return;
	}
	int id = entry->second.id;
	int hatX = 0, hatY = 0;
	// Left wins if both horizontal bits are set, and up wins over down; up is -1, as in screen
	// coordinates.
	if(event.value & SDL_HAT_LEFT) {
		hatX = -1;
	} else if(event.value & SDL_HAT_RIGHT) {
		hatX = 1;
	}
	if(event.value & SDL_HAT_UP) {
		hatY = -1;
	} else if(event.value & SDL_HAT_DOWN) {
		hatY = 1;
	}
	logger->debug2("Joystick ID %d, Hat %d, X: %d, Y: %d", id, (int)event.hat, hatX, hatY);
	if(joystickEventsRaw) {
		runCallbacks(joystickHatCallbacks, event.timestamp, id, (int)event.hat, hatX, hatY);
	}
}

void SDLDriver::handleJoystickButton(SDL_JoyButtonEvent &event) {
	auto entry = joysticks.find((int)event.which);
	if(entry == joysticks.end() || event.button >= entry->second.buttonsCount) {
		return;
	}
	SDLJoystickDevice &joystick = entry->second;
	int button = (int)event.button;
	bool pressed = event.state == SDL_PRESSED;
	logger->debug2("Joystick ID %d, Button %d, Status: %s", joystick.id, button, pressed ? "PRESSED" : "RELEASED");
	double heldSeconds = -1.0;
	if(pressed) {
		// The press time is kept for the release; the basis and density mappings act only on a
		// press, and a button mapped to both triggers only the basis flag.
		joystick.buttonsPressedTime[button] = event.timestamp;
		if(button == joystick.buttonBasis) {
			logger->info("Received Basis Flag joystick event. Rebroadcasting...");
			runCallbacks(basisFlagCallbacks);
		} else if(button == joystick.buttonPreviewDebugDensity) {
			status->incrementPreviewDebugDensity();
		}
	} else {
		// Unsigned 32-bit subtraction stays correct across a wrap of SDL's millisecond counter;
		// 1500 ms gives 1.5 s. A press reports -1 here.
		heldSeconds = (double)(Uint32)(event.timestamp - joystick.buttonsPressedTime[button]) / 1000.0;
		logger->debug4("Released button was held for %.02f seconds.", heldSeconds);
	}
	if(joystickEventsRaw) {
		runCallbacks(joystickButtonCallbacks, event.timestamp, joystick.id, button, pressed, heldSeconds);
	}
}

void SDLDriver::stopAudioDriverNow() {
	if(audioDeviceOpen) {
		// Only pauses playback; the device stays open until releaseResources.
		SDL_PauseAudioDevice(audioDeviceID, 1);
	}
}

void SDLDriver::handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps) {
	SDLDriver *self = (SDLDriver *)userdata;
	// Registered only for the preview display status; any other status is treated as a wiring
	// error.
	if(newStatus != FRAME_STATUS_PREVIEW_DISPLAY) {
		throw std::logic_error("Handler passed unsupported frame status change event!");
	}
	LOCK_MUTEX(self->frameTimestampsNowMutex);
	self->frameTimestampsNow = frameTimestamps;
	UNLOCK_MUTEX(self->frameTimestampsNowMutex);
}

void SDLDriver::FFmpegDriverAudioFrameCallback(void *userdata, uint8_t *buf, int audioSamples, int audioBytes, double timestamp) {
	SDLDriver *self = (SDLDriver *)userdata;
	// Returns quietly once releaseResources has destroyed the mutex.
	if(self->audioFramesMutex == NULL) {
		return;
	}
	self->logger->debug4("FFmpegDriver passed us an audio frame! Frame timestamp is %lf.", timestamp);
	SCOPED_LOCK(guard, self->audioFramesMutex);
	SDLAudioFrame *piece = self->getNextAvailableAudioFrame(audioBytes);
	// The bytes are copied into a pooled frame, so the queue never points at the caller's buffer.
	memcpy(piece->buf, buf, (size_t)audioBytes);
	piece->audioSamples = audioSamples;
	piece->audioBytes = audioBytes;
	piece->timestamp = timestamp;
	// Newest frames go on the front and fillAudioBuffer takes from the back, so playback follows
	// arrival order.
	self->audioFrameQueue.push_front(piece);
}

SDLAudioFrame *SDLDriver::getNextAvailableAudioFrame(int bufferSize) {
	SCOPED_LOCK(guard, audioFramesMutex);
	SDLAudioFrame *piece = NULL;
	// Reuses the first frame not in use; a new frame is made only when every pooled frame is still
	// queued or playing.
	for(SDLAudioFrame *candidate : allocatedAudioFrames) {
		if(!candidate->inUse) {
			piece = candidate;
			break;
		}
	}
	if(piece == NULL) {
		piece = new SDLAudioFrame();
		try {
			allocatedAudioFrames.push_back(piece);
		} catch(...) {
			// If adding to the pool fails, the new frame is deleted so it does not leak.
			delete piece;
			throw;
		}
	}
	// A buffer grows only when a frame needs more room and never shrinks; a 4096-byte buffer also
	// holds a 2048-byte frame.
	if(piece->bufferSize < bufferSize || piece->buf == NULL) {
		av_free(piece->buf);
		// Cleared before the new allocation, so if it throws the frame holds no freed pointer and
		// will allocate again on its next use.
		piece->buf = NULL;
		piece->bufferSize = 0;
		piece->buf = allocateAudioBuffer(bufferSize);
		piece->bufferSize = bufferSize;
	}
	piece->bufferPosition = 0;
	// Stays in use until fillAudioBuffer has read all of it or discards it.
	piece->inUse = true;
	return piece;
}

// Runs on SDL's audio thread: a failure there plays silence instead of
// ending the process.
void SDLDriver::SDLAudioCallback(void *userdata, uint8_t *stream, int len) {
	SDLDriver *self = (SDLDriver *)userdata;
	try {
		fillAudioBuffer(self, stream, len);
	} catch(std::exception &e) {
		// The whole buffer is silenced, even a part already filled before the failure.
		if(len > 0) {
			memset(stream, self->audioSpecResult.silence, (size_t)len);
		}
		logAudioFailure(self->logger, "Audio preview failed; playing silence instead: %s", e.what());
	} catch(...) {
		if(len > 0) {
			memset(stream, self->audioSpecResult.silence, (size_t)len);
		}
		logAudioFailure(self->logger, "Audio preview failed; playing silence instead: %s", "unknown exception");
	}
}

void SDLDriver::fillAudioBuffer(SDLDriver *self, uint8_t *stream, int len) {
	// The timestamps are copied and their mutex released before the audio mutex is taken, so the
	// two are never held together here.
	LOCK_MUTEX(self->frameTimestampsNowMutex);
	double frameStart = self->frameTimestampsNow.startTimestamp;
	double frameEnd = self->frameTimestampsNow.estimatedEndTimestamp;
	UNLOCK_MUTEX(self->frameTimestampsNowMutex);

	SCOPED_LOCK(guard, self->audioFramesMutex);
	self->logger->debug4("SDL Audio Device Callback Fired");
	int used = 0, discarded = 0, position = 0, remaining = len;
	while(remaining > 0) {
		self->logger->debug4("Audio Callback Buffer Filling Loop... Length: %d, streamPos: %d, Remaining: %d, Frame Start: %lf, Frame End: %lf", len, position, remaining, frameStart, frameEnd);
		SDLAudioFrame *piece = NULL;
		while(piece == NULL && !self->audioFrameQueue.empty()) {
			SDLAudioFrame *oldest = self->audioFrameQueue.back();
			// Dropped only at the oldest end: with a frame start of 10.0, a frame at 9.85 is
			// dropped (below 9.9) and one at 9.95 is played; frames ahead of the video are never
			// dropped.
			if(oldest->timestamp < frameStart - LATE_AUDIO_GRACE_SECONDS) {
				self->logger->debug4("AUDIO IS LATE! (Video Frame Start Time: %.04lf, Audio Frame Start Time: %.04lf, Grace Period: %.04lf) Discarding one audio frame.", frameStart, oldest->timestamp, LATE_AUDIO_GRACE_SECONDS);
				self->audioFrameQueue.pop_back();
				oldest->inUse = false;
				discarded++;
			} else {
				piece = oldest;
			}
		}
		if(piece == NULL) {
			self->logger->debug4("Ran out of audio frames! Filling the rest of the buffer with silence.");
			// The rest of the buffer is filled with the device's silence value for its obtained
			// format.
			memset(stream + position, self->audioSpecResult.silence, (size_t)remaining);
			if(used == 0 && discarded > 0) {
				self->logger->warning("Discarded %d unsuitable input audio frames and used zero input audio frames! Audio preview buffer is full of silence!", discarded);
			}
			break;
		}
		// bufferPosition keeps a partly played frame's progress, so the next callback resumes in
		// the middle of it.
		int count = piece->audioBytes - piece->bufferPosition;
		if(count > remaining) {
			count = remaining;
		}
		memcpy(stream + position, piece->buf + piece->bufferPosition, (size_t)count);
		piece->bufferPosition += count;
		// A frame read to its end leaves the queue and goes back to the pool.
		if(piece->bufferPosition >= piece->audioBytes) {
			self->audioFrameQueue.pop_back();
			piece->inUse = false;
		}
		// Counts the pieces read during this call, which the warning above uses to tell that only
		// late frames were found.
		used++;
		position += count;
		remaining = len - position;
	}
}

} // namespace Kwimbly
