#pragma once

#include "AudioPacketClock.h"
#include "AudioStartTrimmer.h"
#include "AviFrameTimeline.h"
#include "AviPacketRetimer.h"
#include "ChangedFrameScaler.h"
#include "DisplayOrientation.h"
#include "FrameServer.h"
#include "InputStartGate.h"
#include "Logger.h"
#include "OutputPacketTimeline.h"
#include "RecordingStartShift.h"
#include "Status.h"
#include "WorkerPool.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <SDL2/SDL.h>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace Kwimbly {

class FFmpegDriver;

enum InputAudioChannelMap {
	CHANNELMAP_NONE = 0,
	CHANNELMAP_LEFT_ONLY = 1,
	CHANNELMAP_RIGHT_ONLY = 2
};

// A BGR image of the run's frame size, rows back to back, followed by room
// for the scaler's excess (SCALER_OUTPUT_PADDING_PIXELS).
struct VideoFrameBacking {
	uint8_t *buffer;
	bool inUse;
};

// A decoded frame waiting for the capture thread, and since when it waits
// (SDL ticks).
struct ReadyVideoFrame {
	VideoFrame videoFrame;
	Uint32 queuedTicks;
};

struct AudioFrameCallback {
	uint64_t channelLayout;
	AVSampleFormat sampleFormat;
	int sampleRate;
	void *userdata;
	std::function<void(void *userdata, uint8_t *buf, int audioSamples, int audioBytes, double timestamp)> audioFrameCallback;
	std::function<void(void *userdata)> isDrainedCallback;
};

struct ResampledAudioFrame {
	double timestamp;
	uint8_t **buf;
	int bufferSamples;
	int audioSamples;
	int audioBytes;
};

struct AudioFrameHandler {
	bool drained = false;
	int outputChannels = 0;
	// One entry per input channel; the resampler reads it for as long as it lives.
	std::vector<int> channelMapping;
	SwrContext *swrContext = NULL;
	AVSampleFormat inputSampleFormat = AV_SAMPLE_FMT_NONE;
	int inputSampleRate = 0;
	AVChannelLayout inputChannelLayout = {};
	std::list<ResampledAudioFrame> resampledAudioFrameQueue;
	AudioFrameCallback callback;
};

struct MediaInputContext {
	InputAudioChannelMap inputAudioChannelMap = CHANNELMAP_NONE;
	AVFormatContext *formatContext = NULL;
	AVPacket *packet = NULL;
	AVFrame *frame = NULL;
	int64_t frameNumber = 0;
	int videoStreamIndex = -1;
	AVCodecContext *videoDecoderContext = NULL;
	AVStream *videoStream = NULL;
	// In microseconds; the streams' offsets are taken from it.
	int64_t inputStart = 0;
	// A live input's first packets, held until they tell its start.
	std::optional<InputStartGate> startGate;
	int64_t videoStreamPTSOffset = 0;
	// AVI stores no presentation times, and its audio from the start on.
	bool avi = false;
	std::optional<AviFrameTimeline> aviFrameTimeline;
	// Until the decoder has given AAC's first frame, an AVI's priming.
	bool aacPrimingToSkip = false;
	// For a recording into a container that keeps presentation times: where
	// its video frames are shown, as the demuxer thread's timeline found it,
	// and its video packets stored there (both under the multiplexer mutex).
	std::optional<AviShowTimes> aviShowTimes;
	std::optional<AviPacketRetimer> aviPacketRetimer;
	OutputPacketTimeline videoOutputTimeline;
	int audioStreamIndex = -1;
	AVCodecContext *audioDecoderContext = NULL;
	AVStream *audioStream = NULL;
	int64_t audioStreamPTSOffset = 0;
	AudioPacketClock audioPacketClock;
	AudioStartTrimmer audioStartTrimmer;
	OutputPacketTimeline audioOutputTimeline;
	bool demuxerDraining = false;
	SDL_mutex *demuxerMutex = NULL;
	SDL_Thread *demuxerThread = NULL;
	bool demuxerRunning = false;
	FFmpegDriver *driver = NULL;
	bool initialized = false;
	// A pipe or FIFO is read through an I/O context of the driver's own.
	AVIOContext *pipeIOContext = NULL;
	int pipeDescriptor = -1;
	bool pipeDescriptorOwned = false;
	// A local file never keeps a read waiting: only an emergency stop
	// interrupts its reads, and after a stop it is read on until its audio
	// covers its video.
	bool regularFile = false;
	// Ends, in seconds from the input's start, of the newest video and audio
	// packets read.
	double videoReadEnd = 0.0;
	double audioReadEnd = 0.0;
	// Reads answered with EAGAIN in a row at one read position.
	int stalledReadRetries = 0;
	int64_t retriedReadPosition = -1;
};

struct MediaOutputContext {
	const AVOutputFormat *outputFormat = NULL;
	AVFormatContext *formatContext = NULL;
	// A local output file is created here, exclusively, and written through a custom I/O context.
	int fileDescriptor = -1;
	std::string createdFilePath;
	AVStream *videoStream = NULL;
	int videoStreamIndex = -1;
	AVStream *audioStream = NULL;
	int audioStreamIndex = -1;
	SDL_mutex *multiplexerMutex = NULL;
	SDL_cond *multiplexerCond = NULL;
	SDL_Thread *multiplexerThread = NULL;
	bool multiplexerRunning = false;
	std::list<AVPacket *> outputPackets;
	// For messages: the name as given, credentials hidden.
	std::string fileName;
	// Written only by the Muxer thread, read once it has ended.
	uint64_t packetsWritten = 0;
	bool writeFailed = false;
	// Packets of the input that never reach the file.
	uint64_t lostPackets = 0;
	// The file and its streams exist; packets are copied.
	bool initialized = false;
	// Muxers need every stream's parameters for the header; a short probe
	// (a live input) may leave them to the decoders. Until then the packets
	// read wait here, as the input gave them, with the context that read them.
	bool headerAttempted = false;
	bool headerWritten = false;
	// Containers with a global header need a video stream's parameter sets
	// in it; a short probe leaves them in the stream, where this finds them.
	AVBSFContext *videoExtradataFilter = NULL;
	std::list<std::pair<MediaInputContext *, AVPacket *>> packetsAwaitingHeader;
	RecordingStartShift recordingStartShift;
};

// The only contact with the media library: opens the inputs, demuxes and
// decodes them on one thread per input, hands video frames to the capture
// thread as BGR images, resamples audio for each registered consumer, and
// can copy the input streams into an output file.
class FFmpegDriver {
public:
	FFmpegDriver(Status *status, FrameServer *frameServer, bool lowLatency, bool listAllAvailableOptions);
	~FFmpegDriver() noexcept(false);
	void openInputMedia(std::string inFile, AVMediaType type, std::string inFormat, std::string inSize, std::string inChannels, std::string inRate, std::string inCodec, std::string inAudioChannelMap, bool tryAudio);
	void openOutputMedia(std::string outFile);
	// Throws when the container that a file name chooses cannot hold the
	// input's streams, or a recording to it would replay other pictures than
	// the input shows: frames it hides, or pictures it turns.
	void refuseUnfitOutput(std::string outFile);
	bool getIsAudioInputPresent();
	// May be given NULL to detach the pool before it is deleted.
	void setVideoCaptureWorkerPool(WorkerPool *pool);
	void rollWorkerThreads();
	bool pollForNextVideoFrame(VideoFrame *videoFrame);
	void releaseVideoFrame(VideoFrame videoFrame);
	void registerAudioFrameCallback(AudioFrameCallback audioFrameCallback);
	// From here on the driver calls out to no other component: no audio, no
	// drained notice, no capture pool signal.
	void stopAudioCallbacksNow();

	static void avLogCallback(void *object, int level, const char *format, va_list arguments);
	static void logAVWrapper(int level, const char *format, ...);
	static std::string redactCredentials(std::string text);

private:
	struct PacketRoute {
		AVStream *inputStream;
		AVStream *outputStream;
		int outputIndex;
		int64_t ptsOffset;
		OutputPacketTimeline *timeline;
		const char *label;
	};

	static int runDemuxerThread(void *data);
	static int runMuxerThread(void *data);
	static int interruptCallback(void *opaque);
	static int readPipeInput(void *opaque, uint8_t *buffer, int size);
	static int writeOutputFile(void *opaque, uint8_t *buf, int size);
	static int64_t seekOutputFile(void *opaque, int64_t offset, int whence);

	void recursivelyListAllAVOptions(void *object, std::string prefix);
	void logAVErr(std::string message, int errorCode);
	void logOpeningFailure(std::string message, int errorCode);
	void applyChannelMapOption(MediaInputContext *context, std::string inAudioChannelMap);
	void openPipeInput(MediaInputContext *context, std::string inFile);
	static bool getIsRegularLocalFile(std::string inFile);
	bool getIsInputStopRequested(MediaInputContext *context);
	AVDictionary *buildInputOptions(AVMediaType type, std::string inSize, std::string inChannels, std::string inRate);
	void reportRejectedOptions(AVDictionary **options);
	void forceInputCodec(AVFormatContext *formatContext, AVMediaType type, std::string inCodec);
	int findStreamIndex(AVFormatContext *formatContext, AVMediaType type);
	void openCodecContext(int *streamIndex, AVCodecContext **decoderContext, AVFormatContext *formatContext, AVMediaType type);
	void openAudioStream(MediaInputContext *context, std::string inFileName);
	void openVideoStream(MediaInputContext *context);
	void readDisplayOrientation(AVStream *stream);
	void prepareVideoFrameBuffers();
	void refuseFrameSizeBeyondMemory();
	void checkChannelMapAgainstInput(MediaInputContext *context);
	void prepareAviTiming(MediaInputContext *context);
	void resolveStartOffsets(MediaInputContext *context, bool startToldByTheHeader);
	void applyInputStart(MediaInputContext *context, int64_t start);
	static bool getIsStartAwaited(MediaInputContext *context);
	void holdPacketForTheStart(MediaInputContext *context);
	void applyStartFromTheFirstPackets(MediaInputContext *context);
	bool takePacketHeldForTheStart(MediaInputContext *context);
	void processPacketsHeldForTheStart(MediaInputContext *context);
	static int64_t getIndexedFrameStep(AVStream *stream);
	static AviAudioPriming getAviAudioPriming(MediaInputContext *context);
	bool skipAacPriming(MediaInputContext *context, AVFrame *frame);
	void countOpusStartSkipAt48kHz(MediaInputContext *context, AVPacket *packet);
	void startDemuxerThread(MediaInputContext *context, const char *threadName, const char *alreadyRollingMessage, const char *failureMessage);
	void startMuxerThread();
	void destroyDemuxerThread(MediaInputContext *inputContext);
	void freeInputContext(MediaInputContext *context);

	bool runDemuxerStage(const char *label, const std::function<void()> &stage);
	const char *getContextLabel(MediaInputContext *context);
	bool getIsDemuxerRunning(MediaInputContext *context);
	void setDemuxerRunning(MediaInputContext *context, bool running);
	void setDemuxerDraining(MediaInputContext *context);
	void runDemuxerLoop(MediaInputContext *context, const char *label);
	void runDemuxerSteps(MediaInputContext *context);
	void runVideoStep(MediaInputContext *context);
	void runAudioStep(MediaInputContext *context);
	void signalVideoCaptureWorkerPool(MediaInputContext *context);
	void pumpDemuxer(MediaInputContext *context, AVMediaType type);
	void readNextPacket(MediaInputContext *context, const char *label);
	void processReadPacket(MediaInputContext *context);
	bool getIsReadToBeTriedAgain(MediaInputContext *context, int result, bool stopping);
	void handleEndOfInput(MediaInputContext *context);
	void flushDecoders(MediaInputContext *context);
	void finishInputAtStop(MediaInputContext *context);
	void readAudioUpToVideo(MediaInputContext *context);
	void readWhatTheStoppedInputHolds(MediaInputContext *context);
	bool decodeReadPacket(MediaInputContext *context);
	void noteReadEnd(MediaInputContext *context);
	bool getIsContextDraining(MediaInputContext *context);
	void wakeVideoCaptureWorkerPool();
	bool decodePacket(MediaInputContext *context, int streamIndex, bool drain);
	bool decodeVideoPacket(MediaInputContext *context, bool drain);
	void handleDecodedVideoFrame(MediaInputContext *context);
	void noteDecodedFrameShape(AVFrame *frame);
	void convertToBGR(AVFrame *frame, cv::Mat target);
	void publishVideoFrames(MediaInputContext *context, const std::vector<VideoFrame> &videoFrames);
	void queueVideoFrame(VideoFrame videoFrame);
	bool getIsWaitingForCapture();
	bool decodeAudioPacket(MediaInputContext *context, bool drain);
	FrameTimestamps resolveFrameTimestamp(MediaInputContext *context, AVMediaType type);
	bool getIsVideoDraining();
	bool getIsAudioDraining();
	double getNewestVideoFrameEstimatedEndTimestamp();
	std::optional<double> getFirstVideoFrameStart();
	double getNewestAudioFrameEstimatedEndTimestamp();
	bool getIsVideoFrameBufferEmpty();
	VideoFrame getNextVideoFrame();
	VideoFrameBacking *getNextAvailableVideoFrameBacking();
	VideoFrameBacking *allocateNewFrameBacking();
	bool getIsAllocatedVideoFrameBackingsFull();

	void resampleForEveryHandler(MediaInputContext *context, AVFrame *frame, double timestamp);
	void releaseAudioHeldForTheVideoStart(MediaInputContext *context);
	void prepareResampler(AudioFrameHandler *handler, MediaInputContext *context, AVFrame *frame);
	void resampleFrame(AudioFrameHandler *handler, AVFrame *frame, double timestamp);
	void flushAudioHandlers(bool draining);
	void deliverQueuedAudio(AudioFrameHandler *handler, bool draining);
	void notifyAudioDrained();
	void freeAudioFrameHandler(AudioFrameHandler *handler);

	bool getIsAviWithReorderedFrames();
	int countVideoFramesHiddenBeforeTheStart();
	void refuseOutputTheContainerCannotHold(const AVOutputFormat *format);
	std::vector<const AVStream *> getRecordedInputStreams();
	static std::string describeStream(const AVStream *stream);
	std::string findReplayDifference(const AVOutputFormat *format, std::vector<std::string> *remedies);
	std::string findPictureDifference(const AVOutputFormat *format, std::vector<std::string> *remedies);
	std::string findAacPrimingDifference(const AVOutputFormat *format, std::vector<std::string> *remedies);
	std::string findOpusPreSkipDifference(const AVOutputFormat *format, std::vector<std::string> *remedies);
	static std::optional<double> findFirstRecordedAacFrameEnd(MediaInputContext *context);
	static double getInputStartSeconds(MediaInputContext *context);
	static std::string describeContainer(const AVOutputFormat *format);
	std::string adviseContainers(const std::vector<std::string> &extensions);
	static bool getIsQuickTimeFamily(const AVOutputFormat *format);
	void createOutputContainer(std::string outFile, std::string safeName);
	void addOutputStream(AVStream *inputStream, AVMediaType type);
	void openOutputFile(std::string outFile);
	bool closeOutputFile();
	void abandonOutputMedia();
	void prepareVideoExtradataFilter(AVStream *inputStream);
	void takeVideoExtradataFrom(AVPacket *packet);
	void completeOutputStreamParameters(MediaInputContext *context);
	bool getIsOutputStreamParametersKnown();
	void writeOutputHeader();
	void prepareRecordingStartShift();
	void setOutputStreamTimingFromTheFrames();
	bool getIsAviOutput();
	bool resolvePacketRoute(MediaInputContext *context, int streamIndex, PacketRoute *route);
	void copyPacketToOutput(MediaInputContext *context);
	void routePacketsAwaitingHeader();
	void routePacketToMuxer(MediaInputContext *context, AVPacket *packet);
	void queueForMuxer(const char *label, OutputPacketTimeline::Result result);
	void queuePacketsForMuxer(const std::vector<AVPacket *> &packets);
	void finishOutputPackets();
	void runMultiplexerLoop();
	void writeOutputPacket(AVPacket *packet);
	void destroyMuxerThread();
	void removeOutputFileThatHoldsNothing();

	Status *status;
	FrameServer *frameServer;
	bool lowLatency;
	WorkerPool *videoCaptureWorkerPool = NULL;
	SDL_mutex *videoCaptureWorkerPoolMutex = NULL;
	Logger *logger;
	MediaInputContext videoInContext;
	MediaInputContext audioInContext;
	MediaOutputContext outputContext;
	// The run's frame size, as a player shows the input; the decoded frames'
	// size and pixel format that the run began with, as the input stores them.
	int width = 0;
	int height = 0;
	int storedWidth = 0;
	int storedHeight = 0;
	AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
	AVPixelFormat outputPixelFormat = AV_PIX_FMT_NONE;
	SwsContext *swsContext = NULL;
	// The newest decoded frame's size and pixel format, and the scaler for
	// frames whose size or format differs from the run's (the video
	// demuxer's alone).
	int decodedWidth = 0;
	int decodedHeight = 0;
	AVPixelFormat decodedPixelFormat = AV_PIX_FMT_NONE;
	ChangedFrameScaler changedFrameScaler;
	// Frames shown otherwise than stored are converted into this image first,
	// then turned into their frame buffer (the video demuxer's alone).
	DisplayOrientation displayOrientation;
	std::vector<uint8_t> storedImage;
	SDL_mutex *videoStreamMutex = NULL;
	double videoStreamTimeBase = 0.0;
	// Seconds, from the stream's frame rate; 0 where the stream tells none.
	double videoFrameInterval = 0.0;
	double newestVideoFrameEstimatedEndTimestamp = 0.0;
	// Where the first video frame handed to the capture thread starts.
	std::optional<double> firstVideoFrameStart;
	SDL_mutex *audioStreamMutex = NULL;
	double audioStreamTimeBase = 0.0;
	double newestAudioFrameEstimatedEndTimestamp = 0.0;
	SDL_mutex *videoFrameBufferMutex = NULL;
	std::list<ReadyVideoFrame> readyVideoFrameBuffer;
	// Whether and when the capture thread last took a frame (SDL ticks).
	bool videoFrameTaken = false;
	Uint32 lastVideoFrameTakenTicks = 0;
	std::list<VideoFrameBacking *> frameBackings;
	SDL_mutex *audioFrameHandlersMutex = NULL;
	std::vector<AudioFrameHandler *> audioFrameHandlers;
	bool audioFrameCallbacksEnabled = true;
};

} // namespace Kwimbly
