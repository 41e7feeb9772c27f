#pragma once

#include "AudioPieceCutter.h"
#include "FrameServer.h"
#include "Logger.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <cstdarg>
#include <cstdint>
#include <limits>
#include <list>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

// The speech library's handles. Its headers stay in SphinxDriver.cpp: their
// global int64 clashes with OpenCV's.
typedef struct ps_decoder_s ps_decoder_t;
typedef struct cmd_ln_s cmd_ln_t;

namespace Kwimbly {

class FFmpegDriver;
class OutputDriver;
class PreviewHUD;
class SDLDriver;
class Status;
class WorkerPool;
struct WorkerPoolWorker;

// A pooled copy of one piece of the delivered audio, as the recogniser hears
// it (see AudioPieceCutter): signed 16-bit mono samples.
struct SphinxAudioFrame {
	uint8_t *buf;
	int bufferPosition;
	int audioSamples;
	int audioBytes;
	int bufferSize;
	double timestamp;
	// The first piece of a run of continuous audio.
	bool startsRun;
	bool inUse;
};

struct SphinxRecognitionResult {
	double startTime;
	double endTime;
	double level;
	bool peak;
	bool inSpeech;
	// Live audio's loudness is measured as it arrives; the recogniser's
	// verdict on it comes later, if at all.
	bool awaitingRecognition;
};

// A recognised phone mapped to a mouth shape; an empty phoneme only marks
// elapsed silence.
struct SphinxPhoneme {
	std::string phoneme;
	double startTime;
	double endTime;
	int utterance;
};

struct SphinxWorkingVideoFrame {
	bool lipFlappingReady;
	bool lipFlappingDone;
	bool phonemeBreakdownReady;
	bool phonemeBreakdownDone;
	FrameTimestamps frameTimestamps;
	json phonemes;
	bool audioPeak;
	double audioLevel;
	double lipFlapping;
	// SDL ticks when the frame became ready for lip flapping: how long a live
	// frame has waited for its audio.
	Uint32 lipFlappingReadyTicks;
};

// Turns the input audio into the mouth-shape weights of every video frame:
// all-phone speech recognition, lip flapping from loudness, the breakdown of
// recognised phones into Preston Blair mouth shapes, and the audio level meter.
class SphinxDriver {
public:
	SphinxDriver(json config, Status *status, FrameServer *frameServer, FFmpegDriver *ffmpegDriver, SDLDriver *sdlDriver, OutputDriver *outputDriver, PreviewHUD *previewHUD, bool lowLatency);
	~SphinxDriver() noexcept(false);
	SphinxDriver(const SphinxDriver &) = delete;
	SphinxDriver &operator=(const SphinxDriver &) = delete;

	void renderPreviewHUD(cv::Mat previewFrame, long frameNumber, int previewDebugDensity, bool mirrorMode);

	static void FFmpegDriverAudioFrameCallback(void *userdata, uint8_t *buf, int audioSamples, int audioBytes, double timestamp);
	static void FFmpegDriverAudioDrainedCallback(void *userdata);
	static void handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps);
	// The speech library's log lines, which it hands over in printf-style pieces.
	static void sphinxLogCallback(void *userdata, int level, const char *fmt, va_list arguments);

	static json createBlankPhonemes();
	// Loudness of signed 16-bit samples: the largest magnitude over 32767,
	// capped at 1.0; full scale either way is a peak.
	static void measureAudioLevel(const uint8_t *buf, int audioSamples, double *level, bool *peak);
	static double computeLipFlappingValue(double level, bool inSpeech, double responseThreshold, double nonLinearResponse, double notInSpeechScale);
	// Consumes the results (newest at the front) that end before the frame or
	// within it, and returns the loudest level, any peak and any speech among
	// those that overlap it; a result still awaiting recognition counts as the
	// recogniser's latest voice activity. A result overlaps a frame by more
	// than the precision of frame times, so that a piece of audio that only
	// touches a frame where one container has its edge does so in every other.
	static bool getOverlapsFrame(const SphinxRecognitionResult &result, const FrameTimestamps &frame);
	static SphinxRecognitionResult collectOverlappingResults(std::list<SphinxRecognitionResult> &recognitionResults, FrameTimestamps frame, bool latestInSpeech, Logger *logger);
	// Weights every phone of the buffer (newest at the front) by its share of
	// the frame, scaled by factor. Returns whether the frame is complete: a
	// phone or placeholder runs past its end, or recognition has finished.
	static bool breakDownPhonemes(std::list<SphinxPhoneme> &phonemeBuffer, bool recognizerCompleted, FrameTimestamps frame, double factor, json &phonemes, Logger *logger);

private:
	static bool recognitionWorkerHandler(WorkerPoolWorker *worker);
	static void recognitionWorkerDeinitializer(WorkerPoolWorker *worker, void *userdata);
	static bool lipFlappingWorkerHandler(WorkerPoolWorker *worker);
	static bool phonemeBreakdownWorkerHandler(WorkerPoolWorker *worker);

	void createRecognizer();
	void scoreTrialFrames();
	void logSphinxLine();
	void setSphinxComplaintsHeld(bool held);
	void logHeldSphinxComplaints();
	std::string getHeldSphinxReason();
	void createWorkerPools(json &config);
	void releaseResources();
	AudioPieceCutter::PieceTaker queueAudioPieceTaker();
	void queueAudioPiece(const int16_t *samples, int count, double timestamp, bool startsRun);
	void noteLiveAudioCut();
	void signalAudioCut();
	void startAudioGrid(double videoStart);
	SphinxAudioFrame *getNextAvailableAudioFrame(int bufferSize);
	void dropAudioWhileRecognitionLags();
	void reportDroppedAudio(bool recognitionEnded);
	void insertRecognitionResult(SphinxRecognitionResult result);
	static SphinxRecognitionResult measureAudioFrame(SphinxAudioFrame *audioFrame);
	void measureArrivingAudio(SphinxAudioFrame *audioFrame);
	void judgeMeasuredAudio(SphinxRecognitionResult recognized);
	std::list<SphinxPhoneme> startRecognitionRun(double timestamp);
	SphinxRecognitionResult recognizeAudioFrame(SphinxAudioFrame *audioFrame);
	std::list<SphinxPhoneme> restartUtterance();
	std::list<SphinxPhoneme> processUtteranceSegments();
	void publishRecognition(SphinxAudioFrame *audioFrame, SphinxRecognitionResult result, std::list<SphinxPhoneme> &harvested);
	bool mayLipFlapUntil(double time);
	bool mayLipFlapLive(SphinxWorkingVideoFrame *frame, Uint32 *retryMilliseconds);
	SphinxWorkingVideoFrame *findOldestUnfinishedFrame(bool SphinxWorkingVideoFrame::*doneFlag);
	void processLipFlappingAudio(SphinxWorkingVideoFrame *frame);
	bool processPhonemeBreakdown(SphinxWorkingVideoFrame *frame);
	void markFrameReady(FrameTimestamps frameTimestamps, bool SphinxWorkingVideoFrame::*readyFlag, const char *stageName, WorkerPool *pool);
	void eraseFrame(int64_t frameNumber);

	std::string hiddenMarkovModel;
	std::string allPhoneLM;
	std::string targetPhoneme;
	double responseThreshold;
	double nonLinearResponse;
	double notInSpeechScale;
	double influenceOfLipFlappingOnResult;
	json prestonBlairPhonemeMapping;
	Status *status;
	FrameServer *frameServer;
	FFmpegDriver *ffmpegDriver;
	SDLDriver *sdlDriver;
	OutputDriver *outputDriver;
	PreviewHUD *previewHUD;
	bool lowLatency;
	Logger *logger = NULL;
	double vuMeterWidth;
	double vuMeterWarningThreshold;
	double vuMeterPeakHoldSeconds;
	// Seconds of SDL's tick counter; far enough back that no peak shows at first.
	double lastPeakTime;
	ps_decoder_t *pocketSphinx = NULL;
	cmd_ln_t *pocketSphinxConfig = NULL;
	WorkerPool *recognitionWorkerPool = NULL;

	SDL_mutex *recognitionMutex = NULL;
	bool recognizerRunning = false;
	bool recognizerCompleted = false;
	// Set by the drain notice: the recognition worker stops once the queue is empty.
	bool audioDrained = false;
	// Cuts the delivered audio into the pieces the recogniser hears.
	std::optional<AudioPieceCutter> audioPieceCutter;
	std::list<SphinxAudioFrame *> audioFrameQueue;
	// Whether the recognition thread holds a piece taken from the queue.
	bool recognizingAudioFrame = false;
	std::list<SphinxAudioFrame *> allocatedAudioFrames;
	// Low latency: audio dropped since the last warning about it, and when
	// that warning was given (SDL ticks).
	double unreportedDroppedAudioSeconds = 0.0;
	bool droppedAudioReported = false;
	Uint32 lastDroppedAudioReportTicks = 0;
	bool inSpeech = false;
	// End time of the newest recognised audio.
	double recognizedUntil = 0.0;
	// Low latency: how far the audio delivered reaches, and how far it must
	// reach before frames wait for their audio again, after one gave up.
	double audioDeliveredUntil = -std::numeric_limits<double>::infinity();
	double overdueAudioUntil = -std::numeric_limits<double>::infinity();
	std::list<SphinxRecognitionResult> recognitionResults;
	std::list<SphinxPhoneme> phonemeBuffer;
	// End times of the last frames that lip flapping and the breakdown finished.
	double lipFlappedUntil = -std::numeric_limits<double>::infinity();
	double brokenDownUntil = -std::numeric_limits<double>::infinity();

	// Only the recognition thread touches these once the constructor is done.
	bool utteranceRestarted = false;
	// Whether the current utterance has heard speech, and since when.
	bool utteranceHasSpeech = false;
	double utteranceSpeechStartTime = 0.0;
	int utteranceIndex = 0;
	double lastPhonemeTime = 0.0;
	// The recogniser counts frames from the first sample it was given; this is
	// that sample's media time, as far as the current run of continuous audio
	// tells: the time of the run's first sample, less the samples heard before.
	double recognitionStartTime = 0.0;
	int64_t recognizedSamples = 0;

	WorkerPool *lipFlappingWorkerPool = NULL;
	WorkerPool *phonemeBreakdownWorkerPool = NULL;
	int64_t lastLipFlappingFrameNumber = -1;
	int64_t lastPhonemeBreakdownFrameNumber = -1;
	SDL_mutex *workingVideoFramesMutex = NULL;
	std::unordered_map<int64_t, SphinxWorkingVideoFrame *> workingVideoFrames;

	Logger *sphinxLogger = NULL;
	SDL_mutex *sphinxLoggerMutex = NULL;
	std::string sphinxLogLine;
	int sphinxLogSeverity = -1;
	// While the models load, the recogniser's errors and warnings wait here
	// with their severity.
	bool sphinxComplaintsHeld = false;
	std::list<std::pair<int, std::string>> heldSphinxComplaints;
};

} // namespace Kwimbly
