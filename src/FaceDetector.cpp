/*
 * Runs face detection on the working frames and hands each frame a face box in frame order. Frame
 * server events register new frames, mark them ready for detection and drop their results once
 * gone. One assignment worker takes the lowest-numbered waiting frame, queues a detection request
 * for it, and gives it the newest detection if that is recent enough, or else holds the frame
 * until a newer one lands. Detection workers run only the newest request, pick the largest face
 * found, store it as latestDetection when it is newer, and signal the assignment worker to try the
 * held frame again. Results and latestDetection are under detectionsMutex, requests under myMutex,
 * waiting frames under myAssignmentMutex.
 */
#include "FaceDetector.h"

// The only translation unit with dlib's neural network headers: they take
// long to compile.
#include <dlib/dnn.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>

#include <dlfcn.h>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace Kwimbly {

namespace {

// A 5x5 convolution with stride 2, so each pass roughly halves the image's width and height.
template <long numFilters, typename SUBNET>
using downsamplingConvolution = dlib::con<numFilters, 5, 5, 2, 2, SUBNET>;
// The same 5x5 convolution with stride 1, keeping the image size.
template <long numFilters, typename SUBNET>
using convolution = dlib::con<numFilters, 5, 5, 1, 1, SUBNET>;
// Three stride-2 convolutions in a row, each followed by affine and relu, so the detection layers
// see the pyramid at about an eighth of its size on each side.
template <typename SUBNET>
using downsampler = dlib::relu<dlib::affine<downsamplingConvolution<32, dlib::relu<dlib::affine<downsamplingConvolution<32, dlib::relu<dlib::affine<downsamplingConvolution<16, SUBNET>>>>>>>>>;
template <typename SUBNET>
using rectifiedConvolution = dlib::relu<dlib::affine<convolution<45, SUBNET>>>;
// The layout of the MMOD face detector model file.
using FaceDetectionNetwork = dlib::loss_mmod<dlib::con<1, 9, 9, 1, 1, rectifiedConvolution<rectifiedConvolution<rectifiedConvolution<downsampler<dlib::input_rgb_image_pyramid<dlib::pyramid_down<6>>>>>>>>;

// Names the model setting in configuration path errors and unreadable-model messages.
const char *MODEL_KEY = "/Kwimbly/FaceDetector/dlibFaceDetector";

// dlib aborts on images a few pixels across; nothing that small holds a face.
const int MINIMUM_DETECTION_IMAGE_SIDE = 16;

// Several detection workers share the cores: BLAS threads of their own would
// only oversubscribe them. OpenBLAS, when it is the installed BLAS, has this
// call; the reference BLAS has no threads and no such symbol.
void limitBLASToOneThreadPerCaller(Logger *logger) {
	// RTLD_DEFAULT searches every object already loaded, so the call is found wherever OpenBLAS
	// was linked in; NULL means no such symbol and nothing is changed.
	typedef void (*SetNumThreads)(int);
	SetNumThreads setNumThreads = (SetNumThreads)dlsym(RTLD_DEFAULT, "openblas_set_num_threads");
	if(setNumThreads != NULL) {
		setNumThreads(1);
		logger->debug1("OpenBLAS limited to one thread per detection worker.");
	}
}

} // namespace

// One per detection worker, held in its userdata: each worker runs its own copy of the network and
// its own HOG detector, so no two workers run the same network object.
struct FaceDetectionWorkerState {
	FaceDetector *parent;
	FaceDetectionNetwork network;
	dlib::frontal_face_detector frontalFaceDetector;
};

// The network read from the file once; each detection worker copies it when it starts.
struct FaceDetectionModel {
	FaceDetectionNetwork network;
};

namespace {

// Read once, at start-up: a file that is no such model stops start-up
// naming its key, before anything runs, instead of failing every detection
// worker as it starts.
FaceDetectionModel *readDetectionModel(const std::string &path) {
	// Owned by the unique_ptr until deserialization succeeds, so a failed read frees it; the
	// caller takes ownership through release.
	std::unique_ptr<FaceDetectionModel> model(new FaceDetectionModel());
	try {
		dlib::deserialize(path) >> model->network;
	} catch(std::exception &e) {
		throw std::runtime_error(Utilities::unreadableModelMessage(MODEL_KEY, path, "a CNN face detector model that dlib can read", e.what()));
	}
	return model.release();
}

} // namespace

FaceDetector::FaceDetector(json config, Status *status, FrameServer *frameServer) : status(status), frameServer(frameServer) {
	if(status == NULL) {
		throw std::invalid_argument("status cannot be NULL");
	}
	if(frameServer == NULL) {
		throw std::invalid_argument("frameServer cannot be NULL");
	}
	// Every owned pointer starts as NULL so that the catch block can delete whatever was made
	// before a failure and leave the rest alone.
	logger = new Logger("FaceDetector");
	detectionModel = NULL;
	detectionsMutex = NULL;
	myMutex = NULL;
	myAssignmentMutex = NULL;
	detectionMetrics = NULL;
	assignmentMetrics = NULL;
	detectionWorkerPool = NULL;
	assignmentWorkerPool = NULL;
	try {
		detectionsMutex = Utilities::createMutex();
		myMutex = Utilities::createMutex();
		myAssignmentMutex = Utilities::createMutex();
		detectionMetrics = new Metrics(config, "FaceDetector.Detections", false);
		assignmentMetrics = new Metrics(config, "FaceDetector.Assignments", false);

		json &section = config["Kwimbly"]["FaceDetector"];
		// How long after a detected frame's start its box may be given to later frames: with 0.5,
		// a detection from a frame starting at 10.0 s serves frames starting up to 10.5 s.
		resultGoodForSeconds = section["resultGoodForSeconds"].get<double>();
		if(resultGoodForSeconds < 0.0) {
			throw std::invalid_argument("resultGoodForSeconds cannot be less than zero.");
		}
		// An empty model name selects the built-in HOG detector, which needs
		// no file; the search would otherwise turn it into a directory.
		std::string modelSetting = section["dlibFaceDetector"].get<std::string>();
		// The path is resolved here, at start-up, so a missing file stops construction with the
		// setting named.
		modelFileName = modelSetting.empty() ? "" : Utilities::resolveConfiguredFilePathOrThrow(modelSetting, MODEL_KEY);
		faceBoxSizeAdjustment = section["faceBoxSizeAdjustment"].get<double>();
		if(faceBoxSizeAdjustment < 0.0) {
			throw std::invalid_argument("faceBoxSizeAdjustment cannot be less than zero.");
		}
		usingDNN = !modelFileName.empty();
		// Optional, so that configuration files written before it keep the
		// CNN on every frame.
		usingHOGFirst = section.contains("useHOGDetectorFirst") && section["useHOGDetectorFirst"].get<bool>();
		// Not set, so the first frames wait for a real detection instead of taking this empty box.
		latestDetection = FacialDetectionBox{cv::Rect2d(), cv::Rect2d(), FrameTimestamps{0.0, 0.0, 0}, false, false};
		latestDetectionLostFace = false;
		// -1 means none: no frame in hand, no request queued, no frame blocked or assigned yet.
		workingFrameNumber = -1;
		lastTaskFrameNumber = -1;
		lastBlockedFrameNumber = -1;
		lastAssignedFrameNumber = -1;
		workingFrameTick = MetricsTick{0.0, 0.0};

		if(usingDNN) {
			detectionModel = readDetectionModel(modelFileName);
			limitBLASToOneThreadPerCaller(logger);
		}

		FrameStatusChangeEventCallback listener;
		listener.userdata = this;
		listener.callback = handleFrameStatusChange;
		// The handler throws on any status other than these three.
		for(WorkingFrameStatus listenedStatus : {FRAME_STATUS_NEW, FRAME_STATUS_DETECTION, FRAME_STATUS_GONE}) {
			listener.newStatus = listenedStatus;
			frameServer->onFrameStatusChangeEvent(listener);
		}
		// The checkpoint that handleFrameAssignment sets once a frame has its box.
		frameServer->registerFrameStatusCheckpoint(FRAME_STATUS_DETECTION, "faceDetector.ran");

		WorkerPoolParameters detectionParameters;
		detectionParameters.name = "FaceDetector.Detect";
		detectionParameters.numWorkers = section["numWorkers"].get<int>();
		detectionParameters.numWorkersPerCPU = section["numWorkersPerCPU"].get<double>();
		detectionParameters.initializer = initializeDetectionWorker;
		detectionParameters.deinitializer = deinitializeDetectionWorker;
		detectionParameters.userdata = this;
		detectionParameters.handler = handleDetectionTask;
		detectionParameters.configurationSection = "/Kwimbly/FaceDetector";
		detectionWorkerPool = new WorkerPool(config, status, frameServer, &detectionParameters);

		WorkerPoolParameters assignmentParameters;
		assignmentParameters.name = "FaceDetector.Assign";
		// A single assignment worker: frames must be handed out in order, and workingFrameNumber
		// and the last*FrameNumber fields are read and written outside any lock on the assumption
		// that only this one thread touches them.
		assignmentParameters.numWorkers = 1;
		assignmentParameters.numWorkersPerCPU = 0.0;
		assignmentParameters.initializer = NULL;
		assignmentParameters.deinitializer = NULL;
		assignmentParameters.userdata = this;
		assignmentParameters.handler = handleFrameAssignment;
		assignmentWorkerPool = new WorkerPool(config, status, frameServer, &assignmentParameters);
	} catch(...) {
		delete detectionWorkerPool;
		delete detectionModel;
		delete assignmentMetrics;
		delete detectionMetrics;
		for(SDL_mutex *mutex : {myAssignmentMutex, myMutex, detectionsMutex}) {
			if(mutex != NULL) {
				SDL_DestroyMutex(mutex);
			}
		}
		delete logger;
		throw;
	}

	logger->debug1("FaceDetector object constructed with Face Detection Method: %s", !usingDNN ? "HOG" : usingHOGFirst ? "HOG, then DNN" : "DNN");
}

FaceDetector::~FaceDetector() noexcept(false) {
	logger->debug1("FaceDetector object destructing...");
	// The two pools signal each other. The detection pool goes first, taken
	// out of reach of the assignment thread, which may still be running; its
	// own threads may still signal the assignment pool until they are joined.
	WorkerPool *detectionPool;
	{
		SCOPED_LOCK(tasksLock, myMutex);
		detectionPool = detectionWorkerPool;
		detectionWorkerPool = NULL;
	}
	// Deleting a pool ends its threads; the model goes only after both pools, since each detection
	// worker copies it when it starts.
	delete detectionPool;
	delete assignmentWorkerPool;
	delete detectionModel;
	bool framesPending;
	{
		SCOPED_LOCK(assignmentLock, myAssignmentMutex);
		// Frames still waiting for assignment decide below whether leftover requests are an error
		// or routine.
		framesPending = !assignmentFrames.empty();
		if(framesPending) {
			logger->error("Assignment Frames are still pending! Woe is me!");
		}
	}
	{
		SCOPED_LOCK(tasksLock, myMutex);
		// Every frame is offered for detection, also those that took an
		// earlier result: after a clean run the last requests are left over
		// with no frame waiting for them.
		if(!detectionTasks.empty() && framesPending) {
			logger->error("Detection Tasks are still pending! Woe is me!");
		} else if(!detectionTasks.empty()) {
			logger->debug1("Dropping %lu detection requests that no frame waits for.", (unsigned long)detectionTasks.size());
		}
	}
	SDL_DestroyMutex(myMutex);
	SDL_DestroyMutex(myAssignmentMutex);
	SDL_DestroyMutex(detectionsMutex);
	delete logger;
	delete assignmentMetrics;
	delete detectionMetrics;
}

// A frame with no entry, never announced or already gone, gets an empty box marked neither set nor
// present.
FacialDetectionBox FaceDetector::getFacialDetectionBox(int64_t frameNumber) {
	SCOPED_LOCK(lock, detectionsMutex);
	auto entry = detections.find(frameNumber);
	if(entry == detections.end()) {
		return FacialDetectionBox{cv::Rect2d(), cv::Rect2d(), FrameTimestamps{0.0, 0.0, 0}, false, false};
	}
	return entry->second;
}

// Draws the face box only when the debug density is above 1 and the frame's detection holds a
// face; boxNormalSize is already scaled back from the detection image's size.
void FaceDetector::renderPreviewHUD(cv::Mat previewFrame, int64_t frameNumber, int previewDebugDensity, bool mirrorMode) {
	cv::Rect2d box;
	bool present = false;
	{
		SCOPED_LOCK(lock, detectionsMutex);
		auto entry = detections.find(frameNumber);
		if(entry != detections.end()) {
			box = entry->second.boxNormalSize;
			present = entry->second.present;
		}
	}
	if(previewDebugDensity <= 1 || !present) {
		return;
	}
	if(mirrorMode) {
		// Reflects the box across the vertical centre line: on a 640-wide preview a box at x 100,
		// 50 wide, is drawn at x 490.
		box.x = (double)previewFrame.cols - box.x - box.width;
	}
	cv::Rect drawn(cvRound(box.x), cvRound(box.y), cvRound(box.width), cvRound(box.height));
	cv::rectangle(previewFrame, drawn, cv::Scalar(255, 255, 0), 1, cv::LINE_AA);
}

void FaceDetector::handleFrameStatusChange(void *userdata, WorkingFrameStatus newStatus, FrameTimestamps frameTimestamps) {
	FaceDetector *self = (FaceDetector *)userdata;
	int64_t frameNumber = frameTimestamps.frameNumber;
	self->logger->debug4("Handling Frame Status Change for Frame Number %ld to Status %d", (long)frameNumber, (int)newStatus);
	switch(newStatus) {
	default:
		throw std::logic_error("Handler passed unsupported frame status change event!");
	// A new frame starts with an empty result and waits, not yet ready, among the frames to
	// assign.
	case FRAME_STATUS_NEW: {
		{
			SCOPED_LOCK(lock, self->detectionsMutex);
			self->detections[frameNumber] = FacialDetectionBox{cv::Rect2d(), cv::Rect2d(), FrameTimestamps{0.0, 0.0, 0}, false, false};
		}
		SCOPED_LOCK(lock, self->myAssignmentMutex);
		self->assignmentFrames[frameNumber] = FaceDetectionAssignmentFrame{frameNumber, false};
		break;
	}
	case FRAME_STATUS_DETECTION: {
		{
			SCOPED_LOCK(lock, self->myAssignmentMutex);
			// operator[] creates the entry if the frame was never announced as new, so a frame is
			// never lost here.
			self->assignmentFrames[frameNumber].ready = true;
			self->logger->debug4("handleFrameStatusChange() Frame #%ld waiting on me. Queue depth is now %lu", (long)frameNumber, (unsigned long)self->assignmentFrames.size());
		}
		self->assignmentWorkerPool->sendWorkerSignal();
		break;
	}
	// Only the result is dropped; the frame has left assignmentFrames once it was taken.
	case FRAME_STATUS_GONE: {
		SCOPED_LOCK(lock, self->detectionsMutex);
		self->detections.erase(frameNumber);
		break;
	}
	}
}

// Returns true when a frame got its box; false when there was nothing to do or the frame in hand
// must wait for a newer detection.
bool FaceDetector::handleFrameAssignment(WorkerPoolWorker *worker) {
	FaceDetector *self = (FaceDetector *)worker->userdata;
	{
		SCOPED_LOCK(lock, self->myAssignmentMutex);
		if(self->workingFrameNumber < 0 && !self->assignmentFrames.empty()) {
			auto lowest = self->assignmentFrames.begin();
			// Scans every entry for the lowest frame number; if that frame is not ready yet, no
			// later frame is taken either, which keeps the order.
			for(auto entry = self->assignmentFrames.begin(); entry != self->assignmentFrames.end(); ++entry) {
				if(entry->first < lowest->first) {
					lowest = entry;
				}
			}
			if(!lowest->second.ready) {
				self->logger->debug4("BLOCKED on frame %ld because it is not ready!", (long)lowest->first);
			} else {
				self->workingFrameNumber = lowest->first;
				self->workingFrameTick = self->assignmentMetrics->startClock();
				self->assignmentFrames.erase(lowest);
			}
		}
	}
	int64_t frameNumber = self->workingFrameNumber;
	// Below 1, including the -1 of no frame in hand, there is nothing to work on.
	if(frameNumber < 1) {
		return false;
	}

	self->logger->debug4("Assignment Thread handling frame #%ld", (long)frameNumber);
	if(frameNumber <= self->lastAssignedFrameNumber) {
		throw std::logic_error("FaceDetector handling frames out of order!");
	}
	WorkingFrame *workingFrame = self->frameServer->getWorkingFrame(frameNumber);
	FrameTimestamps frameTimestamps = workingFrame->frameTimestamps;

	bool usable = false;
	{
		SCOPED_LOCK(lock, self->detectionsMutex);
		const FacialDetectionBox &latest = self->latestDetection;
		// A frame takes the newest detection while it starts within resultGoodForSeconds of the
		// detected frame: detected at 10.0 s with 0.5 allowed, a frame at 10.4 s takes it, one at
		// 10.6 s waits.
		if(latest.set && frameTimestamps.startTimestamp <= latest.frameTimestamps.startTimestamp + self->resultGoodForSeconds) {
			usable = true;
			self->detections[frameNumber] = latest;
		}
	}

	// A held frame is retried on every signal; this keeps it to one detection request. clone gives
	// the request pixels of its own, independent of the working frame.
	if(frameNumber != self->lastTaskFrameNumber) {
		self->lastTaskFrameNumber = frameNumber;
		FaceDetectionTask task{frameNumber, frameTimestamps, workingFrame->detectionScaleFactor, workingFrame->detectionFrame.clone()};
		SCOPED_LOCK(lock, self->myMutex);
		self->detectionTasks.push_back(task);
		// Under the lock: the destructor takes the detection pool away while
		// this thread may still be running.
		if(self->detectionWorkerPool != NULL) {
			self->detectionWorkerPool->sendWorkerSignal();
		}
	}

	// Done with this frame: marking the checkpoint releases it, and clearing workingFrameNumber
	// lets the next call take the next frame.
	if(usable) {
		self->lastAssignedFrameNumber = frameNumber;
		self->frameServer->setWorkingFrameStatusCheckpoint(frameNumber, FRAME_STATUS_DETECTION, "faceDetector.ran");
		self->assignmentMetrics->endClock(self->workingFrameTick, false);
		self->workingFrameNumber = -1;
		return true;
	}
	// The frame stays in workingFrameNumber and is retried when storeDetectionResult signals; the
	// warning is given once per frame.
	if(frameNumber != self->lastBlockedFrameNumber) {
		self->logger->warning("Uh-oh! We are blocked on a Face Detection Task for frame #%ld. If this happens a lot, consider some tuning.", (long)frameNumber);
		self->lastBlockedFrameNumber = frameNumber;
	}
	return false;
}

// Takes the newest request and drops the rest, so a busy pool falls behind by at most the requests
// in flight.
bool FaceDetector::handleDetectionTask(WorkerPoolWorker *worker) {
	FaceDetectionWorkerState *state = (FaceDetectionWorkerState *)worker->userdata;
	FaceDetector *self = state->parent;
	FaceDetectionTask task;
	{
		SCOPED_LOCK(lock, self->myMutex);
		if(self->detectionTasks.empty()) {
			return false;
		}
		// Only the newest request is worth running; older ones are stale.
		task = self->detectionTasks.back();
		self->detectionTasks.clear();
	}
	self->logger->debug4("Thread #%d handling frame #%ld", worker->num, (long)task.frameNumber);
	MetricsTick tick = self->detectionMetrics->startClock();
	doDetection(worker, task);
	self->detectionMetrics->endClock(tick, false);
	return true;
}

// The state is freed if copying the network throws; the HOG detector is built only where
// doDetection will use it.
void FaceDetector::initializeDetectionWorker(WorkerPoolWorker *worker, void *userdata) {
	FaceDetector *self = (FaceDetector *)userdata;
	std::unique_ptr<FaceDetectionWorkerState> state(new FaceDetectionWorkerState());
	state->parent = self;
	if(self->usingDNN) {
		state->network = self->detectionModel->network;
	}
	if(!self->usingDNN || self->usingHOGFirst) {
		state->frontalFaceDetector = dlib::get_frontal_face_detector();
	}
	worker->userdata = state.release();
}

// Frees the state made by initializeDetectionWorker for this worker.
void FaceDetector::deinitializeDetectionWorker(WorkerPoolWorker *worker, void *userdata) {
	(void)userdata;
	delete (FaceDetectionWorkerState *)worker->userdata;
	worker->userdata = NULL;
}

void FaceDetector::doDetection(WorkerPoolWorker *worker, FaceDetectionTask task) {
	FaceDetectionWorkerState *state = (FaceDetectionWorkerState *)worker->userdata;
	FaceDetector *self = state->parent;
	const cv::Mat &image = task.detectionFrame;

	std::vector<FaceBoxCorners> candidates;
	// Images too small for dlib yield no candidates, which still stores a result marked set but
	// without a face.
	if(image.cols >= MINIMUM_DETECTION_IMAGE_SIDE && image.rows >= MINIMUM_DETECTION_IMAGE_SIDE) {
		std::vector<dlib::rectangle> rectangles;
		// The HOG detector costs a tenth of the CNN; the CNN still finds the
		// turned and partly hidden faces that the HOG detector misses.
		if(!self->usingDNN || self->usingHOGFirst) {
			rectangles = state->frontalFaceDetector(dlib::cv_image<dlib::bgr_pixel>(image), 0.0);
		}
		// The CNN runs only when HOG is off or found nothing.
		if(self->usingDNN && rectangles.empty()) {
			cv::Mat rgbImage;
			// The pyramid input reads RGB pixels while the frame is BGR; the HOG detector reads
			// the BGR image directly through a bgr_pixel view.
			cv::cvtColor(image, rgbImage, cv::COLOR_BGR2RGB);
			dlib::matrix<dlib::rgb_pixel> networkInput;
			dlib::assign_image(networkInput, dlib::cv_image<dlib::rgb_pixel>(rgbImage));
			for(const dlib::mmod_rect &detection : state->network(networkInput)) {
				rectangles.push_back(detection.rect);
			}
		}
		for(const dlib::rectangle &rectangle : rectangles) {
			candidates.push_back(FaceBoxCorners{rectangle.left(), rectangle.top(), rectangle.right(), rectangle.bottom()});
		}
	}
	// Result timestamps come from the request, so storeDetectionResult can order results from
	// workers that finish out of order.
	FacialDetectionBox result = chooseFacialDetectionBox(candidates, image.size(), self->faceBoxSizeAdjustment, task.detectionScaleFactor);
	result.frameTimestamps = task.frameTimestamps;
	self->logger->debug4("==== WORKER #%d FINISHED DETECTION FOR FRAME #%ld", worker->num, (long)task.frameNumber);
	self->storeDetectionResult(result);
}

// Keeps a result only if its frame starts later than the current latestDetection, so a slow
// worker's older result never replaces a newer one.
void FaceDetector::storeDetectionResult(FacialDetectionBox result) {
	bool used = false;
	{
		SCOPED_LOCK(lock, detectionsMutex);
		if(!latestDetection.set || result.frameTimestamps.startTimestamp > latestDetection.frameTimestamps.startTimestamp) {
			used = true;
			latestDetection = result;
			latestDetection.set = true;
			if(result.present) {
				latestDetectionLostFace = false;
			} else if(!latestDetectionLostFace) {
				// Logged once per stretch of results without a face; the flag resets when a face
				// is found again.
				logger->notice("Lost face completely! Will keep searching...");
				latestDetectionLostFace = true;
			}
		}
	}
	if(used) {
		// A newer detection may make the held frame usable, so the assignment worker is woken to
		// retry it.
		assignmentWorkerPool->sendWorkerSignal();
	} else {
		logger->notice("Detection performed, but it was of no use!");
	}
}

// Always returns a result marked set; present tells whether any candidate came in. The largest
// candidate wins, and among equal areas the first one.
FacialDetectionBox FaceDetector::chooseFacialDetectionBox(const std::vector<FaceBoxCorners> &candidates, cv::Size imageSize, double faceBoxSizeAdjustment, double detectionScaleFactor) {
	FacialDetectionBox result{cv::Rect2d(0, 0, 0, 0), cv::Rect2d(0, 0, 0, 0), FrameTimestamps{0.0, 0.0, 0}, true, !candidates.empty()};
	int32_t maxArea = -1;
	cv::Rect2d image(0.0, 0.0, (double)imageSize.width, (double)imageSize.height);
	for(const FaceBoxCorners &candidate : candidates) {
		int32_t area = 0;
		if(candidate.bottom >= candidate.top && candidate.right >= candidate.left) {
			// dlib corners are inclusive: left 10 and right 19 count as 10 pixels across. Inverted
			// corners count as area 0, which still beats the starting -1.
			area = (int32_t)((candidate.right - candidate.left + 1) * (candidate.bottom - candidate.top + 1));
		}
		if(area > maxArea) {
			maxArea = area;
			cv::Rect2d box((double)candidate.left, (double)candidate.top, (double)(candidate.right - candidate.left), (double)(candidate.bottom - candidate.top));
			box = Utilities::scaleRectFromCenter(box, faceBoxSizeAdjustment);
			// Clipped to the image; a box left with no area becomes all zeros.
			box = box & image;
			if(box.width <= 0.0 || box.height <= 0.0) {
				box = cv::Rect2d(0, 0, 0, 0);
			}
			result.box = box;
			// Scales the box back by the detection scale: at a factor of 0.5, a box at x 40, 100
			// wide becomes x 80, 200 wide.
			result.boxNormalSize = Utilities::scaleRect(box, 1.0 / detectionScaleFactor);
		}
	}
	return result;
}

} // namespace Kwimbly
