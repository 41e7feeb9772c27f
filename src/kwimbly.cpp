#include "EventLogger.h"
#include "FFmpegDriver.h"
#include "FaceDetector.h"
#include "FaceMapper.h"
#include "FaceTracker.h"
#include "FrameServer.h"
#include "Logger.h"
#include "Metrics.h"
#include "OutputDriver.h"
#include "PreviewHUD.h"
#include "SDLDriver.h"
#include "SphinxDriver.h"
#include "Status.h"
#include "StopDeadline.h"
#include "StopSignalWatch.h"
#include "StopSignals.h"
#include "StoppableReader.h"
#include "Utilities.h"
#include "WorkerPool.h"

#include <SDL2/SDL.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <list>
#include <malloc.h>
#include <opencv2/core/utility.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <unordered_map>

using namespace std;
using namespace Kwimbly;

namespace {

const char *VERSION_STRING = "kwimbly-0.2.5";
const char *ABOUT_TEXT = "Kwimbly! A stupid facial performance capture engine for cartoon animation. [kwimbly-0.2.5]";

const string COMMAND_LINE_KEYS =
	"{help h usage ?||Display command line usage documentation.}"
	"{configFile||Required configuration file. (Indicate the full or relative path to your 'kwimbly-config.json' file. Omit to search common locations.)}"
	"{lowLatency||If true, will tweak behavior across the system to minimize latency. (Don't use this if the input is pre-recorded!)}"
	"{inVideo||Video file, URL, or device to open. (Or '-' for STDIN.)}"
	"{inVideoFormat||Tell libav to use a specific format to interpret the inVideo. Leave blank for auto-detection.}"
	"{inVideoSize||Tell libav to attempt a specific resolution when interpreting inVideo. Leave blank for auto-detection.}"
	"{inVideoRate||Tell libav to attempt a specific framerate when interpreting inVideo. Leave blank for auto-detection.}"
	"{inVideoCodec||Tell libav to attempt a specific codec when interpreting inVideo. Leave blank for auto-detection.}"
	"{inAudio||Audio file, URL, or device to open. Alternatively: '' (blank string, the default) we will try to read the audio from inVideo. '-' we will try to read the audio from STDIN. 'ignore' we will ignore all audio from all sources.}"
	"{inAudioFormat||Tell libav to use a specific format to interpret the inAudio. Leave blank for auto-detection.}"
	"{inAudioChannels||Tell libav to attempt a specific number of channels when interpreting inAudio. Leave blank for auto-detection.}"
	"{inAudioRate||Tell libav to attempt a specific sample rate when interpreting inAudio. Leave blank for auto-detection.}"
	"{inAudioCodec||Tell libav to attempt a specific codec when interpreting inAudio. Leave blank for auto-detection.}"
	"{inAudioChannelMap||Alter the input audio channel mapping. Set to \"left\" to interpret only the left channel, \"right\" to interpret only the right channel, and leave blank for the default.}"
	"{inEventData||Input event data / replay file. (Previously generated outEventData, for re-processing recorded sessions.)}"
	"{inEventDataStartSeconds|0.0|Offset for input event data / replay file timestamps. (Useful if the capture session was trimmed.)}"
	"{outEventData||Output event data / replay file. (Includes performance capture data.)}"
	"{outVideo||Output file for captured video and audio. Together with the \"outEventData\" file, this can be used to re-run a previous capture session.}"
	"{outLogFile||If specified, log messages will be written to this file. If \"-\" or not specified, log messages will be written to STDERR.}"
	"{outLogColors||If true, log colorization will be forced on. If false, log colorization will be forced off. If \"auto\" or not specified, log colorization will auto-detect.}"
	"{previewAudio||If true, will preview processed audio out the computer's sound device.}"
	"{previewMirror||If true, mirror mode (horizontal reflection) of the preview will be forced on. If false, mirror mode will be forced off. If \"auto\" or not specified, mirror mode will be enabled for lowLatency mode and disabled otherwise.}"
	"{headless||If set, all video display and audio playback is disabled. Intended to be suitable for jobs running in the terminal.}"
	"{version||Emit the version string to STDOUT and exit.}"
	"{verbosity verbose v||Adjust the log level filter. Indicate a positive number to increase the verbosity, a negative number to decrease the verbosity, or specify with no integer to increase the verbosity to a moderate degree.)}";

string configFile, inVideo, inVideoFormat, inVideoSize, inVideoRate, inVideoCodec;
string inAudio, inAudioFormat, inAudioChannels, inAudioRate, inAudioCodec, inAudioChannelMap;
string inEventData, outEventData, outVideo, outLogFile, outLogColors, previewMirror;
double inEventDataStartSeconds = 0.0;
bool lowLatency = false, headless = false, previewAudio = false;
bool stdinInUse = false, separateAudioInput = false, audioFromVideoInput = false, mirrorMode = false;
LogSeverity logFilter = LOG_SEVERITY_INFO;
string colorizationText;

Logger *logger = NULL;
Status *status = NULL;
Metrics *metrics = NULL;
Metrics *previewMetrics = NULL;
FrameServer *frameServer = NULL;
PreviewHUD *previewHUD = NULL;
FFmpegDriver *ffmpegDriver = NULL;
SDLDriver *sdlDriver = NULL;
FaceDetector *faceDetector = NULL;
FaceTracker *faceTracker = NULL;
FaceMapper *faceMapper = NULL;
OutputDriver *outputDriver = NULL;
SphinxDriver *sphinxDriver = NULL;
EventLogger *eventLogger = NULL;
WorkerPool *videoCaptureWorkerPool = NULL;
json config;

SDL_mutex *frameSizeMutex = NULL;
bool frameSizeKnown = false;
int frameWidth = 0, frameHeight = 0;
SDL_mutex *previewDisplayMutex = NULL;
SDL_cond *previewDisplayCond = NULL;
list<int64_t> previewFrameNumbers;
SDL_mutex *frameServerDrainedMutex = NULL;
bool frameServerDrained = false;
SDL_mutex *frameMetricsMutex = NULL;
unordered_map<int64_t, MetricsTick> frameMetricsTicks;
SDLWindowRenderer previewWindow = {NULL, NULL, {}};
bool previewWindowFailed = false;

const char *PREVIEW_CHECKPOINT = "main.PreviewDisplayed";
const char *STOPPED_DURING_START_UP = "Stopped by a signal during start-up; nothing was processed.";

// Runs before the libraries' own initialisation rather than in main, as
// early as the program can: from here on a stop signal during start-up ends
// it with exit code 1. What comes before, the system loading and linking the
// libraries (most of the time before main), runs no code of the program; a
// signal then ends the process at once, before it has created anything.
void installStopSignalsBeforeTheLibraries(int argc, char **argv, char **environment) {
	(void)argc;
	(void)argv;
	(void)environment;
	StopSignals::install();
}
__attribute__((section(".preinit_array"), used)) void (*installStopSignalsFirst)(int, char **, char **) = installStopSignalsBeforeTheLibraries;

// A configuration is a few kilobytes; anything near this is not one (a
// device that never ends, such as /dev/zero, included).
const size_t MAX_CONFIG_FILE_BYTES = 16 * 1024 * 1024;

// 6 + N, clamped to 0..10, without overflowing near the integer limits.
LogSeverity logFilterFromVerbosity(int verbosity) {
	int64_t filter = (int64_t)LOG_SEVERITY_INFO + (int64_t)verbosity;
	return (LogSeverity)std::clamp<int64_t>(filter, LOG_SEVERITY_EMERGENCY, LOG_SEVERITY_DEBUG4);
}

void refuseExistingOutput(const string &path, const char *message) {
	if(Utilities::fileSystemEntryExists(path)) {
		throw invalid_argument(message);
	}
}

// The media library's errors do not say which of the files they are about.
void openMediaNamedByOption(const char *option, const function<void()> &open) {
	try {
		open();
	} catch(exception &e) {
		throw runtime_error(Utilities::settingMessage(option, e.what()));
	}
}

// Read without waiting for good on a FIFO that has no writer yet or whose
// writer is idle: a stop signal ends the wait.
string readConfigFile(const string &path) {
	int fileDescriptor = StoppableReader::openWithoutWaiting(path);
	if(fileDescriptor < 0) {
		throw invalid_argument("Specified config file failed to open.");
	}
	StoppableReader reader(fileDescriptor, StopSignals::getIsStopRequested);
	string text;
	char chunk[65536];
	size_t count = 0;
	StoppableReadResult result;
	while((result = reader.read(chunk, sizeof(chunk), &count)) == STOPPABLE_READ_DATA && text.size() + count <= MAX_CONFIG_FILE_BYTES) {
		text.append(chunk, count);
	}
	int readError = errno;
	close(fileDescriptor);
	switch(result) {
	case STOPPABLE_READ_DATA:
		throw length_error("Specified config file is larger than " + to_string(MAX_CONFIG_FILE_BYTES / (1024 * 1024)) + " MiB.");
	case STOPPABLE_READ_STOPPED:
		throw runtime_error("Stopped by a signal while waiting for the config file.");
	case STOPPABLE_READ_FAILED:
		throw runtime_error(string("Specified config file could not be read: ") + strerror(readError));
	case STOPPABLE_READ_END:
		break;
	}
	return text;
}

// Its errors are start-up errors, which the main body reports once.
void parseConfigFile() {
	try {
		configFile = configFile.empty() ? Utilities::resolveFilePathOrThrow("kwimbly-config.json", true) : Utilities::resolveFilePathOrThrow(configFile, false);
	} catch(exception &) {
		throw runtime_error("No configuration file found. Name one with -configFile=PATH.");
	}
	logger->info("Opening and parsing config file: \"%s\"", configFile.c_str());
	try {
		config = Utilities::parseJSON(readConfigFile(configFile));
	} catch(exception &e) {
		throw runtime_error("Failed to parse configuration file \"" + configFile + "\". Got exception: " + e.what());
	}
}

// Every name that the key string lists.
set<string> knownOptionNames() {
	set<string> names;
	for(size_t open = COMMAND_LINE_KEYS.find('{'); open != string::npos; open = COMMAND_LINE_KEYS.find('{', open + 1)) {
		istringstream namesOfOption(COMMAND_LINE_KEYS.substr(open + 1, COMMAND_LINE_KEYS.find('|', open) - open - 1));
		string name;
		while(namesOfOption >> name) {
			names.insert(name);
		}
	}
	return names;
}

bool getIsWholeNumber(const string &value) {
	size_t digits = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
	if(value.size() == digits || value.find_first_not_of("0123456789", digits) != string::npos) {
		return false;
	}
	errno = 0;
	long long number = strtoll(value.c_str(), NULL, 10);
	return errno == 0 && number >= INT32_MIN && number <= INT32_MAX;
}

// As the parser reads a number, but all of the value.
bool getIsNumber(const string &value) {
	istringstream stream(value);
	double number = 0.0;
	stream >> number;
	return !stream.fail() && stream.eof() && isfinite(number);
}

// The parser ignores names it does not know, reads any value but "true" as
// false, takes a missing value as "true", and reads a number from the start
// of a value ("3x" as 3): each of these would silently do something other
// than what was asked. Its own conversion errors name the option by its
// first name, not as it was typed. An empty value (-v=) leaves the option
// absent, as the parser holds it. Returns the first problem, or "".
string findOptionProblem(int argc, char *argv[]) {
	const set<string> known = knownOptionNames();
	const set<string> booleans = {"help", "h", "usage", "?", "version", "lowLatency", "headless", "previewAudio"};
	const set<string> booleansOrAuto = {"outLogColors", "previewMirror"};
	for(int i = 1; i < argc; i++) {
		string argument = argv[i];
		if(argument.size() < 2 || argument[0] != '-') {
			return "Unexpected argument \"" + argument + "\": options are written -name=value.";
		}
		size_t equals = argument.find('=');
		string typed = argument.substr(0, equals);
		string name = typed.substr(argument[1] == '-' ? 2 : 1);
		bool hasValue = equals != string::npos;
		string value = hasValue ? argument.substr(equals + 1) : "";
		if(known.count(name) == 0) {
			return "Unknown option " + typed + ".";
		}
		if(hasValue && value.empty()) {
			continue;
		}
		if(booleans.count(name) != 0 && hasValue && value != "true" && value != "false") {
			return "Option " + typed + " takes true or false, not \"" + value + "\".";
		}
		if(booleansOrAuto.count(name) != 0 && hasValue && value != "true" && value != "false" && value != "auto") {
			return "Option " + typed + " takes true, false or auto, not \"" + value + "\".";
		}
		bool verbosity = name == "verbosity" || name == "verbose" || name == "v";
		if(verbosity && hasValue && value != "true" && !getIsWholeNumber(value)) {
			return "Option " + typed + " takes a whole number from " + to_string(INT32_MIN) + " to " + to_string(INT32_MAX) + ", not \"" + value + "\".";
		}
		if(name == "inEventDataStartSeconds" && hasValue && !getIsNumber(value)) {
			return "Option " + typed + " takes a number of seconds, not \"" + value + "\".";
		}
		bool takesValue = booleans.count(name) == 0 && booleansOrAuto.count(name) == 0 && !verbosity;
		if(takesValue && !hasValue) {
			return "Option " + typed + " needs a value: " + typed + "=...";
		}
	}
	return "";
}

// The parser prints its usage and its conversion errors on standard output.
// After a refused option they are part of the error, and belong on standard
// error with it: a script that reads standard output gets nothing.
void printOnStandardError(const function<void()> &print) {
	fflush(stdout);
	int standardOutput = dup(STDOUT_FILENO);
	bool redirected = standardOutput >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
	print();
	fflush(stdout);
	if(redirected) {
		dup2(standardOutput, STDOUT_FILENO);
	}
	if(standardOutput >= 0) {
		close(standardOutput);
	}
}

// The parser's usage shows the value given for each option as if it were
// its default: the usage comes from a parser that was given none.
void printUsage(const char *programName) {
	const char *arguments[] = {programName};
	cv::CommandLineParser usage(1, arguments, COMMAND_LINE_KEYS);
	usage.about(ABOUT_TEXT);
	usage.printMessage();
}

// Returns -1 to go on, or the exit code.
int parseCommandLine(int argc, char *argv[]) {
	cv::CommandLineParser parser(argc, argv, COMMAND_LINE_KEYS);

	if(argc < 2) {
		printUsage(argv[0]);
		return 0;
	}
	// The informational options are answered whatever else is given.
	if(parser.has("version") && parser.get<bool>("version")) {
		printf("%s\n", VERSION_STRING);
		return 0;
	}
	if(parser.has("help") && parser.get<bool>("help")) {
		printUsage(argv[0]);
		return 1;
	}
	string optionProblem = findOptionProblem(argc, argv);
	if(!optionProblem.empty()) {
		fprintf(stderr, "%s\n", optionProblem.c_str());
		printOnStandardError([&]() { printUsage(argv[0]); });
		return 1;
	}
	if(parser.has("verbosity")) {
		if(parser.get<string>("verbosity") == "true") {
			logFilter = LOG_SEVERITY_DEBUG2;
		} else {
			logFilter = logFilterFromVerbosity(parser.get<int>("verbosity"));
		}
		Logger::setVerbosityFilter(logFilter);
	}
	// Given empty, the option is absent, and its default holds.
	inEventDataStartSeconds = parser.has("inEventDataStartSeconds") ? parser.get<double>("inEventDataStartSeconds") : 0.0;
	// A value that does not convert is named before anything that is missing.
	if(!parser.check()) {
		printOnStandardError([&]() {
			parser.printErrors();
			printUsage(argv[0]);
		});
		return 1;
	}

	configFile = parser.get<string>("configFile");
	inVideo = parser.get<string>("inVideo");
	if(inVideo.empty()) {
		throw invalid_argument("--inVideo is a required argument, but is blank or not specified!");
	}
	if(inVideo == "-") {
		inVideo = "pipe:0";
		stdinInUse = true;
	}
	inVideoFormat = parser.get<string>("inVideoFormat");
	inVideoSize = parser.get<string>("inVideoSize");
	inVideoRate = parser.get<string>("inVideoRate");
	inVideoCodec = parser.get<string>("inVideoCodec");
	inAudio = parser.get<string>("inAudio");
	if(inAudio == "-") {
		inAudio = "pipe:0";
		if(stdinInUse) {
			throw invalid_argument("Can't use STDIN for both --inVideo and --inAudio! If you need to read Video and Audio from the same pipe, use a tool to multiplex them first.");
		}
		stdinInUse = true;
	}
	separateAudioInput = !inAudio.empty() && inAudio != "ignore";
	audioFromVideoInput = inAudio.empty();

	inAudioFormat = parser.get<string>("inAudioFormat");
	inAudioChannels = parser.get<string>("inAudioChannels");
	inAudioRate = parser.get<string>("inAudioRate");
	inAudioCodec = parser.get<string>("inAudioCodec");
	inAudioChannelMap = parser.get<string>("inAudioChannelMap");
	inEventData = parser.get<string>("inEventData");
	outEventData = parser.get<string>("outEventData");
	outVideo = parser.get<string>("outVideo");
	outLogFile = parser.get<string>("outLogFile");
	outLogColors = parser.get<string>("outLogColors");
	lowLatency = parser.has("lowLatency") && parser.get<bool>("lowLatency");
	headless = parser.has("headless") && parser.get<bool>("headless");
	previewAudio = parser.has("previewAudio") && parser.get<bool>("previewAudio");
	previewMirror = parser.get<string>("previewMirror");

	if(!outLogFile.empty() && outLogFile != "-") {
		refuseExistingOutput(outLogFile, "Refusing to overwrite outLogFile. Specified file already exists!");
		Logger::setLoggingTarget(outLogFile);
	} else {
		outLogFile = "-";
		Logger::setLoggingFilehandle(stderr);
	}

	if(!outLogColors.empty() && outLogColors != "auto") {
		bool colorsOn = parser.get<bool>("outLogColors");
		Logger::setColorizationMode(colorsOn ? LOG_COLORIZATION_ON : LOG_COLORIZATION_OFF);
		colorizationText = colorsOn ? "ON" : "OFF";
	} else {
		Logger::setColorizationMode(LOG_COLORIZATION_AUTO);
		colorizationText = "AUTO";
	}

	mirrorMode = (!previewMirror.empty() && previewMirror != "auto") ? parser.get<bool>("previewMirror") : lowLatency;
	return -1;
}

// A stop signal that comes before the run has begun ends start-up: nothing
// has been processed, so there is nothing to finish. The waits that depend on
// the outside (inputs, the configuration) give way to the signal by
// themselves; this check ends the steps in between, which do not wait.
void refuseToGoOnAfterStopSignal() {
	if(StopSignals::getIsStopRequested()) {
		throw runtime_error(STOPPED_DURING_START_UP);
	}
}

enum StopRequest { STOP_REQUEST_NONE, STOP_REQUEST_FIRST, STOP_REQUEST_AT_ONCE };

// The stop signals that came since those acted on: a first asks to stop, a
// later one to stop at once. Copies that arrive together with the first
// (some tools send one to the process and one to its group) count as that
// one.
StopRequest takeStopRequest(int &signalsActedOn) {
	int received = StopSignals::getCount();
	if(received == signalsActedOn) {
		return STOP_REQUEST_NONE;
	}
	bool first = signalsActedOn == 0;
	signalsActedOn = received;
	return first ? STOP_REQUEST_FIRST : STOP_REQUEST_AT_ONCE;
}

// Whatever holds the stop up, the program then ends within a few seconds.
void stopAtOnce() {
	Logger::staticLog("Kwimbly", LOG_SEVERITY_WARNING, "Caught another stop signal. Stopping at once!");
	StopDeadline::arm();
}

// Once running, SIGINT, SIGTERM and SIGHUP end the run as the user's quit
// does, so that the outputs are finished. A signal that comes once the run is
// stopping stops it at once.
void honourStopSignals(int &signalsAtStop) {
	switch(takeStopRequest(signalsAtStop)) {
	case STOP_REQUEST_FIRST:
		logger->notice("Caught a stop signal. Finishing the run...");
		status->setIsRunning(false);
		break;
	case STOP_REQUEST_AT_ONCE:
		stopAtOnce();
		status->setEmergency();
		break;
	case STOP_REQUEST_NONE:
		break;
	}
}

void createSynchronisationObjects() {
	frameSizeMutex = Utilities::createMutex();
	previewDisplayMutex = Utilities::createMutex();
	if((previewDisplayCond = SDL_CreateCond()) == NULL) {
		throw runtime_error("Failed creating condition!");
	}
	frameServerDrainedMutex = Utilities::createMutex();
	frameMetricsMutex = Utilities::createMutex();
}

void destroySynchronisationObjects() {
	SDL_DestroyMutex(frameSizeMutex);
	SDL_DestroyMutex(previewDisplayMutex);
	SDL_DestroyCond(previewDisplayCond);
	SDL_DestroyMutex(frameServerDrainedMutex);
	SDL_DestroyMutex(frameMetricsMutex);
}

void videoCaptureInitializer(WorkerPoolWorker *worker, void *userdata) {
	(void)userdata;
	ffmpegDriver->setVideoCaptureWorkerPool(worker->parent);
	ffmpegDriver->rollWorkerThreads();
}

bool videoCaptureHandler(WorkerPoolWorker *worker) {
	static bool firstFrameSeen = false;
	VideoFrame videoFrame;
	bool demuxerRunning = ffmpegDriver->pollForNextVideoFrame(&videoFrame);
	if(videoFrame.valid) {
		if(!firstFrameSeen) {
			LOCK_MUTEX(frameSizeMutex);
			if(!frameSizeKnown) {
				frameWidth = videoFrame.frameCV.cols;
				frameHeight = videoFrame.frameCV.rows;
				frameSizeKnown = true;
			}
			UNLOCK_MUTEX(frameSizeMutex);
			firstFrameSeen = true;
		}
		frameServer->insertNewFrame(&videoFrame);
		ffmpegDriver->releaseVideoFrame(videoFrame);
	}
	bool inputFinished = !demuxerRunning && !videoFrame.valid;
	if(inputFinished) {
		logger->info("FFmpeg Demuxer thread finished.");
		status->setIsRunning(false);
	}
	// The frames decoded before a stop go through as well: their packets are
	// in the output video already.
	if(!status->getIsRunning() && (inputFinished || status->getEmergency())) {
		logger->debug4("Issuing videoCaptureWorkerPool->stopWorkerNow()");
		worker->parent->stopWorkerNow();
		return true;
	}
	if(videoFrame.valid) {
		return true;
	}
	logger->debug4("Main Video Capture thread woke up, found no work to do, and went back to sleep.");
	return false;
}

void videoCaptureDeinitializer(WorkerPoolWorker *worker, void *userdata) {
	(void)worker;
	(void)userdata;
	sdlDriver->stopAudioDriverNow();
	if(status->getEmergency()) {
		return;
	}
	frameServer->setDraining();
	for(;;) {
		SDL_Delay(100);
		LOCK_MUTEX(frameServerDrainedMutex);
		bool drained = frameServerDrained;
		UNLOCK_MUTEX(frameServerDrainedMutex);
		if(drained) {
			break;
		}
		if(status->getEmergency()) {
			return;
		}
	}
	ffmpegDriver->stopAudioCallbacksNow();
}

void handleMainFrameServerDrained(void *userdata) {
	(void)userdata;
	LOCK_MUTEX(frameServerDrainedMutex);
	frameServerDrained = true;
	UNLOCK_MUTEX(frameServerDrainedMutex);
}

void handleMainFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps) {
	(void)userdata;
	switch(newStatus) {
	default:
		throw logic_error("Handler passed unsupported frame status change event!");
	case FRAME_STATUS_NEW: {
		SCOPED_LOCK(guard, frameMetricsMutex);
		frameMetricsTicks[frameTimestamps.frameNumber] = metrics->startClock();
		break;
	}
	case FRAME_STATUS_PREVIEW_DISPLAY: {
		SCOPED_LOCK(guard, previewDisplayMutex);
		previewFrameNumbers.push_back(frameTimestamps.frameNumber);
		SDL_CondSignal(previewDisplayCond);
		break;
	}
	case FRAME_STATUS_GONE: {
		SCOPED_LOCK(guard, frameMetricsMutex);
		metrics->endClock(frameMetricsTicks[frameTimestamps.frameNumber], false);
		frameMetricsTicks.erase(frameTimestamps.frameNumber);
		break;
	}
	}
}

void registerMainFrameStatusListener(WorkingFrameStatus newStatus) {
	FrameStatusChangeEventCallback listener;
	listener.newStatus = newStatus;
	listener.userdata = NULL;
	listener.callback = handleMainFrameStatusChange;
	frameServer->onFrameStatusChangeEvent(listener);
}

// The tracking components' overlays in a fixed order, then two lines of the
// program's frame timing.
void renderMainPreviewHUD(cv::Mat previewFrame, long frameNumber, int previewDebugDensity, bool mirrorMode) {
	faceDetector->renderPreviewHUD(previewFrame, frameNumber, previewDebugDensity, mirrorMode);
	faceTracker->renderPreviewHUD(previewFrame, frameNumber, previewDebugDensity, mirrorMode);
	faceMapper->renderPreviewHUD(previewFrame, frameNumber, previewDebugDensity, mirrorMode);
	if(sphinxDriver != NULL) {
		sphinxDriver->renderPreviewHUD(previewFrame, frameNumber, previewDebugDensity, mirrorMode);
	}

	double fontScale = (double)previewFrame.rows / 720.0 * 1.25;
	int baseline = 0;
	cv::Size textSize = Utilities::getTextSize(metrics->getTimesString(), fontScale, &baseline);
	int lineHeight = textSize.height + baseline;
	cv::Scalar color(200, 200, 200);
	Utilities::drawText(previewFrame, metrics->getTimesString(), cv::Point(25, lineHeight + 25), color, fontScale, 1.0, 2.0, 0.1);
	Utilities::drawText(previewFrame, metrics->getRateString(), cv::Point(25, 2 * lineHeight + 25), color, fontScale, 1.0, 2.0, 0.1);
}

// Only once every model has loaded: the speech library ends the process
// itself on some damaged model files (its own FATAL line, or a crash), and a
// file created before would be left behind empty, refusing the rerun. The
// names were checked earlier, so that a name that is taken (or a container
// that cannot hold the input) is told without the wait for the speech
// models; the creation refuses an existing entry again. Both come before the
// capture pool, whose thread starts the demuxers: the output video gets every
// packet from the start.
void createOutputFiles() {
	if(!outVideo.empty()) {
		openMediaNamedByOption("-outVideo", [&]() { ffmpegDriver->openOutputMedia(outVideo); });
	}
	outputDriver->createEventFile();
}

void constructComponents() {
	refuseToGoOnAfterStopSignal();
	status = new Status(lowLatency);
	metrics = new Metrics(config, "Kwimbly", true);
	previewMetrics = new Metrics(config, "Kwimbly[Preview/Event Loop]", false);
	frameServer = new FrameServer(config, status, lowLatency);
	previewHUD = new PreviewHUD(config, status, frameServer, mirrorMode);

	ffmpegDriver = new FFmpegDriver(status, frameServer, lowLatency, false);
	openMediaNamedByOption("-inVideo", [&]() { ffmpegDriver->openInputMedia(inVideo, AVMEDIA_TYPE_VIDEO, inVideoFormat, inVideoSize, "", inVideoRate, inVideoCodec, inAudioChannelMap, audioFromVideoInput); });
	if(separateAudioInput) {
		openMediaNamedByOption("-inAudio", [&]() { ffmpegDriver->openInputMedia(inAudio, AVMEDIA_TYPE_AUDIO, inAudioFormat, "", inAudioChannels, inAudioRate, inAudioCodec, inAudioChannelMap, true); });
	}
	refuseToGoOnAfterStopSignal();
	if(!outVideo.empty()) {
		refuseExistingOutput(outVideo, "Refusing to overwrite outVideo. Specified file already exists!");
		openMediaNamedByOption("-outVideo", [&]() { ffmpegDriver->refuseUnfitOutput(outVideo); });
	}

	bool audioPreview = previewAudio && ffmpegDriver->getIsAudioInputPresent();
	sdlDriver = new SDLDriver(config, status, frameServer, ffmpegDriver, headless, audioPreview);
	faceDetector = new FaceDetector(config, status, frameServer);
	faceTracker = new FaceTracker(config, status, sdlDriver, frameServer, faceDetector);
	faceMapper = new FaceMapper(config, status, frameServer, faceTracker, previewHUD);
	if(!outEventData.empty()) {
		refuseExistingOutput(outEventData, "Refusing to overwrite outEventData. Specified file already exists!");
	}
	outputDriver = new OutputDriver(config, outEventData, status, frameServer, faceTracker, sdlDriver);
	if(ffmpegDriver->getIsAudioInputPresent()) {
		sphinxDriver = new SphinxDriver(config, status, frameServer, ffmpegDriver, sdlDriver, outputDriver, previewHUD, lowLatency);
	}
	eventLogger = new EventLogger(config, inEventData, status, outputDriver, frameServer, inEventDataStartSeconds);
	outputDriver->setEventLogger(eventLogger);
	previewHUD->registerPreviewHUDRenderer(renderMainPreviewHUD);

	FrameServerDrainedEventCallback drainedListener;
	drainedListener.userdata = NULL;
	drainedListener.callback = handleMainFrameServerDrained;
	frameServer->onFrameServerDrainedEvent(drainedListener);
	registerMainFrameStatusListener(FRAME_STATUS_NEW);
	if(!headless) {
		registerMainFrameStatusListener(FRAME_STATUS_PREVIEW_DISPLAY);
		frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_PREVIEW_DISPLAY, PREVIEW_CHECKPOINT);
	}
	registerMainFrameStatusListener(FRAME_STATUS_GONE);

	// Loading the speech models takes a while.
	refuseToGoOnAfterStopSignal();
	createOutputFiles();
	WorkerPoolParameters captureParameters;
	captureParameters.name = "Main.VideoCapture";
	captureParameters.numWorkersPerCPU = 0.0;
	captureParameters.numWorkers = 1;
	captureParameters.initializer = videoCaptureInitializer;
	captureParameters.deinitializer = videoCaptureDeinitializer;
	captureParameters.userdata = NULL;
	captureParameters.handler = videoCaptureHandler;
	videoCaptureWorkerPool = new WorkerPool(config, status, frameServer, &captureParameters);
}

// Returns false while the first frame's size is not known yet.
bool ensurePreviewWindow() {
	LOCK_MUTEX(frameSizeMutex);
	bool sizeKnown = frameSizeKnown;
	if(sizeKnown) {
		try {
			previewWindow = sdlDriver->createPreviewWindow(frameWidth, frameHeight, "Kwimbly! Preview Window");
		} catch(exception &e) {
			previewWindowFailed = true;
			logger->error("Uh oh, failed to create a preview window! Got exception: %s", e.what());
			logger->notice("Continuing despite the lack of a preview window.");
		}
	}
	UNLOCK_MUTEX(frameSizeMutex);
	return sizeKnown;
}

// The frame's preview image with the overlays drawn on it.
cv::Mat composePreviewFrame(int64_t frameNumber) {
	WorkingFrame *workingFrame = frameServer->getWorkingFrame(frameNumber);
	LOCK_MUTEX(workingFrame->previewFrameMutex);
	cv::Mat previewFrame = workingFrame->previewFrame.clone();
	UNLOCK_MUTEX(workingFrame->previewFrameMutex);
	previewHUD->doRenderPreviewHUD(previewFrame, (long)frameNumber);
	return previewFrame;
}

// In low-latency mode a frame goes on to the output as soon as it has been
// drawn, and what was drawn stays on screen until the next frame: kept at
// its status until the next one came, each frame's output waited a frame
// interval for the next frame's display.
void showLiveFrame(int64_t &currentFrameNumber, cv::Mat &shownPreviewFrame) {
	if(currentFrameNumber >= 0) {
		if(previewWindow.window != NULL) {
			shownPreviewFrame = composePreviewFrame(currentFrameNumber);
		}
		frameServer->setWorkingFrameStatusCheckpoint(currentFrameNumber, FRAME_STATUS_PREVIEW_DISPLAY, PREVIEW_CHECKPOINT);
		currentFrameNumber = -1;
	}
	if(!shownPreviewFrame.empty()) {
		sdlDriver->doRenderPreviewFrame(shownPreviewFrame);
	}
}

// Shows the newest frame queued for display and releases every older one.
void updatePreview(list<int64_t> &pendingFrameNumbers, int64_t &currentFrameNumber, cv::Mat &shownPreviewFrame) {
	if(previewWindow.window == NULL && !previewWindowFailed && !ensurePreviewWindow()) {
		return;
	}
	for(int64_t frameNumber : pendingFrameNumbers) {
		if(currentFrameNumber >= 0) {
			frameServer->setWorkingFrameStatusCheckpoint(currentFrameNumber, FRAME_STATUS_PREVIEW_DISPLAY, PREVIEW_CHECKPOINT);
		}
		currentFrameNumber = frameNumber;
	}
	pendingFrameNumbers.clear();
	if(lowLatency) {
		showLiveFrame(currentFrameNumber, shownPreviewFrame);
		return;
	}
	if(currentFrameNumber >= 0 && previewWindow.window != NULL) {
		sdlDriver->doRenderPreviewFrame(composePreviewFrame(currentFrameNumber));
	}
	if(!status->getIsRunning() && currentFrameNumber >= 0) {
		frameServer->setWorkingFrameStatusCheckpoint(currentFrameNumber, FRAME_STATUS_PREVIEW_DISPLAY, PREVIEW_CHECKPOINT);
		currentFrameNumber = -1;
	}
}

// Returns the count of stop signals that the loop has acted on.
int runMainLoop() {
	list<int64_t> pendingFrameNumbers;
	int64_t currentFrameNumber = -1;
	cv::Mat shownPreviewFrame;
	bool drained = false;
	int signalsAtStop = 0;
	while(!status->getEmergency() && !(!status->getIsRunning() && drained)) {
		honourStopSignals(signalsAtStop);
		MetricsTick tick = previewMetrics->startClock();
		if(!headless) {
			updatePreview(pendingFrameNumbers, currentFrameNumber, shownPreviewFrame);
		}
		sdlDriver->doHandleEvents();
		previewMetrics->endClock(tick, false);

		{
			SCOPED_LOCK(guard, previewDisplayMutex);
			// Also while the store drains after the input has ended: that can
			// last as long as speech recognition, and a loop that does not
			// wait would keep a core busy throughout.
			if(previewFrameNumbers.empty()) {
				if(Utilities::waitForCondition(previewDisplayCond, previewDisplayMutex, 1) < 0) {
					throw runtime_error("CondWaitTimeout() failed!");
				}
			}
			pendingFrameNumbers.splice(pendingFrameNumbers.end(), previewFrameNumbers);
		}

		LOCK_MUTEX(frameServerDrainedMutex);
		drained = frameServerDrained;
		UNLOCK_MUTEX(frameServerDrainedMutex);
	}
	return signalsAtStop;
}

// The components' destructors are declared noexcept(false): a destructor that
// is implicitly noexcept ends the process instead of reaching this guard.
#define DELETE_GUARDED(component)                                                  \
	try {                                                                          \
		delete component;                                                          \
	} catch(exception & e) {                                                       \
		logger->emergency("%s Destructor exception: %s\n", #component, e.what()); \
		if(status != NULL) {                                                       \
			status->setEmergency();                                                \
		}                                                                          \
	}                                                                              \
	component = NULL;

// Nothing may call into a component once it is gone: the demuxers call the
// capture pool and the audio consumers, the Herder every component's listeners.
// Both are cut off first (the capture deinitializer does not run after an
// emergency stop). The capture thread hands its pool to the demuxers when it
// starts, which after an early emergency stop can be while this runs; the
// demuxers wake the pool until the media driver is deleted. So the capture
// thread ends first, then the pool is taken from the demuxers (a wake-up
// under way finishes first), and only then is it freed.
void stopThreadsThatCallOtherComponents() {
	if(videoCaptureWorkerPool != NULL) {
		try {
			videoCaptureWorkerPool->waitForWorkers();
		} catch(exception &e) {
			logger->emergency("Waiting for the video capture thread failed: %s", e.what());
			status->setEmergency();
		}
	}
	if(ffmpegDriver != NULL) {
		try {
			ffmpegDriver->stopAudioCallbacksNow();
		} catch(exception &e) {
			logger->emergency("Stopping the audio callbacks failed: %s", e.what());
			status->setEmergency();
		}
	}
	DELETE_GUARDED(videoCaptureWorkerPool);
	if(frameServer != NULL) {
		try {
			frameServer->stopHerderNow();
		} catch(exception &e) {
			logger->emergency("Stopping the frame store's Herder failed: %s", e.what());
			status->setEmergency();
		}
	}
}

void deleteEveryComponentButStatus() {
	if(status != NULL) {
		stopThreadsThatCallOtherComponents();
	}
	DELETE_GUARDED(eventLogger);
	DELETE_GUARDED(sphinxDriver);
	DELETE_GUARDED(outputDriver);
	DELETE_GUARDED(faceMapper);
	DELETE_GUARDED(faceTracker);
	DELETE_GUARDED(faceDetector);
	DELETE_GUARDED(previewHUD);
	DELETE_GUARDED(frameServer);
	DELETE_GUARDED(ffmpegDriver);
	DELETE_GUARDED(sdlDriver);
	DELETE_GUARDED(previewMetrics);
	DELETE_GUARDED(metrics);
}

// Returns whether the run failed: it ended by an emergency stop (a
// destructor's failure included), lost some of its output or refused some of
// its input.
bool deleteStatus() {
	bool failed = status != NULL && (status->getEmergency() || status->getOutputLost() || status->getInputRefused());
	try {
		delete status;
	} catch(exception &e) {
		logger->emergency("%s Destructor exception: %s\n", "status", e.what());
	}
	status = NULL;
	return failed;
}

// Returns whether the run failed, as deleteStatus does.
bool deleteComponents() {
	deleteEveryComponentButStatus();
	return deleteStatus();
}

void finishLogging() {
	try {
		logger->notice("Goodbye!");
		delete logger;
		logger = NULL;
	} catch(exception &e) {
		Logger::staticLog("Kwimbly", LOG_SEVERITY_EMERGENCY, "Logger Destructor exception: %s", e.what());
	}
	Logger::setLoggingFilehandle(stderr);
}

// Each frame allocates and frees images of a megabyte or more, and the face
// detector's network buffers of several megabytes on every detection. Left to
// the defaults, each such block is mapped from the kernel and unmapped again
// (or trimmed off the heap), and its pages are faulted in anew each time,
// which costs more processor time than the pixels and the arithmetic. Kept in
// the heap, every later frame and detection reuses warm pages.
void keepLargeBuffersInTheHeap() {
	mallopt(M_MMAP_MAX, 0);
	mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
}

// Every other thread of the run has ended: from here on the log's lines wait
// for its target as long as it takes, so that the last ones are never
// dropped. A further stop signal ends that wait as it ends the run's stop: the
// target gets a moment more for what is queued, and what it has not taken
// then is dropped. A first one, where none came before, asks only for the end
// that is under way. After an emergency stop the wait is limited already, and
// no signal is looked for. Returns whether the program stopped at once.
bool writeLastLogLines(int signalsActedOn, bool stoppedAtOnce, const function<void()> &logLastLines) {
	{
		StopSignalWatch watch([&signalsActedOn, &stoppedAtOnce]() {
			if(stoppedAtOnce) {
				return false;
			}
			if(takeStopRequest(signalsActedOn) != STOP_REQUEST_AT_ONCE) {
				return true;
			}
			// The wait first: the line itself may wait for the target.
			Logger::stopWaitingForTarget();
			stopAtOnce();
			stoppedAtOnce = true;
			return false;
		});
		Logger::stopLineWriter();
		logLastLines();
	}
	return stoppedAtOnce;
}

// Stops every thread at once and tears down what exists.
void tearDownAfterFailure() {
	if(status != NULL) {
		status->setEmergency();
	}
	deleteComponents();
}

// Nothing has run yet: every pool is stopped as planned, and the empty frame
// store is drained (its Herder reports the drain to nobody, as after an
// emergency stop), so the tear-down says nothing but what it removes.
void tearDownAfterFailedStartUp() {
	if(status != NULL) {
		status->setStartUpFailed();
	}
	if(frameServer != NULL) {
		frameServer->setDraining();
	}
	deleteComponents();
}

// The errors that end start-up are the user's to mend (options, settings,
// model files, inputs, output files that exist, a port in use), and nothing
// has run: one line says what to fix, and nothing looks like a crash.
int reportStartUpError(const exception &error) {
	// Every thread of the program has ended; what is queued is written out
	// first, and this line directly after it, before the process ends.
	writeLastLogLines(0, false, [&error]() { Logger::staticLog("Kwimbly", LOG_SEVERITY_ERROR, "%s", error.what()); });
	return 1;
}

// A stop signal during start-up is the user's request, not an error, whatever
// it interrupted (the wait for an input or the configuration fails then): one
// line at the level of the other stops.
int reportStopDuringStartUp() {
	writeLastLogLines(StopSignals::getCount(), false, []() { Logger::staticLog("Kwimbly", LOG_SEVERITY_NOTICE, "%s", STOPPED_DURING_START_UP); });
	return 1;
}

// Builds every component. A failure or a stop signal ends start-up, and the
// program with it: returns the exit code then, else -1.
int startUp() {
	string failure;
	{
		// A first signal ends start-up at its next step, which may load a model
		// for seconds; a second ends it at once.
		int signalsInStartUp = 0;
		StopSignalWatch watch([&signalsInStartUp]() {
			if(takeStopRequest(signalsInStartUp) == STOP_REQUEST_AT_ONCE) {
				stopAtOnce();
				return false;
			}
			return true;
		});
		try {
			parseConfigFile();
			constructComponents();
			return -1;
		} catch(exception &e) {
			failure = e.what();
			tearDownAfterFailedStartUp();
		}
	}
	return StopSignals::getIsStopRequested() ? reportStopDuringStartUp() : reportStartUpError(runtime_error(failure));
}

int runMain(int argc, char *argv[]) {
	keepLargeBuffersInTheHeap();
	try {
		int exitCode = parseCommandLine(argc, argv);
		if(exitCode >= 0) {
			return exitCode;
		}
	} catch(exception &e) {
		return reportStartUpError(e);
	}
	// A log target that stops taking lines (a pipe whose reader pauses) must
	// never hold up a thread that logs while it holds a lock.
	Logger::startLineWriter();

	logger = new Logger("Kwimbly");
	logger->notice("Starting up...");
	logger->info("Log output is being sent to: %s", outLogFile == "-" ? "STDERR" : outLogFile.c_str());
	logger->info("Log filter is set to: %s", Logger::getSeverityName(logFilter).c_str());
	logger->info("Log colorization mode is: %s", colorizationText.c_str());

	createSynchronisationObjects();
	int startUpExitCode = startUp();
	if(startUpExitCode >= 0) {
		return startUpExitCode;
	}
	int signalsAtStop = 0;
	try {
		signalsAtStop = runMainLoop();
	} catch(exception &) {
		tearDownAfterFailure();
		throw;
	}
	{
		StopSignalWatch watch([&signalsAtStop]() {
			honourStopSignals(signalsAtStop);
			return !status->getEmergency();
		});
		deleteEveryComponentButStatus();
	}
	bool stoppedAtOnce = status->getEmergency();
	// Scripts must not take a run that lost frames or cut its output short for a success.
	bool failed = deleteStatus();
	stoppedAtOnce = writeLastLogLines(signalsAtStop, stoppedAtOnce, finishLogging);
	destroySynchronisationObjects();
	return failed || stoppedAtOnce ? 1 : 0;
}

} // namespace

int main(int argc, char *argv[]) {
	try {
		return runMain(argc, argv);
	} catch(exception &e) {
		Logger::stopLineWriter();
		Logger::staticLog("Main", LOG_SEVERITY_CRITICAL, "Uncaught exception in parent thread: %s", e.what());
		return 1;
	}
}
