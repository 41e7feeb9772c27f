#include "SphinxDriver.h"

#include "FFmpegDriver.h"
#include "OutputDriver.h"
#include "PreviewHUD.h"
#include "SDLDriver.h"
#include "Status.h"
#include "WorkerPool.h"

extern "C" {
#include <libavutil/mem.h>
}

// The speech library declares a global int64 of another type than OpenCV's;
// it is renamed while the library's headers are read (no call here uses it).
#define int64 sphinxbase_int64
#define uint64 sphinxbase_uint64
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/ngram_model.h>
#undef int64
#undef uint64

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace Kwimbly {

namespace {

const int SAMPLE_RATE = 16000;
const char *CHECKPOINT = "sphinxDriver.ran";
const char *ACOUSTIC_MODEL_KEY = "/Kwimbly/SphinxDriver/sphinx/hiddenMarkovModel";
const char *PHONE_MODEL_KEY = "/Kwimbly/SphinxDriver/sphinx/allPhoneLM";
const char *ALL_PHONE_SEARCH = "allphone";
// Live mouths must not lag behind the performer: in low latency, audio
// queued for recognition beyond this many seconds gives way, oldest first.
const double LOW_LATENCY_MAX_QUEUED_AUDIO_SECONDS = 0.5;
// Audio is dropped many times a second while recognition lags; the warning
// about it comes at most this often.
const Uint32 DROPPED_AUDIO_REPORT_MILLISECONDS = 1000;
// Live streams send audio in packets of their own, often after the video
// they cover: MPEG-TS as commonly written holds up to 0.7 s of audio in one.
// A live frame waits at most this long for the audio that covers it, so that
// audio that stalls, or an input without audio after all, holds frames back
// no longer; frames go on without waiting until the audio catches up.
const Uint32 LIVE_AUDIO_WAIT_MILLISECONDS = 1000;
// Resampling keeps the last few samples of each decoded audio frame back
// until the next one.
const double AUDIO_COVERAGE_TOLERANCE_SECONDS = 0.01;
// What the recogniser makes of audio depends on how the audio is cut into
// calls: its live cepstral mean moves at the end of a call, and its voice
// activity is read after one. So it hears the audio in pieces cut from the
// continuous stream, whatever packets the input brought it in, and the same
// voice gives the same mouths in any container. A piece is one frame of the
// recogniser's features (its frame shift: 160 samples, 10 ms, at its usual
// 100 frames a second): the finest step in which it tells speech from
// silence, so that its verdict is read as often as it can change, and no
// more than 10 ms of live audio waits for the next packet to complete its
// piece.
// Within this much, a delivered frame continues the audio before it, and its
// samples are timed by counting: timestamps rounded to the millisecond
// (Matroska), the samples the resampler holds back (a millisecond or two)
// and the jitter of a live capture's clock stay within it; a lost packet of
// audio, 20 ms or more in common codecs, does not.
const double AUDIO_JUMP_TOLERANCE_SECONDS = 0.015;
// Containers store frame times to the millisecond (Matroska) or finer: a
// frame's edge read from one lies up to half a millisecond from where another
// has it. Audio that overlaps a frame by no more than that only touches it.
const double FRAME_TIME_PRECISION_SECONDS = 0.0005;
// Frames of features that the recogniser scores while it loads. Each costs a
// few milliseconds.
const int TRIAL_FRAMES = 10;
// How far the trial frames stray from the cepstral mean, as speech does.
const float TRIAL_FRAME_SPREAD = 10.0f;
// Silence long enough to earn a placeholder in the phoneme buffer.
const double PLACEHOLDER_SILENCE_SECONDS = 1.0;
// An utterance ends at the first silence, but speech without a pause, or
// music that the recogniser takes for speech, would keep one open for as long
// as it lasts: the recogniser's memory grows by about 14 MB a second of it,
// and offline every frame waits for its phones until it ends. Spoken
// utterances rarely run this long between pauses.
const double MAX_UTTERANCE_SPEECH_SECONDS = 5.0;

// The Preston Blair mouth shapes, the keys of every frame's "phonemes".
const char *const MOUTH_SHAPES[] = {"AI", "E", "O", "U", "MBP", "FV", "L", "WQ", "etc"};

const cv::Scalar LEVEL_COLOR(0, 255, 0);
const cv::Scalar LEVEL_WARNING_COLOR(0, 165, 255);
const cv::Scalar LIP_FLAPPING_COLOR(255, 64, 0);
const cv::Scalar PEAK_COLOR(0, 0, 255);

// An exception must not unwind through the speech library's C frames.
void forwardSphinxLog(void *userdata, err_lvl_t level, const char *fmt, ...) {
	va_list arguments;
	va_start(arguments, fmt);
	try {
		SphinxDriver::sphinxLogCallback(userdata, (int)level, fmt, arguments);
	} catch(std::exception &e) {
		Logger::staticLog("PocketSphinx", LOG_SEVERITY_ERROR, "Failed forwarding a log line: %s", e.what());
	}
	va_end(arguments);
}

LogSeverity severityOfSphinxLevel(int level) {
	switch(level) {
	case ERR_INFO:
	case ERR_INFOCONT:
		return LOG_SEVERITY_DEBUG3;
	case ERR_WARN:
		return LOG_SEVERITY_WARNING;
	case ERR_ERROR:
		return LOG_SEVERITY_ERROR;
	case ERR_FATAL:
		return LOG_SEVERITY_CRITICAL;
	case ERR_MAX:
		return LOG_SEVERITY_ALERT;
	default:
		return LOG_SEVERITY_DEBUG4;
	}
}

void drawFilledRectangle(cv::Mat image, double x, double y, double width, double height, cv::Scalar color) {
	cv::Rect rectangle(cvRound(x), cvRound(y), cvRound(width), cvRound(height));
	cv::rectangle(image, rectangle, color, -1, cv::LINE_8, 0);
}

void signalPool(WorkerPool *pool) {
	if(pool != NULL) {
		pool->sendWorkerSignal();
	}
}

// Lip flapping and the phoneme breakdown look mouth shapes up in each frame's
// "phonemes" while the run goes on: a name that is not one of them must stop
// start-up instead, before anything has been processed.
void requireMouthShape(const json &value, const std::string &what) {
	std::string names;
	size_t count = sizeof(MOUTH_SHAPES) / sizeof(MOUTH_SHAPES[0]);
	for(size_t i = 0; i < count; i++) {
		if(value.is_string() && value.get<std::string>() == MOUTH_SHAPES[i]) {
			return;
		}
		names += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + "\"" + MOUTH_SHAPES[i] + "\"";
	}
	throw std::invalid_argument(what + " must be a mouth shape (" + names + "), but is " + value.dump());
}

} // namespace

SphinxDriver::SphinxDriver(json config, Status *status, FrameServer *frameServer, FFmpegDriver *ffmpegDriver, SDLDriver *sdlDriver, OutputDriver *outputDriver, PreviewHUD *previewHUD, bool lowLatency) : status(status), frameServer(frameServer), ffmpegDriver(ffmpegDriver), sdlDriver(sdlDriver), outputDriver(outputDriver), previewHUD(previewHUD), lowLatency(lowLatency) {
	json &section = config["Kwimbly"]["SphinxDriver"];
	json &lipFlappingSection = section["lipFlapping"];
	targetPhoneme = lipFlappingSection["targetPhoneme"].get<std::string>();
	requireMouthShape(targetPhoneme, "targetPhoneme");
	responseThreshold = lipFlappingSection["responseThreshold"].get<double>();
	// The loudness above the threshold is divided by 1.0 - responseThreshold.
	// Below 0 is allowed: silence then opens the mouth a little.
	if(!(responseThreshold < 1.0)) {
		throw std::invalid_argument(Utilities::settingMessage("/Kwimbly/SphinxDriver/lipFlapping/responseThreshold", "responseThreshold must be less than 1.0"));
	}
	nonLinearResponse = lipFlappingSection["nonLinearResponse"].get<double>();
	notInSpeechScale = lipFlappingSection["notInSpeechScale"].get<double>();
	json &sphinxSection = section["sphinx"];
	hiddenMarkovModel = Utilities::resolveConfiguredFilePathOrThrow(sphinxSection["hiddenMarkovModel"].get<std::string>(), ACOUSTIC_MODEL_KEY);
	allPhoneLM = Utilities::resolveConfiguredFilePathOrThrow(sphinxSection["allPhoneLM"].get<std::string>(), PHONE_MODEL_KEY);
	json &mapping = sphinxSection["prestonBlairPhonemeMapping"];
	// Read as an object, so that a missing or mistyped mapping fails like any other key.
	for(const auto &entry : mapping.get<json::object_t>()) {
		requireMouthShape(entry.second, "prestonBlairPhonemeMapping entry \"" + entry.first + "\"");
	}
	prestonBlairPhonemeMapping = mapping;
	influenceOfLipFlappingOnResult = sphinxSection["influenceOfLipFlappingOnResult"].get<double>();
	if(influenceOfLipFlappingOnResult < 0.0 || influenceOfLipFlappingOnResult > 1.0) {
		throw std::invalid_argument("influenceOfLipFlappingOnResult must be between 0.0 and 1.0");
	}
	json &hudSection = section["PreviewHUD"];
	vuMeterWidth = hudSection["vuMeterWidth"].get<double>();
	vuMeterWarningThreshold = hudSection["vuMeterWarningThreshold"].get<double>();
	vuMeterPeakHoldSeconds = hudSection["vuMeterPeakHoldSeconds"].get<double>();
	lastPeakTime = -vuMeterPeakHoldSeconds;

	if(status == NULL) {
		throw std::invalid_argument("status cannot be NULL");
	}
	if(frameServer == NULL) {
		throw std::invalid_argument("frameServer cannot be NULL");
	}
	if(ffmpegDriver == NULL) {
		throw std::invalid_argument("ffmpegDriver cannot be NULL");
	}
	if(sdlDriver == NULL) {
		throw std::invalid_argument("sdlDriver cannot be NULL");
	}
	if(outputDriver == NULL) {
		throw std::invalid_argument("outputDriver cannot be NULL");
	}
	if(previewHUD == NULL) {
		throw std::invalid_argument("previewHUD cannot be NULL");
	}
	logger = new Logger("SphinxDriver");

	// Everything that can fail comes before the registrations, which the
	// other components keep for good.
	try {
		sphinxLogger = new Logger("PocketSphinx");
		sphinxLoggerMutex = Utilities::createMutex();
		err_set_callback(forwardSphinxLog, this);
		err_set_logfp(NULL);

		recognitionMutex = Utilities::createMutex();
		workingVideoFramesMutex = Utilities::createMutex();
		createRecognizer();
		int audioPieceSamples = (int)std::lround((double)SAMPLE_RATE / cmd_ln_int_r(pocketSphinxConfig, "-frate"));
		audioPieceCutter.emplace(SAMPLE_RATE, audioPieceSamples, AUDIO_JUMP_TOLERANCE_SECONDS);
		recognizerRunning = true;
		recognizerCompleted = false;
		createWorkerPools(config);
	} catch(...) {
		releaseResources();
		throw;
	}

	outputDriver->registerFrameData("phonemes");
	AudioFrameCallback audioFrameCallback;
	audioFrameCallback.channelLayout = AV_CH_LAYOUT_MONO;
	audioFrameCallback.sampleFormat = AV_SAMPLE_FMT_S16;
	audioFrameCallback.sampleRate = SAMPLE_RATE;
	audioFrameCallback.userdata = this;
	audioFrameCallback.audioFrameCallback = FFmpegDriverAudioFrameCallback;
	audioFrameCallback.isDrainedCallback = FFmpegDriverAudioDrainedCallback;
	ffmpegDriver->registerAudioFrameCallback(audioFrameCallback);

	std::list<WorkingFrameStatus> statuses = {FRAME_STATUS_NEW, FRAME_STATUS_MAPPING};
	if(!lowLatency) {
		statuses.push_back(FRAME_STATUS_LIP_SYNC);
	}
	statuses.push_back(FRAME_STATUS_GONE);
	for(WorkingFrameStatus newStatus : statuses) {
		FrameStatusChangeEventCallback listener;
		listener.newStatus = newStatus;
		listener.userdata = this;
		listener.callback = handleFrameStatusChange;
		frameServer->onFrameStatusChangeEvent(listener);
	}
	frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_MAPPING, CHECKPOINT);
	if(!lowLatency) {
		frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_LIP_SYNC, CHECKPOINT);
	}

	logger->debug1("SphinxDriver object constructed in %s mode!", lowLatency ? "LOW LATENCY (lip flapping)" : "OFFLINE (preston blair phoneme breakdown)");
}

// The recogniser is made from the acoustic model, and its all-phone search
// from the language model afterwards, rather than both at once: given both,
// it takes a language model it cannot read for none at all and decodes
// without one, and a failure does not say which model it was. Each model is
// still read once. The recogniser explains a model it cannot read in lines of
// its own, errors and warnings, many for one cause; they are held meanwhile,
// so that start-up fails with one line that names the key, the file and the
// cause.
// The model files are read rather than mapped into memory: a mapped file that
// is cut short (the mixture weights, sendump) loads, and crashes the
// recogniser once it scores speech, with the output files made; read, it
// fails while loading, with the library's reason.
void SphinxDriver::createRecognizer() {
	logger->info("Initializing PocketSphinx with Models... <HMM: %s, AllPhone: %s>", hiddenMarkovModel.c_str(), allPhoneLM.c_str());
	pocketSphinxConfig = cmd_ln_init(NULL, ps_args(), TRUE,
		"-hmm", hiddenMarkovModel.c_str(),
		"-beam", "1e-20",
		"-pbeam", "1e-20",
		"-lw", "2.0",
		"-mmap", "no",
		NULL);
	if(pocketSphinxConfig == NULL) {
		throw std::runtime_error("Failed to create PocketSphinx configuration object!");
	}
	setSphinxComplaintsHeld(true);
	pocketSphinx = ps_init(pocketSphinxConfig);
	if(pocketSphinx == NULL) {
		throw std::runtime_error(Utilities::unreadableModelMessage(ACOUSTIC_MODEL_KEY, hiddenMarkovModel, "an acoustic model that PocketSphinx can read", getHeldSphinxReason()));
	}
	ngram_model_t *phoneModel = ngram_model_read(pocketSphinxConfig, allPhoneLM.c_str(), NGRAM_AUTO, ps_get_logmath(pocketSphinx));
	// The search keeps a reference of its own.
	int searchSet = phoneModel == NULL ? -1 : ps_set_allphone(pocketSphinx, ALL_PHONE_SEARCH, phoneModel);
	if(phoneModel != NULL) {
		ngram_model_free(phoneModel);
	}
	if(searchSet < 0 || ps_set_search(pocketSphinx, ALL_PHONE_SEARCH) < 0) {
		throw std::runtime_error(Utilities::unreadableModelMessage(PHONE_MODEL_KEY, allPhoneLM, "a phonetic language model that PocketSphinx can read", getHeldSphinxReason()));
	}
	setSphinxComplaintsHeld(false);
	scoreTrialFrames();
	utteranceIndex = 1;
	if(ps_start_utt(pocketSphinx) < 0) {
		throw std::runtime_error("Failed to start PocketSphinx utterance");
	}
}

// Some model settings fail only once the recogniser scores speech, and end
// the process then, with the output files made and empty: variance
// normalisation, which it cannot do on a mean that adapts as it listens, has
// it log a FATAL line and exit. So the recogniser scores a few frames of
// features while the program starts, before any output file exists. Silence
// would not do: the recogniser leaves it unscored. The frames are given as
// features, past the recogniser's audio front end, whose sample count the
// phones' times count from; but where the model normalises the cepstral mean
// (not with -cmn none), they move that mean, which adapts to what it hears,
// weighted by the frames heard so far: both are set back as loading left
// them, so that recognition goes as without the trial.
void SphinxDriver::scoreTrialFrames() {
	feat_t *features = ps_get_feat(pocketSphinx);
	cmn_t *meanNormalization = features->cmn_struct;
	std::vector<mfcc_t> loadedMean(feat_cepsize(features), 0), loadedSum;
	int32 loadedFrames = 0;
	if(meanNormalization != NULL) {
		loadedMean.assign(meanNormalization->cmn_mean, meanNormalization->cmn_mean + meanNormalization->veclen);
		loadedSum.assign(meanNormalization->sum, meanNormalization->sum + meanNormalization->veclen);
		loadedFrames = meanNormalization->nframe;
	}
	// The same frames every time.
	std::minstd_rand generator;
	std::uniform_real_distribution<float> stray(-TRIAL_FRAME_SPREAD, TRIAL_FRAME_SPREAD);
	std::vector<std::vector<mfcc_t>> frames(TRIAL_FRAMES, loadedMean);
	std::vector<mfcc_t *> framePointers;
	for(std::vector<mfcc_t> &frame : frames) {
		for(mfcc_t &value : frame) {
			value += stray(generator);
		}
		framePointers.push_back(frame.data());
	}
	if(ps_start_utt(pocketSphinx) < 0 || ps_process_cep(pocketSphinx, framePointers.data(), TRIAL_FRAMES, FALSE, FALSE) < 0 || ps_end_utt(pocketSphinx) < 0) {
		throw std::runtime_error("PocketSphinx failed to score its trial frames");
	}
	if(meanNormalization != NULL) {
		std::copy(loadedMean.begin(), loadedMean.end(), meanNormalization->cmn_mean);
		std::copy(loadedSum.begin(), loadedSum.end(), meanNormalization->sum);
		meanNormalization->nframe = loadedFrames;
	}
}

void SphinxDriver::createWorkerPools(json &config) {
	WorkerPoolParameters parameters;
	parameters.numWorkersPerCPU = 0.0;
	parameters.numWorkers = 1;
	parameters.userdata = this;

	parameters.name = "SphinxDriver.Recognition";
	parameters.deinitializer = recognitionWorkerDeinitializer;
	parameters.handler = recognitionWorkerHandler;
	recognitionWorkerPool = new WorkerPool(config, status, frameServer, &parameters);

	parameters.name = "SphinxDriver.LipFlapping";
	parameters.deinitializer = NULL;
	parameters.handler = lipFlappingWorkerHandler;
	lipFlappingWorkerPool = new WorkerPool(config, status, frameServer, &parameters);

	if(!lowLatency) {
		parameters.name = "SphinxDriver.PhonemeBreakdown";
		parameters.handler = phonemeBreakdownWorkerHandler;
		phonemeBreakdownWorkerPool = new WorkerPool(config, status, frameServer, &parameters);
	}
}

SphinxDriver::~SphinxDriver() noexcept(false) {
	logger->debug1("SphinxDriver object destructing...");
	delete recognitionWorkerPool;
	recognitionWorkerPool = NULL;
	{
		SCOPED_LOCK(guard, recognitionMutex);
		if(!audioFrameQueue.empty()) {
			logger->error("Input audio frames are still pending! Woe is me!");
		}
		// No thread holds them any more.
		for(SphinxAudioFrame *audioFrame : audioFrameQueue) {
			audioFrame->inUse = false;
		}
		audioFrameQueue.clear();
	}
	delete lipFlappingWorkerPool;
	lipFlappingWorkerPool = NULL;
	delete phonemeBreakdownWorkerPool;
	phonemeBreakdownWorkerPool = NULL;
	{
		SCOPED_LOCK(guard, workingVideoFramesMutex);
		if(!workingVideoFrames.empty()) {
			logger->error("Output Video frames are still pending! Woe is me!");
		}
	}
	{
		// What reaches past the last frame belongs to audio that outlasted the video.
		SCOPED_LOCK(guard, recognitionMutex);
		auto endsByLipFlappedFrames = [this](const SphinxRecognitionResult &result) { return result.endTime <= lipFlappedUntil; };
		if(std::any_of(recognitionResults.begin(), recognitionResults.end(), endsByLipFlappedFrames)) {
			logger->error("Not all recognition results were consumed! Woe is me!");
		}
		auto endsByBrokenDownFrames = [this](const SphinxPhoneme &phoneme) { return phoneme.endTime <= brokenDownUntil; };
		if(std::any_of(phonemeBuffer.begin(), phonemeBuffer.end(), endsByBrokenDownFrames)) {
			logger->error("Not all phoneme buffer items were consumed! Woe is me!");
		}
	}
	releaseResources();
}

// Frees whatever exists, in the order of the destructor; also undoes a
// constructor that failed halfway.
void SphinxDriver::releaseResources() {
	delete recognitionWorkerPool;
	delete lipFlappingWorkerPool;
	delete phonemeBreakdownWorkerPool;
	recognitionWorkerPool = lipFlappingWorkerPool = phonemeBreakdownWorkerPool = NULL;
	for(auto &entry : workingVideoFrames) {
		delete entry.second;
	}
	workingVideoFrames.clear();
	SDL_mutex *mutexes[] = {recognitionMutex, workingVideoFramesMutex};
	recognitionMutex = workingVideoFramesMutex = NULL;
	for(SDL_mutex *mutex : mutexes) {
		if(mutex != NULL) {
			SDL_DestroyMutex(mutex);
		}
	}
	// PocketSphinx 5prealpha's all-phone search keeps the phones of its last
	// backtrace (each ps_end_utt and ps_seg_iter makes one) until the next
	// backtrace replaces them, and ps_free does not free them: a run that
	// ends during speech leaves them, 36 bytes a phone, to a leak checker.
	if(pocketSphinx != NULL) {
		ps_free(pocketSphinx);
		pocketSphinx = NULL;
	}
	if(pocketSphinxConfig != NULL) {
		cmd_ln_free_r(pocketSphinxConfig);
		pocketSphinxConfig = NULL;
	}
	// The library's own writer, which writes nothing once its stream is NULL:
	// no later message reaches this object.
	err_set_callback(err_logfp_cb, NULL);
	for(SphinxAudioFrame *audioFrame : allocatedAudioFrames) {
		if(audioFrame->inUse) {
			logger->critical("About to free an in-use audio frame! Uh oh!");
		}
		av_free(audioFrame->buf);
		delete audioFrame;
	}
	allocatedAudioFrames.clear();
	audioFrameQueue.clear();
	delete logger;
	logger = NULL;
	delete sphinxLogger;
	sphinxLogger = NULL;
	if(sphinxLoggerMutex != NULL) {
		SDL_DestroyMutex(sphinxLoggerMutex);
		sphinxLoggerMutex = NULL;
	}
}

json SphinxDriver::createBlankPhonemes() {
	json phonemes = json::object();
	for(const char *mouthShape : MOUTH_SHAPES) {
		phonemes[mouthShape] = 0.0;
	}
	return phonemes;
}

void SphinxDriver::measureAudioLevel(const uint8_t *buf, int audioSamples, double *level, bool *peak) {
	double loudest = 0.0;
	for(int i = 0; i < audioSamples; i++) {
		int16_t sample;
		memcpy(&sample, buf + i * sizeof(int16_t), sizeof(int16_t));
		loudest = std::max(loudest, std::fabs((double)sample) / 32767.0);
	}
	*peak = loudest >= 1.0;
	*level = std::min(loudest, 1.0);
}

double SphinxDriver::computeLipFlappingValue(double level, bool inSpeech, double responseThreshold, double nonLinearResponse, double notInSpeechScale) {
	if(level < responseThreshold) {
		return 0.0;
	}
	double value = std::pow(Utilities::normalize(level - responseThreshold, 1.0 - responseThreshold), nonLinearResponse);
	return inSpeech ? value : value * notInSpeechScale;
}

bool SphinxDriver::getOverlapsFrame(const SphinxRecognitionResult &result, const FrameTimestamps &frame) {
	double overlap = std::min(result.endTime, frame.estimatedEndTimestamp) - std::max(result.startTime, frame.startTimestamp);
	return overlap > FRAME_TIME_PRECISION_SECONDS;
}

SphinxRecognitionResult SphinxDriver::collectOverlappingResults(std::list<SphinxRecognitionResult> &recognitionResults, FrameTimestamps frame, bool latestInSpeech, Logger *logger) {
	SphinxRecognitionResult collected = {frame.startTimestamp, frame.estimatedEndTimestamp, 0.0, false, false, false};
	while(!recognitionResults.empty()) {
		SphinxRecognitionResult &result = recognitionResults.back();
		TimeIntervalComparison comparison = Utilities::timeIntervalCompare(result.startTime, result.endTime, frame.startTimestamp, frame.estimatedEndTimestamp);
		logger->debug4("processLipFlappingAudio() timeIntervalCompare(A: recognitionResult, B: videoFrame)... doesAEndBeforeB: %d, doesAOccurBeforeB: %d, doesAOccurDuringB: %d, doesAOccurAfterB: %d, doesAStartAfterB: %d", comparison.doesAEndBeforeB, comparison.doesAOccurBeforeB, comparison.doesAOccurDuringB, comparison.doesAOccurAfterB, comparison.doesAStartAfterB);
		if(comparison.doesAOccurDuringB && getOverlapsFrame(result, frame)) {
			collected.inSpeech = collected.inSpeech || (result.awaitingRecognition ? latestInSpeech : result.inSpeech);
			collected.level = std::max(collected.level, result.level);
			collected.peak = collected.peak || result.peak;
		}
		if(comparison.doesAOccurAfterB) {
			// It reaches into the next frame too.
			break;
		}
		// Before the frame, within it, or of no length at its very end.
		recognitionResults.pop_back();
	}
	return collected;
}

bool SphinxDriver::breakDownPhonemes(std::list<SphinxPhoneme> &phonemeBuffer, bool recognizerCompleted, FrameTimestamps frame, double factor, json &phonemes, Logger *logger) {
	double frameStart = frame.startTimestamp, frameEnd = frame.estimatedEndTimestamp;
	while(!phonemeBuffer.empty()) {
		SphinxPhoneme &item = phonemeBuffer.back();
		TimeIntervalComparison comparison = Utilities::timeIntervalCompare(item.startTime, item.endTime, frameStart, frameEnd);
		logger->debug4("processPhonemeBreakdown() timeIntervalCompare(A: phonemeTime, B: videoFrame)... [A: %lf-%lf (%s)], [B: %lf-%lf], [doesAEndBeforeB: %d, doesAOccurBeforeB: %d, doesAOccurDuringB: %d, doesAOccurAfterB: %d, doesAStartAfterB: %d]", item.startTime, item.endTime, item.phoneme.c_str(), frameStart, frameEnd, comparison.doesAEndBeforeB, comparison.doesAOccurBeforeB, comparison.doesAOccurDuringB, comparison.doesAOccurAfterB, comparison.doesAStartAfterB);
		if(comparison.doesAOccurDuringB && !item.phoneme.empty()) {
			try {
				// Phones of one shape add their shares up, to the whole frame at most.
				double current = phonemes.at(item.phoneme).get<double>();
				double share = (std::min(frameEnd, item.endTime) - std::max(frameStart, item.startTime)) / (frameEnd - frameStart);
				phonemes[item.phoneme] = std::min(current + share * factor, factor);
			} catch(std::exception &e) {
				logger->error("Caught exception during phoneme mapping! %s", e.what());
				throw std::logic_error("Preston Blair mapping returned an unrecognized phoneme!");
			}
		}
		if(comparison.doesAOccurAfterB) {
			// It reaches into the next frame too, and completes this one.
			return true;
		}
		// Before the frame, within it, or of no length at its very end.
		phonemeBuffer.pop_back();
	}
	return recognizerCompleted;
}

// The frame is of signed 16-bit mono samples, as registered.
void SphinxDriver::FFmpegDriverAudioFrameCallback(void *userdata, uint8_t *buf, int audioSamples, int audioBytes, double timestamp) {
	(void)audioBytes;
	SphinxDriver *self = (SphinxDriver *)userdata;
	if(self->recognitionMutex == NULL) {
		return;
	}
	{
		SCOPED_LOCK(guard, self->recognitionMutex);
		if(!self->recognizerRunning) {
			self->logger->error("Received an audio frame, but the recognition worker has already stopped! Dropping this audio frame!");
			return;
		}
		self->audioPieceCutter->cut((const int16_t *)buf, audioSamples, timestamp, self->queueAudioPieceTaker());
		self->noteLiveAudioCut();
	}
	self->signalAudioCut();
}

// Callers hold recognitionMutex.
void SphinxDriver::noteLiveAudioCut() {
	if(lowLatency) {
		// Frames need not wait for the piece begun: the rest of it may come
		// only with the next packet.
		audioDeliveredUntil = std::max(audioDeliveredUntil, audioPieceCutter->getCutUntil());
		dropAudioWhileRecognitionLags();
	}
}

void SphinxDriver::signalAudioCut() {
	recognitionWorkerPool->sendWorkerSignal();
	if(lowLatency) {
		signalPool(lipFlappingWorkerPool);
	}
}

// The first frame's start is the origin of the grid on which the recogniser
// hears the audio; the audio delivered before it waits for it.
void SphinxDriver::startAudioGrid(double videoStart) {
	{
		SCOPED_LOCK(guard, recognitionMutex);
		if(audioPieceCutter->getHasGridOrigin()) {
			return;
		}
		audioPieceCutter->setGridOrigin(videoStart, queueAudioPieceTaker());
		noteLiveAudioCut();
	}
	signalAudioCut();
}

AudioPieceCutter::PieceTaker SphinxDriver::queueAudioPieceTaker() {
	return [this](const int16_t *samples, int count, double timestamp, bool startsRun) { queueAudioPiece(samples, count, timestamp, startsRun); };
}

// Callers hold recognitionMutex.
void SphinxDriver::queueAudioPiece(const int16_t *samples, int count, double timestamp, bool startsRun) {
	int bytes = count * (int)sizeof(int16_t);
	SphinxAudioFrame *audioFrame = getNextAvailableAudioFrame(bytes);
	memcpy(audioFrame->buf, samples, bytes);
	audioFrame->audioSamples = count;
	audioFrame->audioBytes = bytes;
	audioFrame->timestamp = timestamp;
	audioFrame->startsRun = startsRun;
	audioFrameQueue.push_front(audioFrame);
	if(lowLatency) {
		measureArrivingAudio(audioFrame);
	}
}

SphinxAudioFrame *SphinxDriver::getNextAvailableAudioFrame(int bufferSize) {
	SCOPED_LOCK(guard, recognitionMutex);
	SphinxAudioFrame *audioFrame = NULL;
	for(SphinxAudioFrame *candidate : allocatedAudioFrames) {
		if(!candidate->inUse) {
			audioFrame = candidate;
			break;
		}
	}
	if(audioFrame != NULL && audioFrame->bufferSize < bufferSize) {
		av_free(audioFrame->buf);
		audioFrame->buf = (uint8_t *)av_malloc(bufferSize);
		audioFrame->bufferSize = audioFrame->buf == NULL ? 0 : bufferSize;
	} else if(audioFrame == NULL) {
		audioFrame = new SphinxAudioFrame();
		audioFrame->buf = (uint8_t *)av_malloc(bufferSize);
		audioFrame->bufferSize = audioFrame->buf == NULL ? 0 : bufferSize;
		allocatedAudioFrames.push_front(audioFrame);
	}
	if(audioFrame->buf == NULL) {
		throw std::runtime_error("unable to allocate memory for audio frame");
	}
	audioFrame->bufferPosition = 0;
	audioFrame->inUse = true;
	return audioFrame;
}

SphinxRecognitionResult SphinxDriver::measureAudioFrame(SphinxAudioFrame *audioFrame) {
	SphinxRecognitionResult result = {audioFrame->timestamp, audioFrame->timestamp + (double)audioFrame->audioSamples / SAMPLE_RATE, 0.0, false, false, false};
	measureAudioLevel(audioFrame->buf, audioFrame->audioSamples, &result.level, &result.peak);
	return result;
}

// Live frames take their loudness from the audio as it arrives: recognition
// runs slower than real time on most machines, and its results would come
// after the frames they cover. The recogniser's verdict on the audio is
// added when it comes.
void SphinxDriver::measureArrivingAudio(SphinxAudioFrame *audioFrame) {
	SphinxRecognitionResult result = measureAudioFrame(audioFrame);
	result.awaitingRecognition = true;
	insertRecognitionResult(result);
}

// Callers hold recognitionMutex. The measured audio may already be gone to
// its frames, or it may have been dropped unrecognised.
void SphinxDriver::judgeMeasuredAudio(SphinxRecognitionResult recognized) {
	for(auto result = recognitionResults.rbegin(); result != recognitionResults.rend(); ++result) {
		if(result->awaitingRecognition && result->startTime == recognized.startTime) {
			result->inSpeech = recognized.inSpeech;
			result->awaitingRecognition = false;
			return;
		}
	}
}

// Recognition may run slower than real time. The audio it cannot get to is
// not recognised; its loudness, measured on arrival, still reaches lip
// flapping, with the recogniser's latest voice-activity state.
void SphinxDriver::dropAudioWhileRecognitionLags() {
	double queuedSeconds = 0.0;
	for(SphinxAudioFrame *audioFrame : audioFrameQueue) {
		queuedSeconds += (double)audioFrame->audioSamples / SAMPLE_RATE;
	}
	bool dropped = false;
	while(queuedSeconds > LOW_LATENCY_MAX_QUEUED_AUDIO_SECONDS && audioFrameQueue.size() > 1) {
		SphinxAudioFrame *oldest = audioFrameQueue.back();
		audioFrameQueue.pop_back();
		queuedSeconds -= (double)oldest->audioSamples / SAMPLE_RATE;
		unreportedDroppedAudioSeconds += (double)oldest->audioSamples / SAMPLE_RATE;
		oldest->inUse = false;
		dropped = true;
	}
	if(dropped) {
		reportDroppedAudio(false);
	}
}

// The first drop is reported at once, later ones with the amount dropped
// since the previous line once a second has passed, and what is left when
// recognition ends. Callers hold recognitionMutex.
void SphinxDriver::reportDroppedAudio(bool recognitionEnded) {
	Uint32 now = SDL_GetTicks();
	if(unreportedDroppedAudioSeconds <= 0.0 || (!recognitionEnded && droppedAudioReported && now - lastDroppedAudioReportTicks < DROPPED_AUDIO_REPORT_MILLISECONDS)) {
		return;
	}
	logger->warning("Speech recognition is falling behind! Dropped the oldest %.3lf s of audio since the last such warning; it will not be recognized.", unreportedDroppedAudioSeconds);
	unreportedDroppedAudioSeconds = 0.0;
	droppedAudioReported = true;
	lastDroppedAudioReportTicks = now;
}

// Newest first, whatever order the audio came in.
void SphinxDriver::insertRecognitionResult(SphinxRecognitionResult result) {
	auto position = recognitionResults.begin();
	while(position != recognitionResults.end() && position->startTime > result.startTime) {
		++position;
	}
	recognitionResults.insert(position, result);
}

// The recogniser is called on this thread only, and without recognitionMutex:
// one call can take most of a second, and neither the demuxer's audio
// callback nor lip flapping nor the preview may wait for it.
bool SphinxDriver::recognitionWorkerHandler(WorkerPoolWorker *worker) {
	SphinxDriver *self = (SphinxDriver *)worker->userdata;
	SphinxAudioFrame *audioFrame = NULL;
	{
		SCOPED_LOCK(guard, self->recognitionMutex);
		if(self->audioFrameQueue.empty()) {
			if(self->audioDrained && !self->audioPieceCutter->getIsHoldingAudio()) {
				// All delivered audio is recognised; the deinitializer ends the last utterance.
				worker->parent->stopWorkerNow();
			}
			return false;
		}
		// It stays in use, so that its buffer is not handed out meanwhile.
		audioFrame = self->audioFrameQueue.back();
		self->audioFrameQueue.pop_back();
		self->recognizingAudioFrame = true;
	}
	std::list<SphinxPhoneme> harvested;
	if(audioFrame->startsRun) {
		harvested = self->startRecognitionRun(audioFrame->timestamp);
	}
	SphinxRecognitionResult result = self->recognizeAudioFrame(audioFrame);
	if(!result.inSpeech) {
		if(!self->utteranceRestarted) {
			self->lastPhonemeTime = result.endTime;
			harvested.splice(harvested.end(), self->restartUtterance());
			self->utteranceRestarted = true;
		}
	} else {
		self->utteranceRestarted = false;
		if(!self->utteranceHasSpeech) {
			self->utteranceHasSpeech = true;
			self->utteranceSpeechStartTime = result.startTime;
		} else if(result.endTime - self->utteranceSpeechStartTime >= MAX_UTTERANCE_SPEECH_SECONDS) {
			harvested.splice(harvested.end(), self->restartUtterance());
		}
	}
	self->publishRecognition(audioFrame, result, harvested);
	return true;
}

// The recogniser times its phones by the samples it has heard. Audio after a
// jump is not joined to the audio before it: the utterance ends at the jump,
// its phones timed as the run before it tells, and the samples heard stand
// for the new run's times from then on.
std::list<SphinxPhoneme> SphinxDriver::startRecognitionRun(double timestamp) {
	std::list<SphinxPhoneme> harvested;
	if(recognizedSamples > 0) {
		harvested = restartUtterance();
	}
	recognitionStartTime = timestamp - (double)recognizedSamples / SAMPLE_RATE;
	return harvested;
}

SphinxRecognitionResult SphinxDriver::recognizeAudioFrame(SphinxAudioFrame *audioFrame) {
	if(ps_process_raw(pocketSphinx, (const int16 *)audioFrame->buf, audioFrame->audioSamples, FALSE, FALSE) < 0) {
		throw std::runtime_error("Failed processing audio samples in PocketSphinx");
	}
	recognizedSamples += audioFrame->audioSamples;
	SphinxRecognitionResult result = measureAudioFrame(audioFrame);
	result.inSpeech = ps_get_in_speech(pocketSphinx) != 0;
	return result;
}

// Ends the utterance at the first audio piece of a silence, and returns its
// phones offline.
std::list<SphinxPhoneme> SphinxDriver::restartUtterance() {
	if(ps_end_utt(pocketSphinx) < 0) {
		throw std::runtime_error("Failed to end PocketSphinx utterance");
	}
	std::list<SphinxPhoneme> harvested;
	if(!lowLatency) {
		harvested = processUtteranceSegments();
	}
	utteranceIndex++;
	utteranceHasSpeech = false;
	if(ps_start_utt(pocketSphinx) < 0) {
		throw std::runtime_error("Failed to start PocketSphinx utterance");
	}
	return harvested;
}

// In the order the recogniser reports them, oldest first.
std::list<SphinxPhoneme> SphinxDriver::processUtteranceSegments() {
	std::list<SphinxPhoneme> harvested;
	double frameRate = (double)cmd_ln_int_r(pocketSphinxConfig, "-frate");
	// ps_seg_next frees the iterator once it passes the last phone; only one
	// abandoned on the way, by an exception, is freed here.
	ps_seg_t *segment = ps_seg_iter(pocketSphinx);
	try {
		for(; segment != NULL; segment = ps_seg_next(segment)) {
			int startFrame = 0, endFrame = 0;
			ps_seg_frames(segment, &startFrame, &endFrame);
			std::string phone = ps_seg_word(segment);
			std::string mouthShape;
			try {
				mouthShape = prestonBlairPhonemeMapping.at(phone).get<std::string>();
			} catch(json::out_of_range &e) {
				logger->debug1("Sphinx reported a phoneme (%s) which we don't have in our mapping. Details: %s", phone.c_str(), e.what());
				continue;
			}
			harvested.push_back({mouthShape, recognitionStartTime + startFrame / frameRate, recognitionStartTime + endFrame / frameRate, utteranceIndex});
		}
	} catch(...) {
		if(segment != NULL) {
			ps_seg_free(segment);
		}
		throw;
	}
	return harvested;
}

void SphinxDriver::publishRecognition(SphinxAudioFrame *audioFrame, SphinxRecognitionResult result, std::list<SphinxPhoneme> &harvested) {
	bool phonemesAdded = !harvested.empty();
	{
		SCOPED_LOCK(guard, recognitionMutex);
		audioFrame->inUse = false;
		recognizingAudioFrame = false;
		inSpeech = result.inSpeech;
		for(SphinxPhoneme &phoneme : harvested) {
			phonemeBuffer.push_front(phoneme);
		}
		if(!lowLatency && !result.inSpeech && result.endTime - lastPhonemeTime >= PLACEHOLDER_SILENCE_SECONDS) {
			logger->warning("Dropping an empty phoneme into the buffer to avoid blocking the pipeline.");
			lastPhonemeTime = result.endTime;
			phonemeBuffer.push_front({"", result.startTime, result.endTime, utteranceIndex});
			phonemesAdded = true;
		}
		recognizedUntil = std::max(recognizedUntil, result.endTime);
		if(lowLatency) {
			judgeMeasuredAudio(result);
		} else {
			insertRecognitionResult(result);
		}
	}
	if(phonemesAdded) {
		signalPool(phonemeBreakdownWorkerPool);
	}
	signalPool(lipFlappingWorkerPool);
}

void SphinxDriver::recognitionWorkerDeinitializer(WorkerPoolWorker *worker, void *userdata) {
	(void)worker;
	SphinxDriver *self = (SphinxDriver *)userdata;
	self->logger->debug1("Recognition Worker Deinitializing...");
	{
		SCOPED_LOCK(guard, self->recognitionMutex);
		self->recognizerRunning = false;
		self->reportDroppedAudio(true);
	}
	// Stopped at once, no frame waits for the last phones, and ending a long
	// utterance takes the recogniser seconds.
	std::list<SphinxPhoneme> harvested;
	if(!self->status->getEmergency()) {
		if(ps_end_utt(self->pocketSphinx) < 0) {
			throw std::runtime_error("Failed to end PocketSphinx utterance");
		}
		if(!self->lowLatency) {
			harvested = self->processUtteranceSegments();
		}
	}
	{
		SCOPED_LOCK(guard, self->recognitionMutex);
		for(SphinxPhoneme &phoneme : harvested) {
			self->phonemeBuffer.push_front(phoneme);
		}
		self->recognizerCompleted = true;
	}
	// The last frames were waiting for the end of recognition.
	signalPool(self->lipFlappingWorkerPool);
	signalPool(self->phonemeBreakdownWorkerPool);
}

void SphinxDriver::FFmpegDriverAudioDrainedCallback(void *userdata) {
	SphinxDriver *self = (SphinxDriver *)userdata;
	if(self->recognitionMutex == NULL) {
		return;
	}
	self->logger->debug2("Received notification that audio has drained.");
	{
		SCOPED_LOCK(guard, self->recognitionMutex);
		if(!self->recognizerRunning) {
			self->logger->error("Received notification that audio has drained, but the recognizer is already stopped!");
		} else {
			self->audioPieceCutter->drain(self->queueAudioPieceTaker());
		}
		self->audioDrained = true;
	}
	// The recognition worker finishes the queued audio before it stops.
	self->recognitionWorkerPool->sendWorkerSignal();
}

void SphinxDriver::sphinxLogCallback(void *userdata, int level, const char *fmt, va_list arguments) {
	SphinxDriver *self = (SphinxDriver *)userdata;
	if(self->sphinxLogger == NULL) {
		return;
	}
	SCOPED_LOCK(guard, self->sphinxLoggerMutex);
	int severity = severityOfSphinxLevel(level);
	if(severity != self->sphinxLogSeverity) {
		if(!self->sphinxLogLine.empty()) {
			self->sphinxLogger->error("UNEXPECTED END OF SPHINX LOG CONTENT!");
			self->logSphinxLine();
		}
		self->sphinxLogSeverity = severity;
	}
	char piece[512];
	vsnprintf(piece, sizeof(piece), fmt, arguments);
	self->sphinxLogLine += piece;
	if(!self->sphinxLogLine.empty() && self->sphinxLogLine.back() == '\n') {
		self->logSphinxLine();
	}
}

// With sphinxLoggerMutex held. A fatal line is never held, nor are the
// complaints before it, which tell what it was about (the damaged file): the
// recogniser ends the process right after it, and the writer thread would
// lose them, with the lines queued before them, if they were not written out
// first. It ends the process with exit(), whose static destructors then run
// under the program's threads and can crash it instead (once in some 250
// start-ups with a damaged model): the process ends here, with the exit code
// the recogniser gives, once what the output files' buffers hold is written.
void SphinxDriver::logSphinxLine() {
	std::string line = Utilities::stringRightTrim(sphinxLogLine);
	sphinxLogLine.clear();
	if(sphinxComplaintsHeld && (sphinxLogSeverity == LOG_SEVERITY_ERROR || sphinxLogSeverity == LOG_SEVERITY_WARNING)) {
		heldSphinxComplaints.push_back({sphinxLogSeverity, line});
		return;
	}
	bool fatal = sphinxLogSeverity == severityOfSphinxLevel(ERR_FATAL);
	if(fatal) {
		logHeldSphinxComplaints();
	}
	sphinxLogger->log((LogSeverity)sphinxLogSeverity, "%s", line.c_str());
	if(fatal) {
		Logger::waitUntilQueuedLinesWritten();
		fflush(NULL);
		_exit(EXIT_FAILURE);
	}
}

// What was held while the models loaded is logged once they have.
void SphinxDriver::setSphinxComplaintsHeld(bool held) {
	SCOPED_LOCK(guard, sphinxLoggerMutex);
	sphinxComplaintsHeld = held;
	if(!held) {
		logHeldSphinxComplaints();
	}
}

// With sphinxLoggerMutex held.
void SphinxDriver::logHeldSphinxComplaints() {
	for(const std::pair<int, std::string> &complaint : heldSphinxComplaints) {
		sphinxLogger->log((LogSeverity)complaint.first, "%s", complaint.second.c_str());
	}
	heldSphinxComplaints.clear();
}

// The first error, which says why; warnings and later errors follow from it.
std::string SphinxDriver::getHeldSphinxReason() {
	SCOPED_LOCK(guard, sphinxLoggerMutex);
	for(const std::pair<int, std::string> &complaint : heldSphinxComplaints) {
		if(complaint.first == LOG_SEVERITY_ERROR) {
			return complaint.second;
		}
	}
	return "it gives no reason";
}

void SphinxDriver::handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps) {
	SphinxDriver *self = (SphinxDriver *)userdata;
	switch(newStatus) {
	case FRAME_STATUS_NEW: {
		SphinxWorkingVideoFrame *frame = new SphinxWorkingVideoFrame{false, false, false, self->lowLatency, frameTimestamps, createBlankPhonemes(), false, 0.0, 0.0, 0};
		{
			SCOPED_LOCK(guard, self->workingVideoFramesMutex);
			self->workingVideoFrames[frameTimestamps.frameNumber] = frame;
		}
		self->startAudioGrid(frameTimestamps.startTimestamp);
		break;
	}
	case FRAME_STATUS_MAPPING:
		self->markFrameReady(frameTimestamps, &SphinxWorkingVideoFrame::lipFlappingReady, "Lip Flapping", self->lipFlappingWorkerPool);
		break;
	case FRAME_STATUS_LIP_SYNC:
		self->markFrameReady(frameTimestamps, &SphinxWorkingVideoFrame::phonemeBreakdownReady, "Phoneme Breakdown", self->phonemeBreakdownWorkerPool);
		break;
	case FRAME_STATUS_GONE:
		self->eraseFrame(frameTimestamps.frameNumber);
		break;
	default:
		throw std::logic_error("Handler passed unsupported frame status change event!");
	}
}

void SphinxDriver::markFrameReady(FrameTimestamps frameTimestamps, bool SphinxWorkingVideoFrame::*readyFlag, const char *stageName, WorkerPool *pool) {
	{
		SCOPED_LOCK(guard, workingVideoFramesMutex);
		logger->debug4("handleFrameStatusChange() Frame #%ld waiting on %s Worker. Queue depth is now %lu", (long)frameTimestamps.frameNumber, stageName, (unsigned long)workingVideoFrames.size());
		auto found = workingVideoFrames.find(frameTimestamps.frameNumber);
		if(found != workingVideoFrames.end()) {
			found->second->*readyFlag = true;
			if(readyFlag == &SphinxWorkingVideoFrame::lipFlappingReady) {
				found->second->lipFlappingReadyTicks = SDL_GetTicks();
			}
		}
	}
	signalPool(pool);
}

void SphinxDriver::eraseFrame(int64_t frameNumber) {
	SCOPED_LOCK(guard, workingVideoFramesMutex);
	auto found = workingVideoFrames.find(frameNumber);
	if(found == workingVideoFrames.end()) {
		return;
	}
	if(!found->second->lipFlappingDone) {
		throw std::logic_error("Frame is gone, but not yet processed by Lip Flapping worker!");
	}
	if(!found->second->phonemeBreakdownDone) {
		throw std::logic_error("Frame is gone, but not yet processed by Phoneme Breakdown worker!");
	}
	delete found->second;
	workingVideoFrames.erase(found);
}

// With workingVideoFramesMutex held.
SphinxWorkingVideoFrame *SphinxDriver::findOldestUnfinishedFrame(bool SphinxWorkingVideoFrame::*doneFlag) {
	SphinxWorkingVideoFrame *oldest = NULL;
	for(auto &entry : workingVideoFrames) {
		if(!(entry.second->*doneFlag) && (oldest == NULL || entry.first < oldest->frameTimestamps.frameNumber)) {
			oldest = entry.second;
		}
	}
	if(oldest == NULL || oldest->frameTimestamps.frameNumber <= 0) {
		return NULL;
	}
	return oldest;
}

// Offline, lip flapping of a frame waits until the frame's audio is
// recognised, so that the mouths do not depend on how fast recognition runs.
// Where the input has no audio for the frame (video that runs past its audio,
// or audio that starts late), nothing would end that wait before the whole
// input is read, while the frames waiting here keep the capture from reading
// on. So the wait also ends once recognition has taken all the audio delivered
// and the capture waits for room: the frame's audio would have come with the
// video read since.
bool SphinxDriver::mayLipFlapUntil(double time) {
	bool recognitionIdle;
	{
		SCOPED_LOCK(guard, recognitionMutex);
		if(recognizerCompleted || recognizedUntil >= time) {
			return true;
		}
		recognitionIdle = audioFrameQueue.empty() && !recognizingAudioFrame;
	}
	return recognitionIdle && frameServer->isCaptureWaitingForRoom();
}

// A live frame waits for the audio that covers it, which the stream may send
// after the video; for LIVE_AUDIO_WAIT_MILLISECONDS at most.
bool SphinxDriver::mayLipFlapLive(SphinxWorkingVideoFrame *frame, Uint32 *retryMilliseconds) {
	double needed = frame->frameTimestamps.estimatedEndTimestamp - AUDIO_COVERAGE_TOLERANCE_SECONDS;
	SCOPED_LOCK(guard, recognitionMutex);
	if(audioDrained || !recognizerRunning || audioDeliveredUntil >= needed || audioDeliveredUntil < overdueAudioUntil) {
		return true;
	}
	Uint32 waited = SDL_GetTicks() - frame->lipFlappingReadyTicks;
	if(waited < LIVE_AUDIO_WAIT_MILLISECONDS) {
		*retryMilliseconds = LIVE_AUDIO_WAIT_MILLISECONDS - waited;
		return false;
	}
	logger->info("No audio came for frame #%ld within %.1lf s; frames go on without waiting for audio until it catches up.", (long)frame->frameTimestamps.frameNumber, LIVE_AUDIO_WAIT_MILLISECONDS / 1000.0);
	overdueAudioUntil = needed;
	return true;
}

bool SphinxDriver::lipFlappingWorkerHandler(WorkerPoolWorker *worker) {
	SphinxDriver *self = (SphinxDriver *)worker->userdata;
	json phonemes;
	int64_t frameNumber;
	{
		SCOPED_LOCK(guard, self->workingVideoFramesMutex);
		SphinxWorkingVideoFrame *frame = self->findOldestUnfinishedFrame(&SphinxWorkingVideoFrame::lipFlappingDone);
		if(frame == NULL) {
			return false;
		}
		frameNumber = frame->frameTimestamps.frameNumber;
		if(!frame->lipFlappingReady) {
			self->logger->debug4("Lip Flapping BLOCKED on frame %ld because it is not ready!", (long)frameNumber);
			return false;
		}
		if(!self->lowLatency && !self->mayLipFlapUntil(frame->frameTimestamps.estimatedEndTimestamp)) {
			self->logger->debug4("Lip Flapping WAITING on frame %ld until its audio is recognized.", (long)frameNumber);
			return false;
		}
		Uint32 retryMilliseconds = 0;
		if(self->lowLatency && !self->mayLipFlapLive(frame, &retryMilliseconds)) {
			self->logger->debug4("Lip Flapping WAITING on frame %ld until its audio arrives.", (long)frameNumber);
			worker->parent->retryWithin(retryMilliseconds);
			return false;
		}
		self->logger->debug4("Lip Flapping Worker Thread handling frame #%ld", (long)frameNumber);
		if(frameNumber <= self->lastLipFlappingFrameNumber) {
			throw std::logic_error("SphinxDriver Lip Flapping Worker handling frames out of order!");
		}
		self->lastLipFlappingFrameNumber = frameNumber;
		self->processLipFlappingAudio(frame);
		phonemes = frame->phonemes;
		frame->lipFlappingDone = true;
	}
	if(self->lowLatency) {
		self->outputDriver->insertFrameData("phonemes", phonemes, frameNumber);
	}
	self->frameServer->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_MAPPING, CHECKPOINT);
	return true;
}

void SphinxDriver::processLipFlappingAudio(SphinxWorkingVideoFrame *frame) {
	SphinxRecognitionResult collected;
	{
		SCOPED_LOCK(guard, recognitionMutex);
		collected = collectOverlappingResults(recognitionResults, frame->frameTimestamps, inSpeech, logger);
		lipFlappedUntil = frame->frameTimestamps.estimatedEndTimestamp;
	}
	double value = computeLipFlappingValue(collected.level, collected.inSpeech, responseThreshold, nonLinearResponse, notInSpeechScale);
	if(lowLatency && value > frame->phonemes.at(targetPhoneme).get<double>()) {
		frame->phonemes[targetPhoneme] = value;
	}
	frame->audioPeak = collected.peak;
	frame->lipFlapping = value;
	frame->audioLevel = collected.level;
}

bool SphinxDriver::phonemeBreakdownWorkerHandler(WorkerPoolWorker *worker) {
	SphinxDriver *self = (SphinxDriver *)worker->userdata;
	json phonemes;
	int64_t frameNumber;
	{
		SCOPED_LOCK(guard, self->workingVideoFramesMutex);
		SphinxWorkingVideoFrame *frame = self->findOldestUnfinishedFrame(&SphinxWorkingVideoFrame::phonemeBreakdownDone);
		if(frame == NULL) {
			return false;
		}
		frameNumber = frame->frameTimestamps.frameNumber;
		if(!frame->phonemeBreakdownReady) {
			self->logger->debug4("Phoneme Breakdown BLOCKED on frame %ld because it is not ready!", (long)frameNumber);
			return false;
		}
		self->logger->debug4("Phoneme Breakdown Worker Thread handling frame #%ld", (long)frameNumber);
		if(frameNumber <= self->lastPhonemeBreakdownFrameNumber) {
			throw std::logic_error("SphinxDriver Phoneme Breakdown Worker handling frames out of order!");
		}
		// An incomplete frame is tried again on the next signal.
		if(!self->processPhonemeBreakdown(frame)) {
			return false;
		}
		phonemes = frame->phonemes;
		frame->phonemeBreakdownDone = true;
	}
	self->outputDriver->insertFrameData("phonemes", phonemes, frameNumber);
	self->frameServer->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_LIP_SYNC, CHECKPOINT);
	self->lastPhonemeBreakdownFrameNumber = frameNumber;
	return true;
}

bool SphinxDriver::processPhonemeBreakdown(SphinxWorkingVideoFrame *frame) {
	double factor = Utilities::lerp(1.0, frame->lipFlapping, influenceOfLipFlappingOnResult);
	SCOPED_LOCK(guard, recognitionMutex);
	bool complete = breakDownPhonemes(phonemeBuffer, recognizerCompleted, frame->frameTimestamps, factor, frame->phonemes, logger);
	if(complete) {
		brokenDownUntil = frame->frameTimestamps.estimatedEndTimestamp;
	}
	return complete;
}

void SphinxDriver::renderPreviewHUD(cv::Mat previewFrame, long frameNumber, int previewDebugDensity, bool mirrorMode) {
	(void)mirrorMode;
	if(previewDebugDensity < 1) {
		return;
	}
	double level, flap;
	bool peak;
	{
		SCOPED_LOCK(guard, workingVideoFramesMutex);
		auto found = workingVideoFrames.find(frameNumber);
		if(found == workingVideoFrames.end()) {
			return;
		}
		level = found->second->audioLevel;
		peak = found->second->audioPeak;
		flap = found->second->lipFlapping;
	}
	int halfWidth = (int)std::floor(0.5 * vuMeterWidth);
	cv::Rect2d rect;
	cv::Point2d center;
	previewHUD->createPreviewHUDRectangle(previewFrame.size(), &rect, &center);
	drawFilledRectangle(previewFrame, rect.x, rect.y + rect.height - rect.height * level, halfWidth, rect.height * level, level >= vuMeterWarningThreshold ? LEVEL_WARNING_COLOR : LEVEL_COLOR);
	drawFilledRectangle(previewFrame, halfWidth + rect.x, rect.y + rect.height - rect.height * flap, halfWidth, rect.height * flap, LIP_FLAPPING_COLOR);
	double now = SDL_GetTicks() / 1000.0;
	if(peak) {
		lastPeakTime = now;
	}
	if(vuMeterPeakHoldSeconds + lastPeakTime >= now) {
		drawFilledRectangle(previewFrame, rect.x, rect.y, vuMeterWidth, vuMeterWidth, PEAK_COLOR);
	}
}

} // namespace Kwimbly
