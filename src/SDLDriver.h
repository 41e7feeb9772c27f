/*
 * Declares the SDL-side driver and the plain records it uses: a window and renderer record, audio
 * frame buffers, per-joystick state, and the listener types for joystick and basis-flag events.
 * Listeners are added through the on...Event methods and kept in one vector for each kind. The
 * static members that take a void pointer first can be registered where a C-style callback is
 * expected, with that pointer carrying the instance. Audio frames are kept in two pointer lists
 * next to audioFramesMutex.
 */
#pragma once

#include "FrameServer.h"
#include "Logger.h"
#include "Status.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <cstdint>
#include <functional>
#include <list>
#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kwimbly {

// Only pointers to it are held, so a forward declaration is enough and the header need not include
// its definition.
class FFmpegDriver;

// Copies of the driver's own record; the handles belong to the driver.
struct SDLWindowRenderer {
	SDL_Window *window;
	SDL_Renderer *renderer;
	SDL_RendererInfo rendererInfo;
};

// The struct has no destructor, so buf is released only by whatever code allocated it.
struct SDLAudioFrame {
	uint8_t *buf;
	int bufferPosition;
	int audioSamples;
	int audioBytes;
	int bufferSize;
	double timestamp;
	bool inUse;
};

struct SDLJoystickDevice {
	int index;
	int id;
	SDL_Joystick *sdlJoystick;
	std::string name;
	int axesCount;
	int buttonsCount;
	int hatsCount;
	std::vector<Uint32> buttonsPressedTime;
	std::vector<double> axesValues;
	int buttonBasis;
	int buttonPreviewDebugDensity;
	double axisMin;
	double axisMax;
};

typedef std::function<void()> BasisFlagCallback;
// These are std::function rather than plain function pointers, so lambdas that capture state can
// be registered.
typedef std::function<void(Uint32 relativeTimestamp, int deviceId, int buttonIndex, bool buttonPressed, double heldSeconds)> JoystickButtonEventCallback;
typedef std::function<void(Uint32 relativeTimestamp, int deviceId, int axisIndex, double axisValue)> JoystickAxisEventCallback;
typedef std::function<void(Uint32 relativeTimestamp, int deviceId, int hatIndex, int hatX, int hatY)> JoystickHatEventCallback;

// Everything done with SDL beyond threads and mutexes: the preview window,
// keyboard and joystick events, and audio playback. The window, renderer,
// texture and events belong to the main thread.
class SDLDriver {
public:
	SDLDriver(json config, Status *status, FrameServer *frameServer, FFmpegDriver *ffmpegDriver, bool headless, bool audioPreview);
	// A destructor that is not noexcept(false) would be implicitly noexcept, and any exception
	// leaving it would call std::terminate.
	~SDLDriver() noexcept(false);
	SDLWindowRenderer createPreviewWindow(int width, int height, std::string windowTitle);
	SDLWindowRenderer getPreviewWindow();
	void initializePreviewTextures(int width, int height);
	void doRenderPreviewFrame(cv::Mat previewFrame);
	void doHandleEvents();
	void onBasisFlagEvent(BasisFlagCallback callback);
	void onJoystickButtonEvent(JoystickButtonEventCallback callback);
	void onJoystickAxisEvent(JoystickAxisEventCallback callback);
	void onJoystickHatEvent(JoystickHatEventCallback callback);
	void stopAudioDriverNow();
	static void handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps);
	static void FFmpegDriverAudioFrameCallback(void *userdata, uint8_t *buf, int audioSamples, int audioBytes, double timestamp);
	// The signature matches SDL's audio callback type, which SDL calls on its own audio thread
	// rather than the main thread.
	static void SDLAudioCallback(void *userdata, uint8_t *stream, int len);

private:
	void openAudioDevice();
	void openJoysticks(json &joystickConfig);
	void releaseResources();
	void handleKeyDown(SDL_KeyboardEvent &event);
	void handleJoystickAxis(SDL_JoyAxisEvent &event);
	void handleJoystickHat(SDL_JoyHatEvent &event);
	void handleJoystickButton(SDL_JoyButtonEvent &event);
	// It takes the callback vector by reference and the arguments by value, so one template serves
	// all four listener vectors.
	template <typename Callback, typename... Arguments>
	void runCallbacks(std::vector<Callback> &callbacks, Arguments... arguments);
	static void fillAudioBuffer(SDLDriver *self, uint8_t *stream, int len);
	SDLAudioFrame *getNextAvailableAudioFrame(int bufferSize);

	Status *status;
	FrameServer *frameServer;
	FFmpegDriver *ffmpegDriver;
	bool headless;
	bool audioPreview;
	bool joystickEnabled;
	bool joystickEventsRaw;
	Logger *logger;
	SDLWindowRenderer previewWindow;
	std::string windowTitle;
	SDL_Texture *previewTexture;
	// SDL fills the obtained spec when a device opens, and it may differ from the requested one,
	// so both are kept.
	SDL_AudioSpec audioSpecRequest;
	SDL_AudioSpec audioSpecResult;
	SDL_AudioDeviceID audioDeviceID;
	bool audioDeviceOpen;
	SDL_mutex *audioFramesMutex;
	std::list<SDLAudioFrame *> audioFrameQueue;
	std::list<SDLAudioFrame *> allocatedAudioFrames;
	SDL_mutex *callbacksMutex;
	std::vector<BasisFlagCallback> basisFlagCallbacks;
	std::vector<JoystickButtonEventCallback> joystickButtonCallbacks;
	std::vector<JoystickAxisEventCallback> joystickAxisCallbacks;
	std::vector<JoystickHatEventCallback> joystickHatCallbacks;
	SDL_mutex *frameTimestampsNowMutex;
	FrameTimestamps frameTimestampsNow;
	std::unordered_map<int, SDLJoystickDevice> joysticks;
};

} // namespace Kwimbly
