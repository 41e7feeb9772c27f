#include "Logger.h"
#include "Metrics.h"
#include "Status.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <opencv2/core/utility.hpp>
#include <stdexcept>
#include <string>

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
json config;

SDL_mutex *frameSizeMutex = NULL;
SDL_mutex *previewDisplayMutex = NULL;
SDL_cond *previewDisplayCond = NULL;
SDL_mutex *frameServerDrainedMutex = NULL;
SDL_mutex *frameMetricsMutex = NULL;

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

SDL_mutex *createMutex() {
	SDL_mutex *mutex = SDL_CreateMutex();
	if(mutex == NULL) {
		throw runtime_error("Failed creating mutex!");
	}
	return mutex;
}

void parseConfigFile() {
	configFile = configFile.empty() ? Utilities::resolveFilePathOrThrow("kwimbly-config.json", true) : Utilities::resolveFilePathOrThrow(configFile, false);
	try {
		logger->info("Opening and parsing config file: \"%s\"", configFile.c_str());
		ifstream configStream(configFile);
		if(!configStream.is_open()) {
			throw invalid_argument("Specified config file failed to open.");
		}
		config = json::parse(string(istreambuf_iterator<char>(configStream), istreambuf_iterator<char>()));
	} catch(exception &e) {
		logger->error("Failed to parse configuration file \"%s\". Got exception: %s", configFile.c_str(), e.what());
		throw;
	}
}

// Returns -1 to go on, or the exit code.
int parseCommandLine(int argc, char *argv[]) {
	cv::CommandLineParser parser(argc, argv, COMMAND_LINE_KEYS);
	parser.about(ABOUT_TEXT);

	if(argc < 2) {
		parser.printMessage();
		return 0;
	}
	if(parser.has("version") && parser.get<bool>("version")) {
		printf("%s\n", VERSION_STRING);
		return 0;
	}
	if(parser.has("help") && parser.get<bool>("help")) {
		parser.printMessage();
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
	inEventDataStartSeconds = parser.get<double>("inEventDataStartSeconds");
	outEventData = parser.get<string>("outEventData");
	outVideo = parser.get<string>("outVideo");
	outLogFile = parser.get<string>("outLogFile");
	outLogColors = parser.get<string>("outLogColors");
	lowLatency = parser.has("lowLatency") && parser.get<bool>("lowLatency");
	headless = parser.has("headless") && parser.get<bool>("headless");
	previewAudio = parser.has("previewAudio") && parser.get<bool>("previewAudio");
	previewMirror = parser.get<string>("previewMirror");

	if(!parser.check()) {
		parser.printErrors();
		parser.printMessage();
		return 1;
	}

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

void createSynchronisationObjects() {
	frameSizeMutex = createMutex();
	previewDisplayMutex = createMutex();
	if((previewDisplayCond = SDL_CreateCond()) == NULL) {
		throw runtime_error("Failed creating condition!");
	}
	frameServerDrainedMutex = createMutex();
	frameMetricsMutex = createMutex();
}

void destroySynchronisationObjects() {
	SDL_DestroyMutex(frameSizeMutex);
	SDL_DestroyMutex(previewDisplayMutex);
	SDL_DestroyCond(previewDisplayCond);
	SDL_DestroyMutex(frameServerDrainedMutex);
	SDL_DestroyMutex(frameMetricsMutex);
}

#define DELETE_GUARDED(component)                                                      \
	try {                                                                              \
		delete component;                                                              \
		component = NULL;                                                              \
	} catch(exception & e) {                                                           \
		logger->emergency("%s Destructor exception: %s\n", #component, e.what());     \
		if(status != NULL) {                                                           \
			status->setEmergency();                                                    \
		}                                                                              \
	}

void shutDown() {
	DELETE_GUARDED(previewMetrics);
	DELETE_GUARDED(metrics);
	try {
		delete status;
		status = NULL;
	} catch(exception &e) {
		logger->emergency("%s Destructor exception: %s\n", "status", e.what());
	}

	try {
		logger->notice("Goodbye!");
		delete logger;
		logger = NULL;
	} catch(exception &e) {
		Logger::staticLog("Kwimbly", LOG_SEVERITY_EMERGENCY, "Logger Destructor exception: %s", e.what());
	}
	Logger::setLoggingFilehandle(stderr);
	destroySynchronisationObjects();
}

int runMain(int argc, char *argv[]) {
	int exitCode = parseCommandLine(argc, argv);
	if(exitCode >= 0) {
		return exitCode;
	}

	logger = new Logger("Kwimbly");
	logger->notice("Starting up...");
	logger->info("Log output is being sent to: %s", outLogFile == "-" ? "STDERR" : outLogFile.c_str());
	logger->info("Log filter is set to: %s", Logger::getSeverityName(logFilter).c_str());
	logger->info("Log colorization mode is: %s", colorizationText.c_str());

	createSynchronisationObjects();
	parseConfigFile();
	status = new Status(lowLatency);
	metrics = new Metrics(config, "Kwimbly", true);
	previewMetrics = new Metrics(config, "Kwimbly[Preview/Event Loop]", false);

	logger->notice("The media pipeline is not built yet: stopping after the configuration was read.");
	shutDown();
	return 0;
}

} // namespace

int main(int argc, char *argv[]) {
	try {
		return runMain(argc, argv);
	} catch(exception &e) {
		Logger::staticLog("Main", LOG_SEVERITY_CRITICAL, "Uncaught exception in parent thread: %s", e.what());
		return 1;
	}
}
