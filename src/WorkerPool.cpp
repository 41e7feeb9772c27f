#include "WorkerPool.h"

#include "FrameServer.h"
#include "Status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sched.h>
#include <stdexcept>
#include <string>

namespace Kwimbly {

namespace {

// The processors this process may run on: a run pinned to two cores of a
// larger machine (taskset, a container's CPU set) must not size its pools for
// all of them, or its workers only take turns on the same cores.
int usableCPUCount() {
	cpu_set_t allowed;
	if(sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
		return CPU_COUNT(&allowed);
	}
	return SDL_GetCPUCount();
}

// Each worker runs its handler on one processor at a time, and the handlers
// keep a processor busy while they work: workers beyond the processors only
// take turns. Eight for each processor leaves room for handlers that wait now
// and then, and for a configuration written for a larger machine, while a
// pool stays within what the machine can run: a landmark prediction worker
// holds a 100 MB model of its own, and a count in the thousands (or a
// thousand million) had start-up create threads and copies until the memory
// or the thread limit gave out, deaf to stop signals meanwhile.
const int MAX_WORKERS_PER_CPU = 8;

std::invalid_argument workerCountError(const std::string &configurationSection, const char *key, const std::string &message) {
	if(configurationSection.empty()) {
		return std::invalid_argument(message);
	}
	return std::invalid_argument(Utilities::settingMessage(configurationSection + "/" + key, message));
}

} // namespace

WorkerPool::WorkerPool(json config, Status *status, FrameServer *frameServer, WorkerPoolParameters *parameters) : status(status), frameServer(frameServer) {
	(void)config;
	if(status == NULL) {
		throw std::invalid_argument("status cannot be NULL");
	}
	if(frameServer == NULL) {
		throw std::invalid_argument("frameServer cannot be NULL");
	}
	this->parameters = *parameters;
	int &numWorkers = this->parameters.numWorkers;
	double numWorkersPerCPU = this->parameters.numWorkersPerCPU;

	logger = new Logger(("WorkerPool<" + this->parameters.name + ">").c_str());
	try {
		myMutex = Utilities::createMutex();
	} catch(...) {
		delete logger;
		throw;
	}
	if((myCond = SDL_CreateCond()) == NULL) {
		SDL_DestroyMutex(myMutex);
		delete logger;
		throw std::runtime_error("Failed creating condition!");
	}
	try {
		const std::string &configurationSection = this->parameters.configurationSection;
		if(numWorkers < 0) {
			throw workerCountError(configurationSection, "numWorkers", "numWorkers is nonsense.");
		}
		if(numWorkersPerCPU < 0.0) {
			throw workerCountError(configurationSection, "numWorkersPerCPU", "numWorkersPerCPU is nonsense.");
		}
		int cpuCount = usableCPUCount();
		int maxWorkers = MAX_WORKERS_PER_CPU * cpuCount;
		if(numWorkers > maxWorkers) {
			std::string message = "numWorkers " + std::to_string(numWorkers) + " is more than this machine can run: at most " + std::to_string(maxWorkers) + ", " + std::to_string(MAX_WORKERS_PER_CPU) + " for each of the " + std::to_string(cpuCount) + " processors this program may use.";
			throw workerCountError(configurationSection, "numWorkers", message);
		}
		// Also when numWorkers is set and the factor unused, as for a negative one.
		if(numWorkersPerCPU > MAX_WORKERS_PER_CPU) {
			char message[160];
			snprintf(message, sizeof(message), "numWorkersPerCPU %g is more than this machine can run: at most %d workers for each processor.", numWorkersPerCPU, MAX_WORKERS_PER_CPU);
			throw workerCountError(configurationSection, "numWorkersPerCPU", message);
		}
		drained = false;
		running = true;
		signalPending = false;
		retryMilliseconds = 0;

		if(numWorkers > 0) {
			logger->debug1("NumWorkers explicitly set to %d.", numWorkers);
		} else {
			numWorkers = (int)std::ceil((double)cpuCount * numWorkersPerCPU);
			logger->debug1("Calculating NumWorkers: System has %d CPUs, at %.02lf Workers per CPU that's %d NumWorkers.", cpuCount, numWorkersPerCPU, numWorkers);
		}
		// Only a count derived from the factor can come out below one.
		if(numWorkers < 1) {
			throw workerCountError(configurationSection, "numWorkersPerCPU", "NumWorkers can't be zero!");
		}
	} catch(...) {
		SDL_DestroyCond(myCond);
		SDL_DestroyMutex(myMutex);
		delete logger;
		throw;
	}

	// Registered only once nothing can fail before the threads start: the
	// store keeps the registration for good and calls it when it drains.
	FrameServerDrainedEventCallback drainedCallback;
	drainedCallback.userdata = this;
	drainedCallback.callback = frameServerDrainedEvent;
	frameServer->onFrameServerDrainedEvent(drainedCallback);

	for(int num = 1; num <= numWorkers; num++) {
		WorkerPoolWorker *worker = new WorkerPoolWorker{num, NULL, this->parameters.userdata, this};
		worker->thread = SDL_CreateThread(workerLoop, this->parameters.name.c_str(), worker);
		if(worker->thread == NULL) {
			delete worker;
			stopWorkerNow();
			for(WorkerPoolWorker *started : workers) {
				SDL_WaitThread(started->thread, NULL);
				delete started;
			}
			workers.clear();
			throw std::runtime_error("Failed starting thread!");
		}
		workers.push_back(worker);
	}
	logger->debug1("WorkerPool object constructed with NumWorkers: %d", numWorkers);
}

WorkerPool::~WorkerPool() noexcept(false) {
	logger->debug1("WorkerPool object destructing...");
	waitForWorkers();
	SDL_DestroyCond(myCond);
	SDL_DestroyMutex(myMutex);
	delete logger;
}

void WorkerPool::waitForWorkers() {
	LOCK_MUTEX(myMutex);
	if(!drained && running) {
		// After a failed start-up the main body stops every pool this way.
		if(!status->getStartUpFailed()) {
			logger->critical("Frame server has not finished draining and nobody explicitly told us to stop! Here be dragons!");
		}
		running = false;
		SDL_CondBroadcast(myCond);
	}
	UNLOCK_MUTEX(myMutex);
	for(WorkerPoolWorker *worker : workers) {
		SDL_WaitThread(worker->thread, NULL);
		delete worker;
	}
	workers.clear();
}

int WorkerPool::getNumWorkers() {
	return parameters.numWorkers;
}

void WorkerPool::sendWorkerSignal() {
	LOCK_MUTEX(myMutex);
	signalPending = true;
	SDL_CondSignal(myCond);
	UNLOCK_MUTEX(myMutex);
}

void WorkerPool::retryWithin(Uint32 milliseconds) {
	LOCK_MUTEX(myMutex);
	retryMilliseconds = std::max<Uint32>(1, milliseconds);
	UNLOCK_MUTEX(myMutex);
}

void WorkerPool::stopWorkerNow() {
	LOCK_MUTEX(myMutex);
	running = false;
	SDL_CondBroadcast(myCond);
	UNLOCK_MUTEX(myMutex);
}

void WorkerPool::frameServerDrainedEvent(void *userdata) {
	WorkerPool *self = (WorkerPool *)userdata;
	self->logger->debug2("Got notification that FrameServer has drained!");
	LOCK_MUTEX(self->myMutex);
	if(self->running) {
		self->drained = true;
		SDL_CondBroadcast(self->myCond);
	} else {
		self->logger->debug2("frameServerDrainedEvent came in too late! We are no longer running...");
	}
	UNLOCK_MUTEX(self->myMutex);
}

int WorkerPool::workerLoop(void *data) {
	WorkerPoolWorker *worker = (WorkerPoolWorker *)data;
	WorkerPool *self = worker->parent;
	// An exception must not leave the pool's mutex held by a dead thread.
	bool holdsLock = false;
	auto lock = [&]() {
		LOCK_MUTEX(self->myMutex);
		holdsLock = true;
	};
	auto unlock = [&]() {
		holdsLock = false;
		UNLOCK_MUTEX(self->myMutex);
	};
	try {
		self->logger->debug1("Worker Thread #%d Alive!", worker->num);
		if(self->parameters.initializer) {
			self->parameters.initializer(worker, self->parameters.userdata);
		}
		lock();
		while(!self->drained && self->running) {
			if(self->status->getIsPaused() && self->status->getIsRunning()) {
				unlock();
				SDL_Delay(100);
				lock();
				continue;
			}
			self->signalPending = false;
			self->retryMilliseconds = 0;
			unlock();
			bool didWork = self->parameters.handler(worker);
			lock();
			// A stop or a signal that came while the handler ran needs no wait.
			if(!didWork && self->running && !self->drained && !self->signalPending) {
				bool retrying = self->retryMilliseconds > 0;
				int result = Utilities::waitForCondition(self->myCond, self->myMutex, retrying ? self->retryMilliseconds : 1000);
				if(result < 0) {
					throw std::runtime_error("CondWaitTimeout() failed!");
				}
				// While a failed start-up is torn down, pools wait their turn to be stopped.
				if(result == SDL_MUTEX_TIMEDOUT && !retrying && !self->status->getIsPaused() && !self->drained && !self->status->getStartUpFailed()) {
					self->logger->warning("Thread #%d timed out waiting for Condition signal!", worker->num);
				}
			}
			if(self->status->getEmergency()) {
				self->logger->debug1("Thread #%d honoring emergency stop.", worker->num);
				self->running = false;
			}
		}
		unlock();
		if(self->parameters.deinitializer) {
			self->parameters.deinitializer(worker, self->parameters.userdata);
		}
		self->logger->debug1("Thread #%d Done.", worker->num);
		return 0;
	} catch(std::exception &e) {
		if(holdsLock) {
			Utilities::releaseMutexQuietly(self->myMutex);
		}
		self->logger->emergency("Uncaught exception in worker thread: %s\n", e.what());
		self->status->setEmergency();
		return 1;
	}
}

} // namespace Kwimbly
